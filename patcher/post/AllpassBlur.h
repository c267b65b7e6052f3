#pragma once
// "Blur~": a stereo allpass diffuser. Each channel passes two modulated allpass
// stages (gain 0.625) and a 2 kHz one-pole low-pass; that signal passes two further
// allpass stages (gain 0.75) and a second low-pass and is added at half level to the
// other channel. Four cosine phasors, their rates redrawn once a second between 0
// and 0.1 Hz, swing the delays.

#include <cstdint>

#include "patcher/common/PostCommon.h"
#include "patcher/post/PostRandom.h"
#include "patcher/common/SignalBlocks.h"

namespace GRAPH::post {

// x[i] = cos(6.28 x[i]) for the phases of one block of a phasor (each the one
// before plus a fixed step; wrapped: a wrap happened after the first), to within a
// few units in the last place of std::cos.
void blockCosine(double* x, std::int64_t n, bool wrapped) noexcept;

// Delay settings swept about a base: base + sign * modulation[i] ms for sample i.
struct DelaySweep {
    double base;
    double sign;
    const double* modulation;
};

// out[i] = start with `step` added i times, each sum rounded (p += step), for
// i < n, and end = the same after n; computed side by side where the sums stay
// well within the binade of start (positive and normal), and only there: answers
// false otherwise, writing nothing.
bool binadeSums(double start, double step, double* out, std::int64_t n, double& end) noexcept;

// allpass~: y[n] = -g x[n] + x[n - D] + g y[n - D], D given per sample in ms.
class AllpassTilde {
public:
    static constexpr std::int64_t maxDelay = 44100;

    void initialize(const char* feedForwardName, const char* feedBackName);
    void allpass_tilde_dspsetup();
    // Lets the stage run its lines as rings of the first few samples only, long
    // enough for delays up to `longestDelay` samples (0: the whole lines). Each block
    // then writes memory it wrote a moment before rather than a second before. For a
    // caller whose delays never exceed that bound: a longer one is clamped to the
    // rings' reach. Clears both lines.
    void setWorkingSpan(std::int64_t longestDelay) noexcept;
    std::int64_t workingLength() const noexcept { return _ring; }
    void perform(const double* delayMs, const double* in, double* out, std::int64_t n, double sampleRate) noexcept;
    // The same with the settings given as a sweep, so that no block of them is made.
    void performSwept(const DelaySweep& sweep, const double* in, double* out, std::int64_t n,
                      double sampleRate) noexcept;
    // Zeroes both lines (their positions stay).
    void clearSignals() noexcept
    {
        _feedForward.clearSamples();
        _feedBack.clearSamples();
    }

    double gain = 0.0;
    DelayBuffer& feedForward() noexcept { return _feedForward; }
    DelayBuffer& feedBack() noexcept { return _feedBack; }

private:
    DelayBuffer _feedForward;
    DelayBuffer _feedBack;
    std::int64_t _ring = 0; // the rings' length within the lines; 0: the whole lines
};

class Subpatcher_3335 : public ClockClient { // Blur~
public:
    static constexpr std::size_t dataRefCount = 16;

    void initialize(ClockPort* port);
    // Seeds the four rate generators (from the processor clock unless a source is given).
    void objects_init(const SeedSource& seeds = {});
    void prepareToProcess(double sampleRate, std::int64_t maxBlockSize, bool force);
    void process(const double* in1, const double* in2, double* out1, double* out2, std::int64_t n) noexcept;
    // Forgets the allpass lines and the low-passes' histories; the phasors, their
    // rates and the rate generators run on untouched.
    void clearSignals() noexcept;
    void startup() noexcept;

    void onClock(double timeMs, std::int32_t clockIndex, double value) override;
    // "valin" / "format" messages to the toggle and the number boxes.
    bool processNumMessage(std::uint32_t tag, std::uint32_t objectId, double value) noexcept;

    void toggle_obj_44_bang() noexcept;
    void metro_on_set(double v) noexcept;
    void random_rates_bang() noexcept;

    // The cut-off of the low-passes: A and B, or C and D.
    void setCutoffAB(double f) noexcept { _lowpass[0].cutoff = _lowpass[1].cutoff = f; }
    void setCutoffCD(double f) noexcept { _lowpass[2].cutoff = _lowpass[3].cutoff = f; }
    double cutoff(int k) const noexcept { return _lowpass[k].cutoff; }
    double rate(int k) const noexcept { return _rate[k]; }
    void setRate(int k, double hz) noexcept { _rate[k] = hz; }
    double phase(int k) const noexcept { return _phase[k]; }
    AllpassTilde& stage(int instance) noexcept { return _allpass[instance - 1]; }
    DataRef* dataRefAt(std::size_t index) noexcept;
    bool metroOn() const noexcept { return _metroOn != 0.0; }

    SectionClock clock;
    std::int64_t muted = 1;

private:
    // The four phasors' cosines over a block.
    void phasors(double* const (&cosine)[4], std::int64_t n) noexcept;
    void numberBoxSet(int k, double v) noexcept;

    AllpassTilde _allpass[8]; // instances "01" .. "08"
    OnePole _lowpass[4];      // A, B, C, D
    double _phase[4] = {};
    double _rate[4] = {1.0, 1.0, 1.0, 1.0};
    RandomState _generator[4] = {};
    double _range[4] = {1.0, 1.0, 1.0, 1.0};
    double _numberValue[4] = {};
    std::int64_t _numberFormat[4] = {6, 6, 6, 6};
    double _divisor = 10.0;
    double _toggle = 0.0;
    double _metroOn = 0.0;
    double _lastTick = -1.0;
    double _nextTick = -1.0;
    BlockSet _blocks{10};
    bool _setUp = false;
};

} // namespace GRAPH::post
