#include "tests/adapter/AdapterFixture.h"
#include "runtime/juce/GraphAudioProcessorEditor.h"

#include <chrono>
#include <sstream>
#include <thread>

using namespace qvltest;

TEST_F(AdapterTest, BusesFromTheEditedDescription)
{
    auto p = make();
    ASSERT_EQ(p->getBusCount(true), 1);
    ASSERT_EQ(p->getBusCount(false), 1);
    EXPECT_EQ(p->getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(p->getBus(true, 0)->getDefaultLayout().size(), 32);
    EXPECT_EQ(p->getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(p->getBus(false, 0)->getDefaultLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ(p->getTotalNumInputChannels(), 32);
    EXPECT_EQ(p->getTotalNumOutputChannels(), 2);
}

TEST_F(AdapterTest, BusesFallBackToChannelCountsAndNamedBuses)
{
    // No "inlets": the core's counts (32 in, 3 out).
    auto p = make(productDescription(false));
    ASSERT_EQ(p->getBusCount(true), 1);
    EXPECT_EQ(p->getBus(true, 0)->getDefaultLayout().size(), 32);
    ASSERT_EQ(p->getBusCount(false), 1);
    EXPECT_EQ(p->getBus(false, 0)->getDefaultLayout().size(), 3);

    // Inlets naming buses A then B (first appearance order); an inlet without
    // "type" is not counted.
    auto d = productDescription();
    d["inlets"] = nlohmann::json::array();
    for (const char* bus : {"A", "A", "B", "B"})
        d["inlets"].push_back({{"type", "signal"}, {"index", 1}, {"tag", "x"}, {"meta", {{"bus", bus}}}});
    d["inlets"].push_back({{"index", 9}, {"tag", "untyped"}});
    auto named = make(d);
    ASSERT_EQ(named->getBusCount(true), 2);
    EXPECT_EQ(named->getBus(true, 0)->getName(), "A");
    EXPECT_EQ(named->getBus(true, 1)->getName(), "B");
    EXPECT_EQ(named->getBus(true, 1)->getDefaultLayout(), juce::AudioChannelSet::stereo());

    // A malformed description never fails construction.
    auto broken = make(nlohmann::json("not an object"), nlohmann::json(42));
    EXPECT_EQ(broken->getParameters().size(), 6);
    EXPECT_EQ(broken->getNumPrograms(), 1);
}

TEST_F(AdapterTest, StartupValuesTakeNoGestureAndEngineChangesDo)
{
    auto p = make();
    HostListener host;
    p->addListener(&host);
    p->prepareToPlay(48000.0, 512);
    for (int i = 0; i < 3; ++i) {
        runBlock(*p);
        pump();
    }
    EXPECT_EQ(host.totalGestures(), 0);
    EXPECT_TRUE(host.changes.empty());
    EXPECT_FLOAT_EQ(p->getParameters()[1]->getValue(), 1.0f / 3.0f); // Contour starts at 1
    EXPECT_FLOAT_EQ(p->getParameters()[3]->getValue(), 1.0f);        // Limiter starts ON

    // An engine-side change of Volume is reported inside one gesture.
    p->getCoreObject().scheduleEvent(GRAPH::MessageEvent(SixParameterPatcher::kPokeTag, 5, 0.0, 6.0));
    runBlocks(*p, 3); // changes are flushed to the handler at most every 15 ms
    EXPECT_EQ(host.gestures[5], 1);
    EXPECT_EQ(host.changes[5], 1);
    EXPECT_FLOAT_EQ(p->getParameters()[5]->getValue(), 24.0f / 36.0f);

    // "notify": false (Head Tracker): an ordinary engine change is not reported...
    EXPECT_FALSE(p->isNotifyingParameter(4));
    p->getCoreObject().scheduleEvent(GRAPH::MessageEvent(SixParameterPatcher::kPokeTag, 4, 0.0, 1.0));
    runBlocks(*p, 3);
    EXPECT_EQ(host.changes[4], 0); // the host is not told
    EXPECT_EQ(host.gestures[4], 0);

    // ...but a preset change is.
    auto state = std::make_unique<GRAPH::PatcherState>();
    state->getSubState("Head Tracker").add("value", 0.0);
    p->getCoreObject().setPreset(std::move(state));
    runBlocks(*p, 3);
    EXPECT_EQ(host.gestures[4], 1);
    p->removeListener(&host);
}

TEST_F(AdapterTest, ProgramsAndLatency)
{
    auto p = make();
    HostListener host;
    p->addListener(&host);
    EXPECT_EQ(p->getNumPrograms(), 2);
    EXPECT_EQ(p->getProgramName(0), "inital");
    EXPECT_EQ(p->getProgramName(1), "untitled");
    EXPECT_EQ(p->getProgramName(2), "");
    EXPECT_EQ(p->getProgramName(-1), "");

    p->prepareToPlay(48000.0, 512);
    runBlock(*p);
    pump();
    p->setCurrentProgram(1);
    runBlock(*p);
    pump();
    EXPECT_EQ(p->getCurrentProgram(), 1);
    EXPECT_FLOAT_EQ(p->getParameters()[1]->getValue(), 1.0f); // Contour 3 from "untitled"

    // Out of range: the index becomes the current program, nothing is applied and
    // its name is empty.
    p->setCurrentProgram(5);
    runBlock(*p);
    pump();
    EXPECT_EQ(p->getCurrentProgram(), 5);
    EXPECT_EQ(p->getProgramName(p->getCurrentProgram()), "");
    EXPECT_FLOAT_EQ(p->getParameters()[1]->getValue(), 1.0f);
    p->setCurrentProgram(-1);
    runBlock(*p);
    pump();
    EXPECT_EQ(p->getCurrentProgram(), -1);
    EXPECT_FLOAT_EQ(p->getParameters()[1]->getValue(), 1.0f);

    p->setCurrentProgram(0); // back to the initial state
    runBlock(*p);
    pump();
    EXPECT_FLOAT_EQ(p->getParameters()[1]->getValue(), 1.0f / 3.0f);

    // The patcher sends 511.9 under the latency tag every block: reported once.
    EXPECT_EQ(p->getLatencySamples(), 511);
    EXPECT_EQ(host.latencyChanges, 1);

    // Without named presets there is only program 0, without a name.
    auto bare = make(productDescription(), nlohmann::json::array());
    EXPECT_EQ(bare->getNumPrograms(), 1);
    EXPECT_EQ(bare->getProgramName(0), "");
    p->removeListener(&host);
}

TEST_F(AdapterTest, StateRoundTripAndBadBytes)
{
    auto p = make();
    p->prepareToPlay(48000.0, 512);
    runBlock(*p);
    pump();

    juce::MemoryBlock block;
    p->getStateInformation(block);
    const std::string text(static_cast<const char*>(block.getData()));
    EXPECT_EQ(block.getSize(), text.size() + 1);
    EXPECT_NE(text.find(R"("Contour":{"value":1.0})"), std::string::npos);

    // Bad bytes: nothing thrown, nothing changed.
    for (const std::string& bad :
         {std::string("{\"Contour\":"), std::string("[1]"), std::string("\xff\xfe"), std::string(200, '{')}) {
        EXPECT_NO_THROW(p->setStateInformation(bad.data(), static_cast<int>(bad.size())));
        runBlock(*p);
        pump();
    }
    EXPECT_FLOAT_EQ(p->getParameters()[1]->getValue(), 1.0f / 3.0f);

    // A good state is queued and applied by the engine at its next block.
    const std::string good = R"({"Contour":{"value":2}})";
    p->setStateInformation(good.c_str(), static_cast<int>(good.size() + 1));
    EXPECT_DOUBLE_EQ(patcherOf(*p).getParameterValue(1), 1.0); // not applied outside a block
    runBlock(*p);
    pump();
    EXPECT_DOUBLE_EQ(patcherOf(*p).getParameterValue(1), 2.0);
    EXPECT_FLOAT_EQ(p->getParameters()[1]->getValue(), 2.0f / 3.0f);
}

namespace {
// Records whether the engine's events reach the handler off the message thread.
class ThreadCheckingAdapter : public GRAPH::JuceAudioProcessor {
public:
    using GRAPH::JuceAudioProcessor::JuceAudioProcessor;
    void handleParameterEvent(const GRAPH::ParameterEvent& e) override
    {
        if (!juce::MessageManager::existsAndIsCurrentThread())
            ++offMessageThread;
        ++delivered;
        GRAPH::JuceAudioProcessor::handleParameterEvent(e);
    }
    std::atomic<int> offMessageThread{0};
    std::atomic<int> delivered{0};
};
} // namespace

TEST_F(AdapterTest, EventsAreDrainedOnlyOnTheMessageThread)
{
    ThreadCheckingAdapter p(productDescription(), productPresets(), emptyBlobs(), &SixParameterPatcher::create);
    p.prepareToPlay(48000.0, 512);
    std::thread audio([&] {
        const std::string good = R"({"Volume":{"value":-6}})";
        p.setStateInformation(good.c_str(), static_cast<int>(good.size()));
        for (int i = 0; i < 4; ++i)
            runBlock(p);
    });
    audio.join();
    pump(100);
    EXPECT_GT(p.delivered.load(), 0);
    EXPECT_EQ(p.offMessageThread.load(), 0);
    EXPECT_FLOAT_EQ(p.getParameters()[5]->getValue(), 12.0f / 36.0f);
}

// The destructor's stop request wakes the loader at once: the destructor never waits
// out the loader's idle wait (500 ms), whatever the machine's load.
TEST_F(AdapterTest, DestructorWakesTheLoaderInsteadOfWaitingOutItsIdleWait)
{
    auto p = make();
    p->prepareToPlay(48000.0, 512);
    runBlock(*p);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the loader is waiting
    const std::uint64_t before = GRAPH::JuceAudioProcessor::loaderStopsSleptThrough();
    p.reset();
    EXPECT_EQ(GRAPH::JuceAudioProcessor::loaderStopsSleptThrough(), before) << "the loader slept through the stop";
}

TEST_F(AdapterTest, GenericEditorRows)
{
    auto p = make();
    std::unique_ptr<juce::AudioProcessorEditor> editor(p->createEditor());
    auto* generic = dynamic_cast<GRAPH::GraphAudioProcessorEditor*>(editor.get());
    ASSERT_NE(generic, nullptr);
    EXPECT_EQ(generic->getNumParameterRows(), 6);
    ASSERT_NE(generic->getPresetRow(), nullptr);
    EXPECT_EQ(generic->getPresetRow()->getComboBox().getNumItems(), 2);
    ASSERT_NE(generic->getDataRefRow("sample"), nullptr);
    EXPECT_EQ(generic->getWidth(), 400);
    EXPECT_EQ(generic->getHeight(), 8 * 25);
    editor.reset();
}

TEST_F(AdapterTest, MalformedPresetListPrintsOneLineAndKeepsDefaults)
{
    testing::internal::CaptureStderr();
    auto p = make(productDescription(), nlohmann::json::parse(R"([{"name":"a"},{"preset":{}}])"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("exception reading presets json ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(p->getNumPrograms(), 1);
    EXPECT_EQ(p->getParameters().size(), 6);
}

namespace {
class MidiProbe : public GRAPH::JuceAudioProcessor {
public:
    using GRAPH::JuceAudioProcessor::JuceAudioProcessor;
    const std::vector<GRAPH::MidiEvent>& midiIn() const { return _midiInput; }
};
} // namespace

TEST_F(AdapterTest, HostMidiIsCutIntoEventsInOrder)
{
    MidiProbe p(productDescription(), productPresets(), emptyBlobs(), &SixParameterPatcher::create);
    p.prepareToPlay(48000.0, 512);
    juce::AudioBuffer<float> buffer(32, 512);
    buffer.clear();
    juce::MidiBuffer midi;
    const juce::uint8 sysex[5] = {0xF0, 0x01, 0x02, 0x03, 0xF7};
    midi.addEvent(juce::MidiMessage::noteOn(1, 60, 0.5f), 96);
    midi.addEvent(juce::MidiMessage::noteOn(1, 61, 0.5f), 96);
    midi.addEvent(sysex, 5, 480);
    midi.addEvent(juce::MidiMessage::noteOff(1, 60), 0);
    p.processBlock(buffer, midi);
    EXPECT_TRUE(midi.isEmpty());
    const auto& events = p.midiIn();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].data[0], 0x80);
    EXPECT_DOUBLE_EQ(events[1].time, 2.0); // 96 samples at 48 kHz
    EXPECT_EQ(events[1].data[1], 60);
    EXPECT_EQ(events[2].data[1], 61);
    EXPECT_EQ(events[3].length, 3u);
    EXPECT_EQ(events[4].length, 2u);
    EXPECT_EQ(events[4].data[1], 0xF7);
    EXPECT_DOUBLE_EQ(events[4].time, 10.0);
}
