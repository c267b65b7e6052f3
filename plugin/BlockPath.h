#pragma once
// The audio thread's path from one host block to the two headphone channels: host
// channels into engine order, routed and weighted per the routing document, low-passed
// where it sets a high cut, run through the engine at its block size, and the engine's
// stereo pair copied to host channels 0 and 1. Also keeps the page's meters.
//
// Everything the path needs is allocated in prepare(); process() takes no lock and
// allocates nothing. The routing arrays arrive from other threads through a triple
// buffer: a block uses one whole set, never a mixture.
#include <array>
#include <atomic>
#include <mutex>
#include <optional>

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include "plugin/ChannelOrder.h"
#include "plugin/EngineRunner.h"
#include "plugin/RoutingDocument.h"
#include "plugin/TripleBuffer.h"

namespace VX {

// A float that only grows until it is taken (audio thread raises, editor takes).
class PeakValue {
public:
    void raise(float v) noexcept
    {
        float cur = value.load(std::memory_order_relaxed);
        while (v > cur && !value.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
        }
    }
    float take() noexcept { return value.exchange(0.0f, std::memory_order_relaxed); }
    float peek() const noexcept { return value.load(std::memory_order_relaxed); }
    void set(float v) noexcept { value.store(v, std::memory_order_relaxed); }

private:
    std::atomic<float> value{0.0f};
};

// Processed-buffer statistics kept while logging is on and an editor is open.
struct BlockStats {
    std::atomic<int> minBlockSize{2147483647}, maxBlockSize{0};
    std::atomic<int> minChannelCount{2147483647}, maxChannelCount{0};
    std::array<std::atomic<float>, 2> maxOutputPeak{};
    void reset() noexcept;

    // Audio thread: one block of blockSize samples in channels engine channels, with
    // the output's peaks (numPeaks of them, at most two).
    void record(int blockSize, int channels, const float* peaks, int numPeaks) noexcept;

    struct Totals {
        int minBlockSize, maxBlockSize, minChannelCount, maxChannelCount;
        std::array<float, 2> maxOutputPeak;
    };
    // The totals of the blocks recorded since the last take, after which the
    // statistics start again; nothing while no block has been recorded whole. A block's
    // values are stored one after another: what a take finds of a block half recorded
    // goes back, to be taken with the rest of it next time.
    std::optional<Totals> take() noexcept;
};

class BlockPath {
public:
    BlockPath();

    // The piece size prepared for when a host gives no block size.
    static constexpr int unknownBlockSize = 2048;

    // Not real-time. numHostChannels is the main input's channel count; the map puts
    // a buffer of that many channels into engine order.
    void prepare(double sampleRate, int maxBlockSize, const ChannelMap& hostOrder);
    // The per-block buffers for a largest block, sized and touched (so that the audio
    // thread meets no page for the first time), made before they are taken in.
    struct Buffers {
        int maxBlock = 0;
        juce::AudioBuffer<float> reordered; // host channels in engine order
        juce::AudioBuffer<float> engineIn;  // 32 engine inputs
        juce::AudioBuffer<float> engineOut; // 3 engine outputs
    };
    static Buffers makeBuffers(int maxBlockSize);
    // Not real-time: another largest block at the rate and channel order prepared, in
    // buffers made for it, which get the old ones back (to be freed by the caller, out of
    // the audio thread's way). What carries sound from one block to the next (the high
    // cuts' states) stays.
    void resize(Buffers& made) noexcept;

    // Publishes a routing set (any thread but the audio thread).
    void setRouting(const RoutingArrays& arrays);
    RoutingArrays getRouting() const;

    struct BlockInfo {
        int deliveredChannels = 0; // channels the input buses deliver (D)
        int numInputChannels = 0;  // channel count recorded at prepare
        bool metersOn = false;     // an editor is open
        bool statsOn = false;      // ... and logging is on
    };
    // Audio thread: one host block, in place.
    void process(juce::AudioBuffer<float>& buffer, const BlockInfo& info, EngineRunner& runner) noexcept;

    // Page meters (read and reset by the editor).
    std::array<PeakValue, maxEngineInputs> inPeaks;
    std::array<PeakValue, 2> outPeaks;
    std::atomic<bool> limiterState{false};
    BlockStats blockStats;

    // Coefficients of the high cut for a frequency at a rate, as the block path designs
    // them (frequencies at or above half the rate are clamped below it).
    static void designHighCut(float* coefficients5, double frequency, double sampleRate) noexcept;

private:
    void applyHighCut(int channel, float frequency, int numSamples) noexcept;
    void processRange(juce::AudioBuffer<float>& buffer, int start, int numSamples, const BlockInfo& info,
                      EngineRunner& runner) noexcept;

    double sampleRate = 0.0;
    ChannelMap hostOrder;
    Buffers buffers;
    std::array<float, maxEngineInputs> gains{};
    std::array<float, maxEngineInputs> magnitudes{};
    // Per input: the high cut's second-order section (transposed direct form II, as
    // the framework's filter runs it), its coefficients and the frequency they were
    // designed for (0: none yet).
    struct HighCut {
        float coefficients[5] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        float state[2] = {0.0f, 0.0f};
        float frequency = 0.0f;
    };
    std::array<HighCut, maxEngineInputs> highCuts;

    TripleBuffer<RoutingArrays> routing;
    mutable std::mutex routingWriteLock; // writers only; the audio thread never takes it
    RoutingArrays lastPublished;
};

} // namespace VX
