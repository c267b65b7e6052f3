#pragma once
// "p_obj-9": the feedback-delay stage on the second ear pair, and its child
// "p_obj-24": two cross-coupled short delays, each inverted, attenuated and
// low-passed onto the opposite channel, with feedback from one into the other.

#include <cstdint>

#include "patcher/common/PostCommon.h"
#include "patcher/common/SignalBlocks.h"

namespace GRAPH::post {

class Subpatcher_3354 : public ClockClient { // p_obj-24
public:
    // The three start-up value objects, in their start-up order.
    enum StartupValue { Atten = 0, Feedback = 1, Del = 2 };
    static std::int32_t startupClock(StartupValue v) noexcept;

    void initialize(ClockPort* port);
    void prepareToProcess(double sampleRate, std::int64_t maxBlockSize, bool force);
    void process(const double* in1, const double* in2, double* out1, double* out2, std::int64_t n) noexcept;
    // Forgets the two lines, the low-passes' histories and the feedback carried into
    // the next block; the delay signal and its pending pulse stay.
    void clearSignals() noexcept;

    // Schedules the three start-up events at the section's current time.
    void startup() noexcept;
    // A start-up value object outputs its stored list.
    void startupValueOutput(StartupValue v) noexcept;
    void onClock(double timeMs, std::int32_t clockIndex, double value) override;
    // "startupbang" addressed to one of the start-up value objects.
    bool processStartupBang(std::uint32_t objectId) noexcept;

    double attenuation[2] = {0.0, 0.0};
    double feedback[2] = {0.0, 0.0};
    double outputGain[2] = {0.5, 0.5};
    double controlValue = 0.0; // kept from the delay list; no signal reads it
    double delayValueMs() const noexcept { return _delayValue; }

    SectionClock clock;
    std::int64_t muted = 1;

private:
    void fillDelaySignal(std::uint64_t upTo) noexcept;

    FixedList<4> _stored[3];
    double _delayValue = 0.0;
    std::int64_t _pulse = 0;
    std::uint64_t _fillIndex = 0;
    double _lastReceived[2] = {0.0, 0.0};
    DelayTilde _line[2];
    OnePole _lowpass[2];
    // delay ms, delay samples, line input, line output, filtered, B-to-A (carried into
    // the next block), A-to-B
    static constexpr std::size_t carriedBlock = 5;
    BlockSet _blocks{7};
    bool _prepared = false;
};

class Subpatcher_3360 { // p_obj-9
public:
    void initialize(ClockPort* port);
    void prepareToProcess(double sampleRate, std::int64_t maxBlockSize, bool force);
    // y = x + the child's output (zero while the child is muted).
    void process(const double* in1, const double* in2, double* out1, double* out2, std::int64_t n) noexcept;
    void clearSignals() noexcept { _child.clearSignals(); }
    // The delay list: item 0 the child's control value, item 1 (when present) its mute.
    void delay_wrapper_list_set(Values list) noexcept;

    Subpatcher_3354& child() noexcept { return _child; }

    SectionClock clock;
    std::int64_t muted = 1;

private:
    Subpatcher_3354 _child;
    FixedList<8> _lastList;
    BlockSet _blocks{2};
};

} // namespace GRAPH::post
