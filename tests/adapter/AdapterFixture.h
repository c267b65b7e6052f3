/*
 * Builds a processor from JSON held in memory and drives it by hand. make() joins a description,
 * presets, an empty blob set and the test patcher; runBlock() then stands in for the host's audio
 * callback, and pump() lets queued messages be delivered. A change made in the engine therefore
 * needs a block and then a pump before the parameters and the listener show it.
 */
#pragma once
// Shared set-up of the adapter tests: a headless JUCE message thread, the edited
// graph description with the product's six parameters, and helpers that run
// blocks and pump the message loop.

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <map>
#include <memory>
#include <string>

#include "runtime/juce/JuceAudioProcessor.h"
#include "tests/adapter/TestPatcher.h"

namespace qvltest {

// Without inlets the description lacks the outlets too, which makes the processor fall back to the
// engine's own channel counts.
inline nlohmann::json productDescription(bool withInlets = true)
{
    using nlohmann::json;
    const char* names[6] = {"Mode", "Contour", "Orientation", "Limiter", "Head Tracker", "Volume"};
    json parameters = json::array();
    for (int i = 0; i < 6; ++i) {
        json p = {{"type", "ParameterTypeNumber"}, {"index", i}, {"name", names[i]}, {"paramId", names[i]}};
        // Index 4 is Head Tracker; the other five get no "meta" key at all, so they show the
        // default behaviour.
        if (i == 4)
            p["meta"] = {{"notify", false}};
        parameters.push_back(p);
    }
    json d = {{"parameters", parameters}, {"numParameters", 6}, {"externalDataRefs", json::array()}};
    if (withInlets) {
        json inlets = json::array();
        for (int i = 1; i <= 32; ++i)
            inlets.push_back({{"type", "signal"}, {"index", i}, {"tag", "in" + std::to_string(i)}, {"meta", ""}});
        d["inlets"] = inlets;
        // Two signal outlets and one of type "off": the bus test expects a stereo output, so the
        // third must not add a channel.
        d["outlets"] = json::array({{{"type", "signal"}, {"index", 65}, {"tag", "out65"}, {"meta", ""}},
                                    {{"type", "signal"}, {"index", 66}, {"tag", "out66"}, {"meta", ""}},
                                    {{"type", "off"}, {"index", 70}, {"tag", "out70"}, {"meta", ""}}});
    }
    return d;
}

inline nlohmann::json productPresets()
{
    // The adjacent literals are joined before parsing. "Gamma" names none of the six parameters,
    // so loading this preset also covers an entry without a match.
    return nlohmann::json::parse(R"([{"name":"untitled","preset":{"Contour":{"value":3},"Head Tracker":{"value":0},)"
                                 R"("Limiter":{"value":1},"Mode":{"value":0},"Orientation":{"value":0},)"
                                 R"("Volume":{"value":0},"Gamma":{"value":2},"__sps":{"TO":{}}}}])");
}

inline const GRAPH::BinaryData& emptyBlobs()
{
    // Declared before blobs, so it is built first and destroyed last.
    static const GRAPH::BinaryDataImpl::Map map;
    static const GRAPH::BinaryDataImpl blobs(map);
    return blobs;
}

// Counts what the processor tells the host.
struct HostListener : juce::AudioProcessorListener {
    // Indexing a missing key inserts a zero, so a test that wants changes.empty() has to check
    // that before it reads changes[i].
    std::map<int, int> changes, gestures;
    int latencyChanges = 0;
    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float) override { ++changes[index]; }
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& d) override
    {
        if (d.latencyChanged)
            ++latencyChanges;
    }
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) override { ++gestures[index]; }
    int totalGestures() const
    {
        int n = 0;
        for (auto& [k, v] : gestures)
            n += v;
        return n;
    }
};

// Blocks for the given time while dispatching messages, and must be called on the message thread.
inline void pump(int ms = 30) { juce::MessageManager::getInstance()->runDispatchLoopUntil(ms); }

inline void runBlock(juce::AudioProcessor& p, int frames = 512)
{
    // One buffer serves input and output, so it has the larger count: 32 inputs against 2 outputs.
    // The constructor leaves the samples uninitialised, hence the clear().
    juce::AudioBuffer<float> buffer(32, frames);
    buffer.clear();
    juce::MidiBuffer midi;
    p.processBlock(buffer, midi);
}

inline void runBlocks(juce::AudioProcessor& p, int count)
{
    for (int i = 0; i < count; ++i) {
        runBlock(p);
        pump();
    }
}

class AdapterTest : public ::testing::Test {
protected:
    std::unique_ptr<GRAPH::JuceAudioProcessor> make(const nlohmann::json& description = productDescription(),
                                                    const nlohmann::json& presets = productPresets())
    {
        return std::make_unique<GRAPH::JuceAudioProcessor>(description, presets, emptyBlobs(),
                                                           &SixParameterPatcher::create);
    }
    static SixParameterPatcher& patcherOf(GRAPH::JuceAudioProcessor& p)
    {
        // Casting to a reference throws std::bad_cast if the patcher is of another type, so no
        // null check is needed.
        return dynamic_cast<SixParameterPatcher&>(p.getCoreObject().getEngine().getPatcher());
    }

    // Holds JUCE's message manager for the length of one test. Processors local to a test body are
    // destroyed before this fixture member, while JUCE is still up.
    juce::ScopedJuceInitialiser_GUI juce;
};

} // namespace qvltest
