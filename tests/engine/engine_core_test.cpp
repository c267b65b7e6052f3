// Engine scheduling, the block run, outlets, MIDI out, presets and the faults
// the core guards against.

#include "runtime/PresetJson.h"
#include "tests/engine/EngineFixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

using namespace GRAPH;
using qvltest::LogEntry;
using qvltest::ScriptPatcher;
using ::testing::ElementsAre;

namespace {

std::vector<std::uint64_t> indices(const std::vector<LogEntry>& entries)
{
    std::vector<std::uint64_t> out;
    for (const auto& e : entries)
        out.push_back(e.index);
    return out;
}

class EngineCoreTest : public qvltest::EngineFixture {};

TEST_F(EngineCoreTest, EqualTimesRunFirstInFirstOutAndEarlierTimesFirst)
{
    install();
    schedule(1, 5.0);
    schedule(2, 5.0);
    schedule(3, 2.0); // scheduled later for an earlier time: runs first
    schedule(4, 5.0);
    block();

    const auto clocks = patcher->entries(LogEntry::Clock);
    EXPECT_THAT(indices(clocks), ElementsAre(3, 1, 2, 4));
    EXPECT_EQ(clocks[0].offset, 96u);  // 2 ms at 48 kHz
    EXPECT_EQ(clocks[1].offset, 240u); // 5 ms
    // Every due event ran before the block's audio.
    EXPECT_EQ(patcher->log.back().kind, LogEntry::Process);
}

TEST_F(EngineCoreTest, EventExactlyAtBlockEndRunsInThatBlockALaterOneWaits)
{
    install();
    const double end = kBlock * (1000.0 / kRate);
    schedule(1, end);
    schedule(2, end + 0.001);
    block();
    EXPECT_THAT(indices(patcher->entries(LogEntry::Clock)), ElementsAre(1));
    EXPECT_EQ(patcher->entries(LogEntry::Clock)[0].offset, kBlock - 1);
    block();
    EXPECT_THAT(indices(patcher->entries(LogEntry::Clock)), ElementsAre(1, 2));
    EXPECT_EQ(patcher->entries(LogEntry::Clock)[1].offset, 0u);
}

TEST_F(EngineCoreTest, ClockRescheduledAtItsOwnTimeFiresOneSampleLater)
{
    auto& p = install();
    p.onClock = [](ScriptPatcher& self, MillisecondTime time, ClockId id, bool, double) {
        if (self.count(LogEntry::Clock) == 1)
            self.engine()->scheduleClockEvent(self.target(), id, time);
    };
    schedule(7, 3.0);
    block();
    const auto clocks = p.entries(LogEntry::Clock);
    ASSERT_EQ(clocks.size(), 2u);
    EXPECT_NEAR(clocks[1].time - clocks[0].time, 1000.0 / 48000.0, 1e-12); // 0.0208333 ms
    EXPECT_EQ(clocks[1].offset, clocks[0].offset + 1);
}

// An event scheduled from a handler for a time before the event being handled runs
// once, right after it, and the handled event does not run again.
TEST_F(EngineCoreTest, EventScheduledEarlierThanTheHandledOneRunsOnceRightAfterIt)
{
    auto& p = install();
    p.onClock = [](ScriptPatcher& self, MillisecondTime, ClockId id, bool, double) {
        if (id == 1)
            self.engine()->scheduleClockEvent(self.target(), 9, 1.0);
    };
    schedule(1, 5.0);
    schedule(2, 6.0);
    block();
    const auto clocks = p.entries(LogEntry::Clock);
    EXPECT_THAT(indices(clocks), ElementsAre(1, 9, 2));
    EXPECT_DOUBLE_EQ(clocks[1].time, 5.0);
}

TEST_F(EngineCoreTest, EventWithoutATimeDoesNotStopTheSchedule)
{
    install();
    schedule(1, std::nan(""));
    schedule(2, 4.0);
    block();
    EXPECT_THAT(indices(patcher->entries(LogEntry::Clock)), ElementsAre(1, 2));
}

TEST_F(EngineCoreTest, OutletFromProcessArrivesOneLargestBlockLaterAndAtOnceOutsideIt)
{
    auto p = std::make_unique<ScriptPatcher>();
    p->child = std::make_unique<ScriptPatcher>();
    p->onProcess = [](ScriptPatcher& self, const SampleValue* const*, Index, SampleValue* const*, Index, Index) {
        if (self.processCount == 1)
            self.engine()->sendOutlet(self.child.get(), 3, 0.75, 10);
    };
    p->onClock = [](ScriptPatcher& self, MillisecondTime, ClockId, bool, double) {
        self.engine()->sendOutlet(self.child.get(), 4, 0.5, 10);
    };
    install(std::move(p));
    schedule(1, 1.0);
    block();
    EXPECT_EQ(patcher->count(LogEntry::OutletNow), 1u); // from the clock handler, at once
    EXPECT_EQ(patcher->count(LogEntry::Outlet), 0u);
    block();
    const auto outlets = patcher->entries(LogEntry::Outlet);
    ASSERT_EQ(outlets.size(), 1u);
    EXPECT_DOUBLE_EQ(outlets[0].time, 522 * 1000.0 / 48000.0); // now + 10.875 ms
    EXPECT_EQ(outlets[0].index, 3u);
    EXPECT_EQ(outlets[0].offset, 10u);
}

TEST_F(EngineCoreTest, OutputChannelsBeyondThePatchersAreZeroed)
{
    install(std::make_unique<ScriptPatcher>(std::vector<ScriptPatcher::Param>{}, 2, 3));
    qvltest::Buffers five(5, kBlock, 9.0);
    engine.process(in.in(), 2, five.out(), 5, kBlock);
    EXPECT_EQ(patcher->entries(LogEntry::Process)[0].value, 3.0); // the patcher saw 3 outputs
    const double expectedValues[5] = {0.5, 0.75, 0.5, 0.0, 0.0};  // inputs are 1.0; the third output has none
    for (Index c = 0; c < 5; ++c) {
        const double expected = expectedValues[c];
        EXPECT_EQ(five.data[c][0], expected) << c;
        EXPECT_EQ(five.data[c][kBlock - 1], expected) << c;
    }
}

TEST_F(EngineCoreTest, NullPatcherRendersSilence)
{
    engine.prepareToProcess(kRate, 64);
    qvltest::Buffers buffers(3, 64, 7.0);
    engine.process(nullptr, 0, buffers.out(), 3, 64);
    for (const auto& channel : buffers.data)
        for (double s : channel)
            ASSERT_EQ(s, 0.0);
    EXPECT_EQ(engine.getPatcher().getNumOutputChannels(), 2u);
    EXPECT_EQ(engine.getPatcher().getNumInputChannels(), 0u);
    const MessageInfo info = engine.getPatcher().getMessageInfo(5);
    EXPECT_STREQ(info.tag, "");
    EXPECT_EQ(info.type, MessageIOTypeNone);
    EXPECT_FALSE(engine.setPatcher(nullptr));
}

// A block before any prepare (sample rate 0) is silent, runs nothing and leaves the
// engine's time at 0.
TEST_F(EngineCoreTest, BlockBeforePrepareIsSilentAndKeepsTheTime)
{
    engine.process(in.in(), 2, out.out(), 2, kBlock); // null patcher, never prepared
    EXPECT_EQ(engine.getCurrentTime(), 0.0);
    EXPECT_EQ(out.data[0][0], 0.0);

    auto& p = install();
    engine.prepareToProcess(0.0, kBlock);
    out.data[1].assign(kBlock, 9.0);
    block();
    EXPECT_EQ(engine.getCurrentTime(), 0.0);
    EXPECT_EQ(p.processCount, 0u);
    EXPECT_EQ(out.data[1][kBlock - 1], 0.0);
}

TEST_F(EngineCoreTest, MidiListsSplitIntoMessagesOfThreeAndTheRest)
{
    auto& p = install();
    p.onClock = [](ScriptPatcher& self, MillisecondTime time, ClockId, bool, double) {
        auto* e = self.engine();
        e->sendMidiEventList(0, list{0x90, 60, 100, 0x80, 60}, time);
        e->sendMidiEventList(0, list{0xC0, 5, 0}, time); // full group: 3 bytes
        e->sendMidiEvent(0, 0xC0, 5, 0, time);           // by status: 2 bytes
        e->sendMidiEvent(0, 0xF8, 0, 0, time);           // clock: 1 byte
        // Values that are not bytes give 0 instead of an undefined conversion.
        e->sendMidiEventList(1, list{std::nan(""), 1e300, -3.7}, time);
    };
    schedule(1, 1.0);
    MidiEventList midiOut;
    midiOut.reserve(16);
    block(kBlock, &midiOut);
    ASSERT_EQ(midiOut.size(), 6u);
    std::vector<Index> lengths;
    for (const auto& m : midiOut)
        lengths.push_back(m.length);
    EXPECT_THAT(lengths, ElementsAre(3, 2, 3, 2, 1, 3));
    EXPECT_EQ(midiOut[1].data[0], 0x80);
    EXPECT_EQ(midiOut[5].data[0], 0);
    EXPECT_EQ(midiOut[5].data[1], 0);
    EXPECT_EQ(midiOut[5].data[2], 253); // -3 & 0xFF
}

TEST_F(EngineCoreTest, FlushRemovesAClocksEventsAndCanRunThemFirst)
{
    install();
    schedule(1, 2.0);
    schedule(1, 3.0);
    schedule(2, 4.0);
    engine.flushClockEvents(patcher->target(), 1, false);
    block();
    EXPECT_THAT(indices(patcher->entries(LogEntry::Clock)), ElementsAre(2));

    schedule(5, 20.0);
    engine.flushClockEventsWithValue(patcher->target(), 5, 1.0, true); // value differs: stays
    engine.flushClockEvents(patcher->target(), 5, true);
    const auto clocks = patcher->entries(LogEntry::Clock);
    ASSERT_EQ(clocks.size(), 2u);
    EXPECT_DOUBLE_EQ(clocks[1].time, 20.0); // delivered at once, with its own time
    block();
    block();
    EXPECT_EQ(patcher->count(LogEntry::Clock), 2u);
}

// A flush from inside a run finds the clock's events wherever they are (later in the
// block, and in later blocks) and runs them at once in time order; the other clocks keep
// theirs.
TEST_F(EngineCoreTest, FlushFromAHandlerFindsTheClocksEventsInTheBlockAndLater)
{
    auto& p = install();
    p.onClock = [&](ScriptPatcher&, MillisecondTime, ClockId id, bool, double) {
        if (id != 9)
            return;
        engine.flushClockEvents(p.target(), 1, true);
        engine.flushClockEvents(p.target(), 7, true); // none anywhere
    };
    schedule(9, 0.2 * kBlockMs);
    schedule(1, 0.6 * kBlockMs);
    schedule(2, 0.8 * kBlockMs);
    schedule(1, 3.0 * kBlockMs);
    schedule(3, 4.0 * kBlockMs);
    schedule(1, 5.0 * kBlockMs);
    for (int b = 0; b < 7; ++b)
        block();
    const auto clocks = p.entries(LogEntry::Clock);
    EXPECT_THAT(indices(clocks), ElementsAre(9, 1, 1, 1, 2, 3));
    ASSERT_EQ(clocks.size(), 6u);
    EXPECT_DOUBLE_EQ(clocks[2].time, 3.0 * kBlockMs); // each with its own time
    EXPECT_DOUBLE_EQ(clocks[3].time, 5.0 * kBlockMs);
}

// More different clocks than the count has room for, set during a run: a flush after
// them still finds the clock's events (once the count no longer knows, it searches).
TEST_F(EngineCoreTest, AFlushAfterMoreClocksThanTheCountHoldsStillFindsTheClock)
{
    auto& p = install();
    p.onClock = [&](ScriptPatcher&, MillisecondTime, ClockId id, bool, double) {
        if (id != 9)
            return;
        engine.flushClockEvents(p.target(), 2, true); // counts the run's clocks
        for (ClockId later = 100; later < 1100; ++later)
            engine.scheduleClockEvent(p.target(), later, 6.0 * kBlockMs);
        engine.flushClockEvents(p.target(), 1, false);
    };
    schedule(9, 0.2 * kBlockMs);
    schedule(1, 3.0 * kBlockMs);
    for (int b = 0; b < 8; ++b)
        block();
    const auto ids = indices(p.entries(LogEntry::Clock));
    EXPECT_EQ(std::count(ids.begin(), ids.end(), std::uint64_t{1}), 0) << "a flushed clock ran";
    EXPECT_EQ(ids.size(), 1001u);
}

// Clocks a handler sets for later blocks, out of order and at equal times, run in time
// order, equal times in the order they were set, after those set before the run.
TEST_F(EngineCoreTest, ClocksSetDuringARunForLaterRunInTimeOrderAndAsSet)
{
    auto& p = install();
    p.onClock = [&](ScriptPatcher&, MillisecondTime, ClockId id, bool, double) {
        if (id != 1)
            return;
        for (auto [later, at] : {std::pair<ClockId, double>{11, 5.0}, {12, 3.0}, {13, 5.0}, {14, 3.0}, {15, 4.0}})
            engine.scheduleClockEvent(p.target(), later, at * kBlockMs);
    };
    schedule(1, 0.5 * kBlockMs);
    schedule(10, 3.0 * kBlockMs);
    for (int b = 0; b < 7; ++b)
        block();
    EXPECT_THAT(indices(p.entries(LogEntry::Clock)), ElementsAre(1, 10, 12, 14, 15, 11, 13));
}

TEST_F(EngineCoreTest, HandlersAndProcessThatThrowDoNotLeaveTheBlock)
{
    auto& p = install();
    p.onClock = [](ScriptPatcher&, MillisecondTime, ClockId id, bool, double) {
        if (id == 1)
            throw std::runtime_error("clock failed");
    };
    p.onProcess = [](ScriptPatcher&, const SampleValue* const*, Index, SampleValue* const*, Index, Index) {
        throw std::runtime_error("render failed");
    };
    schedule(1, 1.0);
    schedule(2, 2.0);
    EXPECT_NO_THROW(block());
    EXPECT_THAT(indices(p.entries(LogEntry::Clock)), ElementsAre(1, 2));
    EXPECT_EQ(out.data[0][0], 0.0);
    EXPECT_DOUBLE_EQ(engine.getCurrentTime(), kBlockMs);
}

TEST_F(EngineCoreTest, StartupMarkersSurroundInstallationAndPresetTouchedIsReportedAfterTheBlock)
{
    syncInterface();
    auto& p = install();
    block();
    EXPECT_THAT(handler.startups, ElementsAre(StartupBegin, StartupEnd));

    iface->setParameterValue(0, 0.8, 0.0);
    block();
    EXPECT_EQ(p.values[0], 0.8);
    EXPECT_THAT(handler.presets, ElementsAre(PresetTouched));

    // Touching while a preset is applied is not reported.
    auto preset = std::make_unique<PatcherState>();
    preset->getSubState("Gain").add("value", 0.1);
    engine.setPresetSync(std::move(preset));
    EXPECT_EQ(p.values[0], 0.1);
    EXPECT_THAT(handler.presets, ElementsAre(PresetTouched, PresetSettingBegin, PresetSettingEnd));
    block();
    EXPECT_EQ(handler.presets.size(), 3u);
}

// A preset that fails half way (a text where a number belongs) leaves the patcher as
// it was, sends the end marker and lowers the "setting preset" flag.
TEST_F(EngineCoreTest, BadPresetLeavesThePatcherAsItWasAndClosesTheMarkers)
{
    syncInterface();
    auto& p = install();
    block();
    const std::vector<double> before = p.values;
    const char* bad = R"({"Gain":{"value":0.9},"Mode":{"value":"x"}})";

    EXPECT_NO_THROW(engine.setPresetSync(presetFromJSONText(bad)));
    EXPECT_EQ(p.values, before);
    EXPECT_THAT(handler.presets, ElementsAre(PresetSettingBegin, PresetSettingEnd));

    // The same preset queued for the audio thread.
    iface->scheduleEvent(PresetEvent(0.0, PresetSet, PatcherStatePtr(presetFromJSONText(bad))));
    EXPECT_NO_THROW(block());
    EXPECT_EQ(p.values, before);
    EXPECT_EQ(handler.presets.size(), 4u);
    EXPECT_EQ(handler.presets.back(), PresetSettingEnd);

    // The flag is down again: a change is reported as touching the preset.
    iface->setParameterValue(0, 0.3, 0.0);
    block();
    EXPECT_EQ(handler.presets.back(), PresetTouched);
}

TEST_F(EngineCoreTest, ParameterIdsMapToIndicesAndScheduledChangesUseCurrentTime)
{
    auto& p = install();
    EXPECT_EQ(engine.getParameterIndexForId("Mode"), 1u);
    EXPECT_EQ(engine.getParameterIndexForId("nothing"), INVALID_INDEX);
    block();
    engine.scheduleParameterChange(1, 1.0, 2.0);
    engine.scheduleParameterBang(0, 0.0);
    block();
    const auto params = p.entries(LogEntry::Parameter);
    ASSERT_EQ(params.size(), 2u);
    EXPECT_DOUBLE_EQ(params[0].time, kBlockMs); // the bang at current time + 0
    EXPECT_DOUBLE_EQ(params[1].time, kBlockMs + 2.0);
    EXPECT_EQ(p.values[1], 1.0);
}

TEST_F(EngineCoreTest, PresetReadBackReproducesTheValues)
{
    auto& p = install();
    p.values = {0.25, 1.0};
    const ConstPatcherStatePtr saved = engine.getPresetSync();
    EXPECT_EQ(presetToJSONText(*saved), R"({"Gain":{"value":0.25},"Mode":{"value":1.0},"__presetid":"graph"})");
    p.values = {0.0, 0.0};
    engine.setPresetSync(presetFromJSONText(presetToJSONText(*saved)));
    EXPECT_EQ(p.values, (std::vector<double>{0.25, 1.0}));
}

} // namespace

namespace {

TEST_F(EngineCoreTest, DenormalsAreFlushedDuringABlockOnly)
{
    auto& p = install();
    p.onClock = [](ScriptPatcher& self, MillisecondTime, ClockId, bool, double) {
        volatile double tiny = 1e-310;
        self.values[0] = tiny * 0.5; // a denormal result inside the block's events
    };
    p.onProcess = [](ScriptPatcher&, const SampleValue* const*, Index, SampleValue* const* outputs, Index, Index) {
        volatile double tiny = 1e-310;
        outputs[0][0] = tiny * 0.5;
    };
    schedule(1, 1.0);
    block();
    EXPECT_EQ(out.data[0][0], 0.0);
    EXPECT_EQ(p.values[0], 0.0);
    volatile double tiny = 1e-310;
    EXPECT_GT(tiny * 0.5, 0.0); // the caller's mode is back
}

// A restart first runs what came from outside, also a set meant for a later moment of a
// block the engine had not reached, so that the patcher holds it; then drops the
// patcher's own clocks, puts the time back to 0 and restarts the patcher between two
// start-up markers, whose new clocks run from 0.
TEST_F(EngineCoreTest, ARestartRunsWhatCameFromOutsideDropsTheOwnClocksAndStartsAtZero)
{
    auto& p = install();
    auto& source = syncInterface();
    block();
    block();
    const double now = engine.getCurrentTime();
    schedule(7, now + 50.0);
    engine.scheduleEvent(GRAPH::ParameterEvent{0, now + 30.0, 0.9, &source, nullptr});
    int restarts = 0;
    p.onRestart = [&](ScriptPatcher& self) {
        ++restarts;
        EXPECT_EQ(self.values[0], 0.9) << "the set from outside had not run";
        EXPECT_EQ(engine.getCurrentTime(), 0.0);
        engine.scheduleEvent(GRAPH::ClockEvent{8, 2.0, 0.0, false, self.target()});
    };
    p.log.clear();
    engine.restartPatcher();
    EXPECT_EQ(restarts, 1);
    block();
    block();
    const auto clocks = p.entries(LogEntry::Clock);
    ASSERT_EQ(indices(clocks), std::vector<std::uint64_t>{8}) << "a clock from before the restart ran";
    EXPECT_EQ(clocks[0].time, 2.0);
    EXPECT_EQ(clocks[0].offset, 96u);
}

} // namespace
