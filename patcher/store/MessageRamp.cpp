#include "patcher/store/MessageRamp.h"

namespace GRAPH {

void MessageRamp::reset() noexcept
{
    lastOutput = 0.0;
    input = 0.0;
    pendingTime = 0.0;
    grain = 1.0;
    startValue = 1.0;
    startTime = 0.0;
    target = 0.0;
    slope = 0.0;
    duration = 0.0;
}

void MessageRamp::setPendingTime(double ms) noexcept
{
    // A time that is not a number would make a ramp that never reaches its target
    // and emits NaN every grain: it counts as 0.
    pendingTime = ms > 0.0 ? ms : 0.0;
}

void MessageRamp::cancelSteps(EngineInterface* engine, EventTarget* owner)
{
    if (engine != nullptr)
        engine->flushClockEvents(owner, _clock, false);
}

bool MessageRamp::numberIn(double x, MillisecondTime now, EngineInterface* engine, EventTarget* owner)
{
    input = x;
    const double time = pendingTime;
    pendingTime = 0.0;
    duration = time;
    if (time == 0.0) {
        lastOutput = x;
        cancelSteps(engine, owner);
        startValue = x;
        slope = 0.0;
        return true;
    }
    // From the value reached on the running ramp (the slope is 0 when none runs).
    startValue = (now - startTime) * slope + startValue;
    startTime = now;
    target = x;
    cancelSteps(engine, owner);
    slope = (x - startValue) / time;
    scheduleNext(now, engine, owner);
    return false;
}

void MessageRamp::scheduleNext(MillisecondTime now, EngineInterface* engine, EventTarget* owner)
{
    const MillisecondTime next = now + grain;
    MillisecondTime time = next;
    double value = (next - startTime) * slope + startValue;
    if (duration <= next - startTime || grain == 0.0) {
        time = startTime + duration;
        value = target;
    }
    if (engine != nullptr)
        engine->scheduleClockEventWithValue(owner, _clock, time, value);
}

void MessageRamp::stepArrived(double v, MillisecondTime now, EngineInterface* engine, EventTarget* owner)
{
    lastOutput = v;
    if (v == target && now - startTime >= duration) {
        startValue = v;
        slope = 0.0;
        duration = 0.0;
        pendingTime = 0.0;
        return;
    }
    scheduleNext(now, engine, owner);
}

} // namespace GRAPH
