// Cost of the engine's block path: an empty block, a block with queued events,
// the float front path, and scheduling into a full schedule.

#include "runtime/CoreObject.h"
#include "tests/engine/TestPatcher.h"

#include <benchmark/benchmark.h>

using namespace GRAPH;
using qvltest::ScriptPatcher;

namespace {

// Measures the engine with a patcher that does almost nothing, so that the time is mostly the
// engine's own. The block benchmarks go through a CoreObject and reuse their buffers, while the
// full-schedule one drives an Engine directly without processing a block. The last two call the
// list insertion functions on a bare EventList, with no engine at all. Every patcher comes from
// one factory, whose raw pointer the caller must wrap in a PatcherPtr.
constexpr double kRate = 48000.0;

class QuietHandler : public EventHandler {
public:
    void eventsAvailable() override {}
};

// A patcher whose process writes its outputs and whose log stays empty.
ScriptPatcher* quietPatcher()
{
    auto* p = new ScriptPatcher();
    // Both callbacks clear the log, so it can't grow over the many iterations and distort the
    // timings. The output is half of input channel 0 on every channel, so at least one input
    // channel is required.
    p->onProcess = [](ScriptPatcher& self, const SampleValue* const* in, Index, SampleValue* const* out, Index n,
                      Index frames) {
        self.log.clear();
        for (Index c = 0; c < n; ++c)
            for (Index i = 0; i < frames; ++i)
                out[c][i] = in[0][i] * 0.5;
    };
    p->onClock = [](ScriptPatcher& self, MillisecondTime, ClockId, bool, double) { self.log.clear(); };
    return p;
}

void BM_EmptyBlock(benchmark::State& state)
{
    const auto frames = static_cast<Index>(state.range(0));
    QuietHandler handler;
    CoreObject core(&handler, PatcherPtr(quietPatcher()));
    core.prepareToProcess(kRate, frames);
    qvltest::Buffers in(2, frames, 0.5), out(2, frames);
    for (auto _ : state)
        core.process(in.in(), 2, out.out(), 2, frames);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
}
BENCHMARK(BM_EmptyBlock)->Arg(64)->Arg(512);

void BM_BlockWithEvents(benchmark::State& state)
{
    const auto events = static_cast<int>(state.range(0));
    constexpr Index frames = 512;
    QuietHandler handler;
    CoreObject core(&handler, PatcherPtr(quietPatcher()));
    core.prepareToProcess(kRate, frames);
    // The downcast holds because this core was built from quietPatcher, so its patcher is a
    // ScriptPatcher.
    auto* target = static_cast<EventTarget*>(static_cast<ScriptPatcher*>(&core.getEngine().getPatcher()));
    qvltest::Buffers in(2, frames, 0.5), out(2, frames);
    for (auto _ : state) {
        // Read afresh for each block, since processing moves the time on. A block lasts 512 / 48 =
        // 10.67 ms, and with 64 events the last is due at now + 6.3 ms, so all fall within the
        // block about to run.
        const double now = core.getCurrentTime();
        for (int e = 0; e < events; ++e) {
            // Even events set parameter 0 to 0, 0.2, 0.4, 0.6 or 0.8 in turn; odd ones are clock
            // events whose id is their index.
            if (e % 2 == 0)
                core.setParameterValue(0, (e % 10) / 10.0, now + e * 0.1);
            else
                core.scheduleEvent(ClockEvent{static_cast<ClockId>(e), now + e * 0.1, 0.0, false, target});
        }
        core.process(in.in(), 2, out.out(), 2, frames);
        // The quiet handler ignores its notifications, so the draining is done by hand here, and
        // its cost is part of the timing.
        core.getParameterInterface().drainEvents();
    }
    // Items are events, so the rate also carries the fixed cost of the block; it weighs more at 4
    // events than at 64.
    state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BM_BlockWithEvents)->Arg(4)->Arg(64);

void BM_FloatBlock(benchmark::State& state)
{
    const auto frames = static_cast<Index>(state.range(0));
    QuietHandler handler;
    CoreObject core(&handler, PatcherPtr(quietPatcher()));
    core.prepareToProcess(kRate, frames);
    std::vector<float> l(frames, 0.25f), r(frames, -0.25f);
    float* channels[] = {l.data(), r.data()};
    // The same array serves as input and output, so the block is processed in place.
    for (auto _ : state)
        core.process(channels, 2, channels, 2, frames);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
}
BENCHMARK(BM_FloatBlock)->Arg(64)->Arg(512);

void BM_ScheduleIntoFullSchedule(benchmark::State& state)
{
    Engine engine;
    // The raw pointer is kept for target(), although the engine takes ownership on the next line;
    // it must not be used after the engine is gone.
    auto* p = quietPatcher();
    engine.setPatcher(PatcherPtr(p));
    engine.prepareToProcess(kRate, 512);
    // The filler events lie at 1000 to 1199 ms. No block is processed here, so none of them comes
    // due.
    for (int i = 0; i < 200; ++i)
        engine.scheduleEvent(ClockEvent{0, 1000.0 + i, 0.0, false, p->target()});
    for (auto _ : state) {
        // 1100.5 falls in the middle of the schedule, after 101 fillers and before 99. Its id is 1
        // where the fillers have 0, so the flush can pick it out and the schedule is back at 200
        // for the next iteration. The timing covers both calls.
        engine.scheduleEvent(ClockEvent{1, 1100.5, 0.0, false, p->target()});
        engine.flushClockEvents(p->target(), 1, false);
    }
}
BENCHMARK(BM_ScheduleIntoFullSchedule);

// Events taken from a queue joining a schedule that holds later events (clocks the
// graph set ahead): n events due now, 2000 scheduled later. Merged in one pass (the
// block path) against inserted one by one (the anchor): per event, the merge stays flat
// as n grows while one by one grows with the schedule.
EventList scheduleAhead()
{
    // Times run from 10 to 2009 in ascending order, so appending already gives a sorted schedule.
    // The null target is fine because these events are never dispatched.
    EventList later;
    for (int i = 0; i < 2000; ++i)
        later.push_back(ClockEvent{0, 10.0 + i, 0.0, false, nullptr});
    return later;
}

void BM_QueuedEventsMerged(benchmark::State& state)
{
    const auto n = static_cast<int>(state.range(0));
    // Declared outside the loop and refilled without a clear, so n events per iteration relies on
    // the merge leaving it empty.
    EventList incoming;
    for (auto _ : state) {
        // Building the 2000 later events and the incoming queue stays out of the measured time;
        // only the merge is counted.
        state.PauseTiming();
        EventList schedule = scheduleAhead();
        for (int e = 0; e < n; ++e)
            incoming.push_back(ParameterEvent{0, 1.0, 0.5, nullptr, nullptr});
        state.ResumeTiming();
        insertEventsByTime(schedule, incoming);
        benchmark::DoNotOptimize(schedule.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_QueuedEventsMerged)->Arg(16)->Arg(1024)->Arg(16384);

void BM_QueuedEventsOneByOne(benchmark::State& state)
{
    const auto n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        EventList schedule = scheduleAhead();
        state.ResumeTiming();
        // Each event is due at 1.0, ahead of all 2000 later ones. Unlike in the merged case,
        // constructing the events is part of the timing.
        for (int e = 0; e < n; ++e)
            insertEventByTime(schedule, ParameterEvent{0, 1.0, 0.5, nullptr, nullptr});
        benchmark::DoNotOptimize(schedule.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_QueuedEventsOneByOne)->Arg(16)->Arg(1024)->Arg(16384);

} // namespace
