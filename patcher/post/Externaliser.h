#pragma once
// "EXT": the externaliser. Its chain (allpass blur, cross-feed delay, three EQ
// bands) is mixed wet with the dry input, and a 30 ms ramp crossfades between the
// raw input (0) and that mix (1). "Contour" drives it: 0 ramps to the raw input at
// once and mutes the chain 500 ms later; a non-zero value unmutes the chain at once
// and ramps to the mix 500 ms later.

#include <cstdint>

#include "patcher/post/AllpassBlur.h"
#include "patcher/post/CrossFeedDelay.h"
#include "patcher/post/EqBand.h"
#include "patcher/common/PostCommon.h"
#include "patcher/common/SignalBlocks.h"

namespace GRAPH::post {

class Subpatcher_3356;

// "p_obj-109": mutes the externaliser's chain 500 ms after a "Contour" of 0.
class Subpatcher_3330 : public ClockClient {
public:
    static constexpr double delayMs = 500.0;

    void initialize(ClockPort* port, Subpatcher_3356* owner);
    void prepareToProcess(double sampleRate, std::int64_t maxBlockSize, bool force);
    void process(std::int64_t n) noexcept;
    // The "Contour" value: non-zero unmutes at once (and drops a pending mute);
    // 0 schedules the mute.
    void value_set(double x) noexcept;
    void delay_bang() noexcept;
    void onClock(double timeMs, std::int32_t clockIndex, double value) override;

    SectionClock clock;
    std::int64_t muted = 1;

private:
    Subpatcher_3356* _owner = nullptr;
    double _lastValue = 0.0;
    double _compareResult = 0.0;
};

class Subpatcher_3356 : public ClockClient { // EXT
public:
    // Clock of the pending ramp to 1 after a non-zero "Contour".
    static constexpr std::int32_t rampOnClock = static_cast<std::int32_t>(hashString("number_obj-49"));

    Subpatcher_3356();

    void initialize(ClockPort* port);
    void objects_init(const SeedSource& seeds = {});
    void prepareToProcess(double sampleRate, std::int64_t maxBlockSize, bool force);
    void process(const double* in1, const double* in2, double* out1, double* out2, std::int64_t n) noexcept;
    // Forgets the chain's sound (blur, cross-feed, bands); the dry/wet ramp, the mute
    // timer and the settings stay.
    void clearSignals() noexcept;
    void startup() noexcept;

    // The delivered "Contour" value (whole number): the mute timer, and the ramp
    // target (0 at once for x <= 0, 1 after 500 ms for x > 0; a 0 drops a pending 1).
    void contourDelivered(double x) noexcept;
    // The same value for the mute timer only.
    void muteTimerValueSet(double x) noexcept;
    // The ramp target box (number_obj-49): v clamped to [0, 1], truncated unless in float format.
    void rampTargetSet(double v, bool floatFormat = false) noexcept;
    // ExternaliserSettingsList: mute, dry gain, blur cut-off, wet gain, cross-feed
    // base delay, cross-feed amount, cross-feed cut-off.
    void settings_list_set(Values list) noexcept;

    void toggle_obj_10_value_set(double v) noexcept;
    void toggle_obj_40_value_set(double v) noexcept;
    void loadmess_obj_5_bang() noexcept;

    void onClock(double timeMs, std::int32_t clockIndex, double value) override;
    bool processNumMessage(std::uint32_t tag, std::uint32_t objectId, double value) noexcept;
    bool processListMessage(std::uint32_t tag, std::uint32_t objectId, Values list) noexcept;
    bool processBangMessage(std::uint32_t tag, std::uint32_t objectId) noexcept;

    Subpatcher_3330& timer() noexcept { return _timer; }
    EqBand& band(int key) noexcept { return _eq[key]; }
    Subpatcher_3334& crossFeed() noexcept { return _del; }
    Subpatcher_3335& blur() noexcept { return _blur; }
    double rampValue() const noexcept { return _ramp.currentValue(); }
    LineTilde& ramp() noexcept { return _ramp; }
    bool chainMuted() const noexcept { return _blur.muted != 0; }

    double dryGain[2] = {0.0, 0.0};
    double wetGain[2] = {0.17, 0.17};
    double rampTarget = 0.0;

    SectionClock clock;
    std::int64_t muted = 1;

private:
    void writeChainMutes(double toggleValue) noexcept;

    Subpatcher_3330 _timer; // "p_obj-109"
    EqBand _eq[3];          // "EQ" (23), "EQ[1]" (22), "EQ[2]" (21)
    Subpatcher_3334 _del;
    Subpatcher_3335 _blur;
    double _toggle10 = 0.0;
    double _toggle40 = 0.0;
    LineTilde _ramp;
    FixedList<4> _loadMessage;
    FixedList<16> _lastSettings;
    double _lastSettingValues[7] = {};
    BlockSet _blocks{5};
};

} // namespace GRAPH::post
