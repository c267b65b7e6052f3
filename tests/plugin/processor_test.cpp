// The processor as a host drives it: entry, bus layouts, prepare and latency,
// routing across prepares, state save and restore, track properties, block path.
#include <gtest/gtest.h>
#include <pthread.h>

#include "tests/plugin/PeakIndex.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "patcher/core/GraphTexts.h"
#include "patcher/core/MainPatcher.h"
#include "plugin/QVLAudioProcessor.h"
#include "plugin/SavedState.h"
#include "renderer/BinauralDataset.h"
#include "tests/support/AllocCounter.h"
#include "tests/support/ProcessorSupport.h"

namespace {

[[maybe_unused]] auto* const juceEnvironment = ::testing::AddGlobalTestEnvironment(new qvltest::JuceGuiEnvironment);

struct HostScope {
    explicit HostScope(VX::HostKind kind, bool aax = false)
    {
        VX::setHostOverride(VX::HostInfo{kind, aax, "Test", {}});
    }
    ~HostScope() { VX::setHostOverride(std::nullopt); }
};

std::unique_ptr<QVLAudioProcessor> makeProcessor(int inputs = 0)
{
    if (inputs <= 0)
        return std::unique_ptr<QVLAudioProcessor>(
            static_cast<QVLAudioProcessor*>(VX::createProcessorFromDescription()));
    return qvltest::makeProcessorWithInputs(inputs, inputs == 12 ? juce::AudioChannelSet::create7point1point4()
                                                                 : juce::AudioChannelSet{});
}

juce::AudioProcessor::BusesLayout layoutOf(std::initializer_list<juce::AudioChannelSet> ins, juce::AudioChannelSet out)
{
    juce::AudioProcessor::BusesLayout l;
    for (const auto& s : ins)
        l.inputBuses.add(s);
    l.outputBuses.add(out);
    return l;
}

struct LatencyListener : juce::AudioProcessorListener {
    int latencyReports = 0;
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& d) override
    {
        if (d.latencyChanged)
            ++latencyReports;
    }
};

juce::MemoryBlock saveState(juce::AudioProcessor& p)
{
    juce::MemoryBlock m;
    p.getStateInformation(m);
    return m;
}

juce::var stateJson(const juce::MemoryBlock& m)
{
    return juce::JSON::parse(juce::String::fromUTF8(static_cast<const char*>(m.getData())));
}

// Prepared at 48 kHz / 512 and run through a few silent blocks.
void prepareAndRun(juce::AudioProcessor& p)
{
    p.prepareToPlay(48000, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    buffer.clear();
    for (int i = 0; i < 4; ++i)
        p.processBlock(buffer, midi);
}

double savedVolume(const juce::MemoryBlock& saved)
{
    return static_cast<double>(juce::JSON::parse(stateJson(saved)["graph"].toString())["Volume"]["value"]);
}

juce::var routingDoc(const char* text) { return juce::JSON::parse(juce::String(text)); }

} // namespace

TEST(PluginEntryTest, DescriptionEditsPerHost)
{
    const auto original = nlohmann::json::parse(GRAPH::getGraphDescriptionText());
    auto edited = VX::editDescriptionForHost(original, false);
    ASSERT_EQ(edited["outlets"].size(), 3u);
    EXPECT_EQ(edited["outlets"][2]["type"], "none");
    edited["outlets"][2]["type"] = original["outlets"][2]["type"];
    EXPECT_EQ(edited, original); // nothing else changed

    const auto live = VX::editDescriptionForHost(original, true);
    for (std::size_t i : {6u, 7u}) {
        ASSERT_TRUE(live["inlets"][i]["meta"].is_object());
        EXPECT_EQ(live["inlets"][i]["meta"]["bus"], "7/8");
    }
    EXPECT_EQ(live["inlets"][0]["meta"]["bus"], "1/2");
    EXPECT_EQ(live["inlets"][31]["meta"]["bus"], "31/32");

    // Inlets above 32 are switched off.
    auto more = original;
    more["inlets"].push_back({{"type", "signal"}, {"index", 33}, {"tag", "in33"}, {"meta", ""}});
    more["inlets"].push_back({{"type", "signal"}, {"tag", "odd"}}); // no index: left alone
    const auto cut = VX::editDescriptionForHost(more, false);
    EXPECT_EQ(cut["inlets"][32]["type"], "none");
    EXPECT_EQ(cut["inlets"][33]["type"], "signal");
}

TEST(PluginEntryTest, BusLayoutsPerHost)
{
    auto p = makeProcessor();
    const auto stereo = juce::AudioChannelSet::stereo();
    const auto mono = juce::AudioChannelSet::mono();
    {
        HostScope host(VX::HostKind::other);
        EXPECT_TRUE(p->isBusesLayoutSupported(layoutOf({stereo}, mono))); // output unchecked
        EXPECT_TRUE(p->isBusesLayoutSupported(layoutOf({juce::AudioChannelSet::discreteChannels(32)}, stereo)));
        EXPECT_FALSE(p->isBusesLayoutSupported(layoutOf({mono}, stereo)));
        EXPECT_FALSE(p->isBusesLayoutSupported(layoutOf({juce::AudioChannelSet::discreteChannels(33)}, stereo)));
    }
    {
        HostScope host(VX::HostKind::other, true);
        EXPECT_FALSE(p->isBusesLayoutSupported(layoutOf({stereo}, mono)));
        EXPECT_TRUE(p->isBusesLayoutSupported(layoutOf({stereo}, stereo)));
    }
    {
        HostScope host(VX::HostKind::abletonLive);
        juce::AudioProcessor::BusesLayout l;
        for (int i = 0; i < 16; ++i)
            l.inputBuses.add(stereo);
        l.outputBuses.add(stereo);
        EXPECT_TRUE(p->isBusesLayoutSupported(l));
        l.inputBuses.add(mono); // a seventeenth bus that is not stereo is tolerated
        EXPECT_TRUE(p->isBusesLayoutSupported(l));
        l.inputBuses.removeLast(2);
        EXPECT_FALSE(p->isBusesLayoutSupported(l)); // fifteen
        l.inputBuses.set(0, mono);
        EXPECT_FALSE(p->isBusesLayoutSupported(l));
    }
    // The processor itself accepts 2 … 32 inputs and refuses 1 and 33.
    EXPECT_TRUE(p->setBusesLayout(layoutOf({juce::AudioChannelSet::create7point1point4()}, stereo)));
    EXPECT_FALSE(p->setBusesLayout(layoutOf({mono}, stereo)));
    EXPECT_FALSE(p->setBusesLayout(layoutOf({juce::AudioChannelSet::discreteChannels(33)}, stereo)));
}

// A host's deactivate and activate costs no loading: a prepare at the same rate, at
// another host block size or after sound takes up the datasets already loaded; a new
// rate loads its own.
TEST(ProcessorTest, APrepareLoadsOnlyTheDatasetsItLacks)
{
    auto p = makeProcessor(2);
    p->prepareToPlay(48000.0, 512);
    const auto loaded = BinauralDataset::loadCount();
    p->releaseResources();
    p->prepareToPlay(48000.0, 512);
    EXPECT_EQ(BinauralDataset::loadCount(), loaded) << "again at the same rate and block";
    juce::AudioBuffer<float> sound(2, 512);
    juce::MidiBuffer midi;
    sound.clear();
    sound.setSample(0, 10, 0.5f);
    p->processBlock(sound, midi);
    p->releaseResources();
    p->prepareToPlay(48000.0, 1024);
    EXPECT_EQ(BinauralDataset::loadCount(), loaded) << "after sound, with another host block";
    p->prepareToPlay(96000.0, 512);
    EXPECT_GT(BinauralDataset::loadCount(), loaded) << "a new rate";
}

// A host's deactivate and activate after sound (bypass, an offline render) starts as
// clean as one after silence: nothing of the sound rings on in the room, the renderer
// or post processing, and nothing else differs (no fade-in, the ramps where they were).
TEST(ProcessorTest, ReactivationAfterSoundStartsAsAfterSilence)
{
    struct Case {
        double rate;
        int block;
        float contour, mode;
    };
    for (const Case c : {Case{48000.0, 512, 1.0f, 0.0f}, Case{96000.0, 64, 3.0f, 1.0f}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, block " + std::to_string(c.block));
        auto heard = makeProcessor(2), quiet = makeProcessor(2);
        for (auto* p : {heard.get(), quiet.get()}) {
            // The externaliser's wandering modulation alike in both.
            static_cast<GRAPH::mainpatcher<GRAPH::EXTERNALENGINE>&>(p->getCoreObject().getEngine().getPatcher())
                .seedModulation([] { return 4711.0; });
            for (auto* a : p->getParameters())
                if (auto* r = dynamic_cast<juce::RangedAudioParameter*>(a)) {
                    if (r->getName(100) == "Contour")
                        r->setValueNotifyingHost(r->convertTo0to1(c.contour));
                    if (r->getName(100) == "Mode")
                        r->setValueNotifyingHost(r->convertTo0to1(c.mode));
                }
        }
        juce::MidiBuffer midi;
        juce::AudioBuffer<float> block(2, c.block);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        const int second = static_cast<int>(c.rate) / c.block;
        auto run = [&](juce::AudioProcessor& p, int blocks, float level, std::vector<float>* out) {
            std::mt19937 again = rng;
            for (int b = 0; b < blocks; ++b) {
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < c.block; ++i)
                        block.setSample(ch, i, level * noise(again));
                p.processBlock(block, midi);
                if (out != nullptr)
                    for (int ch = 0; ch < 2; ++ch)
                        out->insert(out->end(), block.getReadPointer(ch), block.getReadPointer(ch) + c.block);
            }
        };
        for (auto* p : {heard.get(), quiet.get()}) {
            p->prepareToPlay(c.rate, c.block);
            run(*p, second / 2, 0.0f, nullptr); // the settings arrive, and their ramps settle
            p->releaseResources();
            p->prepareToPlay(c.rate, c.block);
        }
        run(*heard, second, 1.0f, nullptr); // loud enough for the limiter
        run(*quiet, second, 0.0f, nullptr);
        for (auto* p : {heard.get(), quiet.get()}) {
            p->releaseResources();
            p->prepareToPlay(c.rate, c.block);
        }
        std::vector<float> afterSound, afterSilence;
        run(*heard, 3 * second / 2, 0.3f, &afterSound);
        run(*quiet, 3 * second / 2, 0.3f, &afterSilence);
        ASSERT_EQ(afterSound.size(), afterSilence.size());
        std::size_t first = 0;
        while (first < afterSound.size() && afterSound[first] == afterSilence[first])
            ++first;
        const auto perBlock = static_cast<std::size_t>(2 * c.block);
        EXPECT_EQ(first, afterSound.size())
            << "first difference in block " << first / perBlock << ", channel " << first % perBlock / (perBlock / 2);
        EXPECT_GT(*std::max_element(afterSound.begin(), afterSound.end()), 0.01f);
    }
}

// A prepare is the same on every thread: one made on a thread at a real-time priority (a
// host's audio thread) settles the engine itself, as one on the host's own thread does,
// and the sound is the same bit for bit from the first block.
TEST(ProcessorTest, APrepareOnTheAudioThreadSoundsAsOneOnTheHostsThread)
{
    auto onHostThread = makeProcessor(2), onAudioThread = makeProcessor(2);
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> block(2, 512);
    for (auto* p : {onHostThread.get(), onAudioThread.get()}) {
        static_cast<GRAPH::mainpatcher<GRAPH::EXTERNALENGINE>&>(p->getCoreObject().getEngine().getPatcher())
            .seedModulation([] { return 4711.0; });
        p->prepareToPlay(48000.0, 512);
        for (int b = 0; b < 20; ++b) {
            block.clear();
            p->processBlock(block, midi);
        }
        p->releaseResources();
        // A set from outside: the next prepare settles with a warm-up.
        for (auto* a : p->getParameters())
            if (a->getName(100) == "Volume")
                a->setValueNotifyingHost(0.4f);
    }
    onHostThread->prepareToPlay(48000.0, 512);
    bool realTime = false;
    std::thread audio([&] {
        sched_param param{};
        param.sched_priority = 10;
        realTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        onAudioThread->prepareToPlay(48000.0, 512);
    });
    audio.join();
    if (!realTime)
        std::printf("no real-time priority for a thread here: prepared on a thread of its own\n");

    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    long sounded = -1; // the first sample above -80 dB
    for (int b = 0; b < 150; ++b) {
        juce::AudioBuffer<float> input(2, 512);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 512; ++i)
                input.setSample(ch, i, noise(rng));
        juce::AudioBuffer<float> other(input);
        onHostThread->processBlock(input, midi);
        onAudioThread->processBlock(other, midi);
        for (int i = 0; i < 512 && sounded < 0; ++i)
            if (std::fabs(input.getSample(0, i)) > 1.0e-4f || std::fabs(input.getSample(1, i)) > 1.0e-4f)
                sounded = 512L * b + i;
        for (int ch = 0; ch < 2; ++ch)
            ASSERT_TRUE(std::equal(input.getReadPointer(ch), input.getReadPointer(ch) + 512, other.getReadPointer(ch)))
                << "block " << b << ", channel " << ch;
    }
    EXPECT_GE(sounded, 0);
}

TEST(ProcessorTest, BuiltInRoutingAtPrepareAndKeptRoutingAfterwards)
{
    auto p = makeProcessor(6);
    EXPECT_EQ(p->getRoutingArrays().size, 0); // nothing before the first prepare
    p->prepareToPlay(48000, 512);
    auto r = p->getRoutingArrays();
    ASSERT_EQ(r.size, 6);
    EXPECT_EQ(r.gains[3], 3.1622776601683795f);
    EXPECT_EQ(r.highCutFrequency[3], 120.0f);
    EXPECT_EQ(r.highCutFrequency[0], -1.0f);
    EXPECT_TRUE(p->trackData.changed.exchange(false));
    EXPECT_EQ(p->trackData.numInputChannels.load(), 6);
    EXPECT_EQ(p->trackData.numOutputChannels.load(), 2);

    // A routing the page set survives the next prepare while it fits the inputs ...
    p->setPluginState(routingDoc(R"({"routing":[5,4,3,2,1,0],"states":[1,1,1,1,1,0],"gains":[1,1,1,1,1,1],)"
                                 R"("highCutFrequency":[-1,-1,-1,-1,-1,-1],"coordinates":[0,0,0,0,0,0,0,0,0,0,0,0]})"));
    p->prepareToPlay(44100, 512);
    EXPECT_EQ(p->getRoutingArrays().routing[0], 5);
    EXPECT_EQ(p->getRoutingArrays().states[5], 0);

    // ... and gives way to the built-in one when the input count changes.
    auto p8 = makeProcessor(6);
    p8->setPluginState(routingDoc(
        R"({"routing":[1,0],"states":[1,1],"gains":[1,1],"highCutFrequency":[0,0],"coordinates":[0,0,0,0]})"));
    p8->prepareToPlay(48000, 512);
    EXPECT_EQ(p8->getRoutingArrays().size, 6);
    EXPECT_EQ(p8->getRoutingArrays().routing[0], 0);

    // With an editor open prepare leaves the routing alone.
    auto p2 = makeProcessor(6);
    p2->openEditorCount = 1;
    p2->setPluginState(routingDoc(
        R"({"routing":[1,0],"states":[1,1],"gains":[1,1],"highCutFrequency":[0,0],"coordinates":[0,0,0,0]})"));
    p2->prepareToPlay(48000, 512);
    EXPECT_EQ(p2->getRoutingArrays().size, 2);
    // ... and so does a restore while it is prepared: the page shows the routing restored.
    p2->setPluginState(routingDoc(
        R"({"routing":[0,1],"states":[1,1],"gains":[1,1],"highCutFrequency":[0,0],"coordinates":[0,0,0,0]})"));
    EXPECT_EQ(p2->getRoutingArrays().size, 2);
    EXPECT_EQ(p2->getRoutingArrays().routing[0], 0);
    p2->openEditorCount = 0;

    // A document without coordinates changes nothing.
    p->setPluginState(routingDoc(R"({"routing":[0],"states":[1],"gains":[1],"highCutFrequency":[0]})"));
    EXPECT_EQ(p->getRoutingArrays().routing[0], 5);
}

TEST(ProcessorTest, TrackNameOnlyEverRaisesTheFlag)
{
    auto p = makeProcessor();
    juce::AudioProcessor::TrackProperties props;
    props.name = "Drums";
    p->updateTrackProperties(props);
    EXPECT_EQ(p->trackData.name.get(), "Drums");
    p->updateTrackProperties(props); // the same name again: the pending change stays
    EXPECT_TRUE(p->trackData.changed.load());
    p->trackData.changed = false;
    p->updateTrackProperties(props);
    EXPECT_FALSE(p->trackData.changed.load());
    EXPECT_EQ(p->trackData.toVar()["name"].toString(), "Drums");
}

TEST(ProcessorTest, UpdateReplyIsExchangedWhole)
{
    auto p = makeProcessor();
    p->onUpdateCheckResult("{\"a\":1}");
    p->onUpdateCheckResult("{\"a\":2}"); // the later replaces one not yet taken
    EXPECT_EQ(p->pluginData.updateCheckReply.exchange({}), "{\"a\":2}");
    EXPECT_EQ(p->pluginData.updateCheckReply.exchange({}), "");
}

TEST(ProcessorTest, SaveAndRestoreState)
{
    auto p = makeProcessor(6);
    const auto fresh = saveState(*p);
    ASSERT_GT(fresh.getSize(), 1u);
    EXPECT_EQ(static_cast<const char*>(fresh.getData())[fresh.getSize() - 1], '\0');
    const auto json = stateJson(fresh);
    EXPECT_TRUE(json["graph"].isString());
    EXPECT_FALSE(json["graph"].toString().isEmpty());
    EXPECT_EQ(static_cast<int>(json["ui_h"]), 0);
    EXPECT_EQ(static_cast<int>(json["ui_skin"]), 0);
    EXPECT_TRUE(json["state_ui"].isVoid());
    EXPECT_TRUE(json["state_plugin"].isVoid());
    EXPECT_TRUE(juce::String::fromUTF8(static_cast<const char*>(fresh.getData())).contains("\r\n"));

    // Change parameters and the page's data, save, restore into a new processor. Every
    // member away from its default: a member the writer left out reads as the default.
    p->getParameters()[2]->setValueNotifyingHost(0.75f);
    p->uiHeight = 700;
    p->uiSkin = 2;
    p->pluginData.uiState.set(juce::JSON::parse("{\"tab\": 2}"));
    p->setPluginState(
        routingDoc(R"({"routing":[1,0,2,3,4,5],"states":[1,1,1,1,1,1],"gains":[0.5,1,1,1,1,1],)"
                   R"("highCutFrequency":[0,0,0,0,0,0],"coordinates":[10,0,-10,0,0,0,0,0,0,0,0,0],"x":"y"})"));
    p->prepareToPlay(48000, 512); // lets the engine take the parameter change
    juce::AudioBuffer<float> buffer(6, 512);
    juce::MidiBuffer midi;
    buffer.clear();
    p->processBlock(buffer, midi);
    const auto saved = saveState(*p);

    auto q = makeProcessor(6);
    q->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    EXPECT_TRUE(q->pluginData.changed.load());
    EXPECT_EQ(q->uiHeight.load(), 700);
    EXPECT_EQ(q->uiSkin.load(), 2);
    EXPECT_EQ(q->getRoutingArrays().routing[0], 1);
    EXPECT_EQ(q->getRoutingArrays().gains[0], 0.5f);
    EXPECT_NEAR(q->getParameters()[2]->getValue(), 0.75f, 1e-6f);
    const auto again = saveState(*q);
    EXPECT_EQ(juce::String::fromUTF8(static_cast<const char*>(again.getData())),
              juce::String::fromUTF8(static_cast<const char*>(saved.getData())));
    // The restored routing is still there after the next prepare (no editor open).
    q->prepareToPlay(48000, 512);
    EXPECT_EQ(q->getRoutingArrays().routing[0], 1);

    // A state without "ui_h" resets it; one without "state_plugin" keeps the layout.
    const char* minimal = R"({"ui_skin": 3})";
    q->setStateInformation(minimal, static_cast<int>(std::strlen(minimal)));
    EXPECT_EQ(q->uiHeight.load(), 0);
    EXPECT_EQ(q->uiSkin.load(), 3);
    EXPECT_EQ(q->getRoutingArrays().routing[0], 1);
}

// A change the host or the page makes while no block runs (before the first prepare,
// or with the host stopped) is in a save made at once, and in the next restore.
TEST(ProcessorTest, ChangesWithoutBlocksAreInTheNextSave)
{
    for (const bool afterBlocks : {false, true}) {
        SCOPED_TRACE(afterBlocks ? "host stopped after blocks" : "never prepared");
        auto p = makeProcessor(2);
        if (afterBlocks)
            prepareAndRun(*p);
        for (const float v : {0.25f, 0.8f}) {
            p->getParameters()[5]->setValueNotifyingHost(v); // Volume, as the page sets it
            const auto saved = saveState(*p);
            EXPECT_NEAR(savedVolume(saved), -18.0 + 36.0 * v, 1e-3);

            auto q = makeProcessor(2);
            q->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
            EXPECT_NEAR(q->getParameters()[5]->getValue(), v, 1e-6f);
        }
    }
}

// A host whose transport plays gives its edit controller each value and queues it for
// a block. A block begun before the host gave a newer value and still delivering an
// older one (its thread late, the host saving at once) does not make the older one the
// host's again: a save made meanwhile, or after it, holds the newest. What a block begun
// after the controller's value delivers (the host's automation) and a page edit made
// while such a block delivers are the newest.
TEST(ProcessorTest, ASaveWhileABlockDeliversHoldsTheNewestValue)
{
    auto p = makeProcessor(2);
    prepareAndRun(*p);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    buffer.clear();
    VX::FrontFacingProcessor& hooks = *p;
    auto* volume = p->getParameters()[5];
    float older = 0.6f; // not the default: every delivery sets something
    hooks.noteHostValue(5, older);
    for (const float newest : {0.3f, 0.7f, 0.45f}) {
        hooks.blockBegins();
        hooks.blockDelivery(true);
        hooks.noteHostValue(5, newest); // Volume, from the controller
        volume->setValue(older);        // the block hands over what it was given
        const auto saved = saveState(*p);
        hooks.blockDelivery(false);
        EXPECT_NEAR(savedVolume(saved), -18.0 + 36.0 * newest, 1e-3) << "late block, " << newest;
        EXPECT_NEAR(savedVolume(saveState(*p)), -18.0 + 36.0 * newest, 1e-3) << "after the late block, " << newest;
        p->processBlock(buffer, midi);
        older = newest;
    }
    struct Case {
        const char* what;
        float controller, delivered;
        bool pageEdit; // set by the page during the delivery, not by the block
    };
    for (const Case& c : {Case{"automation through the blocks only", 0.2f, 0.9f, false},
                          Case{"a page edit during a delivery", 0.2f, 0.8f, true}}) {
        hooks.noteHostValue(5, c.controller);
        hooks.blockBegins();
        hooks.blockDelivery(true); // the block that delivers the controller's value
        volume->setValue(c.controller);
        hooks.blockDelivery(false);
        p->processBlock(buffer, midi);
        hooks.blockBegins();
        hooks.blockDelivery(true);
        if (c.pageEdit)
            volume->setValueNotifyingHost(c.delivered);
        else
            volume->setValue(c.delivered);
        hooks.blockDelivery(false);
        EXPECT_NEAR(savedVolume(saveState(*p)), -18.0 + 36.0 * c.delivered, 1e-3) << c.what << ", before the run";
        p->processBlock(buffer, midi);
        EXPECT_NEAR(savedVolume(saveState(*p)), -18.0 + 36.0 * c.delivered, 1e-3) << c.what << ", after the run";
    }
}

// Restored bytes are outside input: they never crash; what is no saved state at all
// changes nothing, and in one that is, a damaged member is skipped on its own.
TEST(ProcessorTest, MalformedStatesChangeOnlyTheirValidParts)
{
    auto p = makeProcessor(6);
    p->uiHeight = 500;
    p->setPluginState(routingDoc(
        R"({"routing":[1,0],"states":[1,1],"gains":[1,1],"highCutFrequency":[0,0],"coordinates":[0,0,0,0]})"));
    const auto before = saveState(*p);

    std::string deep(100000, '[');
    std::string many = R"({"ui_h": 1, "state_plugin": {"routing":[)";
    for (int i = 0; i < 33; ++i)
        many += (i ? ",0" : "0");
    many += R"(],"states":[],"gains":[],"highCutFrequency":[],"coordinates":[]}})";
    const std::string notStates[] = {"", "not json at all", "[1,2,3]", deep};
    for (const auto& text : notStates) {
        p->setStateInformation(text.data(), static_cast<int>(text.size()));
        EXPECT_EQ(saveState(*p), before) << text.substr(0, 80);
    }
    // (A number beyond the range of a double, or bytes that are not UTF-8, make only
    // their own member unreadable.)
    const std::string bad[] = {
        many,
        R"({"ui_h": 1, "state_plugin": {"routing":[0],"states":[1],"gains":[1e999],"highCutFrequency":[0],"coordinates":[0,0]}})",
        std::string("{\"ui_h\": 1, \"state_ui\": \"\xff\xfe\"}"),
        R"({"ui_h": 1, "graph": 42})",
        R"({"ui_h": 1, "graph": "{broken"})",
        R"({"ui_h": 1, "state_ui": 7})",
        R"({"ui_h": 1, "state_plugin": [1, 2]})",
        R"({"ui_h": 1, "state_plugin": "text"})",
        R"({"ui_h": 1, "state_plugin": {"routing":[0],"states":[1],"gains":[1],"highCutFrequency":[0],"coordinates":["a",0]}})",
        R"({"ui_h": 1, "state_plugin": {"routing":7,"states":[1]}})",
    };
    const auto json = stateJson(before);
    for (const auto& text : bad) {
        p->uiHeight = 500;
        p->setStateInformation(text.data(), static_cast<int>(text.size()));
        const auto after = stateJson(saveState(*p));
        EXPECT_EQ(p->uiHeight.load(), 1) << text.substr(0, 80); // the valid member
        EXPECT_EQ(after["graph"], json["graph"]) << text.substr(0, 80);
        EXPECT_EQ(juce::JSON::toString(after["state_plugin"]), juce::JSON::toString(json["state_plugin"]))
            << text.substr(0, 80);
        EXPECT_EQ(juce::JSON::toString(after["state_ui"]), juce::JSON::toString(json["state_ui"]))
            << text.substr(0, 80);
    }
    p->uiHeight = 500;
    p->setStateInformation(nullptr, 100);
    // The size bounds the text even without a zero byte.
    const std::string valid = R"({"ui_h": 321})";
    p->setStateInformation(valid.data(), 7); // `{"ui_h"` only
    EXPECT_EQ(p->uiHeight.load(), 500);
    p->setStateInformation(valid.data(), static_cast<int>(valid.size()));
    EXPECT_EQ(p->uiHeight.load(), 321);
}

// ---------------------------------------------------------------------------------
// Through the block path with the graph

namespace {

// Renders `input` (channels × frames) with the given block pattern; returns the
// stereo output.
template <typename NextBlock>
juce::AudioBuffer<float> render(QVLAudioProcessor& p, const juce::AudioBuffer<float>& input, NextBlock nextBlock)
{
    const int total = input.getNumSamples();
    const int channels = input.getNumChannels();
    juce::AudioBuffer<float> out(2, total);
    juce::AudioBuffer<float> block(channels, 4096);
    juce::MidiBuffer midi;
    for (int pos = 0; pos < total;) {
        const int n = std::min(nextBlock(), total - pos);
        block.setSize(channels, n, false, false, true);
        for (int c = 0; c < channels; ++c)
            block.copyFrom(c, 0, input, c, pos, n);
        p.processBlock(block, midi);
        for (int c = 0; c < 2; ++c)
            out.copyFrom(c, pos, block, c, 0, n);
        pos += n;
    }
    return out;
}

using qvltest::peakIndex;

} // namespace

TEST(ProcessorTest, SevenOneFourRendersToTheRightEar)
{
    auto p = makeProcessor(12);
    p->prepareToPlay(48000, 512);
    juce::AudioBuffer<float> in(12, 48000);
    juce::Random rnd(7);
    auto renderOne = [&](int channel) {
        in.clear();
        for (int i = 0; i < 24000; ++i)
            in.setSample(channel, i, (rnd.nextFloat() * 2.0f - 1.0f) * 0.3f);
        return render(*p, in, [] { return 512; });
    };
    const auto left = renderOne(0);
    const auto right = renderOne(1);
    for (const auto* b : {&left, &right})
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < b->getNumSamples(); ++i)
                ASSERT_TRUE(std::isfinite(b->getSample(c, i)));
    ASSERT_GT(left.getMagnitude(0, 0, 48000), 0.0f) << "silence where a burst must be heard";
    ASSERT_GT(right.getMagnitude(1, 0, 48000), 0.0f) << "silence where a burst must be heard";
    EXPECT_GT(left.getRMSLevel(0, 0, 48000), left.getRMSLevel(1, 0, 48000));
    EXPECT_GT(right.getRMSLevel(1, 0, 48000), right.getRMSLevel(0, 0, 48000));
}

namespace {

// Both inputs of a stereo track on one loudspeaker straight ahead.
juce::var frontalSource()
{
    return routingDoc(
        R"({"routing":[0,1],"states":[1,1],"gains":[1,1],"highCutFrequency":[0,0],"coordinates":[0,0,0,0]})");
}

// A host's block pattern: always `block` samples, or (block 0) random lengths from 1 to `randomMax`.
struct BlockPattern {
    int block;
    int randomMax;
    unsigned seed;
    int prepared() const { return block > 0 ? block : randomMax; }
    std::function<int()> generator() const
    {
        if (block > 0)
            return [b = block] { return b; };
        auto rng = std::make_shared<std::mt19937>(seed);
        return [rng, m = randomMax] { return std::uniform_int_distribution<int>(1, m)(*rng); };
    }
    std::string name() const { return block > 0 ? std::to_string(block) : "random"; }
};

} // namespace

// At a rate the datasets are not made for, the page's notice line says there is no
// sound and names the rates there is, from the prepare on until a prepare at a rate it
// sounds at.
TEST(ProcessorTest, ThePageSaysWhenTheRateHasNoSound)
{
    auto p = makeProcessor(2);
    p->prepareToPlay(22050.0, 512);
    EXPECT_EQ(p->pageNotice(), "No sound at 22.05 kHz: Quenvale Zuzuzor sounds at 44.1, 48, 88.2, 96 and 192 kHz.");
    p->releaseResources();
    p->prepareToPlay(48000.0, 512);
    EXPECT_EQ(p->pageNotice(), "");
}

// The reported latency is the delay of a frontal loudspeaker's direct sound, to the
// sample, at every supported rate and for every block pattern: a host that aligns
// tracks by it lines this one up exactly. It is reported at prepare and does not
// change while blocks of any length arrive.
TEST(ProcessorTest, LatencyIsTheDirectSoundDelayAtEveryRateAndBlock)
{
    const BlockPattern patterns[] = {{32, 0, 0}, {64, 0, 0}, {441, 0, 0}, {512, 0, 0}, {1024, 0, 0}, {0, 1024, 7}};
    const int impulseAt = 1000;
    for (double fs : {44100.0, 48000.0, 88200.0, 96000.0, 192000.0}) {
        std::optional<int> rateLatency;
        for (const auto& pattern : patterns) {
            auto p = makeProcessor(2);
            p->setPluginState(frontalSource());
            p->prepareToPlay(fs, pattern.prepared());
            const int latency = p->getLatencySamples();
            LatencyListener listener;
            p->addListener(&listener);
            juce::AudioBuffer<float> in(2, impulseAt + latency + 4096);
            in.clear();
            in.setSample(0, impulseAt, 1.0f);
            const auto out = render(*p, in, pattern.generator());
            ASSERT_GT(out.getMagnitude(0, 0, out.getNumSamples()), 0.01f) << fs << "/" << pattern.name();
            const int measured = peakIndex(out) - impulseAt;
            std::printf("rate %6.0f block %6s: reported %4d, direct sound at %4d\n", fs, pattern.name().c_str(),
                        latency, measured);
            EXPECT_EQ(measured, latency) << fs << "/" << pattern.name();
            EXPECT_EQ(p->getLatencySamples(), latency);
            EXPECT_EQ(listener.latencyReports, 0) << fs << "/" << pattern.name();
            p->removeListener(&listener);
            if (!rateLatency)
                rateLatency = latency;
            EXPECT_EQ(latency, *rateLatency) << fs << ": the latency depends on the rate only";
        }
    }

    // Preparing again with the same rate reports nothing new, whatever the block size.
    auto p = makeProcessor(2);
    LatencyListener listener;
    p->addListener(&listener);
    p->prepareToPlay(48000, 512);
    p->prepareToPlay(48000, 512);
    p->prepareToPlay(48000, 441);
    EXPECT_EQ(listener.latencyReports, 1);
    p->removeListener(&listener);
}

// With the random modulation seeded alike, the output does not depend on the host's
// block pattern: the same engine blocks run whatever the host sends, so renders agree
// sample by sample once aligned by their reported latencies.
TEST(ProcessorTest, OutputDoesNotDependOnTheHostBlockSize)
{
    const BlockPattern patterns[] = {{512, 0, 0},  {32, 0, 0},   {64, 0, 0},   {441, 0, 0},
                                     {1024, 0, 0}, {4096, 0, 0}, {0, 1024, 11}};
    for (double fs : {44100.0, 48000.0}) {
        const int total = static_cast<int>(fs * 1.5);
        juce::AudioBuffer<float> in(2, total);
        in.clear();
        juce::Random rnd(21);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < static_cast<int>(fs * 0.2); ++i)
                in.setSample(c, i, (rnd.nextFloat() * 2.0f - 1.0f) * 0.25f);
        in.setSample(0, static_cast<int>(fs * 0.4), 0.8f);

        std::optional<juce::AudioBuffer<float>> reference;
        int referenceLatency = 0;
        for (const auto& pattern : patterns) {
            auto p = makeProcessor(2);
            auto& patcher =
                static_cast<GRAPH::mainpatcher<GRAPH::EXTERNALENGINE>&>(p->getCoreObject().getEngine().getPatcher());
            patcher.seedModulation([] { return 4711.0; });
            p->getParameters()[1]->setValueNotifyingHost(1.0f); // the largest room
            p->prepareToPlay(fs, pattern.prepared());
            const int latency = p->getLatencySamples();
            auto out = render(*p, in, pattern.generator());
            ASSERT_GT(out.getRMSLevel(0, 0, total), 1e-3f) << fs << "/" << pattern.name();
            if (!reference) {
                reference = out;
                referenceLatency = latency;
                continue;
            }
            const int shift = latency - referenceLatency;
            float worst = 0.0f;
            for (int c = 0; c < 2; ++c)
                for (int i = std::max(0, -shift); i < total && i + shift < total; ++i)
                    worst = std::max(worst, std::abs(out.getSample(c, i + shift) - reference->getSample(c, i)));
            EXPECT_LT(worst, 1e-6f) << fs << "/" << pattern.name();
        }
    }
}

// An audio thread processes while the message thread swaps routing documents, saves
// and restores state and reads the meters (run under ThreadSanitizer too).
TEST(ProcessorTest, AudioAndMessageThreadsTogether)
{
    auto p = makeProcessor(6);
    p->prepareToPlay(48000, 256);
    p->openEditorCount = 1;
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(6, 256);
        juce::MidiBuffer midi;
        juce::Random rnd(3);
        while (!stop.load()) {
            for (int c = 0; c < 6; ++c)
                for (int i = 0; i < 256; ++i)
                    buffer.setSample(c, i, rnd.nextFloat() - 0.5f);
            p->processBlock(buffer, midi);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 256; ++i)
                    if (!std::isfinite(buffer.getSample(c, i)))
                        std::abort();
            ++blocks;
        }
    });
    const char* docs[] = {
        R"({"routing":[0,1,2,3,4,5],"states":[1,1,1,1,1,1],"gains":[1,1,1,3,1,1],"highCutFrequency":[-1,-1,-1,120,-1,-1],"coordinates":[30,0,-30,0,0,0,0,-15,110,0,-110,0]})",
        R"({"routing":[5,4],"states":[1,0],"gains":[0.5,2],"highCutFrequency":[200,30000],"coordinates":[10,0,-10,0]})",
    };
    juce::MemoryBlock state;
    for (int i = 0; i < 200; ++i) {
        p->setPluginState(routingDoc(docs[i % 2]));
        if (i % 20 == 0) {
            p->getStateInformation(state);
            p->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        }
        p->blockPath.inPeaks[0].take();
        p->blockPath.outPeaks[1].take();
        p->blockPath.limiterState.exchange(false);
        juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
    }
    stop.store(true);
    audio.join();
    p->openEditorCount = 0;
    EXPECT_GT(blocks.load(), 0);
}

// A host's set-up makes the engine's post processing anew, on the host's thread, while
// another thread asks the parameters: the plug-in's own message thread delivering the
// engine's reports (a report inside a preset's span looks up the parameter count) or a
// host asking for texts. The parameters' face reads nothing that the set-up replaces
// (run under ThreadSanitizer too, where a read of the post processing being freed is
// reported).
TEST(ProcessorTest, ParametersAnswerWhileASetUpMakesTheEngineAnew)
{
    auto p = makeProcessor(2);
    p->prepareForProcessing(48000, 512);
    auto& core = p->getCoreObject();
    const auto count = core.getNumParameters();
    std::atomic<bool> done{false};
    std::thread host([&] {
        for (int i = 0; i < 8; ++i)
            p->prepareForProcessing(i % 2 == 0 ? 48000 : 44100, 512);
        done.store(true);
    });
    long asked = 0, miscounted = 0;
    while (!done.load()) {
        miscounted += core.getNumParameters() != count ? 1 : 0;
        for (auto* parameter : p->getParameters())
            (void)parameter->getText(parameter->getValue(), 32);
        ++asked;
    }
    host.join();
    EXPECT_EQ(miscounted, 0);
    EXPECT_GT(asked, 0);
}

TEST(ProcessorTest, SilenceInSilenceOut)
{
    for (int block : {512, 441}) {
        auto p = makeProcessor(3);
        p->prepareToPlay(48000, block);
        juce::AudioBuffer<float> in(3, 24000);
        in.clear();
        const auto out = render(*p, in, [block] { return block; });
        EXPECT_LT(out.getMagnitude(0, 0, out.getNumSamples()), 1e-6f) << block;
        EXPECT_LT(out.getMagnitude(1, 0, out.getNumSamples()), 1e-6f) << block;
    }
}

// After prepare the block call neither allocates nor frees, on either path.
TEST(ProcessorTest, SteadyBlocksDoNotAllocate)
{
    for (int block : {512, 441}) {
        auto p = makeProcessor(12);
        p->prepareToPlay(48000, block);
        juce::AudioBuffer<float> buffer(12, block);
        juce::MidiBuffer midi;
        juce::Random rnd(5);
        std::size_t allocations = 0;
        for (int i = 0; i < 300; ++i) {
            for (int c = 0; c < 12; ++c)
                for (int s = 0; s < block; ++s)
                    buffer.setSample(c, s, rnd.nextFloat() - 0.5f);
            qvltest::AllocationScope scope;
            p->processBlock(buffer, midi);
            if (i >= 10) // the graph's first blocks may still settle
                allocations += scope.count();
        }
        EXPECT_EQ(allocations, 0u) << block;
    }
}

// In Ableton Live the inputs are sixteen stereo buses named after their channels.
TEST(PluginEntryTest, AbletonLiveGetsStereoBuses)
{
    HostScope host(VX::HostKind::abletonLive);
    auto p = makeProcessor();
    ASSERT_EQ(p->getBusCount(true), 16);
    EXPECT_EQ(p->getBus(true, 0)->getName(), "1/2");
    EXPECT_EQ(p->getBus(true, 15)->getName(), "31/32");
    EXPECT_EQ(p->getBus(true, 3)->getNumberOfChannels(), 2);
    EXPECT_EQ(p->getTotalNumOutputChannels(), 2);
}

// A head tracker's yaw over OSC turns the scene once "Head Tracker" is on: the
// centre loudspeaker of a 7.1.4 mix, even in both ears with the head straight,
// moves to one side when the head turns by 90 degrees.
TEST(ProcessorTest, HeadTrackerYawOverOscTurnsTheScene)
{
    // A port found free may be taken by another program before the tracker binds it:
    // another one is tried then.
    int port = 0;
    std::unique_ptr<QVLAudioProcessor> p;
    for (int attempt = 0; attempt < 20 && (p == nullptr || !p->headTracker.isConnected()); ++attempt) {
        p.reset();
        port = qvltest::useFreeHeadTrackerPort();
        if (port != 0)
            p = makeProcessor(12);
    }
    ASSERT_TRUE(p != nullptr && p->headTracker.isConnected());
    p->prepareToPlay(48000, 512);
    juce::AudioBuffer<float> in(12, 48000);
    juce::Random rnd(11);
    auto balanceDb = [&] {
        in.clear();
        for (int i = 0; i < 48000; ++i)
            in.setSample(2, i, (rnd.nextFloat() * 2.0f - 1.0f) * 0.3f);
        const auto out = render(*p, in, [] { return 512; });
        const float l = out.getRMSLevel(0, 24000, 24000), r = out.getRMSLevel(1, 24000, 24000);
        EXPECT_GT(l + r, 0.0f) << "the graph renders silence";
        return 20.0 * std::log10(static_cast<double>(l) / static_cast<double>(r));
    };
    juce::OSCSender sender;
    ASSERT_TRUE(sender.connect("127.0.0.1", port));
    // Waits for the angle to arrive, however long a loaded machine takes to hand it over
    // (the datagram is sent again now and then: a loaded machine may drop one).
    auto turn = [&](float yawValue) {
        const float expected = yawValue * 360.0f - 180.0f;
        for (int i = 0; i < 60000 && std::abs(p->headTracker.getYaw() - expected) > 0.01f; ++i) {
            if (i % 100 == 0) {
                ASSERT_TRUE(sender.send("/yaw", yawValue));
            }
            juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
        }
        ASSERT_NEAR(p->headTracker.getYaw(), expected, 0.01f);
    };

    EXPECT_LT(std::abs(balanceDb()), 2.0); // straight ahead
    turn(0.75f);                           // 90 degrees, tracking still off: nothing turns
    EXPECT_LT(std::abs(balanceDb()), 2.0);

    p->getParameters()[4]->setValueNotifyingHost(1.0f); // "Head Tracker" on
    turn(0.5f);
    EXPECT_LT(std::abs(balanceDb()), 2.0);
    turn(0.75f);
    const double turned = balanceDb();
    EXPECT_GT(std::abs(turned), 6.0);
    turn(0.25f); // -90 degrees: the other side
    const double other = balanceDb();
    EXPECT_GT(std::abs(other), 6.0);
    EXPECT_LT(turned * other, 0.0);
}

// Each axis the tracker sends reaches the scene's rotation as that axis, with its sign:
// yaw, pitch and roll in that order, in degrees (pitch and roll swapped, nodding would
// tilt the scene; roll's sign flipped, a tilt to the left would tilt it to the right).
TEST(ProcessorTest, HeadTrackerAxesReachTheRotationAsSent)
{
    auto p = makeProcessor(12);
    p->prepareToPlay(48000, 512);
    p->getParameters()[4]->setValueNotifyingHost(1.0f); // "Head Tracker" on
    juce::AudioBuffer<float> in(12, 4096);
    in.clear();
    render(*p, in, [] { return 512; });
    auto& graph = static_cast<GRAPH::mainpatcher<GRAPH::EXTERNALENGINE>&>(p->getCoreObject().getEngine().getPatcher());
    const struct {
        float yaw, pitch, roll; // values as sent (0 ... 1)
        std::vector<double> degrees;
    } cases[] = {
        {0.75f, 0.5625f, 0.4375f, {90.0, 22.5, -22.5}},
        {0.375f, 0.4375f, 0.625f, {-45.0, -22.5, 45.0}},
    };
    for (const auto& c : cases) {
        p->headTracker.oscMessageReceived(juce::OSCMessage("/yaw", c.yaw));
        p->headTracker.oscMessageReceived(juce::OSCMessage("/pitch", c.pitch));
        p->headTracker.oscMessageReceived(juce::OSCMessage("/roll", c.roll));
        render(*p, in, [] { return 512; });
        const auto& angles = graph.lastRotationAngles();
        EXPECT_EQ(std::vector<double>(angles.begin(), angles.end()), c.degrees);
    }
}
