#pragma once
// The list store's message-rate ramp: a number moves the ramp from the value it
// has reached to that number over the pending ramp time, one value per grain
// (1 ms), each value delivered by a clock event of the ramp's owner; the last
// step carries the number itself. Without a pending time the number is emitted
// at once and a running ramp stops. Each number consumes the pending time.
//
// The owner passes its clock events with the ramp's id to stepArrived and emits
// what the ramp answers as lastOutput.

#include "runtime/PatcherInterface.h"

namespace GRAPH {

class MessageRamp {
public:
    explicit MessageRamp(ClockId clock) noexcept : _clock(clock) {}

    // The defaults: pending time 0, grain 1 ms, start value 1, everything else 0.
    void reset() noexcept;

    // The ramp time for the next number, in ms; a negative time, or one that is
    // not a number, is 0.
    void setPendingTime(double ms) noexcept;

    // A number at time now. Answers true when it is emitted at once (no pending
    // time): lastOutput is then the number. Otherwise the first step is scheduled.
    bool numberIn(double x, MillisecondTime now, EngineInterface* engine, EventTarget* owner);

    // The step clock arrived carrying v at time now: lastOutput becomes v, and the
    // ramp either ends (v is the target and the duration has passed) or schedules
    // its next step.
    void stepArrived(double v, MillisecondTime now, EngineInterface* engine, EventTarget* owner);

    ClockId clock() const noexcept { return _clock; }
    bool running() const noexcept { return duration != 0.0; }

    double lastOutput = 0.0;
    double input = 0.0;
    double pendingTime = 0.0;
    double grain = 1.0;
    double startValue = 1.0;
    MillisecondTime startTime = 0.0;
    double target = 0.0;
    double slope = 0.0;
    double duration = 0.0;

private:
    void scheduleNext(MillisecondTime now, EngineInterface* engine, EventTarget* owner);
    void cancelSteps(EngineInterface* engine, EventTarget* owner);

    ClockId _clock;
};

} // namespace GRAPH
