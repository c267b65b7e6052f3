// What a host sets is what it saves: parameter changes made through the edit
// controller at any moment (deactivated, right after the plug-in is created, restored
// or activated, while blocks run, with the transport playing or not) are in a save
// made at once, stay set, and come back on reload. A save while blocks run costs the audio thread no heap allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/hosts/RawHost.h"
#include "tests/integration/HostRunner.h"

namespace {

using qvltest::RawHost;
using Bytes = std::vector<std::uint8_t>;

struct Setting {
    const char* title;
    double normalised;
    double plain; // as the saved state holds it
};

// Values away from the defaults and from the restored state below.
const std::vector<Setting> changes = {
    {"Volume", 0.25, -9.0}, {"Orientation", 0.625, 45.0}, {"Contour", 1.0, 3.0}, {"Mode", 1.0, 1.0}};
const std::vector<Setting> restored = {
    {"Volume", 0.75, 9.0}, {"Orientation", 0.25, -90.0}, {"Contour", 0.0, 0.0}, {"Mode", 0.0, 0.0}};

void set(RawHost& host, const std::vector<Setting>& settings)
{
    for (const auto& s : settings)
        host.setParameter(s.title, s.normalised);
}

// Every setting is in the saved state; the message names the first that is not.
testing::AssertionResult holds(const Bytes& state, const std::vector<Setting>& settings)
{
    for (const auto& s : settings) {
        const double v = RawHost::savedValue(state, s.title);
        if (!(std::abs(v - s.plain) < 1e-3))
            return testing::AssertionFailure() << s.title << " saved as " << v << ", set to " << s.plain;
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult shows(RawHost& host, const std::vector<Setting>& settings)
{
    for (const auto& s : settings) {
        const double v = host.parameter(s.title);
        if (!(std::abs(v - s.normalised) < 1e-4))
            return testing::AssertionFailure() << s.title << " reads " << v << ", set to " << s.normalised;
    }
    return testing::AssertionSuccess();
}

Bytes stateWith(const std::vector<Setting>& settings)
{
    RawHost other(qvltest::pluginPath());
    other.activate();
    set(other, settings);
    other.startBlocks();
    other.waitBlocks(40);
    other.deactivate();
    const auto state = other.save();
    EXPECT_TRUE(holds(state, settings));
    return state;
}

struct Moment {
    const char* name;
    std::function<void(RawHost&)> before; // what the host did just before the changes
};

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

const std::vector<Moment>& moments()
{
    static const std::vector<Moment> m = {
        {"RightAfterCreation", [](RawHost&) {}},
        {"WhileDeactivated",
         [](RawHost& h) {
             h.activate();
             h.startBlocks();
             h.waitBlocks(40);
             h.deactivate();
         }},
        {"RightAfterRestore",
         [](RawHost& h) {
             ASSERT_TRUE(h.restore(stateWith(restored)));
             EXPECT_TRUE(shows(h, restored)) << "right after the restore";
         }},
        {"RightAfterRestoreWhileProcessing",
         [](RawHost& h) {
             const auto state = stateWith(restored);
             h.activate();
             h.startBlocks();
             h.waitBlocks(20);
             ASSERT_TRUE(h.restore(state));
             // The restore has reached the host parameters when it returns.
             EXPECT_TRUE(shows(h, restored)) << "right after the restore";
         }},
        {"RightAfterActivation",
         [](RawHost& h) {
             h.activate();
             h.startBlocks();
         }},
        {"WhileProcessing",
         [](RawHost& h) {
             h.activate();
             h.startBlocks();
             h.waitBlocks(40);
         }},
        // A playing host hands its changes to the blocks; the controller leaves them
        // to the blocks while the last one said the transport plays.
        {"WhilePlaying",
         [](RawHost& h) {
             h.setPlaying(true);
             h.activate();
             h.startBlocks();
             h.waitBlocks(40);
         }},
        {"RightAfterActivationWhilePlaying",
         [](RawHost& h) {
             h.setPlaying(true);
             h.activate();
             h.startBlocks();
         }},
        {"WhileDeactivatedDuringPlayback",
         [](RawHost& h) {
             h.setPlaying(true);
             h.activate();
             h.startBlocks();
             h.waitBlocks(40);
             h.deactivate();
         }},
        {"RightAfterRestoreWhilePlaying",
         [](RawHost& h) {
             const auto state = stateWith(restored);
             h.setPlaying(true);
             h.activate();
             h.startBlocks();
             h.waitBlocks(20);
             ASSERT_TRUE(h.restore(state));
             EXPECT_TRUE(shows(h, restored)) << "right after the restore";
         }},
    };
    return m;
}

class SavedChanges : public testing::TestWithParam<int> {};

TEST_P(SavedChanges, AreInTheNextSaveStaySetAndComeBackOnReload)
{
    const auto& moment = moments()[static_cast<std::size_t>(GetParam())];
    RawHost host(qvltest::pluginPath());
    moment.before(host);
    if (HasFatalFailure())
        return;
    set(host, changes);
    EXPECT_TRUE(holds(host.save(), changes)) << "saved at once";
    // And again, a change and a save at once, whatever the block thread is doing.
    for (int round = 0; round < 30; ++round) {
        const double normalised = 0.2 + 0.01 * round;
        const std::vector<Setting> volume = {{"Volume", normalised, -18.0 + 36.0 * normalised}};
        set(host, volume);
        EXPECT_TRUE(holds(host.save(), volume))
            << "saved at once, round " << round << "; the controller reads " << host.parameter("Volume");
    }
    set(host, changes);

    // Half a second later nothing has reverted, whether blocks run or not.
    sleepMs(600);
    EXPECT_TRUE(shows(host, changes));
    const auto later = host.save();
    EXPECT_TRUE(holds(later, changes)) << "saved later";
    host.deactivate();

    RawHost reloaded(qvltest::pluginPath());
    ASSERT_TRUE(reloaded.restore(later));
    EXPECT_TRUE(shows(reloaded, changes)) << "after reload";
    EXPECT_TRUE(holds(reloaded.save(), changes)) << "saved after reload";
}

INSTANTIATE_TEST_SUITE_P(Moments, SavedChanges, testing::Range(0, static_cast<int>(moments().size())),
                         [](const testing::TestParamInfo<int>& moment) {
                             return std::string(moments()[static_cast<std::size_t>(moment.param)].name);
                         });

// Before the first activation nothing runs in the engine, so changes the host made then
// are still waiting when it restores a state: the state wins, also once blocks run.
TEST(SavedChangesBeforeActivation, ARestoreWinsOverEarlierChanges)
{
    const auto state = stateWith(restored);
    RawHost host(qvltest::pluginPath());
    set(host, changes);
    ASSERT_TRUE(host.restore(state));
    EXPECT_TRUE(shows(host, restored)) << "right after the restore";
    EXPECT_TRUE(holds(host.save(), restored)) << "saved before activation";
    host.activate();
    host.startBlocks();
    host.waitBlocks(20);
    EXPECT_TRUE(shows(host, restored)) << "once blocks run";
    EXPECT_TRUE(holds(host.save(), restored)) << "saved once blocks run";
    host.deactivate();
}

// Mended: a playing host hands its changes to its next block (the framework's
// controller leaves them to the block), and a save made at once waited for host blocks
// to come and for the engine to have run them; one whose change had not reached the
// engine by then saved the old value. The host here takes its changes for a block and
// holds it there while it saves: the save returns at once and holds the change.
TEST(SaveWhilePlaying, HoldsAChangeItsBlockHasNotDeliveredYet)
{
    RawHost host(qvltest::pluginPath());
    host.setPlaying(true);
    host.activate(48000.0, 256);
    host.startBlocks(256, true);
    host.waitBlocks(10);
    for (int round = 0; round < 4; ++round) {
        const std::vector<Setting> volume = {{"Volume", 0.3 + 0.1 * round, -18.0 + 36.0 * (0.3 + 0.1 * round)}};
        host.holdNextBlock();
        set(host, volume); // queued for the next block, which may be the one held
        ASSERT_TRUE(host.waitHeld(std::chrono::seconds(5)));
        const auto start = std::chrono::steady_clock::now();
        const auto state = host.save();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        host.releaseHeldBlock();
        EXPECT_TRUE(holds(state, volume)) << "round " << round << ", the save took " << ms << " ms";
    }
    host.deactivate();
}

// A change made while the transport plays and saved at once, in fresh instances at a
// small and a large period with blocks at the pace of a sound card: kept in every trial
// (QVL_SAVE_TRIALS sets the count per period; the closing figures used 100).
TEST(SaveWhilePlaying, KeepsAChangeMadeJustBeforeInEveryTrial)
{
    const char* env = std::getenv("QVL_SAVE_TRIALS");
    const int trials = env != nullptr ? std::max(1, std::atoi(env)) : 10;
    RawHost keeper(qvltest::pluginPath()); // keeps the datasets loaded between trials
    keeper.activate(48000.0, 256);
    for (int period : {256, 4096}) {
        int lost = 0;
        std::vector<double> ms;
        for (int t = 0; t < trials; ++t) {
            RawHost host(qvltest::pluginPath());
            host.setPlaying(true);
            host.activate(48000.0, period);
            host.startBlocks(period, true);
            host.waitBlocks(2 + t % 3);
            std::this_thread::sleep_for(std::chrono::microseconds(137 * (t % 11)));
            const double normalised = 0.05 + 0.9 * t / trials;
            set(host, {{"Volume", normalised, 0.0}});
            const auto start = std::chrono::steady_clock::now();
            const auto state = host.save();
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            if (!(std::abs(RawHost::savedValue(state, "Volume") - (-18.0 + 36.0 * normalised)) < 1e-3))
                ++lost;
            host.deactivate();
        }
        std::sort(ms.begin(), ms.end());
        std::printf("period %d: %d of %d changes lost; save %.2f ms median, %.2f ms longest\n", period, lost, trials,
                    ms[ms.size() / 2], ms.back());
        EXPECT_EQ(lost, 0) << "period " << period;
    }
    keeper.deactivate();
}

// Saves while blocks run, with the controller changing values in between: the block
// thread allocates nothing beyond what its steady blocks do.
TEST(SaveWhileProcessing, AllocatesNothingOnTheAudioThread)
{
    RawHost host(qvltest::pluginPath(), 32);
    host.setParameter("Contour", 1.0);
    host.activate();
    host.startBlocks();
    host.waitBlocks(50);
    const long steadyEnd = host.blocks();
    for (int i = 0; i < 20; ++i) {
        host.setParameter("Volume", 0.3 + 0.01 * i);
        const auto state = host.save();
        EXPECT_NEAR(RawHost::savedValue(state, "Volume"), -18.0 + 36.0 * (0.3 + 0.01 * i), 1e-3);
        host.waitBlocks(1); // saves return at once: blocks run between them
    }
    host.waitBlocks(2);
    host.stopBlocks();
    const auto perBlock = host.allocationsPerBlock();
    ASSERT_GT(perBlock.size(), static_cast<std::size_t>(steadyEnd + 20));
    int steady = 0;
    for (long k = 10; k < steadyEnd; ++k)
        steady = std::max(steady, perBlock[static_cast<std::size_t>(k)]);
    int worst = 0;
    for (std::size_t k = static_cast<std::size_t>(steadyEnd); k < perBlock.size(); ++k)
        worst = std::max(worst, perBlock[k]);
    EXPECT_LE(worst, steady) << "heap calls in one block while saving, against " << steady << " in steady blocks";
    host.deactivate();
}

} // namespace
