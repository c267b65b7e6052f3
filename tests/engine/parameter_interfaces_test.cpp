// Parameter interfaces: coalescing, the echo filter, queued events, shadow
// values, registration, and the editor's handler going away.

#include "tests/engine/EngineFixture.h"
#include "runtime/HeldReports.h"
#include "tests/support/AllocCounter.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace GRAPH;
using qvltest::LogEntry;
using qvltest::RecordingHandler;
using qvltest::ScriptPatcher;
using ::testing::ElementsAre;

namespace {

class ParameterInterfaceTest : public qvltest::EngineFixture {
protected:
    ParameterEventInterfaceImpl& implOf(ParameterEventInterface& handle)
    {
        return static_cast<ParameterInterfaceAsync&>(handle).impl();
    }
    void blocks(int n)
    {
        for (int i = 0; i < n; ++i)
            block();
    }
    static std::vector<double> values(const std::vector<ParameterEvent>& events)
    {
        std::vector<double> out;
        for (const auto& e : events)
            out.push_back(e.value);
        return out;
    }
};

TEST_F(ParameterInterfaceTest, ChangesAreCoalescedAndFlushedAtMostOncePer15Ms)
{
    install();
    RecordingHandler h;
    auto handle = engine.createParameterInterface(MultiProducer, &h);
    auto& impl = implOf(*handle);
    const ParameterEvent none;

    impl.parameterValueChanged(none, 0, 0.2);
    impl.endProcess(100.0); // the first flush happens whatever the time
    impl.parameterValueChanged(none, 0, 0.3);
    impl.parameterValueChanged(none, 0, 0.4);
    impl.endProcess(110.0);
    impl.endProcess(114.999);
    handle->drainEvents();
    EXPECT_THAT(values(h.parameters), ElementsAre(0.2));
    impl.endProcess(115.0);
    handle->drainEvents();
    EXPECT_THAT(values(h.parameters), ElementsAre(0.2, 0.4)); // one event, the later value

    impl.patcherChanged(); // a new patcher: the next flush is immediate again
    impl.parameterValueChanged(none, 1, 1.0);
    impl.endProcess(116.0);
    handle->drainEvents();
    EXPECT_EQ(h.parameters.size(), 3u);
}

TEST_F(ParameterInterfaceTest, ParameterChangedEveryMillisecondIsReportedEvery15Ms)
{
    auto& p = install();
    RecordingHandler h;
    auto handle = engine.createParameterInterface(MultiProducer, &h);
    p.onProcess = [](ScriptPatcher& self, const SampleValue* const*, Index, SampleValue* const*, Index, Index) {
        self.setParameterValue(0, static_cast<double>(self.processCount) / 1000.0, self.timing.currentTime);
    };
    for (int i = 0; i < 100; ++i) // 100 blocks of 1 ms
        block(48);
    handle->drainEvents();
    // Flushes at 0, 15, 30, ..., 90 ms.
    ASSERT_EQ(h.parameters.size(), 7u);
    EXPECT_DOUBLE_EQ(h.parameters.back().value, 0.091);
    EXPECT_GE(h.available.load(), 7);
}

// A change the engine reported before it took a newer set of the same interface is
// out of date when it is delivered, whether that set is still queued or taken since:
// the newer value stays, in the shadow and for the handler, whoever caused the old
// report.
TEST_F(ParameterInterfaceTest, ReportsOlderThanASetQueuedOrTakenSinceAreDropped)
{
    install();
    RecordingHandler front;
    RecordingHandler editor;
    auto frontIface = engine.createParameterInterface(MultiProducer, &front);
    auto editorIface = engine.createParameterInterface(SingleProducer, &editor);

    frontIface->setParameterValue(0, 0.8, 0.0);
    editorIface->setParameterValue(1, 0.6, 0.0);
    blocks(4); // the echo of 0.8 and the editor's 0.6 wait for the front's handler
    frontIface->setParameterValue(0, 0.3, 0.0);
    frontIface->setParameterValue(1, 0.2, 0.0);
    frontIface->drainEvents();
    EXPECT_TRUE(front.parameters.empty());
    EXPECT_EQ(frontIface->getParameterValue(0), 0.3);
    EXPECT_EQ(frontIface->getParameterValue(1), 0.2);

    blocks(4); // the engine takes the newer sets; their echoes are not reported either
    frontIface->drainEvents();
    EXPECT_TRUE(front.parameters.empty());
    EXPECT_EQ(engine.getPatcher().getParameterValue(0), 0.3);
    EXPECT_EQ(engine.getPatcher().getParameterValue(1), 0.2);

    editorIface->setParameterValue(1, 0.9, 0.0); // nothing of the front's in flight now
    blocks(4);
    frontIface->drainEvents();
    ASSERT_EQ(front.parameters.size(), 1u);
    EXPECT_EQ(frontIface->getParameterValue(1), 0.9);

    // The same once the engine has taken the newer set before the handler's thread
    // drains (a busy message thread while a host renders on): the older report would
    // put its value in the shadow, against which the next set of the value the engine
    // plays would seem to change nothing.
    editorIface->setParameterValue(1, 0.6, 0.0);
    blocks(4); // the editor's 0.6 waits for the front's handler
    frontIface->setParameterValue(1, 0.2, 0.0);
    blocks(4); // the engine takes 0.2 and plays it
    frontIface->drainEvents();
    EXPECT_EQ(front.parameters.size(), 1u);
    EXPECT_EQ(frontIface->getParameterValue(1), 0.2);
    EXPECT_EQ(engine.getPatcher().getParameterValue(1), 0.2);
}

// A report's value taken by the handler's thread never overwrites a set the interface
// made meanwhile (which the engine takes and does not echo): one thread takes the
// editor's reports as another sets every parameter again, and each parameter keeps
// the newer value, read and compared against for the next set.
TEST_F(ParameterInterfaceTest, AReportTakenAsTheInterfaceSetsAgainLeavesTheNewerValue)
{
    constexpr int numParameters = 32;
    std::vector<ScriptPatcher::Param> params;
    for (int i = 0; i < numParameters; ++i)
        params.push_back({"P" + std::to_string(i), 0.0, 1.0, 0.0});
    install(std::make_unique<ScriptPatcher>(params));
    RecordingHandler front;
    RecordingHandler editor;
    auto frontIface = engine.createParameterInterface(MultiProducer, &front);
    auto editorIface = engine.createParameterInterface(SingleProducer, &editor);
    int round = 0, undone = 0;
    for (; round < 3000 && undone == 0; ++round) {
        const double reported = 0.1 + 0.001 * (round % 100), set = 0.6 + 0.001 * (round % 100);
        for (ParameterIndex i = 0; i < numParameters; ++i)
            editorIface->setParameterValue(i, reported, 0.0);
        blocks(2); // the editor's values are reported to the front
        std::atomic<int> ready{0};
        std::thread taker([&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            frontIface->drainEvents();
        });
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        for (ParameterIndex i = 0; i < numParameters; ++i)
            frontIface->setParameterValue(i, set, 0.0);
        taker.join();
        blocks(2);
        frontIface->drainEvents();
        editorIface->drainEvents();
        front.parameters.clear();
        editor.parameters.clear();
        for (ParameterIndex i = 0; i < numParameters; ++i) {
            ASSERT_EQ(engine.getPatcher().getParameterValue(i), set);
            undone += frontIface->getParameterValue(i) != set ? 1 : 0;
        }
    }
    EXPECT_EQ(undone, 0) << "in round " << round;
}

TEST_F(ParameterInterfaceTest, EchoesAreFilteredAndOtherInterfacesChangesReported)
{
    install();
    RecordingHandler front;
    RecordingHandler editor;
    auto frontIface = engine.createParameterInterface(MultiProducer, &front);
    auto editorIface = engine.createParameterInterface(SingleProducer, &editor);
    EXPECT_EQ(front.getParameterInterface(), &implOf(*frontIface));

    frontIface->setParameterValue(0, 0.8, 0.0);
    blocks(4);
    frontIface->drainEvents();
    editorIface->drainEvents();
    EXPECT_TRUE(front.parameters.empty()); // its own value came back: not reported
    ASSERT_EQ(editor.parameters.size(), 1u);
    EXPECT_EQ(editor.parameters[0].value, 0.8);
    EXPECT_EQ(editorIface->getParameterValue(0), 0.8);

    editorIface->setParameterValue(1, 1.0, 0.0);
    blocks(4);
    frontIface->drainEvents();
    editorIface->drainEvents();
    ASSERT_EQ(front.parameters.size(), 1u);
    EXPECT_EQ(front.parameters[0].index, 1u);
    EXPECT_EQ(frontIface->getParameterValue(1), 1.0);
    EXPECT_EQ(editor.parameters.size(), 1u);
}

TEST_F(ParameterInterfaceTest, SetsAreConstrainedIntoTheShadowAndOutOfRangeIndicesReadZero)
{
    install();
    auto handle = engine.createParameterInterface(MultiProducer, nullptr);
    handle->setParameterValue(0, 7.0, 0.0);
    EXPECT_EQ(handle->getParameterValue(0), 1.0); // clamped to the range
    // an index outside the parameters reads 0, never past the shadow values
    EXPECT_EQ(handle->getParameterValue(99), 0.0);
    EXPECT_EQ(handle->getParameterValue(INVALID_INDEX), 0.0);
    handle->setParameterValue(99, 1.0, 0.0); // still sent; the patcher ignores it
    EXPECT_NO_THROW(block());
}

TEST_F(ParameterInterfaceTest, EventQueuedForThePastRunsAtBlockStartAfterThoseAlreadyThere)
{
    install();
    auto handle = engine.createParameterInterface(MultiProducer, nullptr);
    blocks(2);
    const double start = engine.getCurrentTime();
    schedule(1, start);
    handle->scheduleEvent(ClockEvent{2, 0.0, 0.0, false, patcher->target()});
    block();
    const auto clocks = patcher->entries(LogEntry::Clock);
    ASSERT_EQ(clocks.size(), 2u);
    EXPECT_EQ(clocks[0].index, 1u);
    EXPECT_EQ(clocks[1].index, 2u);
    EXPECT_DOUBLE_EQ(clocks[1].time, start);
}

TEST_F(ParameterInterfaceTest, InterfaceWithoutHandlerKeepsItsShadowCurrent)
{
    install();
    auto handle = engine.createParameterInterface(SingleProducer, nullptr);
    engine.scheduleParameterChange(0, 0.125, 0.0);
    block();
    EXPECT_EQ(handle->getParameterValue(0), 0.125);
}

TEST_F(ParameterInterfaceTest, RemovedInterfaceLeavesTheEngineAndEngineMayGoFirst)
{
    install();
    auto a = engine.createParameterInterface(MultiProducer, nullptr);
    auto b = engine.createParameterInterface(SingleProducer, nullptr);
    block();
    EXPECT_EQ(engine.getParameterInterfaces().size(), 2u);
    auto& implA = implOf(*a);
    a.reset();
    block();
    EXPECT_EQ(engine.getParameterInterfaces().size(), 1u);

    // An engine destroyed before a handle: the handle posts nothing on its way out.
    auto early = std::make_unique<Engine>();
    auto handle = early->createParameterInterface(MultiProducer, nullptr);
    early.reset();
    EXPECT_FALSE(implOf(*handle).isRegistered());
    EXPECT_NO_THROW(handle.reset());
    (void)implA;
}

TEST_F(ParameterInterfaceTest, SynchronousAndTriggerInterfacesDeliverAtOnce)
{
    auto& p = install();
    RecordingHandler h;
    auto trigger = engine.createParameterInterface(Trigger, &h);
    trigger->setParameterValue(0, 0.7, 0.0); // runs without an audio block
    EXPECT_EQ(p.values[0], 0.7);
    ASSERT_EQ(h.parameters.size(), 1u);
    EXPECT_EQ(h.parameters[0].value, 0.7);
    EXPECT_EQ(trigger->getParameterValue(0), 0.7);

    std::shared_ptr<PatcherState> got;
    trigger->scheduleEvent(PresetEvent(0.0, PresetGet, nullptr, [&](PatcherStatePtr s) { got = std::move(s); }));
    ASSERT_TRUE(got);
    EXPECT_DOUBLE_EQ(got->getSubState("Gain").getDouble("value"), 0.7);
}

// A handle being destroyed detaches its handler and waits, on its own thread, for a
// notification in flight: a block that ends with a notification while the editor
// closes never calls the handler after its interface is gone.
TEST_F(ParameterInterfaceTest, HandlerIsNotCalledAfterItsHandleIsDestroyed)
{
    install();
    auto editor = std::make_unique<RecordingHandler>();
    auto handle = engine.createParameterInterface(SingleProducer, editor.get());
    blocks(2); // registers the interface; the next block may flush again
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    editor->onAvailable = [&] {
        entered = true;
        while (!release)
            std::this_thread::yield();
    };
    engine.scheduleParameterChange(0, 0.9, 0.0);

    std::thread audio([&] { block(); }); // ends with a notification
    while (!entered)
        std::this_thread::yield();
    std::atomic<bool> destroyed{false};
    std::thread closing([&] {
        handle.reset();
        destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(destroyed.load()); // waits for the notification in flight
    release = true;
    audio.join();
    closing.join();
    EXPECT_TRUE(destroyed.load());

    const int calls = editor->available.load();
    engine.scheduleParameterChange(0, 0.1, 0.0);
    for (int i = 0; i < 4; ++i)
        block();
    EXPECT_EQ(editor->available.load(), calls);
    editor.reset();
    block();
}

// Reports that outrun the handler's thread (a host rendering back to back, a busy
// message thread) never grow the queue: past the room made up front, the newest value
// of each parameter and a touch of the preset are held for the handler's thread. It
// takes the queue and then what was held: never an older value after a newer one, the
// newest of each, a preset's values inside its markers, and the markers closed.
TEST_F(ParameterInterfaceTest, ReportsOutrunningTheHandlerGrowNothingAndTheNewestArrive)
{
    // Records whether each parameter report came inside a preset's markers.
    struct SpanRecorder : RecordingHandler {
        void handlePresetEvent(const PresetEvent& e) override
        {
            RecordingHandler::handlePresetEvent(e);
            if (e.type == PresetSettingBegin || e.type == PresetSettingEnd)
                inPreset = e.type == PresetSettingBegin;
        }
        void handleParameterEvent(const ParameterEvent& e) override
        {
            RecordingHandler::handleParameterEvent(e);
            inPresetAt.push_back(inPreset);
        }
        bool inPreset = false;
        std::vector<bool> inPresetAt;
    };
    install();
    for (const auto kind : {SingleProducer, MultiProducer}) {
        SCOPED_TRACE(kind == SingleProducer ? "the page's kind" : "the front object's kind");
        SpanRecorder h;
        auto handle = engine.createParameterInterface(kind, &h);
        auto& impl = implOf(*handle);
        const auto report = [&](ParameterIndex index, double value) {
            impl.pushOutgoingEvent(ParameterEvent{index, 0.0, value, nullptr, nullptr});
        };
        std::size_t heapCalls = 0;
        {
            const qvltest::AllocationScope scope;
            for (int i = 1; i <= 5000; ++i) {
                report(static_cast<ParameterIndex>(i % 2), i);
                if (i % 10 == 0)
                    impl.pushOutgoingEvent(PresetEvent(0.0, PresetTouched));
            }
            impl.pushOutgoingEvent(PresetEvent(0.0, PresetSettingBegin));
            report(0, 9000.0);
            impl.pushOutgoingEvent(PresetEvent(0.0, PresetSettingEnd));
            heapCalls = scope.count();
        }
        EXPECT_EQ(heapCalls, 0u);
        handle->drainEvents();

        double newest[2] = {0.0, 0.0};
        bool newestInPreset[2] = {false, false};
        for (std::size_t k = 0; k < h.parameters.size(); ++k) {
            const auto& p = h.parameters[k];
            ASSERT_LT(p.index, 2u);
            EXPECT_GT(p.value, newest[p.index]) << "an older value after a newer one";
            newest[p.index] = p.value;
            newestInPreset[p.index] = h.inPresetAt[k];
        }
        EXPECT_EQ(newest[0], 9000.0);
        EXPECT_TRUE(newestInPreset[0]);
        EXPECT_EQ(newest[1], 4999.0);
        EXPECT_FALSE(newestInPreset[1]);
        EXPECT_FALSE(h.inPreset);
        EXPECT_NE(std::find(h.presets.begin(), h.presets.end(), PresetTouched), h.presets.end());

        // Taken: the next report goes by the queue again, and arrives.
        report(1, 9001.0);
        handle->drainEvents();
        EXPECT_EQ(h.parameters.back().value, 9001.0);
    }
}

// The handler's thread, taking held reports while the engine's thread keeps holding
// newer ones, gets each report whole (its time and value from one report) and never
// an older one after a newer (a report held again while it was taken may come twice);
// at the end the newest of each.
TEST(HeldReportsTest, TakenWhileHeldEachReportIsWholeAndNoneOlder)
{
    HeldReports held;
    held.resize(2);
    constexpr int kReports = 200000;
    std::atomic<bool> done{false};
    std::thread engineThread([&] {
        for (int i = 1; i <= kReports; ++i) {
            const double v = i;
            held.hold(ParameterEvent{static_cast<ParameterIndex>(i % 2), v, v, nullptr, nullptr}, HeldReports::NoSpan);
        }
        done = true;
    });
    double newest[2] = {0.0, 0.0};
    int torn = 0, older = 0;
    const auto take = [&] {
        held.take(
            [&](const ParameterEvent& p, HeldReports::Span) {
                torn += p.time != p.value ? 1 : 0;
                older += p.value < newest[p.index] ? 1 : 0; // the same again may come
                newest[p.index] = p.value;
            },
            [](MillisecondTime) {});
    };
    while (!done)
        take();
    engineThread.join();
    take();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(older, 0);
    EXPECT_EQ(newest[0], kReports);
    EXPECT_EQ(newest[1], kReports - 1);
}

} // namespace
