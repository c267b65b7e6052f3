#pragma once
// A clock for running post processing without an engine (tools, benchmarks):
// a fixed-capacity, time-ordered queue of clock events and a block clock. Before
// each block, runDue() delivers every event due before the block's end, in time
// order (equal times in scheduling order); then the block runs and advance()
// moves the time on by one block.

#include <cstddef>
#include <cstdint>

#include "patcher/common/PostCommon.h"

namespace GRAPH::post {

class ClockQueue final : public ClockPort {
public:
    static constexpr std::size_t capacity = 256;

    double getCurrentTime() override { return _now; }
    void setCurrentTime(double t) noexcept { _now = t; }

    void scheduleClockEvent(ClockClient* target, std::int32_t clockIndex, double timeMs, double value) override
    {
        if (_count >= capacity)
            return;
        _events[_count++] = Event{target, clockIndex, timeMs, value, _sequence++};
    }

    void flushClockEvents(ClockClient* target, std::int32_t clockIndex) override
    {
        std::size_t w = 0;
        for (std::size_t r = 0; r < _count; ++r)
            if (!(_events[r].target == target && _events[r].clock == clockIndex))
                _events[w++] = _events[r];
        _count = w;
    }

    // Delivers every event with a time before endTime, earliest first.
    void runDue(double endTime)
    {
        for (;;) {
            std::size_t best = _count;
            for (std::size_t k = 0; k < _count; ++k) {
                const Event& e = _events[k];
                if (e.time >= endTime)
                    continue;
                if (best == _count || e.time < _events[best].time ||
                    (e.time == _events[best].time && e.sequence < _events[best].sequence))
                    best = k;
            }
            if (best == _count)
                return;
            const Event e = _events[best];
            for (std::size_t k = best + 1; k < _count; ++k)
                _events[k - 1] = _events[k];
            --_count;
            e.target->onClock(e.time, e.clock, e.value);
        }
    }

    std::size_t pending() const noexcept { return _count; }
    std::size_t pending(std::int32_t clockIndex) const noexcept
    {
        std::size_t n = 0;
        for (std::size_t k = 0; k < _count; ++k)
            n += _events[k].clock == clockIndex ? 1 : 0;
        return n;
    }

private:
    struct Event {
        ClockClient* target;
        std::int32_t clock;
        double time;
        double value;
        std::uint64_t sequence;
    };
    Event _events[capacity] = {};
    std::size_t _count = 0;
    std::uint64_t _sequence = 0;
    double _now = 0.0;
};

} // namespace GRAPH::post
