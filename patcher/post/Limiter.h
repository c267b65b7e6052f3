#pragma once
// "LIM-2": stereo lookahead peak limiter with DC blockers, hold and release, and a
// 30 ms crossfade to the unprocessed input when "Limiter" is off; and "led", the
// 0/1 limiter-activity indicator.

#include <cstdint>

#include "patcher/common/PostCommon.h"
#include "patcher/common/SignalBlocks.h"

namespace GRAPH::post {

class Subpatcher_3357 : public ClockClient { // LIM-2
public:
    static constexpr double dcBlockerCoefficient = 0.9997;
    static constexpr double sixtyDb = 6.9077552789821; // ln(1000)

    struct Channel {
        // settings
        double outputGain = 0.0;
        double lookahead = 0.0; // A, samples
        double ceiling = 0.0;
        double smoothing = 0.0;  // k
        double smoothing8 = 0.0; // k^0.125
        double release = 0.0;    // r
        double link = 0.0;
        // DC blocker
        double x1 = 0.0, y1 = 0.0;
        // gain computer
        double c = 0.0, s1 = 0.0, s2 = 0.0, h = 0.0;
        DelayBuffer delay;
    };

    void initialize(ClockPort* port);
    void prepareToProcess(double sampleRate, std::int64_t maxBlockSize, bool force);
    // Inputs left, right; outputs limited left, right and the left and right gain states.
    void process(const double* in1, const double* in2, double* out1, double* out2, double* gainLeft, double* gainRight,
                 std::int64_t n) noexcept;
    // Forgets the sound: DC blockers and lookahead lines to zero, and the gain state
    // where silence leaves it (released, the hold long over, the smoothers settled as
    // far as their rounding lets them). Call it with denormals flushed, as process is.
    void clearSignals() noexcept;

    // Settings list: [0] stored, [1] output gain dB, [2] lookahead ms, [3] ceiling dB,
    // [4] smoothing ms, [5] release ms, [6] stereo link, [7], [8] stored.
    void limiter_settings_set(Values list) noexcept;
    // "Limiter" value: the bypass position ramps to v over 30 ms.
    void limiterValueSet(double v) noexcept;
    void onClock(double timeMs, std::int32_t clockIndex, double value) override;

    // One channel of the limiter over a block (x the DC-blocked input, d the detector).
    static void gen_limiter_perform(Channel& ch, const double* x, const double* d, double* limited, double* gain,
                                    std::int64_t n) noexcept;

    const Channel& channel(int k) const noexcept { return _ch[k]; }
    Channel& channel(int k) noexcept { return _ch[k]; }
    double bypassPosition() const noexcept { return _bypass.currentValue(); }

    SectionClock clock;
    std::int64_t muted = 1;

private:
    void applyTimes() noexcept;

    Channel _ch[2];
    LineTilde _bypass;
    BlockSet _blocks{10};
    FixedList<16> _lastList;
    double _raw[9] = {};
    bool _hasRaw[9] = {};
    double _timesRate = 0.0;
    double _limiterValue = 0.0;
    bool _prepared = false;
};

class Subpatcher_3359 { // led
public:
    void initialize(ClockPort* port);
    void prepareToProcess(double sampleRate, std::int64_t maxBlockSize, bool force);
    // s = the sum of LIM-2's gain states; out = 1 while either gain is below 1 and the gates pass.
    void process(const double* s, double* out, std::int64_t n) noexcept;
    // "Limiter" value: both gate selections.
    void limiterValueSet(double v) noexcept { _selection[0] = _selection[1] = v; }

    SectionClock clock;
    std::int64_t muted = 1;

private:
    double _selection[2] = {0.0, 0.0};
    double _lastSelection[2] = {-1.0, -1.0};
    double _gain[2] = {0.0, 0.0};
    BlockSet _blocks{2};
};

} // namespace GRAPH::post
