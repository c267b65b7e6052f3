// The front object: float conversion, scratch sizing, queued presets and
// messages, and allocation-free steady-state blocks.

#include "runtime/CoreObject.h"
#include "runtime/ParameterInterfaces.h"
#include "runtime/PresetJson.h"
#include "runtime/PresetRecorder.h"
#include "tests/engine/TestPatcher.h"
#include "tests/support/AllocCounter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

using namespace GRAPH;
using qvltest::LogEntry;
using qvltest::RecordingHandler;
using qvltest::ScriptPatcher;

namespace {

struct FloatBuffers {
    FloatBuffers(Index channels, Index frames, float fill = 0.0f)
        : data(channels, std::vector<float>(frames, fill)), pointers(channels)
    {
        for (Index c = 0; c < channels; ++c)
            pointers[c] = data[c].data();
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> pointers;
};

class CoreObjectTest : public ::testing::Test {
protected:
    static constexpr Index kBlock = 256;

    CoreObject& make(std::unique_ptr<ScriptPatcher> p = std::make_unique<ScriptPatcher>())
    {
        patcher = p.get();
        core = std::make_unique<CoreObject>(&handler, PatcherPtr(p.release()));
        core->prepareToProcess(48000.0, kBlock);
        return *core;
    }

    void blockF(FloatBuffers& in, FloatBuffers& out, Index frames = kBlock)
    {
        core->process(in.pointers.data(), in.pointers.size(), out.pointers.data(), out.pointers.size(), frames);
    }

    RecordingHandler handler;
    std::unique_ptr<CoreObject> core;
    ScriptPatcher* patcher = nullptr;
};

TEST_F(CoreObjectTest, FloatInPlaceEqualsSeparateBuffers)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    FloatBuffers input(2, kBlock);
    for (auto& ch : input.data)
        for (float& s : ch)
            s = dist(rng);

    make();
    FloatBuffers out(2, kBlock, 3.0f);
    blockF(input, out);

    CoreObject other(nullptr, PatcherPtr(new ScriptPatcher()));
    other.prepareToProcess(48000.0, kBlock);
    FloatBuffers inPlace = input;
    for (Index c = 0; c < 2; ++c)
        inPlace.pointers[c] = inPlace.data[c].data();
    other.process(inPlace.pointers.data(), 2, inPlace.pointers.data(), 2, kBlock);

    EXPECT_EQ(inPlace.data, out.data);
    EXPECT_FLOAT_EQ(out.data[1][5], input.data[1][5] * 0.5f + 0.25f);
}

TEST_F(CoreObjectTest, ScratchIsReallocatedOnlyWhenTheShapeChanges)
{
    make();
    FloatBuffers in(2, 512, 0.5f);
    FloatBuffers out(2, 512);
    blockF(in, out, kBlock);
    {
        qvltest::AllocationScope scope;
        blockF(in, out, kBlock);
        EXPECT_EQ(scope.count(), 0u);
    }
    {
        qvltest::AllocationScope scope;
        blockF(in, out, 128); // a new length: both scratches once
        EXPECT_GT(scope.count(), 0u);
    }
    {
        qvltest::AllocationScope scope;
        blockF(in, out, 128);
        EXPECT_EQ(scope.count(), 0u);
    }
}

TEST_F(CoreObjectTest, BlockWithAFewEventsAllocatesNothing)
{
    auto p = std::make_unique<ScriptPatcher>();
    p->child = std::make_unique<ScriptPatcher>();
    p->onClock = [](ScriptPatcher& self, MillisecondTime time, ClockId id, bool, double) {
        self.setParameterValue(0, time / 1000.0, time);
        self.engine()->sendNumMessage(5, 0, 1.0, time);
        if (id == 1)
            self.engine()->scheduleClockEvent(self.target(), 2, time + 1.0);
    };
    p->onProcess = [](ScriptPatcher& self, const SampleValue* const*, Index, SampleValue* const*, Index, Index) {
        self.engine()->sendOutlet(self.child.get(), 0, 1.0, 3);
    };
    auto& c = make(std::move(p));
    FloatBuffers in(2, kBlock, 0.5f);
    FloatBuffers out(2, kBlock);

    std::size_t allocations = 0;
    for (int round = 0; round < 40; ++round) {
        const double now = c.getCurrentTime();
        c.setParameterValue(1, round % 2, now);
        c.scheduleEvent(ClockEvent{1, now + 1.0, 0.0, false, patcher->target()});
        c.scheduleEvent(MessageEvent(7, 0, now + 2.0, 3.0));
        {
            qvltest::AllocationScope scope;
            blockF(in, out);
            if (round >= 20) // after warm-up
                allocations += scope.count();
        }
        handler.parameters.clear();
        handler.messages.clear();
        c.getParameterInterface().drainEvents();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_GE(patcher->count(LogEntry::Clock), 80u);
    EXPECT_GE(patcher->count(LogEntry::Outlet), 30u);
}

TEST_F(CoreObjectTest, QueuedPresetAppliesAtNextBlockAfterEventsQueuedBefore)
{
    auto& c = make();
    FloatBuffers in(2, kBlock), out(2, kBlock);
    blockF(in, out);
    c.scheduleEvent(ClockEvent{1, 0.0, 0.0, false, patcher->target()});
    auto preset = std::make_unique<PatcherState>();
    preset->getSubState("Gain").add("value", 0.125);
    c.setPreset(std::move(preset));
    c.scheduleEvent(ClockEvent{2, 0.0, 0.0, false, patcher->target()});
    EXPECT_EQ(patcher->values[0], 0.5);
    blockF(in, out);
    EXPECT_EQ(patcher->values[0], 0.125);
    std::vector<LogEntry::Kind> kinds;
    for (const auto& e : patcher->log)
        if (e.kind != LogEntry::Process)
            kinds.push_back(e.kind);
    EXPECT_THAT(kinds, ::testing::ElementsAre(LogEntry::Clock, LogEntry::Parameter, LogEntry::Clock));
}

TEST_F(CoreObjectTest, MessagesAndParametersReachThePatcher)
{
    auto& c = make();
    EXPECT_EQ(c.getNumParameters(), 2u);
    EXPECT_STREQ(c.getParameterName(1), "Mode");
    EXPECT_EQ(c.getNumInputChannels(), 2u);
    EXPECT_EQ(c.getSampleRate(), 48000.0);
    c.sendMessage(hashString("positions-to-GRAPH"), list{30.0, 0.0}, 0.0);
    c.setNormalizedParameterValue(0, 0.25, 0.0);
    EXPECT_EQ(c.getParameterValue(0), 0.25);
    FloatBuffers in(2, kBlock), out(2, kBlock);
    blockF(in, out);
    const auto lists = patcher->entries(LogEntry::ListMessage);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].index, hashString("positions-to-GRAPH"));
    EXPECT_EQ(lists[0].value, 30.0);
    EXPECT_EQ(patcher->values[0], 0.25);
}

// A block takes a bounded number of queued events: the stamp that says which sets
// have been taken moves only with a run that took everything queued before it, so
// that a save while part of a flood still waits never takes the engine's older value
// for the newest.
TEST_F(CoreObjectTest, TheTakenStampWaitsUntilAFloodIsTaken)
{
    auto& c = make();
    FloatBuffers in(2, kBlock), out(2, kBlock);
    c.setNormalizedParameterValue(0, 0.0, 0.0);
    blockF(in, out);
    ASSERT_EQ(patcher->values[0], 0.0);
    const std::size_t flood = 3 * ParameterInterfaceAsyncImpl<AtomicShadowValue>::kTakenPerBlock;
    for (std::size_t i = 0; i < flood; ++i)
        c.setNormalizedParameterValue(0, (i % 2) == 0 ? 0.25 : 0.75, 0.0);
    c.setNormalizedParameterValue(0, 0.5, 0.0);
    const std::uint64_t last = c.setStamp(0);
    int runs = 0;
    while (c.takenStamp() < last && runs < 10) {
        EXPECT_NE(patcher->values[0], 0.5) << "taken before its stamp";
        blockF(in, out);
        ++runs;
    }
    EXPECT_EQ(c.takenStamp(), last);
    EXPECT_EQ(patcher->values[0], 0.5);
    EXPECT_GT(runs, 1) << "the flood fits one block: the bound is not exercised";
}

// An engine never prepared (blocks at a rate it does not run at) takes its queue
// without running anything, a set giving way to a newer one of its parameter, so
// that long automation never grows the queue until the setting thread allocates; the
// first block after the preparation runs the newest values and whatever else waited.
TEST_F(CoreObjectTest, AnEngineNeverPreparedTakesItsQueueAndKeepsTheNewestSets)
{
    auto p = std::make_unique<ScriptPatcher>();
    patcher = p.get();
    core = std::make_unique<CoreObject>(&handler, PatcherPtr(p.release()));
    auto& c = *core;
    c.setNormalizedParameterValue(1, 0.5, 0.0); // this thread's first set makes its producer
    c.sendMessage(hashString("positions-to-GRAPH"), list{30.0, 0.0}, 0.0);
    c.runDueEvents();
    const std::uint64_t taken = c.takenStamp();
    const std::size_t waiting = c.getEngine().getNumPendingEvents();
    const auto takenBefore = eventsTaken().load();
    std::size_t heapCalls = 0;
    for (int block = 0; block < 400; ++block) {
        qvltest::AllocationScope scope;
        for (int i = 0; i < 16; ++i) {
            c.setNormalizedParameterValue(0, (i % 2) == 0 ? 0.25 : 0.75, 0.0);
            c.setNormalizedParameterValue(1, (block % 2) == 0 ? 1.0 : 0.0, 0.0);
        }
        c.runDueEvents();
        heapCalls += scope.count() + scope.freeCount();
    }
    EXPECT_EQ(heapCalls, 0u);
    EXPECT_GE(eventsTaken().load() - takenBefore, 400u * 32u) << "the queue was left to grow";
    EXPECT_LE(c.getEngine().getNumPendingEvents(), waiting + 2) << "what waits grows with the sets";
    EXPECT_EQ(patcher->count(LogEntry::Parameter), 0u) << "a set ran before the preparation";
    EXPECT_EQ(c.takenStamp(), taken) << "a save would take the patcher's values for the newest";
    EXPECT_EQ(c.getParameterValue(0), 0.75);

    c.setNormalizedParameterValue(0, 0.625, 0.0);
    c.prepareToProcess(48000.0, kBlock);
    FloatBuffers in(2, kBlock), out(2, kBlock);
    blockF(in, out);
    EXPECT_EQ(patcher->values[0], 0.625);
    EXPECT_EQ(patcher->values[1], 0.0);
    EXPECT_EQ(patcher->count(LogEntry::ListMessage), 1u);
    EXPECT_EQ(c.takenStamp(), c.setStamp(0));
}

// Lists and presets made on another thread are handed back after their run and freed
// by the next release, never by the audio thread; a queued preset is made ready where
// it is queued, and the block that applies it neither allocates nor frees.
TEST_F(CoreObjectTest, ListsAndPresetsRunAreFreedOutsideTheBlock)
{
    auto& c = make();
    FloatBuffers in(2, kBlock), out(2, kBlock);
    blockF(in, out);
    c.releaseRetiredEvents();
    std::size_t allocations = 0, frees = 0;
    for (int round = 0; round < 20; ++round) {
        c.sendMessage(hashString("HT-to-GRAPH"), list{1.0 * round, 2.0, 3.0}, 0.0);
        c.sendMessage(hashString("positions-to-GRAPH"), list{30.0, 0.0, -30.0, 0.0}, 0.0);
        if (round % 5 == 0) {
            auto preset = std::make_unique<PatcherState>();
            preset->getSubState("Gain").add("value", 0.125 * (round / 5 + 1));
            if (round == 10)
                preset->getSubState("Mode"); // present but empty: Mode stays
            c.setPreset(std::move(preset));
        }
        {
            qvltest::AllocationScope scope;
            blockF(in, out);
            allocations += scope.count();
            frees += scope.freeCount();
        }
        if (round % 5 == 0) {
            EXPECT_EQ(patcher->values[0], 0.125 * (round / 5 + 1)) << round;
        }
        EXPECT_GE(c.releaseRetiredEvents(), 2u) << round;
    }
    EXPECT_EQ(patcher->count(LogEntry::ListMessage), 40u);
    EXPECT_EQ(c.getEngine().getNumRetiredEvents(), 0u);
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(frees, 0u);
}

// Only the newest program change waits, made ready where it is changed (changes
// faster than blocks never pile up), and the block applies it in order with the
// changes queued around it, without touching the heap.
TEST_F(CoreObjectTest, OnlyTheNewestProgramIsAppliedInOrderWithTheChangesAround)
{
    auto& c = make();
    FloatBuffers in(2, kBlock), out(2, kBlock);
    blockF(in, out);
    c.releaseRetiredEvents();
    auto program = [](double gain) {
        auto p = std::make_unique<PatcherState>();
        p->getSubState("Gain").add("value", gain);
        return p;
    };
    for (int i = 1; i <= 200; ++i)
        c.setProgram(program(i / 200.0));
    patcher->log.clear();
    {
        qvltest::AllocationScope scope;
        blockF(in, out);
        EXPECT_EQ(scope.count(), 0u);
        EXPECT_EQ(scope.freeCount(), 0u);
    }
    EXPECT_EQ(patcher->values[0], 1.0);
    EXPECT_EQ(patcher->count(LogEntry::Parameter), 1u) << "only the newest program is applied";
    EXPECT_EQ(c.releaseRetiredEvents(), 1u) << "the program applied is freed outside the block";

    // A change made before a program gives way to it; one made after it stays.
    c.setNormalizedParameterValue(0, 0.25, 0.0);
    c.setProgram(program(0.5));
    blockF(in, out);
    EXPECT_EQ(patcher->values[0], 0.5);
    c.setProgram(program(0.75));
    c.setNormalizedParameterValue(0, 0.125, 0.0);
    blockF(in, out);
    EXPECT_EQ(patcher->values[0], 0.125);
    // A newer program replaces an older one between the older one's change and its
    // block: the change made in between gives way to the newer program.
    c.setProgram(program(0.375));
    c.setNormalizedParameterValue(0, 0.625, 0.0);
    c.setProgram(program(0.875));
    blockF(in, out);
    EXPECT_EQ(patcher->values[0], 0.875);
}

// A parameter change whose report waits for the next flush (every 15 ms) never goes
// out after a preset applied meanwhile: the handler (the host's parameter) ends on
// the preset's value, which the patcher runs.
TEST_F(CoreObjectTest, AfterAPresetTheHandlerHoldsThePresetsValue)
{
    auto& c = make();
    FloatBuffers in(2, kBlock), out(2, kBlock);
    blockF(in, out); // the first report flushes at once; the next waits 15 ms
    c.setParameterValue(0, 0.25, 0.0);
    blockF(in, out);
    auto preset = std::make_unique<PatcherState>();
    preset->getSubState("Gain").add("value", 0.75);
    c.setPreset(std::move(preset));
    for (int i = 0; i < 4; ++i)
        blockF(in, out);
    c.getParameterInterface().drainEvents();
    EXPECT_EQ(patcher->values[0], 0.75);
    ASSERT_FALSE(handler.parameters.empty());
    EXPECT_EQ(handler.parameters.back().value, 0.75);
    EXPECT_EQ(c.getParameterValue(0), 0.75);
}

// The engine's report of a value set through the front object, drained after a newer
// set of the same parameter has been taken, never puts the older value back into the
// host parameter (which would then take a host set of that older value for no change
// while the engine kept the newer one).
TEST_F(CoreObjectTest, AReportOfAnOlderSetNeverOverwritesANewerOne)
{
    auto& c = make();
    c.setParameterValue(0, 0.25, 0.0);
    c.runDueEvents(); // taken; the first report flushes at once
    c.setParameterValue(0, 0.5, 0.0);
    c.runDueEvents(); // taken; no time has passed, nothing flushes
    FloatBuffers in(2, kBlock), out(2, kBlock);
    c.getParameterInterface().drainEvents();
    EXPECT_EQ(c.getParameterValue(0), 0.5);
    blockF(in, out); // time passes: what waited for a flush goes out
    c.getParameterInterface().drainEvents();
    EXPECT_EQ(c.getParameterValue(0), 0.5);
    EXPECT_EQ(patcher->values[0], 0.5);
    for (const auto& p : handler.parameters)
        EXPECT_NE(p.value, 0.25) << "an older value reached the handler";
}

// Non-finite, huge and tiny input samples become silence on their way into the graph.
TEST_F(CoreObjectTest, InputsAreGuardedOnTheWayIn)
{
    auto p = std::make_unique<ScriptPatcher>();
    std::vector<double> seen;
    p->onProcess = [&seen](ScriptPatcher&, const SampleValue* const* ins, Index, SampleValue* const*, Index, Index n) {
        seen.assign(ins[0], ins[0] + n);
    };
    auto& c = make(std::move(p));
    const float values[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            1e30f,
                            -1e30f,
                            1e-38f,
                            0.5f,
                            -2000.0f};
    FloatBuffers in(2, kBlock), out(2, kBlock);
    for (std::size_t i = 0; i < std::size(values); ++i)
        in.data[0][i] = values[i];
    blockF(in, out);
    ASSERT_EQ(seen.size(), kBlock);
    const double expected[] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.5, 0.0};
    for (std::size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(seen[i], expected[i]) << i;
    // The double path is guarded too, and leaves the caller's buffer as it was.
    std::vector<double> d(kBlock, std::numeric_limits<double>::quiet_NaN());
    std::vector<double> o(kBlock);
    const SampleValue* ins[2] = {d.data(), d.data()};
    SampleValue* outs[2] = {o.data(), o.data()};
    c.process(ins, 2, outs, 2, kBlock);
    EXPECT_EQ(seen[0], 0.0);
    EXPECT_TRUE(std::isnan(d[0]));
}

// A missing (null) input is silence, also right after blocks where it was given, and
// at any block length.
TEST_F(CoreObjectTest, AMissingInputIsSilence)
{
    auto p = std::make_unique<ScriptPatcher>();
    std::vector<double> seen;
    p->onProcess = [&seen](ScriptPatcher&, const SampleValue* const* ins, Index, SampleValue* const*, Index, Index n) {
        seen.assign(ins[1], ins[1] + n);
    };
    make(std::move(p));
    FloatBuffers in(2, kBlock, 0.5f), out(2, kBlock);
    const Index lengths[] = {kBlock, kBlock, kBlock, kBlock, 100, 100, 100};
    const bool given[] = {false, true, false, false, true, false, false};
    for (std::size_t b = 0; b < std::size(lengths); ++b) {
        in.pointers[1] = given[b] ? in.data[1].data() : nullptr;
        blockF(in, out, lengths[b]);
        ASSERT_EQ(seen, std::vector<double>(static_cast<std::size_t>(lengths[b]), given[b] ? 0.5 : 0.0)) << b;
    }
}

// The recorder takes a preset without touching the heap and rebuilds the same preset.
TEST_F(CoreObjectTest, RecordedPresetEqualsTheSynchronousOne)
{
    auto& c = make();
    c.setParameterValue(0, 0.375, 0.0);
    FloatBuffers in(2, kBlock), out(2, kBlock);
    blockF(in, out);
    PresetRecorder recorder;
    {
        qvltest::AllocationScope scope;
        ASSERT_TRUE(c.readPresetInto(recorder.begin()));
        EXPECT_EQ(scope.count(), 0u);
        EXPECT_EQ(scope.freeCount(), 0u);
    }
    ASSERT_TRUE(recorder.complete());
    PatcherState rebuilt;
    recorder.replayInto(rebuilt);
    EXPECT_EQ(presetToJSONText(rebuilt), presetToJSONText(*c.getPresetSync()));

    // A recorder too small for the preset says so instead of answering part of it.
    PresetRecorder::Limits tiny;
    tiny.nodes = 1;
    PresetRecorder small(tiny);
    c.readPresetInto(small.begin());
    EXPECT_FALSE(small.complete());
}

// A float block skipped during an installation hands back silence, never what the
// output scratch held (uninitialised after a resize).
TEST_F(CoreObjectTest, FloatBlockSkippedDuringInstallationIsSilent)
{
    auto p = std::make_unique<ScriptPatcher>();
    std::atomic<bool> reached{false};
    std::atomic<bool> open{false};
    p->onProcess = [&](ScriptPatcher&, const SampleValue* const*, Index, SampleValue* const*, Index, Index) {
        reached = true;
        while (!open)
            std::this_thread::yield();
    };
    auto& c = make(std::move(p));
    qvltest::Buffers din(2, kBlock), dout(2, kBlock);
    std::thread audio([&] { c.getEngine().process(din.in(), 2, dout.out(), 2, kBlock); });
    while (!reached)
        std::this_thread::yield();
    auto installing = std::async(std::launch::async, [&] { return c.setPatcher(PatcherPtr(new ScriptPatcher())); });
    while (!c.getEngine().isLocked())
        std::this_thread::yield();

    FloatBuffers in(3, 100, 1.0f), out(3, 100, 9.0f);
    c.process(in.pointers.data(), 3, out.pointers.data(), 3, 100);
    for (const auto& ch : out.data)
        for (float s : ch)
            ASSERT_EQ(s, 0.0f);

    open = true;
    audio.join();
    EXPECT_TRUE(installing.get());
}

TEST(BinaryDataTest, LooksNamesUpWithoutCopying)
{
    BinaryDataImpl::Map empty;
    BinaryDataImpl none(empty);
    BinaryDataEntry entry;
    entry.sizeInBytes = 42;
    EXPECT_FALSE(none.getEntry("hrtf_music_hd_48000.bino", entry));
    EXPECT_EQ(entry.sizeInBytes, 42u);

    static const char bytes[] = "abc";
    BinaryDataImpl::Map table{{"a.bin", BinaryDataEntry{0, "", bytes, 3, 0, 0}}};
    BinaryDataImpl one(table);
    EXPECT_TRUE(one.getEntry("a.bin", entry));
    EXPECT_EQ(entry.data, bytes);
    EXPECT_EQ(entry.sizeInBytes, 3u);
}

} // namespace
