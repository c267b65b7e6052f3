#pragma once
// Runs the room section "CONTOUR" inside the engine: a small top patcher that
// holds it as its only child, initialises it with its object set-up and
// start-up, and passes 48 inputs and 24 outputs straight through.

#include "patcher/contour/ContourSection.h"
#include "runtime/CoreObject.h"
#include "runtime/Engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace qvltest {

class RoomHost final : public GRAPH::PatcherInterfaceImpl {
public:
    GRAPH::Subpatcher_3388 room;

    using GRAPH::PatcherInterfaceImpl::initialize;
    void initialize() override
    {
        room.setEngineAndPatcher(getEngine(), this);
        room.initialize();
        room.initializeObjects();
        room.startup();
    }
    GRAPH::Index getNumInputChannels() const override { return 48; }
    GRAPH::Index getNumOutputChannels() const override { return 24; }
    void prepareToProcess(double sampleRate, GRAPH::Index maxBlockSize, bool force) override
    {
        _rate = sampleRate;
        _max = maxBlockSize;
        room.prepareToProcess(sampleRate, maxBlockSize, force);
    }
    void clearSignals() noexcept override { room.clearSignals(); }
    double getSampleRate() const override { return _rate; }
    GRAPH::Index getMaxBlockSize() const override { return _max; }
    void process(const GRAPH::SampleValue* const* in, GRAPH::Index nIn, GRAPH::SampleValue* const* out,
                 GRAPH::Index nOut, GRAPH::Index frames) override
    {
        room.process(in, nIn, out, nOut, frames);
    }
    void processNumMessage(GRAPH::MessageTag t, GRAPH::MessageTag o, GRAPH::MillisecondTime time,
                           GRAPH::number v) override
    {
        room.processNumMessage(t, o, time, v);
    }
    void processListMessage(GRAPH::MessageTag t, GRAPH::MessageTag o, GRAPH::MillisecondTime time,
                            const GRAPH::list& v) override
    {
        room.processListMessage(t, o, time, v);
    }
    void processBangMessage(GRAPH::MessageTag t, GRAPH::MessageTag o, GRAPH::MillisecondTime time) override
    {
        room.processBangMessage(t, o, time);
    }

private:
    double _rate = 44100.0;
    GRAPH::Index _max = 0;
};

inline GRAPH::PatcherInterface* createRoomHost() { return new RoomHost(); }

class RoomRig {
public:
    // firstRate / firstBlock: an earlier preparation the rig's own one follows.
    explicit RoomRig(double rate = 48000.0, GRAPH::Index blockLength = 480, double firstRate = 0.0,
                     GRAPH::Index firstBlock = 0)
        : core(nullptr, &createRoomHost), block(blockLength), inputs(48, std::vector<double>(blockLength, 0.0)),
          outputs(24, std::vector<double>(blockLength, 0.0))
    {
        if (firstBlock != 0)
            core.prepareToProcess(firstRate, firstBlock);
        core.prepareToProcess(rate, block);
        for (std::size_t k = 0; k < 48; ++k)
            inPtrs[k] = inputs[k].data();
        for (std::size_t k = 0; k < 24; ++k)
            outPtrs[k] = outputs[k].data();
    }

    GRAPH::Subpatcher_3388& room() { return static_cast<RoomHost&>(core.getEngine().getPatcher()).room; }

    // Clears the mute flag and sets the room gains, as the top level and the
    // list store do for "Contour" 1 ... 3.
    void open(double gain = 1.0)
    {
        room().muteFlag = 0;
        room().room_gain_out(gain);
    }
    void run(int blocks = 1)
    {
        for (int b = 0; b < blocks; ++b)
            core.process(inPtrs, 48, outPtrs, 24, block);
    }
    // Runs `blocks` blocks with the given signal on input `channel` (0-based; -1:
    // inputs left as they are) and answers all 24 outputs over those blocks.
    std::vector<std::vector<double>> recordAll(int blocks, int channel = -1,
                                               const std::vector<double>* signal = nullptr)
    {
        std::vector<std::vector<double>> result(24);
        for (int b = 0; b < blocks; ++b) {
            if (channel >= 0)
                for (GRAPH::Index i = 0; i < block; ++i) {
                    const std::size_t t = static_cast<std::size_t>(b) * block + i;
                    inputs[static_cast<std::size_t>(channel)][i] = (signal && t < signal->size()) ? (*signal)[t] : 0.0;
                }
            run();
            for (std::size_t k = 0; k < 24; ++k)
                result[k].insert(result[k].end(), outputs[k].begin(), outputs[k].end());
        }
        return result;
    }
    std::vector<double> record(int out, int blocks, int channel = -1, const std::vector<double>* signal = nullptr)
    {
        return recordAll(blocks, channel, signal)[static_cast<std::size_t>(out)];
    }

    GRAPH::CoreObject core;
    GRAPH::Index block;
    std::vector<std::vector<double>> inputs;
    std::vector<std::vector<double>> outputs;
    const double* inPtrs[48];
    double* outPtrs[24];
};

inline double energy(const std::vector<double>& x)
{
    double e = 0.0;
    for (double v : x)
        e += v * v;
    return e;
}

} // namespace qvltest
