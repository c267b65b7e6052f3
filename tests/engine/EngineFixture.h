/*
 * Prepares the engine and hands it a patcher through install, which must come before block and
 * schedule because they work on what it sets up, then runs two-channel blocks from the input
 * buffers into the output buffers.
 */
#pragma once
// A prepared engine (48 kHz, 512-frame blocks) running a ScriptPatcher.

#include "runtime/Engine.h"
#include "tests/engine/TestPatcher.h"

#include <gtest/gtest.h>

#include <memory>

namespace qvltest {

class EngineFixture : public ::testing::Test {
protected:
    static constexpr double kRate = 48000.0;
    static constexpr GRAPH::Index kBlock = 512;
    static constexpr double kMsPerSample = 1000.0 / kRate;
    static constexpr double kBlockMs = kBlock * kMsPerSample;

    ScriptPatcher& install(std::unique_ptr<ScriptPatcher> p = std::make_unique<ScriptPatcher>())
    {
        // The raw pointer is taken before release gives the patcher away, and is usable only while
        // the engine keeps that patcher alive.
        patcher = p.get();
        engine.prepareToProcess(kRate, kBlock);
        engine.setPatcher(GRAPH::PatcherPtr(p.release()));
        return *patcher;
    }

    // A synchronous interface with the recording handler.
    GRAPH::ParameterEventInterface& syncInterface()
    {
        iface = engine.createParameterInterface(GRAPH::Synchronous, &handler);
        return *iface;
    }

    void block(GRAPH::Index frames = kBlock, GRAPH::MidiEventList* midiOut = nullptr)
    {
        engine.process(in.in(), 2, out.out(), 2, frames, nullptr, midiOut);
    }

    void schedule(GRAPH::ClockId id, double time)
    {
        engine.scheduleEvent(GRAPH::ClockEvent{id, time, 0.0, false, patcher->target()});
    }

    GRAPH::Engine engine;
    ScriptPatcher* patcher = nullptr;
    RecordingHandler handler;
    GRAPH::ParameterEventInterfaceUniquePtr iface;
    Buffers in{2, kBlock, 1.0};
    // Filled with 9.0, so a sample that no block wrote can be told from silence.
    Buffers out{2, kBlock, 9.0};
};

} // namespace qvltest
