#pragma once
// Runs the engine on power-of-two blocks whatever the host's block pattern.
//
// The engine block (`engineBlockSize`) is fixed at prepare: the next power of two at
// or above the host's largest block, and at least minEngineBlock. A host block of exactly that length goes straight
// to the engine (direct path, no added delay). Any other block pattern goes through an
// input FIFO and an output ring; the output ring starts with engineBlockSize - 1 zeros,
// which is the smallest delay that serves every pattern of blocks up to the engine
// block without gaps. The added delay is therefore 0 or engineBlockSize - 1, constant
// for as long as the path does not change; the path changes only once, from direct to
// FIFO, the first time the host sends a block of another length.
//
// Storage is sized in prepare(); process() never allocates.

#include <atomic>
#include <cstdint>
#include <vector>

#include "runtime/RuntimeBasics.h"

namespace VX {

class EngineRunner {
public:
    static constexpr int maxInputs = 32;
    static constexpr int maxOutputs = 3;
    // The renderer works on half-block hops; shorter engine blocks are not useful.
    static constexpr int minEngineBlock = 32;

    // What the runner drives: one engine block at a time, and inport messages.
    class Engine {
    public:
        virtual ~Engine() = default;
        virtual void processEngineBlock(const float* const* inputs, int numInputs,
                                        float* const* outputs, int numOutputs,
                                        int numSamples) noexcept = 0;
        virtual void postInportList(GRAPH::MessageTag tag, GRAPH::list&& values,
                                    double timeMs) = 0;
    };

    EngineRunner() = default;
    EngineRunner(const EngineRunner&) = delete;
    EngineRunner& operator=(const EngineRunner&) = delete;

    // Smallest power of two >= b (0 for b <= 0).
    static int nextPowerOfTwo(int b) noexcept;
    // The engine block for a largest host block b (0 for b <= 0).
    static int engineBlockFor(int b) noexcept;
    // The delay the runner adds right after prepare for a largest host block b.
    static int addedDelayAfterPrepare(int b) noexcept;

    void setEngine(Engine* e) noexcept { coreObject = e; }
    Engine* getEngine() const noexcept { return coreObject; }

    // Not real-time: sizes the FIFOs for the largest host block and resets them.
    void prepare(double newSampleRate, int maxHostBlock);

    // Empties both FIFOs and returns to the path chosen at prepare.
    void reset() noexcept;

    // One host block: nIn inputs, nOut outputs, n samples (any n >= 0; blocks longer
    // than the engine block are cut into engine-block pieces). Outputs the runner has
    // no channel for are cleared. Inputs and outputs may alias on the direct path only
    // when the caller allows the engine to process in place.
    void process(const float* const* in, int nIn, float* const* out, int nOut, int n) noexcept;

    // Queues a list for a graph inport (message tag = hash of the inport's tag text).
    void postInportList(GRAPH::MessageTag tag, GRAPH::list&& values, double timeMs);

    // Delay added by the runner on its current path (0 on the direct path).
    int getAddedDelay() const noexcept;
    bool isOnFifoPath() const noexcept { return fifoPath.load(std::memory_order_acquire); }
    // True once after process() left the direct path (the latency must be reported again).
    bool takePathChange() noexcept { return pathChanged.exchange(false, std::memory_order_acq_rel); }

    int getEngineBlockSize() const noexcept { return engineBlockSize.load(std::memory_order_relaxed); }
    int getHostBlockSize() const noexcept { return hostBlockSize.load(std::memory_order_relaxed); }
    double getSampleRate() const noexcept { return sampleRate.load(std::memory_order_relaxed); }
    std::int64_t getLastProcessTime() const noexcept { return lastProcessTime.load(std::memory_order_relaxed); }
    void setSampleRate(double fs) noexcept { sampleRate.store(fs, std::memory_order_relaxed); }
    void touchProcessTime() noexcept;

private:
    void processChunk(const float* const* in, int nIn, float* const* out, int nOut,
                      int offset, int n) noexcept;
    void startFifoPath() noexcept;

    Engine* coreObject = nullptr;

    std::atomic<int> hostBlockSize{0};
    std::atomic<int> engineBlockSize{0};
    std::atomic<double> sampleRate{0.0};
    std::atomic<std::int64_t> lastProcessTime{0};
    std::atomic<bool> fifoPath{false};
    std::atomic<bool> pathChanged{false};
    bool directAtPrepare = false;

    // Input FIFO: linear, one engine block per channel, filled from its start.
    std::vector<float> inputStore;          // maxInputs * E
    std::vector<float*> inputChannels;      // maxInputs pointers
    int inputFill = 0;
    // Output ring: capacity 2E per channel (power of two, masked indices).
    std::vector<float> outputRing;          // maxOutputs * 2E
    std::vector<float> engineOutStore;      // maxOutputs * E
    std::vector<float*> engineOutChannels;  // maxOutputs pointers
    int ringMask = 0;
    int ringRead = 0;
    int ringReady = 0;
};

} // namespace VX
