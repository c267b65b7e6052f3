#pragma once
// The delay store of the room's early delay networks (EarlyDelay.h).

#include "patcher/common/ContourCommon.h"
#include "patcher/common/SignalBlocks.h"

#include <cstdint>

namespace GRAPH::contour {

// The delay store of an early network: one buffer written once per sample and
// read by any number of taps. Each tap reads at a delay setting held for the
// whole block, with a crossfade from the old to the new delay when the setting
// changes: every tap gives exactly what a line of its own fed the same input
// would give.
class EarlyDelayStore {
public:
    // A tap's delay and crossfade.
    struct Tap {
        double active = -1.0;
        double fadeFrom = 0.0;
        double remaining = 0.0;
    };

    // Names the buffer; nothing is allocated until set-up.
    void init(const char* bufferName) { _buffer.initialize(bufferName); }
    // Sizes and clears the buffer for the rate; every tap adopts its next setting
    // at its next sample.
    void dspsetup(double sampleRate, double maxDelayMs, double fadeMs, Tap* const* taps, int count);
    // outputs[k][i] = tap k at delays[k] for sample i (times gains[k] where gains
    // are given: g y, as a scaling after the read), the inputs written as they
    // come. No output may overlap the input.
    void perform(const double* input, Tap* const* taps, const double* delays, double* const* outputs, int count,
                 Index n, const double* gains = nullptr) noexcept;
    // Where performMixed puts the eight taps it reads: tap k added into buses[k]
    // (b += y), and the two mixes of the early filter stage formed from them.
    struct MixedOutputs {
        double* const* buses;
        double weightA;
        double weightB;
        double* mixA;
        double* mixB;
    };
    // perform for eight taps that all hold their delays for the whole block and
    // read in runs, without storing the taps: the same sums as the taps read into
    // blocks, added into the buses and mixed. Answers false, having done nothing,
    // when a tap is not in that state.
    bool performMixed(const double* input, Tap* const* taps, const double* delays, const double* gains,
                      const MixedOutputs& out, Index n) noexcept;
    static constexpr int kMaxMixedVoices = 8;
    // One store's part in performMixed for several stores at once.
    struct MixedVoice {
        EarlyDelayStore* store;
        const double* input;
        Tap* const* taps;
        const double* delays;
        const double* gains;
        MixedOutputs out;
    };
    // performMixed for every voice in turn, in one pass: the voices add into the
    // same buses, each after the one before it, with the bus sums kept in
    // registers. Only for stores written alike since set-up (the same length and
    // positions) whose taps hold the same delays; answers false, having done
    // nothing, where that or performMixed's own condition does not hold.
    static bool performMixed(const MixedVoice* voices, int count, Index n) noexcept;
    // Takes the other store's samples and positions (the same set-up).
    void copyFrom(EarlyDelayStore& other) noexcept;
    // Every stored sample back to 0; positions, taps and set-up stay.
    void clearSamples() noexcept { _buffer.clearSamples(); }
    // The ring back to its first position (a store that holds silence).
    void rewind() noexcept { _buffer.rewind(); }
    double read(double delay) const noexcept { return _buffer.read(delay); }
    void rebind() noexcept { _buffer.rebind(); }

    bool isSetUp() const noexcept { return _isSetUp; }
    std::int64_t maxDelay() const noexcept { return _buffer.maxDelay(); }
    std::int64_t frames() const noexcept { return _buffer.length(); }
    std::int64_t fadeLength() const noexcept { return _fadeLength; }
    DataRef& dataRef() noexcept { return _buffer.dataRef(); }

private:
    double step(Tap& tap, double delay) const noexcept;
    std::int64_t runLength(const Tap& tap, double delay) const noexcept;
    void readRun(Tap& tap, double delay, const double* gain, double* out, std::int64_t c) const noexcept;
    bool holdsMixed(const MixedVoice& v, bool runs) const noexcept;
    static void readMixed(const MixedVoice* voices, int count, std::int64_t at, std::int64_t c) noexcept;

    post::DelayBuffer _buffer;
    std::int64_t _fadeLength = 0;
    std::int64_t _lastWritePos = 0; // frame of the most recent input sample
    bool _isSetUp = false;
};

} // namespace GRAPH::contour
