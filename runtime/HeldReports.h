#pragma once
// Reports from the engine's thread that its queue to the handler's thread had no room
// for: that queue is full only while the handler's thread lags behind (a host that
// renders back to back, a busy message thread), and it must not grow on the engine's
// thread. Of each parameter only the newest report is kept, flagged until the
// handler's thread takes it; likewise whether the preset was touched. One writer (the
// engine's thread, which never waits) and one reader (the handler's thread).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/Events.h"

namespace GRAPH {

class HeldReports {
public:
    // Where a report was made: in no span, inside a preset's or inside the start-up's
    // (their markers tell the handler how to take the values).
    enum Span : std::uint8_t { NoSpan = 0, PresetSpan = 1, StartupSpan = 2 };

    // Room for `count` parameters (made before any report; not while either side runs).
    void resize(std::size_t count)
    {
        _slots = std::make_unique<Slot[]>(count);
        _count = count;
    }
    std::size_t size() const noexcept { return _count; }

    // Engine thread: keeps this report in place of the parameter's earlier one.
    void hold(const ParameterEvent& report, Span span) noexcept
    {
        if (report.index >= _count)
            return;
        Slot& s = _slots[report.index];
        const std::uint32_t seq = s.seq.load(std::memory_order_relaxed);
        s.seq.store(seq + 1, std::memory_order_relaxed); // odd: being written
        std::atomic_thread_fence(std::memory_order_release);
        s.time.store(report.time, std::memory_order_relaxed);
        s.value.store(report.value, std::memory_order_relaxed);
        s.source.store(report.source, std::memory_order_relaxed);
        s.pass.store(report.pass, std::memory_order_relaxed);
        s.span.store(span, std::memory_order_relaxed);
        s.seq.store(seq + 2, std::memory_order_release);
        s.flagged.store(true, std::memory_order_release);
        _any.store(true, std::memory_order_release);
    }
    // Whether a report of this parameter waits here: a newer one must follow it here,
    // not overtake it through the queue.
    bool holds(ParameterIndex index) const noexcept
    {
        return index < _count && _slots[index].flagged.load(std::memory_order_acquire);
    }
    // Engine thread: the preset was touched (only that it was counts).
    void holdTouched(MillisecondTime time) noexcept
    {
        _touchedTime.store(time, std::memory_order_relaxed);
        _touched.store(true, std::memory_order_release);
        _any.store(true, std::memory_order_release);
    }
    bool holdsTouched() const noexcept { return _touched.load(std::memory_order_acquire); }

    // Handler's thread: takes every report flagged, in parameter order, then the touch.
    // `report(event, span)` gets each parameter's newest; `touched(time)` the touch.
    template <class Report, class Touched> void take(Report&& report, Touched&& touched)
    {
        if (!_any.exchange(false, std::memory_order_acq_rel))
            return;
        for (std::size_t i = 0; i < _count; ++i) {
            Slot& s = _slots[i];
            if (!s.flagged.exchange(false, std::memory_order_acq_rel))
                continue;
            ParameterEvent event;
            Span span = NoSpan;
            std::uint32_t before = 0;
            do {
                before = s.seq.load(std::memory_order_acquire);
                event.index = static_cast<ParameterIndex>(i);
                event.time = s.time.load(std::memory_order_relaxed);
                event.value = s.value.load(std::memory_order_relaxed);
                event.source = s.source.load(std::memory_order_relaxed);
                event.pass = s.pass.load(std::memory_order_relaxed);
                span = static_cast<Span>(s.span.load(std::memory_order_relaxed));
                std::atomic_thread_fence(std::memory_order_acquire);
            } while ((before & 1u) != 0 || s.seq.load(std::memory_order_relaxed) != before);
            report(event, span);
        }
        if (_touched.exchange(false, std::memory_order_acq_rel))
            touched(_touchedTime.load(std::memory_order_relaxed));
    }

private:
    struct Slot {
        std::atomic<std::uint32_t> seq{0};
        std::atomic<bool> flagged{false};
        std::atomic<std::uint8_t> span{NoSpan};
        std::atomic<MillisecondTime> time{0.0};
        std::atomic<ParameterValue> value{0.0};
        std::atomic<ParameterEventInterface*> source{nullptr};
        std::atomic<std::uint64_t> pass{0};
    };
    static_assert(std::atomic<MillisecondTime>::is_always_lock_free);

    std::unique_ptr<Slot[]> _slots;
    std::size_t _count = 0;
    std::atomic<bool> _any{false};
    std::atomic<bool> _touched{false};
    std::atomic<MillisecondTime> _touchedTime{0.0};
};

} // namespace GRAPH
