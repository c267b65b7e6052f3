// Event values and dispatch, the queues, the generated-patcher helpers, the
// interface defaults and the external module registry.

#include "patcher/post/PostRandom.h"
#include "runtime/Events.h"
#include "runtime/ExternalModules.h"
#include "runtime/PatcherHelpers.h"
#include "tests/engine/TestPatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>
#include <variant>

using namespace GRAPH;
using qvltest::LogEntry;
using qvltest::ScriptPatcher;

namespace {

TEST(EventVariantTest, ListMessagesShareOneListAmongCopies)
{
    // A weak pointer adds no owner, so its use count is the number of events that hold the list.
    std::weak_ptr<list> watch;
    {
        // The event takes ownership of the raw list pointer. Copying the variant copies a shared
        // pointer and not the numbers, so a, b, c and d make four owners of one list, which is
        // freed with the last of them at the end of this scope.
        EventVariant a(MessageEvent(1, 2, 3.0, new list{1.0, 2.0}));
        watch = a.get<MessageEvent>().listValue;
        EventVariant b = a;
        EventVariant c = b;
        EventVariant d = c;
        EXPECT_EQ(watch.use_count(), 4);
        EXPECT_EQ(d.get<MessageEvent>().listValue.get(), a.get<MessageEvent>().listValue.get());
    }
    EXPECT_TRUE(watch.expired());

    // A message built with a null list pointer has an empty listValue, so a reader has to test it
    // before using the list.
    EventVariant noList(MessageEvent(1, 2, 3.0, static_cast<list*>(nullptr)));
    EXPECT_FALSE(noList.get<MessageEvent>().listValue);
}

TEST(EventVariantTest, CommonOperationsAndTheValuelessState)
{
    EventVariant clock(ClockEvent{3, 12.5, 0.0, false, nullptr});
    EXPECT_EQ(clock.type(), EventType::Clock);
    clock.setTime(2.0);
    EXPECT_EQ(clock.getTime(), 2.0);

    // Moving out leaves the source with type Invalid, whereas a plain std::variant would keep its
    // old alternative. type() can still be asked in that state, but the time and target getters
    // throw, so a moved-from event must not reach code that reads them.
    EventVariant moved = std::move(clock);
    EXPECT_EQ(clock.type(), EventType::Invalid);
    EXPECT_THROW(clock.getTime(), std::bad_variant_access);
    EXPECT_THROW(clock.getEventTarget(), std::bad_variant_access);

    // An empty event has nowhere to keep a time: setting one is accepted and ignored, and reading
    // gives 0.
    EventVariant empty(EmptyEvent{});
    empty.setTime(5.0);
    EXPECT_EQ(empty.getTime(), 0.0);

    ScriptPatcher p;
    EventVariant outlet(OutletEvent{1.0, nullptr, 0, 0.0, nullptr});
    outlet.setEventTarget(p.target());
    EXPECT_EQ(outlet.getEventTarget(), p.target());
    // Tempo events carry no target. Setting one is silently ignored and reading gives null, so
    // common code can call both on either kind of event without checking first.
    EventVariant tempo(TempoEvent{1.0, 120.0});
    tempo.setEventTarget(p.target());
    EXPECT_EQ(tempo.getEventTarget(), nullptr);
}

TEST(EventSenderTest, DeliversByKindWithTheMinimumTime)
{
    ScriptPatcher p;
    // The second argument is a floor for delivery times: the clock at 4.0 is delivered at 10.0. Of
    // the five events sent below, three reach the patcher.
    const PatcherEventSender sender(&p, 10.0);
    sender.sendEvent(ClockEvent{1, 4.0, 0.0, false, nullptr}); // earlier than the minimum
    sender.sendEvent(DataRefEvent{0, 11.0, 2, nullptr});       // not an update: dropped
    sender.sendEvent(DataRefEvent{0, 11.0, DataRefUpdated, nullptr});
    sender.sendEvent(PresetEvent(11.0, PresetSet)); // handled by the engine only
    sender.sendEvent(MessageEvent::bang(9, 0, 12.0));
    ASSERT_EQ(p.log.size(), 3u);
    EXPECT_EQ(p.log[0].kind, LogEntry::Clock);
    EXPECT_EQ(p.log[0].time, 10.0);
    EXPECT_EQ(p.log[1].kind, LogEntry::DataView);
    EXPECT_EQ(p.log[2].kind, LogEntry::BangMessage);

    const EventSender bare;
    const std::uint8_t bytes[3] = {0x90, 1, 2};
    EXPECT_NO_THROW(bare.sendEvent(MidiEvent(0.0, 0, bytes, 3))); // no target anywhere: dropped
}

TEST(EventQueueTest, SingleProducerQueueGrowsAndKeepsOrder)
{
    // The capacity is a starting size and not a limit for enqueue: all 1000 events must be
    // accepted although none is taken out in between.
    SingleProducerEventQueue<EventVariant> queue(kSingleProducerQueueCapacity);
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(queue.enqueue(ClockEvent{static_cast<ClockId>(i), 0.0, 0.0, false, nullptr}));
    EventVariant e;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(queue.tryDequeue(e));
        ASSERT_EQ(e.get<ClockEvent>().clockIndex, static_cast<ClockId>(i));
    }
    // Taking from an empty queue returns false at once and does not wait.
    EXPECT_FALSE(queue.tryDequeue(e));
}

// Events taken from a queue join the schedule in one merge: the same order as
// inserting them one by one (equal times first in, first out), whatever their times.
TEST(EventScheduleTest, MergedInsertionKeepsTheOrderOfInsertionOneByOne)
{
    // The fixed seed repeats the same times on each run, so a failing round can be reproduced.
    std::mt19937 rng(5);
    auto clock = [](ClockId id, double time) { return EventVariant(ClockEvent{id, time, 0.0, false, nullptr}); };
    auto ids = [](const EventList& list) {
        std::vector<ClockId> out;
        for (const auto& e : list)
            out.push_back(e.get<ClockEvent>().clockIndex);
        return out;
    };
    for (int round = 0; round < 50; ++round) {
        // Round 10, for example, has 3 * 20 = 60 events scheduled and 130 incoming. Round 0 has
        // none of either and round 7 has 91 incoming for an empty schedule, which covers the
        // merge's empty cases.
        const int scheduled = round % 7 * 20, incoming = round * 13 % 300;
        // Times from a few values, so that many are equal; some due now (0), some later.
        std::uniform_int_distribution<int> time(0, 1 + round % 9);
        EventList one, merged, batch;
        ClockId id = 0;
        for (int i = 0; i < scheduled; ++i) {
            const double t = time(rng);
            // Both lists get the same id and time; the id is advanced in the second call. Ids rise
            // in order of creation, so they reveal any swap between events of equal time.
            insertEventByTime(one, clock(id, t));
            insertEventByTime(merged, clock(id++, t));
        }
        for (int i = 0; i < incoming; ++i) {
            // In even rounds the whole batch is due at 0 and must land behind the scheduled events
            // at 0 but ahead of later ones. Odd rounds mix the times, so the batch arrives
            // unsorted.
            const double t = round % 2 == 0 ? 0.0 : time(rng);
            insertEventByTime(one, clock(id, t));
            batch.push_back(clock(id++, t));
        }
        // The merge takes the events out of the batch and leaves it empty, ready to be filled
        // again.
        insertEventsByTime(merged, batch);
        EXPECT_TRUE(batch.empty());
        ASSERT_EQ(ids(merged), ids(one)) << "round " << round;
    }
}

// Items of one thread come out in their order, also from threads beyond the queue's
// set of producers made in advance (which fall back to the library's own).
TEST(EventQueueTest, ConcurrentQueueKeepsEachThreadsOrder)
{
    constexpr int threads = static_cast<int>(ConcurrentEventQueue<EventVariant>::kProducers) + 8, items = 200;
    ConcurrentEventQueue<EventVariant> queue(kConcurrentQueueCapacity);
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t)
        producers.emplace_back([&queue, t] {
            for (int i = 0; i < items; ++i)
                queue.enqueue(ClockEvent{static_cast<ClockId>(t * items + i), 0.0, 0.0, false, nullptr});
        });
    // All producers are joined before the first take, so a false from tryDequeue below means the
    // queue is empty and not merely behind.
    for (auto& p : producers)
        p.join();
    std::vector<int> next(threads, 0);
    EventVariant e;
    int taken = 0;
    while (queue.tryDequeue(e)) {
        const auto id = static_cast<int>(e.get<ClockEvent>().clockIndex);
        // An id encodes its thread and position: 405 is item 5 of thread 2, as 405 / 200 = 2 and
        // 405 % 200 = 5. Each thread's counter gives the position due next. How the threads
        // interleave is left open, as the queue promises order within one thread only.
        ASSERT_EQ(id % items, next[static_cast<std::size_t>(id / items)]++) << "thread " << id / items;
        ++taken;
    }
    EXPECT_EQ(taken, threads * items);
}

// The consumer taking while threads still enqueue (its own and the fall-back
// producers): every item is taken once, none is left behind.
TEST(EventQueueTest, ConcurrentQueueTakenWhileFillingLosesNothing)
{
    constexpr int threads = static_cast<int>(ConcurrentEventQueue<EventVariant>::kProducers) + 4, items = 300;
    ConcurrentEventQueue<EventVariant> queue(kConcurrentQueueCapacity);
    std::atomic<int> finished{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t)
        producers.emplace_back([&queue, &finished, t] {
            for (int i = 0; i < items; ++i)
                queue.enqueue(ClockEvent{static_cast<ClockId>(t * items + i), 0.0, 0.0, false, nullptr});
            // Counted after the thread's last enqueue, so once the count reaches the number of
            // threads nothing more is added.
            finished.fetch_add(1);
        });
    // Plain integers are enough here, since this thread alone dequeues and counts.
    std::vector<int> seen(static_cast<std::size_t>(threads * items), 0);
    EventVariant e;
    const auto take = [&] {
        while (queue.tryDequeue(e))
            ++seen[static_cast<std::size_t>(e.get<ClockEvent>().clockIndex)];
    };
    while (finished.load() < threads)
        take();
    for (auto& p : producers)
        p.join();
    // A last pass is needed: items can arrive after a take found the queue empty but before the
    // finished count was read.
    take();
    // Counts the ids seen exactly once. A lost item leaves 0 and a repeated one at least 2, and
    // either lowers the total.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), threads * items);
}

TEST(HelpersTest, RoundHalfAwayFromZero)
{
    // The halves tell this rounding from half-to-even, which would turn 2.5 into 2 and 0.5 into 0.
    const std::pair<double, double> cases[] = {{0.5, 1.0}, {-0.5, -1.0}, {1.5, 2.0}, {-1.49, -1.0},
                                               {2.5, 3.0}, {-2.5, -3.0}, {2.4, 2.0}, {0.0, 0.0}};
    for (auto [x, expected] : cases)
        EXPECT_EQ(roundHalfAway(x), expected) << x;
    // Negative zero compares equal to zero, so the kept sign has to be checked by its bit.
    EXPECT_TRUE(std::signbit(roundHalfAway(-0.4)));
    EXPECT_TRUE(std::isnan(roundHalfAway(std::nan(""))));
}

TEST(HelpersTest, SampleOffsetInsideTheBlock)
{
    struct Case {
        double time, engineTime, rate;
        SampleIndex block, expected;
    };
    // Times are in milliseconds: 5 ms at 48000 Hz is sample 240. 20 ms would be sample 960 and is
    // held at 511, the block's last; a time already past gives 0. An empty block and a NaN time
    // also give 0, so neither yields a wrapped or undefined index.
    const Case cases[] = {
        {105.0, 100.0, 48000.0, 512, 240}, {120.0, 100.0, 48000.0, 512, 511},    {99.0, 100.0, 48000.0, 512, 0},
        {105.0, 100.0, 48000.0, 0, 0},     {std::nan(""), 0.0, 48000.0, 512, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sampleOffsetFor(c.time, c.engineTime, c.rate, c.block), c.expected) << c.time;

    EventTiming timing;
    timing.sampleRate = 48000.0;
    timing.blockSize = 512;
    timing.updateTime(105.0, 100.0);
    EXPECT_EQ(timing.currentTime, 105.0);
    EXPECT_EQ(timing.sampleOffset, 240u);
}

TEST(HelpersTest, ShortListsAndSplicing)
{
    const list three = makeThreeItemList(4, 4, 0);
    EXPECT_EQ(three.size(), 3u);
    EXPECT_EQ(three.capacity(), 8u);
    // Three arguments give four items: index 1 is filled with 0 and the last argument ends up at
    // index 3.
    const list four = makeFourItemList(1, 2, 3);
    EXPECT_EQ(four.size(), 4u);
    EXPECT_EQ(four[1], 0.0);
    EXPECT_EQ(four[3], 3.0);

    list values{1, 2, 3, 4, 5};
    // The items are removed from the source as they are returned, leaving 4 and 5 behind. A count
    // of zero returns an empty list and leaves the source as it was.
    const list front = spliceFront(values, 3);
    EXPECT_EQ(front.size(), 3u);
    EXPECT_EQ(front[2], 3.0);
    EXPECT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], 4.0);
    EXPECT_EQ(spliceFront(values, 0).size(), 0u);
    EXPECT_EQ(values.size(), 2u);
    EXPECT_NE(graphRandomState(), RandomState{}); // seeded at load
    EXPECT_EQ(kRandomUnitScale, 2.220446049250313e-16);
}

// Instances created at once on different threads all draw their seeds from the
// module-wide generator (run under ThreadSanitizer too).
TEST(RandomStateTest, ModuleWideDrawsFromManyThreadsAtOnce)
{
    std::vector<std::thread> threads;
    std::atomic<int> outside{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const double v = post::randomUnit();
                // Written as a negated range test so that a NaN, which fails both comparisons, is
                // counted as outside too. Both ends, 0 and 1, are accepted.
                if (!(v >= 0.0 && v <= 1.0))
                    ++outside;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(outside.load(), 0);
    EXPECT_NE(graphRandomState(), RandomState{});
}

TEST(PatcherInterfaceTest, DefaultsConvertBeforeSettingAndIgnoreADummyState)
{
    // Overrides just the conversion and the setter, so the inherited normalized setter has to call
    // one and then the other: 0.3 becomes 3.0. The initial -1 would show a setter that was not
    // reached.
    struct Scaled : PatcherInterfaceImpl {
        double set = -1.0;
        ParameterValue convertFromNormalizedParameterValue(ParameterIndex, ParameterValue n) const override
        {
            return n * 10.0;
        }
        void setParameterValue(ParameterIndex, ParameterValue v, MillisecondTime) override { set = v; }
    } scaled;
    scaled.setNormalizedParameterValue(0, 0.3, 0.0);
    EXPECT_DOUBLE_EQ(scaled.set, 3.0);

    ScriptPatcher p;
    PatcherStateDummy dummy;
    p.initialize(dummy);
    EXPECT_EQ(p.values, (std::vector<double>{0.5, 0.0}));

    // The dummy stores nothing, and each read gives a neutral value.
    dummy.add("x", 1.0);
    EXPECT_TRUE(dummy.isEmpty());
    EXPECT_FALSE(dummy.containsValue("x"));
    EXPECT_EQ(dummy.getDouble("x"), 0.0);
    // A sub-state of the dummy is the dummy itself, at any depth, so chained lookups need no null
    // checks.
    EXPECT_EQ(&dummy.getSubState("a").getSubStateAt("b", 3), &dummy);
    EXPECT_EQ(dummy.getList("x").size(), 0u);
    EXPECT_STREQ(dummy.getString("x"), "");
    EXPECT_FALSE(dummy.takePatcher("x"));
}

TEST(ExternalModulesTest, LoadersShareTheirModuleAndForwardToSubstitutes)
{
    // The registry is shared by the whole process, so the test measures the increase and not an
    // absolute count.
    const std::size_t before = registeredExternalModuleCount();
    ExternalLoader a("tarrow", "/nowhere");
    // The name alone identifies a module: the second loader gets the existing one, and the
    // directory given first stays in force.
    ExternalLoader b("tarrow", "/elsewhere");
    EXPECT_EQ(a.module().get(), b.module().get());
    EXPECT_EQ(registeredExternalModuleCount(), before + 1);
    EXPECT_STREQ(a.module()->directory().c_str(), "/nowhere");

    a.initialize();
    a.prepareToProcess(48000.0, 64, false);
    EXPECT_EQ(a.getNumParameters(), 0u);
    EXPECT_STREQ(a.getParameterName(0), "");
    EXPECT_EQ(a.constrainParameterValue(0, 0.7), 0.7);
    EXPECT_EQ(a.getNumOutputChannels(), 0u);
    // Processing leaves the output buffer as it was and does not clear it, so the caller cannot
    // count on silence here.
    double sample = 5.0;
    double* outs[] = {&sample};
    a.process(nullptr, 0, outs, 1, 1);
    EXPECT_EQ(sample, 5.0);

    ASSERT_EQ(externalFactories().size(), 1u);
    EXPECT_STREQ(externalFactories()[0].first, "ExternalLoaderFactory");
    EXPECT_EQ(ExternalHost::getCurrentTime(&a), 0.0); // no engine: neutral
    // The starting values differ from the expected 1 and 0, which proves that both were written.
    int major = 0, minor = -1;
    ExternalHost::getInterfaceVersion(&a, &major, &minor);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
}

} // namespace
