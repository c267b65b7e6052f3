#pragma once
// Drives the whole graph through the engine's front object: blocks of 10 ms at
// 48000 Hz, messages and parameter changes stamped with the engine's time, and a
// synchronous recorder of the parameter changes the graph reports.

#include "patcher/core/MainPatcher.h"
#include "resources/BinaryData.h"
#include "runtime/CoreObject.h"
#include "runtime/Engine.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace qvltest {

using TopPatcher = GRAPH::mainpatcher<GRAPH::EXTERNALENGINE>;

struct ParameterRecorder final : GRAPH::EventHandler {
    std::vector<std::pair<GRAPH::ParameterIndex, double>> events;
    void eventsAvailable() override {}
    void handleParameterEvent(const GRAPH::ParameterEvent& e) override { events.emplace_back(e.index, e.value); }
    std::vector<GRAPH::ParameterIndex> indices() const
    {
        std::vector<GRAPH::ParameterIndex> out;
        for (const auto& e : events)
            out.push_back(e.first);
        return out;
    }
};

// Holds the two datasets of the rig's rate and block size for the whole test run,
// so that each rig's preparation finds them loaded.
inline void keepDatasetsLoaded()
{
    static BinauralRenderer keeper(&BinaryData::getNamedResource);
    static const bool loaded = [] {
        keeper.prepare(48000.0, 480, {"hrtf_movie_hd_%i_bino", "hrtf_music_hd_%i_bino"});
        return true;
    }();
    (void)loaded;
}

// The graph as the plug-in builds it, with the embedded datasets.
inline GRAPH::PatcherInterface* createGraphWithDatasets()
{
    return GRAPH::createMainPatcher(&BinaryData::getNamedResource);
}

class GraphRig {
public:
    static constexpr double kRate = 48000.0;
    static constexpr GRAPH::Index kBlock = 480; // 10 ms

    GraphRig()
        : core(nullptr, &createGraphWithDatasets),
          sync(core.getEngine().createParameterInterface(GRAPH::Synchronous, &recorder)),
          inputs(32, std::vector<double>(kBlock, 0.0)), outputs(3, std::vector<double>(kBlock, 0.0))
    {
        keepDatasetsLoaded();
        recorder.events.reserve(4096); // the recorder itself must not allocate inside a counted scope
        core.prepareToProcess(kRate, kBlock);
        for (std::size_t k = 0; k < 32; ++k)
            inPtrs[k] = inputs[k].data();
        for (std::size_t k = 0; k < 3; ++k)
            outPtrs[k] = outputs[k].data();
    }

    TopPatcher& top() { return static_cast<TopPatcher&>(core.getEngine().getPatcher()); }
    double now() { return core.getCurrentTime(); }

    void run(int blocks = 1, GRAPH::Index frames = kBlock)
    {
        for (int b = 0; b < blocks; ++b)
            core.process(inPtrs, hostInputs, outPtrs, 3, frames);
    }
    // Runs whole blocks until at least ms of engine time have passed.
    void runMs(double ms)
    {
        const double end = now() + ms;
        while (now() < end - 1e-9)
            run();
    }

    void sendList(const char* tag, GRAPH::list values, double delayMs = 0.0)
    {
        core.sendMessage(GRAPH::hashString(tag), std::move(values), now() + delayMs);
    }
    void sendNumber(const char* tag, const char* object, double value)
    {
        core.scheduleEvent(GRAPH::MessageEvent(GRAPH::hashString(tag), GRAPH::hashString(object), now(), value));
    }
    void setParameter(GRAPH::ParameterIndex index, double value, double delayMs = 0.0)
    {
        core.getEngine().scheduleEvent(GRAPH::ParameterEvent{index, now() + delayMs, value, nullptr, nullptr});
    }

    std::vector<double> directions() { return values(top().renderer().directionList); }
    std::vector<double> earPairs() { return values(top().renderer().earPairList); }
    static std::vector<double> values(const GRAPH::list& l) { return std::vector<double>(l.begin(), l.end()); }

    GRAPH::Index hostInputs = 32;
    ParameterRecorder recorder;
    GRAPH::CoreObject core;
    GRAPH::ParameterEventInterfaceUniquePtr sync;
    std::vector<std::vector<double>> inputs;
    std::vector<std::vector<double>> outputs;
    const double* inPtrs[32];
    double* outPtrs[3];
};

} // namespace qvltest
