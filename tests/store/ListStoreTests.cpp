// The list store: its cells' initial lists, the recalls by "Contour" and "Mode"
// with their receivers, order and band addresses, the room gate's ramp,
// "listin" messages, presets, and recalls without allocation.

#include "StoreRig.h"

#include "patcher/contour/ContourSection.h"
#include "patcher/post/ClockQueue.h"
#include "patcher/post/PostSection.h"
#include "runtime/PatcherState.h"
#include "tests/support/AllocCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>

using namespace GRAPH;
using storetest::Delivery;
using storetest::StoreRig;

namespace {

using Lists = std::vector<std::vector<double>>;

// The cells' lists as the graph starts with them: per "Contour" value 0 ... 3,
// per "Mode" value 0 and 1, or the one list of a g cell.
const std::map<std::string, Lists>& expectedContents()
{
    // Built once, on the first call, and handed out by reference. The outer index is the value
    // recalled: at("t[1]")[2] is the list for "Contour" 2, {0, 3000, 0.668344}. The t cells hold
    // four lists, the first of them empty, the m cells two and the g cells one.
    static const std::map<std::string, Lists> table = {
        {"t", {{}, {45, -35}, {40, -20}, {25, -15}}},
        {"t[1]", {{}, {0, 3000, 0.530884}, {0, 3000, 0.668344}, {0, 3000, 0.841395}}},
        {"t[2]", {{}, {0.5}, {0.5}, {0.5}}},
        {"t[3]", {{}, {0, 0}, {0, 30}, {0, 55}}},
        {"t[4]", {{}, {3000}, {3000}, {3000}}},
        {"t[5]", {{}, {-63, 20}, {-33, 55}, {-15, 65}}},
        {"t[6]", {{}, {-63, 0, 10.6, 50}, {-39, -10, 13, 50}, {-15, -15, 21.7, 45.9}}},
        {"m", {{2, 1, 4, 840, -8, 8, 4, 840, -8, 8}, {2, 1, 4, 840, -8, 8, 4, 840, -8, 8}}},
        {"m[1]", {{2, 1, 4, 420, -4, 8, 4, 420, -4, 8}, {2, 1, 4, 420, -4, 8, 4, 420, -4, 8}}},
        {"m[2]", {{2, 1, 5, 300, -1, 0.7, 5, 300, -1, 0.7}, {2, 1, 5, 300, -1, 0.7, 5, 300, -1, 0.7}}},
        {"m[3]", {{0, 1, 1900, 0.163117, 9, 0.3, 3000}, {0, 1, 7000, 0.205353, 9, 0.3, 3000}}},
        {"m[4]", {{0, -0.1, 1, 0, 1, 15, 0, 2}, {0, -0.1, 1, 0, 1, 15, 0, 2}}},
        {"m[5]", {{2.137962}, {2.137962}}},
        {"g", {{2, 1, 6, 2200, 0.5, 1, 6, 2200, 0.5, 1}}},
        {"g[1]", {{2, 1, 6, 12000, 2.8, 1.8, 6, 12000, 2.8, 1.8}}},
        {"g[2]", {{2, 2, 4, 12000, 2.4, 2, 4, 20, 0, 1}}},
        {"g[3]", {{2, 2, 4, 1700, 1, 1, 4, 20, 0, 1}}},
        {"g[4]", {{2, 2, 4, 1900, 4, 1.5, 4, 20, 0, 1}}},
        {"g[5]", {{2, 2, 5, 530, -3, 0.6, 5, 20, 0, 1}}},
        {"g[6]", {{2, 1, 6, 2200, 1.1, 0.55, 6, 2200, 1.1, 0.55}}},
        {"g[7]", {{2, 1, 6, 8000, 0.8, 1, 6, 8000, 0.8, 1}}},
        {"g[8]", {{2, 1, 4, 5500, 0.9, 0.75, 4, 5500, 0.9, 0.75}}},
        {"g[9]", {{2, 2, 4, 11000, 0.7, 1.5, 4, 20, 0, 1}}},
        {"g[10]", {{2, 2, 4, 1800, 3, 1.5, 4, 20, 0, 1}}},
        {"g[11]", {{2, 2, 5, 500, -4.3, 0.5, 5, 20, 0, 1}}},
    };
    return table;
}

// Copies a list into a vector, so that the tests can compare it with the table's rows and a failed
// comparison prints the numbers.
std::vector<double> values(const list& l) { return std::vector<double>(l.begin(), l.end()); }

// Puts a band address in front of a list, as the "eq" receiver gets it: keyed(116, {2, 1, 6})
// gives {116, 2, 1, 6}.
std::vector<double> keyed(double key, const std::vector<double>& l)
{
    std::vector<double> out{key};
    out.insert(out.end(), l.begin(), l.end());
    return out;
}

// A delivery as (receiver, items) for comparison.
using Sent = std::pair<std::string, std::vector<double>>;
// Leaves out the delivery times, so that one comparison covers receivers, items and order
// together; tests that care about the time check it on the deliveries themselves.
std::vector<Sent> sent(const std::vector<Delivery>& ds)
{
    std::vector<Sent> out;
    for (const Delivery& d : ds)
        out.emplace_back(d.receiver, d.values());
    return out;
}

// What a "Contour" recall with index k sends: the t cells in child order.
std::vector<Sent> contourLists(int k)
{
    const auto& c = expectedContents();
    // Needs k from 0 to 3, since the row is indexed without a check. For k = 0 the result is seven
    // entries with empty lists, not an empty vector; the store sends no empty list, so callers
    // treat 0 apart.
    const auto at = [&](const char* key) { return c.at(key)[static_cast<std::size_t>(k)]; };
    return {{"contourFilter", at("t[3]")}, {"earlyMix", at("t[2]")},   {"earlyFilter", at("t[5]")},
            {"lateLevels", at("t[6]")},    {"lateOutput", at("t[4]")}, {"elevations", at("t")},
            {"feedbackDelay", at("t[1]")}};
}

// What a "Mode" recall sends: m and g cells in child order; m cells only for 0 and 1.
std::vector<Sent> modeLists(int mode)
{
    const auto& c = expectedContents();
    const bool m = mode == 0 || mode == 1;
    // To be called only for mode 0 or 1: the m cells have two rows, and the index is not checked.
    // The lambda reads the table when called, so building it for mode 2 does no harm.
    const auto mk = [&](const char* key) { return c.at(key)[static_cast<std::size_t>(mode)]; };
    // Takes the cell's one list whatever the mode is, which is why mode 2 still yields all twelve
    // g entries, while modes 0 and 1 yield eighteen with the six m cells.
    const auto g = [&](const char* key, double address) { return Sent{"eq", keyed(address, c.at(key)[0])}; };
    std::vector<Sent> out;
    if (m) {
        out.push_back({"postGain", mk("m[5]")});
        out.push_back({"limiter", mk("m[4]")});
    }
    // The pushes below follow the child order, in which m and g cells are mixed; grouping them by
    // kind would break the comparison. "m[5]", "m[4]" and "m[3]" have receivers of their own and
    // no address, while "m[2]", "m[1]" and "m" share "eq" with the g cells under 21, 22 and 23.
    out.push_back(g("g[6]", 115));
    out.push_back(g("g[9]", 113));
    out.push_back(g("g[11]", 111));
    if (m)
        out.push_back({"externaliser", mk("m[3]")});
    out.push_back(g("g[7]", 116));
    out.push_back(g("g[10]", 112));
    out.push_back(g("g[8]", 114));
    if (m)
        out.push_back({"eq", keyed(21, mk("m[2]"))});
    out.push_back(g("g", 215));
    out.push_back(g("g[3]", 213));
    out.push_back(g("g[5]", 211));
    if (m) {
        out.push_back({"eq", keyed(22, mk("m[1]"))});
        out.push_back({"eq", keyed(23, mk("m"))});
    }
    out.push_back(g("g[1]", 216));
    out.push_back(g("g[4]", 212));
    out.push_back(g("g[2]", 214));
    return out;
}

// Expects each delivery to carry at least one item, as the gate's do; only the first is read.
std::vector<double> gainValues(const std::vector<Delivery>& gains)
{
    std::vector<double> out;
    for (const Delivery& d : gains)
        out.push_back(d.items[0]);
    return out;
}

// A rig past start-up (the start-up ramp of the room gate has ended), log cleared.
struct Started : StoreRig {
    Started()
    {
        // The start-up ramp lasts 30 ms, so 50 ms are enough to see it out. Without this, its
        // thirty gains would be counted together with those of the ramp a test starts.
        runMs(50);
        clear();
    }
};

} // namespace

// ---------------------------------------------------------------------------
// Cells and their contents

TEST(ListStore, CellsHoldTheirInitialListsInChildOrder)
{
    StoreRig rig;
    const Subpatcher_3392& store = rig.host->store;
    const char* const childOrder[] = {"t[3]", "t[2]", "t[5]",  "t[6]", "t[4]", "t",     "t[1]", "m[5]", "m[4]",
                                      "g[6]", "g[9]", "g[11]", "m[3]", "g[7]", "g[10]", "g[8]", "m[2]", "g",
                                      "g[3]", "g[5]", "m[1]",  "m",    "g[1]", "g[4]",  "g[2]"};
    // The position matters as well as the contents, since a recall sends in this order. The
    // ASSERTs stop the test at a wrong key or box count, because the rows below are then read by
    // box number without a check.
    for (int i = 0; i < kNumStoreCells; ++i) {
        const StoreCell& cell = store.cell(i);
        ASSERT_STREQ(cell.info().key, childOrder[i]);
        const Lists& expected = expectedContents().at(cell.info().key);
        ASSERT_EQ(cell.boxCount(), static_cast<int>(expected.size())) << cell.info().key;
        for (int b = 0; b < cell.boxCount(); ++b)
            EXPECT_EQ(values(cell.box(b)), expected[static_cast<std::size_t>(b)]) << cell.info().key << " box " << b;
    }
    // These 30 ms are what the room gate tests count on: one step per millisecond gives thirty
    // gains per ramp.
    EXPECT_EQ(values(store.roomRampTimeBox()), std::vector<double>{30});
    EXPECT_EQ(values(store.secondRampTimeBox()), std::vector<double>{30});
    // A box's number in its name is not its index: "message_obj-9" is box 2 of a t cell,
    // "message_obj-5" box 1 of an m cell and "message_obj-38" the single box of a g cell. The
    // messages below address boxes by these names.
    EXPECT_STREQ(store.cell("t[3]").boxName(2), "STORE/t[3]/message_obj-9");
    EXPECT_STREQ(store.cell("g[11]").boxName(0), "STORE/g[11]/message_obj-38");
    EXPECT_STREQ(store.cell("m").boxName(1), "STORE/m/message_obj-5");
}

TEST(ListStore, ResolvesItsOwnNamesAndTheCellBoxes)
{
    StoreRig rig;
    const Subpatcher_3392& store = rig.host->store;
    // Both kinds of tag are tried: the bare message names, and object paths for the store's own
    // objects and for the boxes inside its cells. Each hash must lead back to the very string it
    // was made from.
    for (const char* name : {"valin", "listout", "startupbang", "STORE/loadmess_obj-204", "STORE/toggle_obj-97",
                             "STORE/message_obj-27", "STORE/t/message_obj-6", "STORE/g[2]/message_obj-38"})
        EXPECT_STREQ(store.resolveTag(hashString(name)), name);
    EXPECT_EQ(store.resolveTag(hashString("STORE/g[2]/message_obj-5")), nullptr); // a g cell has one box
    EXPECT_EQ(store.resolveTag(hashString("nothing")), nullptr);
}

// ---------------------------------------------------------------------------
// Recalls

TEST(ListStore, ContourRecallSendsTheIndexedListsOfTheTCellsInOrder)
{
    for (int k = 0; k <= 3; ++k) {
        // A new rig for each value keeps the log to one recall.
        Started rig;
        rig.contour(k);
        // For 0 the t cells pick their empty box, and an empty list is not sent, so nothing is
        // expected rather than seven empty deliveries.
        const std::vector<Sent> expected = k == 0 ? std::vector<Sent>{} : contourLists(k);
        EXPECT_EQ(sent(rig.lists()), expected) << "Contour " << k;
        // The clock has not run since the recall, so equal times show that the lists go out within
        // the call itself and are not queued for later.
        for (const Delivery& d : rig.lists())
            EXPECT_EQ(d.time, rig.now());
    }
}

// A value has to equal a box's number exactly. 1.5 must not be cut down to 1 and send that box's
// list, -1 and 4 lie outside 0 to 3, and NaN equals nothing.
TEST(ListStore, ContourValuesMatchingNoBoxSendNothing)
{
    for (double v : {1.5, -1.0, 4.0, std::numeric_limits<double>::quiet_NaN()}) {
        Started rig;
        rig.contour(v);
        EXPECT_TRUE(rig.lists().empty()) << v;
    }
}

TEST(ListStore, ModeRecallSendsMAndGCellsInChildOrderWithBandAddresses)
{
    // 2 fits neither box of an m cell, so only the twelve g lists go out.
    for (int mode : {0, 1, 2}) {
        Started rig;
        rig.mode(mode);
        EXPECT_EQ(sent(rig.lists()), modeLists(mode)) << "Mode " << mode;
    }
    // Mode 1 then 0: each recall sends its own m lists, the g lists both times.
    Started rig;
    rig.mode(1);
    rig.mode(0);
    std::vector<Sent> both = modeLists(1);
    const std::vector<Sent> music = modeLists(0);
    both.insert(both.end(), music.begin(), music.end());
    EXPECT_EQ(sent(rig.lists()), both);
    // The last keyed list includes the address, so it is compared with 23 followed by the ten
    // items of the list for "Mode" 0.
    EXPECT_EQ(values(rig.host->store.lastKeyed(storeCellIndex("m"))), keyed(23, expectedContents().at("m")[0]));
}

TEST(ListStore, StartValueIsRecordedAndSendsNothing)
{
    Started rig;
    // 5 matches no "Contour" or "Mode" box. The whole log is checked, so neither a list nor a gain
    // may follow, and each cell must still have taken the number.
    rig.host->store.startvalue_in_set(5);
    EXPECT_TRUE(rig.host->log.empty());
    for (int i = 0; i < kNumStoreCells; ++i)
        EXPECT_EQ(rig.host->store.cell(i).startValue(), 5.0);
}

// ---------------------------------------------------------------------------
// The room gate

TEST(ListStoreRoomGate, StartUpHoldsTheRoomOpenAtOne)
{
    StoreRig rig;
    // Runs well past the 30 ms, so that exactly thirty gains also proves that the ramp stops by
    // itself.
    rig.runMs(100);
    const auto gains = rig.gains();
    ASSERT_EQ(gains.size(), 30u);
    for (std::size_t i = 0; i < gains.size(); ++i) {
        EXPECT_EQ(gains[i].items[0], 1.0);
        // The first step comes one millisecond after the start, not at time 0, and the last at 30
        // ms.
        EXPECT_DOUBLE_EQ(gains[i].time, static_cast<double>(i + 1));
    }
    EXPECT_EQ(rig.host->store.roomToggle(), 1.0);
    EXPECT_EQ(rig.host->store.secondToggle(), 1.0);
    EXPECT_FALSE(rig.host->store.roomRamp().running());
}

TEST(ListStoreRoomGate, ContourZeroFadesOutAndBackInOverThirtyMilliseconds)
{
    Started rig;
    rig.contour(2); // stays open: a ramp from 1 to 1
    rig.runMs(50);
    // The gate starts a ramp even when the toggle keeps its value: thirty gains go out, all of
    // them 1.
    EXPECT_EQ(gainValues(rig.gains()), std::vector<double>(30, 1.0));

    rig.clear();
    const double t1 = rig.now();
    rig.contour(0);
    rig.runMs(50);
    auto gains = rig.gains();
    ASSERT_EQ(gains.size(), 30u);
    for (std::size_t k = 0; k < 30; ++k) {
        EXPECT_DOUBLE_EQ(gains[k].time, t1 + static_cast<double>(k + 1));
        // Step k has covered (k + 1) / 30 of the way: the first gain is about 0.967, the fifteenth
        // 0.5. The tolerance allows for rounding on the way; the end value is compared exactly
        // below.
        EXPECT_NEAR(gains[k].items[0], 1.0 - static_cast<double>(k + 1) / 30.0, 1e-12);
    }
    EXPECT_EQ(gains.back().items[0], 0.0); // the last step is the target itself
    EXPECT_EQ(rig.host->store.roomToggle(), 0.0);

    rig.clear();
    const double t2 = rig.now();
    rig.contour(3);
    rig.runMs(50);
    gains = rig.gains();
    ASSERT_EQ(gains.size(), 30u);
    EXPECT_NEAR(gains.front().items[0], 1.0 / 30.0, 1e-12);
    EXPECT_EQ(gains.back().items[0], 1.0);
    EXPECT_DOUBLE_EQ(gains.back().time, t2 + 30.0);
}

TEST(ListStoreRoomGate, ANewValueTurnsTheRampFromTheValueReached)
{
    Started rig;
    rig.contour(0);
    rig.runMs(10); // 10 of the 30 steps down
    const double turn = rig.now();
    // Ten steps down leave the gain at about 0.667. The new ramp takes the full 30 ms for the
    // remaining third, so its steps are a third as large: the first gain after the turn is about
    // 0.678, with no jump back to 0.
    const double reached = 1.0 - 10.0 / 30.0;
    rig.clear();
    rig.contour(3);
    rig.runMs(50);
    const auto gains = rig.gains();
    ASSERT_EQ(gains.size(), 30u); // the fall's remaining steps were cancelled
    for (std::size_t k = 0; k < 30; ++k) {
        EXPECT_DOUBLE_EQ(gains[k].time, turn + static_cast<double>(k + 1));
        EXPECT_NEAR(gains[k].items[0], reached + (1.0 - reached) * static_cast<double>(k + 1) / 30.0, 1e-12);
    }
}

TEST(ListStoreRoomGate, RampTimesOfZeroNegativeOrNotANumberSwitchAtOnce)
{
    // A time that is not a number used to start a ramp that never ended, emitting NaN every ms.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double time : {0.0, -10.0, nan}) {
        Started rig;
        rig.listin("STORE/message_obj-27", list{time});
        // The message waits in the queue until the engine runs; a recall before this would still
        // fade with the old 30 ms.
        rig.run();
        rig.clear();
        const double at = rig.now();
        rig.contour(0);
        rig.runMs(50);
        const auto gains = rig.gains();
        ASSERT_EQ(gains.size(), 1u) << time;
        EXPECT_EQ(gains[0].items[0], 0.0);
        // Although 50 ms have passed since, the single gain bears the time of the recall: it is
        // sent within the call, not a millisecond later.
        EXPECT_EQ(gains[0].time, at);
        EXPECT_FALSE(rig.host->store.roomRamp().running());
        EXPECT_TRUE(rig.lists().empty()); // "Contour" 0 recalls no list
    }
    // The gate switches between "t[6]" and "t[4]", in the order of the recall.
    Started rig;
    rig.number("listin", "STORE/message_obj-27", 0);
    rig.run();
    rig.clear();
    rig.contour(1);
    // Takes the whole log instead of lists(), which leaves the gains out, so that the gain's place
    // among the seven lists can be seen. That makes eight deliveries, the gain being the fifth.
    const auto all = sent(rig.host->log);
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(all[3].first, "lateLevels");
    EXPECT_EQ(all[4], (Sent{"roomGain", {1.0}}));
    EXPECT_EQ(all[5].first, "lateOutput");
}

TEST(ListStoreRoomGate, OnlyItsOwnTimeBoxSetsTheFadeTime)
{
    // The room gate fades in one step per millisecond over the time in its box; a
    // number for another box leaves that time at 30 ms.
    struct Case {
        const char* box;
        std::size_t steps;
    };
    for (const Case c :
         {Case{"STORE/message_obj-27", 10}, Case{"STORE/message_obj-88", 30}, Case{"STORE/t/message_obj-9", 30}}) {
        Started rig;
        rig.number("listin", c.box, 10);
        rig.run();
        rig.clear();
        rig.contour(0);
        rig.runMs(50);
        const auto gains = rig.gains();
        EXPECT_EQ(gains.size(), c.steps) << c.box;
        // Stops here if no gain came, since back() must not be called on an empty vector.
        ASSERT_FALSE(gains.empty()) << c.box;
        EXPECT_EQ(gains.back().items[0], 0.0) << c.box;
    }
}

TEST(ListStoreRoomGate, MessagesToTheToggleAndTheStartUpMessage)
{
    Started rig;
    // Closes the gate first, so that the toggle message has something to open. The toggle then
    // stores 1 for 0.5, so the ramp ends at 1 and not at the number sent.
    rig.contour(0);
    rig.runMs(50);
    rig.clear();
    rig.number("valin", "STORE/toggle_obj-28", 0.5); // any non-zero value opens
    rig.runMs(50);
    auto gains = rig.gains();
    ASSERT_EQ(gains.size(), 30u);
    EXPECT_EQ(gains.back().items[0], 1.0);
    EXPECT_EQ(rig.host->store.roomToggle(), 1.0);

    rig.clear();
    rig.number("valin", "STORE/toggle_obj-97", 0); // the second ramp feeds nothing
    rig.runMs(50);
    EXPECT_TRUE(rig.host->log.empty());
    EXPECT_EQ(rig.host->store.secondRamp().lastOutput, 0.0);

    // Brings the second ramp back from 0 to 1, still without a delivery: its output can only be
    // read from the ramp itself.
    rig.bang("startupbang", "STORE/loadmess_obj-86");
    rig.runMs(50);
    EXPECT_EQ(rig.host->store.secondRamp().lastOutput, 1.0);
    EXPECT_TRUE(rig.host->log.empty());
}

// ---------------------------------------------------------------------------
// "listin" messages to the cells' boxes

TEST(ListStoreListin, ReplacesABoxThatTheNextRecallSends)
{
    Started rig;
    // A message replaces the whole list, not single items: the number 7 turns {40, -20} into {7}.
    // This is the box that "Contour" 2 sends, hence the recall below.
    rig.number("listin", "STORE/t/message_obj-9", 7);
    rig.listin("STORE/t[1]/message_obj-9", list{0.5});
    rig.listin("STORE/m/message_obj-5", list{});
    rig.run();
    EXPECT_TRUE(rig.host->log.empty()); // replacing sends nothing
    rig.contour(2);
    const auto lists = sent(rig.lists());
    ASSERT_EQ(lists.size(), 7u);
    EXPECT_EQ(lists[5], (Sent{"elevations", {7}}));
    EXPECT_EQ(lists[6], (Sent{"feedbackDelay", {0.5}}));

    rig.clear();
    rig.mode(1);
    for (const Delivery& d : rig.lists())
        EXPECT_FALSE(d.is("eq") && d.items[0] == 23.0) << "the emptied box of \"m\" sent a list";
    // "Mode" 1 would send eighteen lists; the emptied box of "m" takes one away and leaves the
    // others as they were.
    EXPECT_EQ(rig.lists().size(), modeLists(1).size() - 1);
}

TEST(ListStoreListin, BangSendsTheBoxAtOnceAndAnEmptyBoxNothing)
{
    Started rig;
    rig.bang("listin", "STORE/g[4]/message_obj-38");
    rig.bang("listin", "STORE/m[3]/message_obj-5");  // regardless of the current "Mode"
    rig.bang("listin", "STORE/t[3]/message_obj-38"); // the empty "Contour" 0 box
    rig.bang("listin", "STORE/m/message_obj-9");     // an m cell has no such box
    // Four bangs, two deliveries. A g box sent this way gets its address, 212, in front just as in
    // a recall, and an empty box or an unknown name sends nothing.
    rig.run();
    EXPECT_EQ(sent(rig.host->log), (std::vector<Sent>{{"eq", {212, 2, 2, 4, 1900, 4, 1.5, 4, 20, 0, 1}},
                                                      {"externaliser", {0, 1, 7000, 0.205353, 9, 0.3, 3000}}}));
}

// ---------------------------------------------------------------------------
// Presets

TEST(ListStore, PresetHoldsTwentyFiveEmptySubStatesAndRestoresNothing)
{
    StoreRig rig;
    PatcherState preset;
    rig.host->store.getPreset(preset);
    ASSERT_EQ(preset.values().size(), 1u);
    // The preset's one value is "__sps", with a sub-state per cell key beneath it. as_const
    // selects the const access, for reading.
    const auto& sps = static_cast<const PatcherState&>(std::as_const(preset).getSubState("__sps"));
    ASSERT_EQ(sps.values().size(), static_cast<std::size_t>(kNumStoreCells));
    for (const auto& entry : expectedContents())
        EXPECT_TRUE(sps.getSubState(entry.first.c_str()).isEmpty()) << entry.first;

    PatcherState incoming;
    // Names an existing box of "t" with other contents and gives "g[4]" a value. Both cells must
    // keep their initial lists, so a preset neither stores nor changes what the boxes hold.
    incoming.getSubState("__sps").getSubState("t").add("message_obj-5", list{1, 2});
    incoming.getSubState("__sps").getSubState("g[4]").add("value", 3.0);
    rig.host->store.setPreset(0.0, incoming);
    EXPECT_EQ(values(rig.host->store.cell("t").box(1)), (std::vector<double>{45, -35}));
    EXPECT_EQ(values(rig.host->store.cell("g[4]").box(0)), expectedContents().at("g[4]")[0]);
}

// ---------------------------------------------------------------------------
// Real time

TEST(ListStore, RecallsRampsAndMessagesAllocateNothingAfterInitialisation)
{
    Started rig;
    // Every path once, so that the engine's queues have grown.
    rig.contour(3);
    rig.mode(1);
    rig.runMs(100);
    list longest;
    // Eleven items are one more than the longest initial list has, and the address makes twelve
    // when "g[7]" sends them.
    for (int i = 0; i < 11; ++i)
        longest.push(i);
    for (int round = 0; round < 4; ++round) {
        rig.clear();
        // Messages are built on the sender's side, then handled inside the scope.
        rig.listin("STORE/g[7]/message_obj-38", longest);
        rig.number("listin", "STORE/t/message_obj-5", 30.0 + round);
        rig.bang("listin", "STORE/g[7]/message_obj-38");
        // Opened only once the messages are queued, so that building them is not counted, while
        // handling them is.
        qvltest::AllocationScope scope;
        rig.contour(round % 4);
        rig.mode(round % 2);
        // 20 ms leave a 30 ms ramp unfinished, so the next recall turns a running one: in round 0
        // the gate is still falling when "Contour" 1 opens it again.
        rig.runMs(20);
        rig.contour((round + 1) % 4);
        rig.runMs(50);
        EXPECT_EQ(scope.count(), 0u) << "round " << round;
        // A round that sent nothing would pass the count above without having tested anything.
        EXPECT_FALSE(rig.host->log.empty());
    }
}

// ---------------------------------------------------------------------------
// The post-processing receivers

TEST(ListStoreReceivers, ModeRecallReachesThePostProcessingBands)
{
    post::ClockQueue clock;
    post::Subpatcher_3391 post;
    post.initialize(&clock);
    post.objects_init([] { return 1.0; });
    post.prepareToProcess(48000.0, 480);
    StoreReceiverLinks links;
    // The store is handed the links by pointer, and the links the post section. Declared in this
    // order, they are destroyed in reverse, so neither pointer outlives its target.
    links.bindPost(&post);

    Subpatcher_3392 store;
    store.setReceivers(&links);
    store.initialize();
    store.initializeObjects();
    store.mode_in_set(1);

    EXPECT_EQ(post.modeGain[0], 2.137962);
    const post::FilterSettings& music = post.music().band(0).filterSettings(0); // key 116
    EXPECT_EQ(music.type, 6);
    EXPECT_EQ(music.frequency, 8000.0);
    // The list's gain is in decibels and the band holds a factor: 0.8 dB becomes 10 to the power
    // of 0.04, about 1.096. The address alone decides where an "eq" list lands: 116 in the music
    // bands, 211 in the movie bands, 23 in the externaliser.
    EXPECT_DOUBLE_EQ(music.gain, std::pow(10.0, 0.8 * 0.05));
    EXPECT_EQ(post.movie().band(5).filterSettings(0).frequency, 530.0);        // key 211
    EXPECT_EQ(post.externaliser().band(0).filterSettings(0).frequency, 840.0); // key 23
}

TEST(ListStoreReceivers, RingElevationsRewriteTheRoomTemplate)
{
    const std::vector<double> start{-45, 45, 45, 45, 135, 45, -135, 45, -45, -45, 45, -45, 135, -45, -135, -45};
    struct Case {
        list elevations;
        std::vector<double> expected;
    };
    // The template is eight pairs, and only the second number of a pair changes: the first
    // elevation goes to the first four pairs (items 1, 3, 5, 7), the second to the last four
    // (items 9 to 15). A missing elevation leaves its half alone, and a third one is ignored.
    const Case cases[] = {
        {list{}, start},
        {list{30}, {-45, 30, 45, 30, 135, 30, -135, 30, -45, -45, 45, -45, 135, -45, -135, -45}},
        {list{30, -20}, {-45, 30, 45, 30, 135, 30, -135, 30, -45, -20, 45, -20, 135, -20, -135, -20}},
        {list{30, -20, 99}, {-45, 30, 45, 30, 135, 30, -135, 30, -45, -20, 45, -20, 135, -20, -135, -20}},
    };
    for (const Case& c : cases) {
        // The function writes into the list it is given, so each case starts from a fresh copy.
        list roomTemplate;
        for (double v : start)
            roomTemplate.push(v);
        applyRingElevations(roomTemplate, c.elevations);
        EXPECT_EQ(values(roomTemplate), c.expected) << c.elevations.size() << " items";
    }
    // A template too short for the lower ring takes only the upper ring.
    list shortTemplate{0, 0, 0, 0, 0, 0, 0, 0};
    applyRingElevations(shortTemplate, list{30, -20});
    EXPECT_EQ(values(shortTemplate), (std::vector<double>{0, 30, 0, 30, 0, 30, 0, 30}));
}

TEST(ListStoreReceivers, RoomListsAndGainsReachTheRoomSection)
{
    contour::Subpatcher_3388 room;
    room.initialize();
    StoreReceiverLinks links;
    links.early_mix_list_set(0.0, list{3}); // unbound: nothing happens
    links.bindRoom(&room);
    links.room_gain_out(0.0, 0.25);
    links.early_mix_list_set(0.0, list{3});
    // One gain has to reach the early and late sides of all eight channels, and one early mix item
    // the spread of all eight voices.
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(room.earlyGain[static_cast<std::size_t>(k)], 0.25);
        EXPECT_EQ(room.lateGain[static_cast<std::size_t>(k)], 0.25);
        EXPECT_EQ(room.earlyVoice(k).spreadValue(), 3.0);
    }
}
