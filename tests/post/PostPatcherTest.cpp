/*
 * Drives the whole post patcher through its public interface, with a small in-memory engine
 * standing in for the host. The patcher leaves its clock events with the engine, and the test
 * hands back the due ones before each audio block, so delayed work happens only while blocks run.
 * The engine's time is the shared time base: it moves on by one block after processing and is
 * passed to the patcher before settings are sent directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "patcher/post/PostPatcher.h"
#include "runtime/PatcherState.h"
#include "tests/post/PostFixtures.h"

using namespace GRAPH;
using namespace GRAPH::post;
using namespace posttest;

namespace {

// An engine that only keeps time and clock events; the rest does nothing.
class ClockOnlyEngine final : public EngineInterface {
public:
    struct Event {
        EventTarget* target;
        ClockId clock;
        MillisecondTime time;
    };
    // Held in scheduling order, not time order; runDue searches for the earliest.
    std::vector<Event> events;
    MillisecondTime now = 0.0;

    void scheduleClockEvent(EventTarget* t, ClockId c, MillisecondTime time) override
    {
        events.push_back({t, c, time});
    }
    // The value is dropped: runDue delivers 0.0 with each event.
    void scheduleClockEventWithValue(EventTarget* t, ClockId c, MillisecondTime time, ParameterValue) override
    {
        events.push_back({t, c, time});
    }
    void flushClockEvents(EventTarget* t, ClockId c, bool) override
    {
        events.erase(
            std::remove_if(events.begin(), events.end(), [&](const Event& e) { return e.target == t && e.clock == c; }),
            events.end());
    }
    // Values are not stored, so this removes the clock's pending events whatever value they were
    // scheduled with.
    void flushClockEventsWithValue(EventTarget* t, ClockId c, ParameterValue, bool e) override
    {
        flushClockEvents(t, c, e);
    }
    // Delivers the events due before end, earliest first.
    void runDue(MillisecondTime end)
    {
        for (;;) {
            // Among equal times min_element picks the first, so simultaneous events keep their
            // scheduling order.
            auto it = std::min_element(events.begin(), events.end(),
                                       [](const Event& a, const Event& b) { return a.time < b.time; });
            // An event exactly at end waits for the next call: with end at 10 ms, one at 10.0
            // stays queued.
            if (it == events.end() || it->time >= end)
                return;
            // Copied and erased before delivery, because the handler may schedule or flush events
            // and so invalidate the iterator. The fresh search then also finds new events due
            // before end.
            const Event e = *it;
            events.erase(it);
            e.target->processClockEvent(e.time, e.clock, false, 0.0);
        }
    }
    void sendMidiEvent(int, int, int, int, MillisecondTime) override {}
    void sendMidiEventList(int, const list&, MillisecondTime) override {}
    void sendOutlet(EngineLink*, OutletIndex, ParameterValue, std::uint32_t) override {}
    void sendDataRefUpdated(DataRefIndex) override {}
    void sendTempoEvent(Tempo) override {}
    void sendTransportEvent(TransportState) override {}
    void sendBeatTimeEvent(BeatTime) override {}
    void sendTimeSignatureEvent(TimeSignatureValue, TimeSignatureValue) override {}
    void sendNumMessage(MessageTag, MessageTag, number, MillisecondTime) override {}
    void sendListMessage(MessageTag, MessageTag, const list&, MillisecondTime) override {}
    void sendBangMessage(MessageTag, MessageTag, MillisecondTime) override {}
    void notifyParameterValueChanged(ParameterIndex, ParameterValue, bool) override {}
    void scheduleParameterChange(ParameterIndex, ParameterValue, MillisecondTime) override {}
    void scheduleParameterBang(ParameterIndex, MillisecondTime) override {}
    void updatePatcherEventTarget(const EventTarget*, PatcherEventTarget*) override {}
    void rescheduleEventTarget(const EventTarget*) override {}
    // Stays at the block's start while runDue delivers, even for events due later in the block.
    MillisecondTime getCurrentTime() override { return now; }
    void presetTouched() override {}
};

} // namespace

TEST(PostPatcher, RunsAsASectionOfTheTopLevel)
{
    // Declared before the patcher, so it outlives the patcher that is given its address.
    ClockOnlyEngine engine;
    PostPatcher post;
    post.setEngineAndPatcher(&engine, nullptr);
    post.initialize();
    post.initializeObjects([] { return 5.0; });
    post.prepareToProcess(48000.0, 480, false);
    post.startup();
    EXPECT_EQ(post.getNumInputChannels(), 4u);
    EXPECT_EQ(post.getNumOutputChannels(), 3u);
    EXPECT_GE(engine.events.size(), 6u); // start-up events of EXT, del, Blur~ and p_obj-24

    auto block = [&](const double* in1, std::vector<double> out[3]) {
        // 480 samples at 48000 Hz last 10 ms, so this delivers the events falling within the
        // coming block.
        engine.runDue(engine.now + 10.0);
        const double* ins[4] = {in1, in1, nullptr, nullptr};
        double* outs[3] = {out[0].data(), out[1].data(), out[2].data()};
        post.process(ins, 4, outs, 3, 480);
        engine.now += 10.0;
    };
    std::vector<double> out[3] = {std::vector<double>(480), std::vector<double>(480), std::vector<double>(480)};
    const auto x = noise(480, 0.5, 81);
    block(x.data(), out);
    EXPECT_TRUE(post.section().externaliser().blur().metroOn()); // its load-bang came through the engine

    post.updateTime(engine.now);
    post.setMode(0.0);
    post.limiterListIn(list{0, 0});
    post.setLimiter(0.0);
    post.setOutputGain(2.0);
    post.contourIn(3.0);
    EXPECT_FALSE(post.section().externaliser().chainMuted());
    post.setExternaliserSwitch(0.0);
    post.contourIn(0.0);
    for (int k = 0; k < 60; ++k) // 600 ms: the mute comes back through the engine
        block(x.data(), out);
    EXPECT_TRUE(post.section().externaliser().chainMuted());
    // Each block overwrites the output, so only the last one is compared. Doubling is exact in
    // binary floating point, which permits strict equality.
    for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(out[0][i], 2.0 * x[i]) << i;

    EXPECT_STREQ(post.resolveTag(hashString("POST/EXT/del/number_obj-13")), "POST/EXT/del/number_obj-13");
    EXPECT_EQ(post.resolveTag(hashString("nothing here")), nullptr);
    PatcherState preset;
    post.getPreset(preset);
    EXPECT_FALSE(preset.getSubState("__sps").getSubState("MUSIC").getSubState("__sps").getSubState("EQ[5]").isEmpty());
}
