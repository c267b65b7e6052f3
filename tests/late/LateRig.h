/*
 * Tests drive the engine through a rig that owns the core, sixteen input buffers and sixteen
 * output buffers. Audio goes from those buffers through the core to the host patcher, which
 * forwards it unchanged to the section. Settings take a shorter path: configure writes its lists
 * straight into the section. Delayed deliveries arrive only as blocks are processed, so a test
 * must run blocks before it reads delays or seeds.
 */
#pragma once
// Runs the late reverberation "CONTOUR/late" inside the engine: a small top
// patcher that holds it as its only child, initialises it with its object set-up
// and start-up, passes 16 inputs and 16 outputs straight through and keeps the
// results lists the section sends to the early voices.

#include "patcher/late/LateSection.h"
#include "runtime/CoreObject.h"
#include "runtime/Engine.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qvltest {

class LateHost final : public GRAPH::PatcherInterfaceImpl, public GRAPH::late::LateSeedReceiver {
public:
    GRAPH::Subpatcher_3304 late;
    std::array<double, 4> lastSeeds{};
    // Counts deliveries, so a test can tell "no list yet" from a list of zeros.
    int seedLists = 0;

    using GRAPH::PatcherInterfaceImpl::initialize;
    void initialize() override
    {
        // The engine must be linked before startup: without one the start-up events never run and
        // outputs 1-8 stay silent.
        late.setEngineAndPatcher(getEngine(), this);
        // Set before startup so that no seed list can be sent while there is no receiver.
        late.setSeedReceiver(this);
        late.initialize();
        late.initializeObjects();
        late.startup();
    }
    void lateSeedsIn(GRAPH::MillisecondTime, const GRAPH::list& seeds) override
    {
        // A list shorter than four leaves the later entries at their previous values; extra values
        // are ignored.
        for (std::size_t k = 0; k < 4 && k < seeds.size(); ++k)
            lastSeeds[k] = seeds[k];
        ++seedLists;
    }
    GRAPH::Index getNumInputChannels() const override { return 16; }
    GRAPH::Index getNumOutputChannels() const override { return 16; }
    void prepareToProcess(double sampleRate, GRAPH::Index maxBlockSize, bool force) override
    {
        // Stored before the section prepares, so a rate query during that call already gets the
        // new value.
        _rate = sampleRate;
        _max = maxBlockSize;
        late.prepareToProcess(sampleRate, maxBlockSize, force);
    }
    void clearSignals() noexcept override { late.clearSignals(); }
    double getSampleRate() const override { return _rate; }
    GRAPH::Index getMaxBlockSize() const override { return _max; }
    void process(const GRAPH::SampleValue* const* in, GRAPH::Index nIn, GRAPH::SampleValue* const* out,
                 GRAPH::Index nOut, GRAPH::Index frames) override
    {
        late.process(in, nIn, out, nOut, frames);
    }
    void processNumMessage(GRAPH::MessageTag t, GRAPH::MessageTag o, GRAPH::MillisecondTime time,
                           GRAPH::number v) override
    {
        late.processNumMessage(t, o, time, v);
    }
    void processListMessage(GRAPH::MessageTag t, GRAPH::MessageTag o, GRAPH::MillisecondTime time,
                            const GRAPH::list& v) override
    {
        late.processListMessage(t, o, time, v);
    }
    void processBangMessage(GRAPH::MessageTag t, GRAPH::MessageTag o, GRAPH::MillisecondTime time) override
    {
        late.processBangMessage(t, o, time);
    }

private:
    double _rate = 44100.0;
    GRAPH::Index _max = 0;
};

inline GRAPH::PatcherInterface* createLateHost() { return new LateHost(); }

class LateRig {
public:
    explicit LateRig(double sampleRate = 48000.0, GRAPH::Index blockLength = 480)
        : core(nullptr, &createLateHost), rate(sampleRate), block(blockLength),
          inputs(16, std::vector<double>(blockLength, 0.0)), outputs(16, std::vector<double>(blockLength, 0.0))
    {
        core.prepareToProcess(rate, block);
        for (int k = 0; k < 16; ++k) {
            inPtrs[k] = inputs[static_cast<std::size_t>(k)].data();
            outPtrs[k] = outputs[static_cast<std::size_t>(k)].data();
        }
    }

    // The cast is unchecked and holds because the constructor gives the core createLateHost as its
    // patcher factory.
    LateHost& host() { return static_cast<LateHost&>(core.getEngine().getPatcher()); }
    GRAPH::Subpatcher_3304& late() { return host().late; }

    // Each block replays the same inputs, so an impulse left in a buffer sounds once per block;
    // outputs keep only the last block.
    void run(int blocks = 1)
    {
        for (int b = 0; b < blocks; ++b)
            core.process(inPtrs, 16, outPtrs, 16, block);
    }
    // Runs blocks until at least `ms` milliseconds have passed.
    void runFor(double ms) { run(static_cast<int>(std::ceil(ms * 0.001 * rate / static_cast<double>(block)))); }
    void clearInputs()
    {
        // Filled in place, because inPtrs points into these vectors and resizing them could leave
        // it dangling.
        for (auto& in : inputs)
            std::fill(in.begin(), in.end(), 0.0);
    }
    // Every input filled with uniform noise in [-amplitude, amplitude) from the generator `seed`.
    void fillNoise(std::uint32_t& seed, double amplitude)
    {
        for (auto& in : inputs)
            for (double& v : in) {
                // Unsigned arithmetic wraps modulo 2^32, and the seed is the caller's, so
                // successive calls continue one sequence.
                seed = seed * 1664525u + 1013904223u;
                // The upper 24 bits divided by 2^23 lie in [0, 2); 12582912 gives 1.5, hence half
                // the amplitude.
                v = amplitude * (static_cast<double>(seed >> 8) / 8388608.0 - 1.0);
            }
    }
    // The "Contour" settings a filled list store gives: level, tilt, decay, size and the damping cutoff.
    void configure(std::initializer_list<double> levels = {-39.0, -10.0, 13.0, 50.0}, double cutoff = 3000.0)
    {
        GRAPH::list l(levels);
        late().updateTime(late().currentTime());
        // Outputs 1-8 are silent until levels arrive, even after the start-up delivery, since bank
        // A has no coefficients before that.
        late().late_levels_list_set(l);
        GRAPH::list c{cutoff};
        late().late_output_list_set(c);
    }
    // Output `out` over `blocks` blocks, with `first` on input `channel` at the first sample.
    std::vector<std::vector<double>> impulseResponse(int blocks, int channel = 0, double first = 1.0)
    {
        std::vector<std::vector<double>> result(16);
        for (int b = 0; b < blocks; ++b) {
            clearInputs();
            // A negative channel sends no impulse and records only what is still ringing, as the
            // section is not cleared first.
            if (b == 0 && channel >= 0)
                inputs[static_cast<std::size_t>(channel)][0] = first;
            run();
            for (std::size_t k = 0; k < 16; ++k)
                result[k].insert(result[k].end(), outputs[k].begin(), outputs[k].end());
        }
        clearInputs();
        return result;
    }

    GRAPH::CoreObject core;
    // runFor converts with this rate: 150 ms at 48000 in blocks of 64 is 112.5, so 113 blocks. A
    // test that prepares the core at another rate must update it too.
    double rate;
    // Must not exceed the length the buffers were built with, since run passes it as the frame
    // count.
    GRAPH::Index block;
    std::vector<std::vector<double>> inputs;
    std::vector<std::vector<double>> outputs;
    const double* inPtrs[16];
    double* outPtrs[16];
};

// Sums squares over [from, to), clipped to the vector: {1, 2, 3} from 1 to 9 gives 13, and a start
// past the end gives 0.
inline double energy(const std::vector<double>& x, std::size_t from = 0, std::size_t to = SIZE_MAX)
{
    double e = 0.0;
    for (std::size_t i = from; i < x.size() && i < to; ++i)
        e += x[i] * x[i];
    return e;
}

} // namespace qvltest
