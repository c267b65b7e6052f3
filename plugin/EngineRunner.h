#pragma once
// Runs the engine on blocks of one fixed length whatever the host's block pattern.
//
// The engine block (`engineBlockSize`) depends on the sample rate only: about 2.7 ms,
// a power of two (128 samples at 44100 and 48000 Hz, 256 at 88200 and 96000 Hz, 512 at
// 192000 Hz). Every host block goes through an input FIFO and an output ring; the FIFO
// starts with engineBlockSize - 1 samples of silence: the smallest delay that serves
// every pattern of block lengths without a gap. So the engine always sees the same
// blocks, whatever the host sends, and its output reaches the host exactly
// engineBlockSize - 1 samples later: the delay is known at prepare and never changes
// until the next one.
//
// The delay sits in front of the engine, not behind it: the engine runs on the first
// sample of each engine block's worth of host samples counted from the prepare, and
// its output goes to the host at once. With host blocks of a multiple of the engine
// block (or of an even part of it), nothing the host hears in a block was computed
// before the block came, so a parameter change the block carries can still reach the
// engine block that renders its sample.
//
// Storage is sized in prepare(); process() never allocates.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "runtime/RuntimeBasics.h"

namespace VX {

class EngineRunner {
public:
    static constexpr int maxInputs = 32;
    static constexpr int maxOutputs = 3;
    // The engine block is the power of two at or above sampleRate / engineBlockRateDivisor.
    static constexpr double engineBlockRateDivisor = 375.0;

    // What the runner drives: one engine block at a time, and inport messages.
    class Engine {
    public:
        virtual ~Engine() = default;
        // An input pointer may be null: that input is silent for the whole block.
        virtual void processEngineBlock(const float* const* inputs, int numInputs, float* const* outputs,
                                        int numOutputs, int numSamples) noexcept = 0;
        virtual void postInportList(GRAPH::MessageTag tag, GRAPH::list&& values, double timeMs) = 0;
    };

    EngineRunner() = default;
    EngineRunner(const EngineRunner&) = delete;
    EngineRunner& operator=(const EngineRunner&) = delete;

    // Smallest power of two >= b (0 for b <= 0).
    static int nextPowerOfTwo(int b) noexcept;
    // The engine block at a sample rate (0 for a rate of 0 or below).
    static int engineBlockFor(double sampleRate) noexcept;
    // The delay the runner adds at a sample rate: one engine block less one sample.
    static int addedDelayFor(double sampleRate) noexcept;

    void setEngine(Engine* e) noexcept { coreObject = e; }
    Engine* getEngine() const noexcept { return coreObject; }

    // Not real-time: sizes the FIFOs for the rate's engine block and resets them. The
    // largest host block is only recorded (any block length is served).
    void prepare(double newSampleRate, int maxHostBlock);
    // Records another largest host block at the rate prepared; the FIFOs and what they
    // hold stay as they are.
    void setLargestHostBlock(int maxHostBlock) noexcept
    {
        hostBlockSize.store(std::max(0, maxHostBlock), std::memory_order_relaxed);
    }

    // Empties both FIFOs: silence for the added delay (in the input FIFO), then the
    // engine's output.
    void reset() noexcept;

    // One host block: nIn inputs, nOut outputs, n samples (any n >= 0). Inputs from nIn
    // on are silent; the engine gets a null pointer for an input whose whole engine
    // block is silence that way. Outputs the runner has no channel for are cleared.
    void process(const float* const* in, int nIn, float* const* out, int nOut, int n) noexcept;

    // Queues a list for a graph inport (message tag = hash of the inport's tag text).
    void postInportList(GRAPH::MessageTag tag, GRAPH::list&& values, double timeMs);

    // Delay added by the runner (engineBlockSize - 1; 0 before a prepare with a rate).
    int getAddedDelay() const noexcept;

    int getEngineBlockSize() const noexcept { return engineBlockSize.load(std::memory_order_relaxed); }
    int getHostBlockSize() const noexcept { return hostBlockSize.load(std::memory_order_relaxed); }
    double getSampleRate() const noexcept { return sampleRate.load(std::memory_order_relaxed); }
    std::int64_t getLastProcessTime() const noexcept { return lastProcessTime.load(std::memory_order_relaxed); }
    // Whether a block came (or a prepare was made) within the last `ms` milliseconds, by
    // the steady clock (a step of the wall clock changes nothing).
    bool processedWithin(int ms) const noexcept;
    // Whether a block came since the last prepare.
    bool processedSincePrepare() const noexcept { return blockSincePrepare.load(std::memory_order_acquire); }
    // Audio thread, between calls: how many more input samples complete the engine block
    // being filled (1 ... engine block; 0 before a prepare with a rate). The engine runs
    // when the host's sample at that count less one comes, and its output starts with
    // the host's output sample there: what the host hears before it is rendered already.
    int samplesToEngineBlockEnd() const noexcept
    {
        const int e = getEngineBlockSize();
        return e > 0 ? e - inputFill : 0;
    }
    void setSampleRate(double fs) noexcept { sampleRate.store(fs, std::memory_order_relaxed); }
    void touchProcessTime() noexcept;

private:
    void processChunk(const float* const* in, int nIn, float* const* out, int nOut, int offset, int n) noexcept;

    Engine* coreObject = nullptr;

    std::atomic<int> hostBlockSize{0};
    std::atomic<int> engineBlockSize{0};
    std::atomic<double> sampleRate{0.0};
    std::atomic<std::int64_t> lastProcessTime{0};
    std::atomic<std::int64_t> lastProcessSteady{0}; // steady clock, nanoseconds (0: never)
    std::atomic<bool> blockSincePrepare{false};

    // Input FIFO: linear, one engine block per channel, filled from its start.
    std::vector<float> inputStore;     // maxInputs * E
    std::vector<float*> inputChannels; // maxInputs pointers
    // Per input: how many of the samples last put in its FIFO were silence the caller
    // did not give (at E or more, the whole FIFO channel holds zeros and stays so
    // without writes), and what the engine gets for it (its FIFO channel, or null).
    std::vector<int> silentRun;
    std::vector<const float*> engineInputs;
    int inputFill = 0;
    // Output ring: capacity 2E per channel (power of two, masked indices).
    std::vector<float> outputRing;         // maxOutputs * 2E
    std::vector<float> engineOutStore;     // maxOutputs * E
    std::vector<float*> engineOutChannels; // maxOutputs pointers
    int ringMask = 0;
    int ringRead = 0;
    int ringReady = 0;
};

} // namespace VX
