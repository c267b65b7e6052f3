// EngineCore's schedule (EngineCore.h): every event put into time order by the
// ordering rules, the clocks counted for their flushes, and the flushes that remove
// a clock's events and may run them first.
#include "runtime/EngineCore.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace GRAPH {

void EngineCore::scheduleEvent(EventVariant event)
{
    const EventType type = event.type();
    if (type == EventType::Invalid || type == EventType::Empty)
        return;

    MillisecondTime time = event.getTime();
    if (std::isnan(time)) {
        // A time that is not a number would stop the schedule for good.
        time = _run ? _run->handledTime : now();
        event.setTime(time);
    }

    if (_run != nullptr) {
        if (type == EventType::Clock && _msPerSample > time - _run->handledTime) {
            // A clock scheduling itself again at (almost) the time it fires
            // moves one sample later instead of firing again at that instant.
            const auto& clock = event.get<ClockEvent>();
            for (std::size_t i = _run->position + 1; i-- > 0;) {
                const EventVariant& e = _runList[i];
                const MillisecondTime t = e.getTime();
                if (!(time - t <= _msPerSample))
                    break;
                const auto* other = e.getIf<ClockEvent>();
                if (other != nullptr && other->target == clock.target && other->clockIndex == clock.clockIndex) {
                    time = t + _msPerSample;
                    event.setTime(time);
                    break;
                }
            }
        }
        if (time < _run->handledTime) {
            // Never before the event being handled: it would be skipped or run
            // out of order. It runs right after the current one.
            time = _run->handledTime;
            event.setTime(time);
        }
        if (time <= _run->endTime) {
            noteClockScheduled(event);
            insertEventByTime(_runList, std::move(event));
            return;
        }
    }
    noteClockScheduled(event);
    if (_run != nullptr) {
        // Put in order when the run ends (or the pending events are needed before).
        _later.push_back(std::move(event));
        return;
    }
    insertEventByTime(_pending, std::move(event));
}

void EngineCore::mergeLater()
{
    if (_later.empty())
        return;
    auto earlier = [](const EventVariant& a, const EventVariant& b) { return a.getTime() < b.getTime(); };
    const std::size_t m = _later.size();
    bool sorted = true;
    for (std::size_t i = 1; i < m && sorted; ++i)
        sorted = !earlier(_later[i], _later[i - 1]);
    if (!sorted) {
        // A stable merge sort, bottom up, through the scratch list.
        _sortScratch.resize(m);
        EventList* from = &_later;
        EventList* to = &_sortScratch;
        for (std::size_t width = 1; width < m; width *= 2) {
            for (std::size_t lo = 0; lo < m; lo += 2 * width) {
                const std::size_t mid = std::min(lo + width, m), hi = std::min(lo + 2 * width, m);
                std::size_t a = lo, b = mid, k = lo;
                while (a < mid && b < hi)
                    (*to)[k++] = std::move(earlier((*from)[b], (*from)[a]) ? (*from)[b++] : (*from)[a++]);
                while (a < mid)
                    (*to)[k++] = std::move((*from)[a++]);
                while (b < hi)
                    (*to)[k++] = std::move((*from)[b++]);
            }
            std::swap(from, to);
        }
        if (from != &_later)
            std::swap(_later, _sortScratch);
        _sortScratch.clear();
    }
    // Merged from the back: among equal times, what was pending already comes first.
    const std::size_t n = _pending.size();
    _pending.resize(n + m);
    std::size_t a = n, b = m, k = n + m;
    while (b > 0) {
        if (a > 0 && earlier(_later[b - 1], _pending[a - 1]))
            _pending[--k] = std::move(_pending[--a]);
        else
            _pending[--k] = std::move(_later[--b]);
    }
    _later.clear();
}

void EngineCore::noteClockScheduled(const EventVariant& event) noexcept
{
    if (const auto* c = event.getIf<ClockEvent>(); c != nullptr && _clocksCounted) {
        _clockCounts.add(c->target, c->clockIndex);
        // Past the table's room a count is no longer known: flushes search everywhere.
        _clocksCounted = _clockCounts.known();
    }
}

void EngineCore::countClocks() noexcept
{
    _clocksToCount = false;
    _clockCounts.clear();
    auto add = [&](const EventList& events, std::size_t from) {
        for (std::size_t i = from; i < events.size(); ++i)
            if (const auto* c = events[i].getIf<ClockEvent>())
                _clockCounts.add(c->target, c->clockIndex);
    };
    add(_runList, _run != nullptr ? _run->position + 1 : 0);
    add(_later, 0);
    add(_pending, 0);
    _clocksCounted = _clockCounts.known();
}

void EngineCore::scheduleClockEvent(EventTarget* target, ClockId clockIndex, MillisecondTime time)
{
    scheduleEvent(ClockEvent{clockIndex, time, 0.0, false, target});
    if (_scheduleCallback && scheduleCallbackAllowed())
        _scheduleCallback(time);
}

void EngineCore::scheduleClockEventWithValue(EventTarget* target, ClockId clockIndex, MillisecondTime time,
                                             ParameterValue value)
{
    scheduleEvent(ClockEvent{clockIndex, time, value, true, target});
    if (_scheduleCallback && scheduleCallbackAllowed())
        _scheduleCallback(time);
}

void EngineCore::flushClocks(EventTarget* target, ClockId clockIndex, const ParameterValue* value, bool execute)
{
    const PatcherEventSender sender(_patcherTarget, now());
    auto matches = [&](const EventVariant& e) {
        const auto* c = e.getIf<ClockEvent>();
        return c != nullptr && c->target == target && c->clockIndex == clockIndex &&
               (value == nullptr || c->value == *value);
    };
    auto sweep = [&](EventList& events, std::size_t start) {
        for (std::size_t i = start; i < events.size();) {
            if (!matches(events[i])) {
                ++i;
                continue;
            }
            EventVariant removed = std::move(events[i]);
            events.erase(events.begin() + static_cast<std::ptrdiff_t>(i));
            if (_clocksCounted)
                _clockCounts.remove(target, clockIndex);
            if (execute) {
                try {
                    sender.sendEvent(removed);
                } catch (...) {
                }
            }
        }
    };
    if (_run != nullptr && _clocksToCount)
        countClocks(); // the run's first flush
    std::size_t runFrom = _run != nullptr ? _run->position + 1 : _runList.size();
    std::size_t pendingFrom = 0;
    if (!_clocksCounted || _run == nullptr)
        mergeLater();
    else {
        // Only where the clock's events lie: looked for from the end (a clock is most
        // often flushed soon after it was set), and not at all when there is none.
        std::size_t left = _clockCounts.count(target, clockIndex);
        auto isClock = [&](const EventVariant& e) {
            const auto* c = e.getIf<ClockEvent>();
            return c != nullptr && c->target == target && c->clockIndex == clockIndex;
        };
        std::size_t first = _runList.size();
        for (std::size_t i = _runList.size(); left > 0 && i > runFrom;)
            if (isClock(_runList[--i])) {
                first = i;
                --left;
            }
        runFrom = first;
        if (left > 0)
            mergeLater();
        pendingFrom = _pending.size();
        for (std::size_t i = _pending.size(); left > 0 && i > 0;)
            if (isClock(_pending[--i])) {
                pendingFrom = i;
                --left;
            }
        if (left > 0) { // the count is wrong: look everywhere
            runFrom = _run->position + 1;
            pendingFrom = 0;
        }
    }
    sweep(_runList, runFrom);
    sweep(_pending, pendingFrom);
}

void EngineCore::flushClockEvents(EventTarget* target, ClockId clockIndex, bool execute)
{
    flushClocks(target, clockIndex, nullptr, execute);
}

void EngineCore::flushClockEventsWithValue(EventTarget* target, ClockId clockIndex, ParameterValue value, bool execute)
{
    flushClocks(target, clockIndex, &value, execute);
}

void EngineCore::scheduleParameterChange(ParameterIndex index, ParameterValue value, MillisecondTime offset)
{
    scheduleEvent(ParameterEvent{index, now() + offset, value, nullptr, nullptr});
}

void EngineCore::scheduleParameterBang(ParameterIndex index, MillisecondTime offset)
{
    scheduleEvent(ParameterBangEvent{index, now() + offset, nullptr});
}

} // namespace GRAPH
