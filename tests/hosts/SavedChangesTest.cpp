// What a host sets is what it saves: parameter changes made through the edit
// controller at any moment (deactivated, right after the plug-in is created, restored
// or activated, while blocks run, with the transport playing or not) are in a save
// made at once, stay set, and come back on reload. A save while blocks run costs the audio thread no heap allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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

// A playing host hands its changes to a later block (the framework's controller leaves
// them to the block), and a save holds what the engine plays once the blocks handed to
// it have run. The host here holds its block thread at fixed points of a block, at a
// small and a large period, and saves there: each save returns at once.
//  - taken: the block took the change and waits to deliver it: the save holds the
//    host's newest value;
//  - late: a block took the host's older value, the host then gave a newer one, and the
//    late block delivered the older one after it: the engine plays the older one until
//    the next block (holding the newer, waiting to deliver it) has run, and so does the
//    save.
TEST(SaveWhilePlaying, HoldsTheNewestValueAtEveryPointOfABlock)
{
    for (const int period : {256, 4096}) {
        SCOPED_TRACE("period " + std::to_string(period));
        RawHost host(qvltest::pluginPath());
        host.setPlaying(true);
        host.activate(48000.0, period);
        host.startBlocks(period, true);
        host.waitBlocks(3);
        auto volume = [](double normalised) {
            return std::vector<Setting>{{"Volume", normalised, -18.0 + 36.0 * normalised}};
        };
        for (int round = 0; round < 4; ++round) {
            const double older = 0.3 + 0.1 * round, newer = 0.35 + 0.1 * round;
            host.holdNextBlock();
            set(host, volume(older)); // queued for the next block, which may be the one held
            ASSERT_TRUE(host.waitHeld(std::chrono::seconds(5)));
            EXPECT_TRUE(holds(host.save(), volume(older))) << "taken, round " << round;
            host.releaseHeldBlock();

            host.holdBlockTaking("Volume", older);
            ASSERT_TRUE(host.waitHeld(std::chrono::seconds(5)));
            set(host, volume(newer));
            host.passHeldBlockHoldNext();
            ASSERT_TRUE(host.waitHeld(std::chrono::seconds(5)));
            EXPECT_TRUE(holds(host.save(), volume(older))) << "late, round " << round;
            host.releaseHeldBlock();
            host.waitBlocks(1);
            EXPECT_TRUE(holds(host.save(), volume(newer))) << "once the next block ran, round " << round;
        }
        host.deactivate();
    }
}

// Once a block that began after the host gave its controller a value has run, the
// save holds what the engine plays, whatever the blocks delivered: another value (the
// framework's controller handed the controller's value to the engine: the transport is
// stopped), or, while the host plays, the value the engine already has, again (as
// automation in read mode sends it). The controller's value comes while the block
// thread is held before a block, 0, 1 or 20 blocks before the first that carries the
// blocks' value.
TEST(SaveAfterTheControllersValue, HoldsWhatTheBlocksThatBeganAfterItLeftTheEnginePlaying)
{
    struct Case {
        const char* title;
        double played, given; // normalised: the blocks' value, the controller's
        double plain;         // the blocks' value as the saved state holds it
    };
    const Case cases[] = {{"Volume", 0.3, 0.7, -18.0 + 36.0 * 0.3},
                          {"Mode", 0.0, 1.0, 0.0},
                          {"Limiter", 1.0, 0.0, 1.0},
                          {"Head Tracker", 0.0, 1.0, 0.0}};
    for (const auto& c : cases)
        for (const bool playing : {false, true})
            for (const long before : {0L, 1L, 20L}) {
                SCOPED_TRACE(std::string(c.title) + (playing ? ", playing" : ", stopped") +
                             ", the controller's value " + std::to_string(before) + " blocks before the blocks'");
                RawHost host(qvltest::pluginPath());
                std::atomic<long> from{std::numeric_limits<long>::max()};
                host.automateEveryBlock({c.title}, [&from, played = c.played](long block) {
                    return block >= from.load() ? played : std::nan("");
                });
                host.setPlaying(playing);
                host.activate(48000.0, 512);
                host.startBlocks();
                host.automate(c.title, c.played);
                host.waitBlocks(3);
                host.holdNextBlock();
                ASSERT_TRUE(host.waitHeld(std::chrono::seconds(5)));
                from.store(host.blocks() + before); // the held block is number blocks()
                host.setOnControllerOnly(c.title, c.given);
                host.releaseHeldBlock();
                host.waitBlocks(static_cast<int>(before) + 3);
                EXPECT_NEAR(RawHost::savedValue(host.save(), c.title), c.plain, 1e-3) << "saved while blocks run";
                host.deactivate();
                EXPECT_NEAR(RawHost::savedValue(host.save(), c.title), c.plain, 1e-3) << "saved once stopped";
            }
}

// A host that automates only through its blocks (never mirroring the values to the
// controller) saves what the blocks delivered, not the value it gave the controller
// before the automation ran.
TEST(SaveWhileAutomated, HoldsWhatTheBlocksDelivered)
{
    RawHost host(qvltest::pluginPath());
    host.setParameter("Volume", 0.25); // the controller's value, before the automation
    host.activate();
    host.startBlocks();
    host.waitBlocks(3);
    for (const double normalised : {0.8, 0.6, 0.7}) {
        host.automate("Volume", normalised);
        host.waitBlocks(3); // delivered and run
        EXPECT_NEAR(RawHost::savedValue(host.save(), "Volume"), -18.0 + 36.0 * normalised, 1e-3) << normalised;
    }
    host.deactivate();
}

// The save holds what the blocks delivered even when they bring back one of the
// controller's earlier values. A two-state parameter makes that return certain: a
// playing host sets 0, then 1 on the controller (and in its next blocks), then
// automates back to 0 through its blocks only; the save holds 0, as the engine plays,
// whether it is taken while playing or once stopped.
TEST(SaveWhileAutomated, HoldsATwoStateValueRevertedThroughTheBlocks)
{
    for (const char* name : {"Mode", "Limiter", "Head Tracker"}) {
        RawHost host(qvltest::pluginPath());
        host.setPlaying(true);
        host.activate();
        host.startBlocks();
        host.waitBlocks(3);
        for (const double normalised : {0.0, 1.0}) {
            host.setParameter(name, normalised); // on the controller and in the next block
            host.waitBlocks(3);
        }
        EXPECT_EQ(RawHost::savedValue(host.save(), name), 1.0) << name;
        host.automate(name, 0.0);
        host.waitBlocks(3);
        EXPECT_EQ(RawHost::savedValue(host.save(), name), 0.0) << name << ", saved while playing";
        host.deactivate();
        EXPECT_EQ(RawHost::savedValue(host.save(), name), 0.0) << name << ", saved once stopped";
    }
}

// The engine records its preset for saves after each run, so that a save made right
// after the block whose run took a program holds it from that recording. A recording
// made before the run would lack the last block's program: the save would wait for runs
// and then for the engine itself, which a block stalled inside process() (its host's
// thread busy elsewhere) keeps, and not return until that block did. Here it returns,
// with the program's values.
TEST(SaveAfterTheLastBlock, HoldsTheProgramItsRunTookWithoutWaitingForTheEngine)
{
    const std::vector<std::vector<float>> engineBlock(2, std::vector<float>(128, 0.0f)); // one run each at 48 kHz
    auto start = [&](RawHost& h) {
        h.activate(48000.0, 512);
        for (int k = 0; k < 8; ++k)
            h.render(engineBlock, 128);
    };
    Bytes chosen;
    {
        RawHost reference(qvltest::pluginPath());
        start(reference);
        reference.chooseProgram(3);
        for (int k = 0; k < 8; ++k)
            reference.render(engineBlock, 128);
        chosen = reference.save();
        reference.deactivate();
    }
    RawHost host(qvltest::pluginPath());
    start(host);
    const auto before = host.save();
    const char* const names[] = {"Volume", "Contour", "Orientation", "Mode"};
    ASSERT_TRUE(std::any_of(std::begin(names), std::end(names), [&](const char* name) {
        return RawHost::savedValue(before, name) != RawHost::savedValue(chosen, name);
    })) << "the program changes something";
    host.chooseProgram(3);
    host.render(engineBlock, 128); // the last block: its run takes the program
    host.stallBlock();
    Bytes saved;
    std::atomic<bool> returned{false};
    std::thread saver([&] {
        saved = host.save();
        returned = true;
    });
    for (int waited = 0; waited < 3000 && !returned; ++waited)
        sleepMs(1);
    EXPECT_TRUE(returned.load()) << "the save waited for the stalled block";
    host.endStall();
    saver.join();
    for (const char* name : names)
        EXPECT_EQ(RawHost::savedValue(saved, name), RawHost::savedValue(chosen, name)) << name;
    host.deactivate();
}

// The level of the two output channels of 1 s of quiet noise rendered on the calling
// thread (the later half), in dB, with the given points.
double renderedLevel(RawHost& host, const std::vector<RawHost::Point>& points = {})
{
    std::vector<std::vector<float>> input(2, std::vector<float>(48000));
    std::uint32_t seed = 3;
    for (auto& channel : input)
        for (float& v : channel) {
            seed = seed * 1664525u + 1013904223u;
            v = 0.03f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
        }
    const auto out = host.render(input, 512, points);
    double sum = 0.0;
    for (const auto& channel : out)
        for (std::size_t i = channel.size() / 2; i < channel.size(); ++i)
            sum += static_cast<double>(channel[i]) * channel[i];
    return 10.0 * std::log10(sum + 1e-30);
}

// A host that restores a session chooses the program, then sets every parameter at once
// (on its message thread, nothing between). The engine's report of the program's
// values, coming after the host's sets, neither puts the program's Volume and
// Orientation back on the host parameters nor tells the host so (performEdit, which a
// host records as the user's edits). Whether blocks run, with the transport playing or
// not, the values set stand on the controller, in the save and in the sound, and the
// host is told only of the program's other values.
TEST(ProgramThenParameters, LeaveTheValuesSetOnTheControllerInTheSaveAndInTheSound)
{
    // Values of program 3 the host is told of (its reports come all at once).
    const char* const toldOfProgram[] = {"Contour", "Mode"};
    const std::vector<Setting> setAfter = {{"Volume", 0.66, -18.0 + 36.0 * 0.66},
                                           {"Orientation", 0.85, 0.85 * 360.0 - 180.0}};
    struct Case {
        const char* what;
        bool blocks, playing;
    };
    for (const Case& c : {Case{"no blocks", false, false}, Case{"blocks", true, false}, Case{"playing", true, true}}) {
        SCOPED_TRACE(c.what);
        RawHost host(qvltest::pluginPath());
        host.recordEdits();
        host.setPlaying(c.playing);
        host.activate(48000.0, 512);
        if (c.blocks) {
            host.startBlocks();
            host.waitBlocks(10);
        }
        host.chooseProgram(3);
        set(host, setAfter);
        EXPECT_TRUE(holds(host.save(), setAfter)) << "saved at once";
        // The plug-in's message thread takes the engine's reports of the program's
        // values, all at once, and tells the host of them: waited for until they come
        // (the bound only ends a wait for reports that never come, however loaded the
        // machine).
        for (const char* told : toldOfProgram)
            EXPECT_TRUE(host.waitEdit(told, std::chrono::minutes(2))) << told << " is told";
        EXPECT_TRUE(shows(host, setAfter));
        EXPECT_TRUE(holds(host.save(), setAfter)) << "saved later";
        const auto edits = host.edits();
        for (const auto& e : edits)
            EXPECT_TRUE(e.title != "Volume" && e.title != "Orientation") << e.title << " " << e.normalised;
        host.stopBlocks();
        const double played = renderedLevel(host);
        EXPECT_NEAR(renderedLevel(host, {{"Volume", 0, setAfter[0].normalised}}), played, 1.0) << "heard";
        host.deactivate();
    }
}

// A program chosen while the host is active but sends no blocks (its transport stopped,
// the engine kept active) is in a save at once, without waiting for the next block: the
// save holds the program, the initial one (0) included, over what the host gave its
// controller before.
TEST(SavedChanges, AProgramChosenWhileNoBlocksComeIsInTheSave)
{
    // The program in force before (none: the initial one), and the one chosen.
    for (const auto& [before, program] : {std::pair{-1, 3}, std::pair{3, 0}}) {
        SCOPED_TRACE("program " + std::to_string(program));
        auto start = [before = before](RawHost& h) {
            h.activate();
            h.startBlocks();
            if (before >= 0)
                h.chooseProgram(before);
            h.waitBlocks(10);
        };
        Bytes chosen;
        {
            // What the program sets, as blocks running after it give it.
            RawHost reference(qvltest::pluginPath());
            start(reference);
            reference.chooseProgram(program);
            reference.waitBlocks(10);
            chosen = reference.save();
            reference.deactivate();
        }
        RawHost host(qvltest::pluginPath());
        start(host);
        host.setParameter("Volume", 0.25);
        host.waitBlocks(10);
        host.stopBlocks(); // still active
        ASSERT_NE(RawHost::savedValue(chosen, "Volume"), RawHost::savedValue(host.save(), "Volume"));
        host.chooseProgram(program);
        const auto saved = host.save();
        for (const char* name : {"Volume", "Contour", "Orientation", "Mode"})
            EXPECT_EQ(RawHost::savedValue(saved, name), RawHost::savedValue(chosen, name)) << name;
        host.deactivate();
    }
}

// A program chosen before the first activation (or while the plug-in sits at a rate it
// is silent at, which leaves the engine unprepared) is in a save at once, without
// waiting for the engine's first block. Values set after the program stay over it, in
// the save and once blocks come.
TEST(SavedChanges, AProgramChosenBeforeTheEngineRunsIsInTheSave)
{
    auto choose = [](RawHost& h) {
        h.chooseProgram(3);
        h.setParameter("Volume", 0.25);
    };
    Bytes chosen;
    {
        RawHost reference(qvltest::pluginPath());
        reference.activate();
        reference.startBlocks();
        choose(reference);
        reference.waitBlocks(10);
        chosen = reference.save();
        reference.deactivate();
    }
    ASSERT_EQ(RawHost::savedValue(chosen, "Volume"), -9.0);
    RawHost host(qvltest::pluginPath());
    choose(host);
    const auto before = host.save();
    host.activate();
    host.startBlocks();
    host.waitBlocks(10);
    const auto after = host.save();
    for (const char* name : {"Volume", "Contour", "Orientation", "Mode"}) {
        EXPECT_EQ(RawHost::savedValue(before, name), RawHost::savedValue(chosen, name)) << name;
        EXPECT_EQ(RawHost::savedValue(after, name), RawHost::savedValue(chosen, name)) << name;
    }
    host.deactivate();
}

// A stepped parameter given a fraction between two of its choices keeps the choice the
// plug-in plays: the controller reads it back, the save holds it (a graph's parameter;
// the program list's choice is the state's program), and a restore of that save brings
// it back after every stepped parameter was given other fractions. The program goes
// first: choosing one sets the others.
TEST(SteppedParameters, KeepTheChoiceThePluginPlaysOnTheControllerInTheSaveAndAfterARestore)
{
    RawHost host(qvltest::pluginPath());
    host.activate();
    host.startBlocks();
    host.waitBlocks(3);
    auto stepped = host.steppedParameters();
    std::stable_partition(stepped.begin(), stepped.end(), [](const auto& p) { return p.first == "Program"; });
    for (const char* title : {"Program", "Mode", "Limiter", "Head Tracker", "Contour"})
        ASSERT_TRUE(std::any_of(stepped.begin(), stepped.end(), [&](const auto& p) { return p.first == title; }))
            << title << " takes steps";
    auto isChoice = [](double normalised, int steps) {
        return std::abs(normalised * steps - std::round(normalised * steps)) < 1e-6;
    };
    std::map<std::string, double> kept;
    for (const auto& [title, steps] : stepped)
        for (const double fraction : {0.412111, 0.61, 0.97}) {
            SCOPED_TRACE(title + " given " + std::to_string(fraction));
            host.setParameter(title, fraction);
            const double read = host.parameter(title);
            EXPECT_TRUE(isChoice(read, steps)) << "the controller reads " << read;
            EXPECT_NEAR(read, std::round(read * steps) / steps, 1e-6);
            kept[title] = read;
        }
    host.waitBlocks(3);
    const auto state = host.save();
    for (const auto& [title, steps] : stepped) {
        const double saved = RawHost::savedValue(state, title);
        if (!std::isnan(saved)) { // a graph's parameter: its choices are 0 ... steps
            EXPECT_NEAR(saved / steps, kept[title], 1e-6) << title << " saved";
        }
    }
    for (const auto& [title, steps] : stepped)
        host.setParameter(title, 0.3);
    host.waitBlocks(3);
    ASSERT_TRUE(host.restore(state));
    for (const auto& [title, steps] : stepped)
        EXPECT_NEAR(host.parameter(title), kept[title], 1e-6) << title << " after the restore";
    host.waitBlocks(3);
    EXPECT_EQ(host.save(), state) << "saved again after the restore";
    host.deactivate();
}

// The program a save holds is the one chosen: a restore of it, into the instance that
// saved it once another program was chosen there and into a new one, shows that program
// on the controller's program list again. Every program of the list, the first (and any
// in the middle) as well as the last.
TEST(SavedPrograms, ComeBackWithARestore)
{
    RawHost host(qvltest::pluginPath());
    host.activate();
    host.startBlocks();
    host.waitBlocks(3);
    int steps = 0; // the last program's index
    for (const auto& [title, count] : host.steppedParameters())
        if (title == "Program")
            steps = count;
    ASSERT_GE(steps, 1) << "a list of programs";
    for (int program = 0; program <= steps; ++program) {
        SCOPED_TRACE("program " + std::to_string(program) + " of 0 ... " + std::to_string(steps));
        host.chooseProgram(program);
        host.waitBlocks(3);
        const double chosen = host.parameter("Program");
        ASSERT_NEAR(chosen, static_cast<double>(program) / steps, 1e-6);
        const auto state = host.save();
        host.chooseProgram(program == 0 ? steps : 0);
        host.waitBlocks(3);
        ASSERT_TRUE(host.restore(state));
        EXPECT_NEAR(host.parameter("Program"), chosen, 1e-6) << "restored into the instance that saved it";
        RawHost fresh(qvltest::pluginPath());
        ASSERT_TRUE(fresh.restore(state));
        EXPECT_NEAR(fresh.parameter("Program"), chosen, 1e-6) << "restored into a new instance";
    }
    host.deactivate();
}

// A host reads its values back from the controller after it saves: they are the save's,
// also those the plug-in changed itself (a program chosen through the controller while
// no block comes sets the other parameters, which the controller hears of later), and a
// host that keeps its own copy is told they changed.
TEST(SavedValues, AreWhatTheControllerReadsAfterASave)
{
    RawHost host(qvltest::pluginPath());
    host.recordEdits();
    host.activate();
    host.startBlocks();
    host.waitBlocks(10);
    host.stopBlocks(); // still active
    host.chooseProgram(3);
    const auto state = host.saveAsHostsDo();
    const struct {
        const char* title;
        double lowest, highest; // the plain range
    } parameters[] = {
        {"Volume", -18.0, 18.0}, {"Orientation", -180.0, 180.0}, {"Contour", 0.0, 3.0}, {"Mode", 0.0, 1.0}};
    for (const auto& p : parameters)
        EXPECT_NEAR(host.parameter(p.title), (RawHost::savedValue(state, p.title) - p.lowest) / (p.highest - p.lowest),
                    1e-6)
            << p.title;
    EXPECT_GT(host.valueChangesTold(), 0);
    host.deactivate();
}

// A block that comes while another thread holds the engine (here a deactivation waiting
// for a block stalled in the host's own thread) is silent, and the parameter changes it
// carried go on with the next block that runs, each as its last point; unless the
// host restores a state before that block: then the restored values stand.
TEST(ChangesHeldFromRefusedBlocks, GoOnAsTheirLastPointUnlessARestoreCameSince)
{
    const Bytes restoredState = stateWith(restored);
    const std::vector<std::vector<float>> block(2, std::vector<float>(512, 0.1f));
    for (const bool restoreSince : {false, true}) {
        SCOPED_TRACE(restoreSince ? "a restore since" : "no restore since");
        RawHost host(qvltest::pluginPath());
        host.activate(48000.0, 512);
        for (int k = 0; k < 100; ++k)
            host.render(block, 512); // the engine sounds
        host.stallBlock();
        std::thread holder([&] { host.setActiveOnly(false); });
        // Once the deactivation holds the engine (it waits for the stalled block), a
        // block is silent.
        bool refused = false;
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             !refused && std::chrono::steady_clock::now() < end;) {
            const auto out = host.render(block, 512);
            refused = std::all_of(out[0].begin(), out[0].end(), [](float v) { return v == 0.0f; });
        }
        EXPECT_TRUE(refused) << "no block was refused";
        host.render(block, 512, {{"Volume", 10, 0.2}, {"Volume", 400, 0.4}});
        host.endStall();
        holder.join();
        if (restoreSince) {
            ASSERT_TRUE(host.restore(restoredState));
        }
        host.setActiveOnly(true);
        for (int k = 0; k < 4; ++k)
            host.render(block, 512);
        EXPECT_NEAR(RawHost::savedValue(host.save(), "Volume"), restoreSince ? 9.0 : -18.0 + 36.0 * 0.4, 1e-3);
        host.deactivate();
    }
}

// How many saves a one-moment test makes: QVL_MOMENT_SAVES, else `standard` (enough
// for the fault it was written for to show by the dozen; the closing figures used
// 100,000).
int momentSaves(int standard)
{
    const char* env = std::getenv("QVL_MOMENT_SAVES");
    return env != nullptr ? std::max(1, std::atoi(env)) : standard;
}

// A save taken while the host automates two parameters through its blocks holds every
// value from one block, never Volume from one and Orientation from the block before.
// Every block here sets both to the same step of 64 (block k: step k mod 64) while this
// thread saves: every save holds both at one step. The blocks follow one another with
// no pause; or the block's thread is held up between the two (a loaded machine takes a
// host's processing thread off the processor at any moment, for milliseconds), which a
// save that stopped waiting for the block's changes after a count of tries would
// outlast.
TEST(SaveDuringAutomation, HoldsEveryValueFromOneBlock)
{
    constexpr int steps = 64;
    struct Case {
        const char* what;
        std::chrono::milliseconds orientationLate;
        int saves;   // at least
        long blocks; // saving for at least as many blocks
    };
    for (const Case& c : {Case{"blocks back to back", std::chrono::milliseconds(0), momentSaves(10000), 0},
                          Case{"held up between the two", std::chrono::milliseconds(40), 0, 12}}) {
        SCOPED_TRACE(c.what);
        RawHost host(qvltest::pluginPath());
        host.automateEveryBlock({"Volume", "Orientation"},
                                [](long block) { return static_cast<double>(block % steps) / (steps - 1); });
        if (c.orientationLate.count() > 0)
            host.slowPoints("Orientation", c.orientationLate);
        host.activate(48000.0, 64);
        host.setHostile(true);
        host.startBlocks(64);
        host.waitBlocks(4);
        const long until = host.blocks() + c.blocks;
        int saves = 0, mixed = 0;
        std::string first;
        for (; saves < c.saves || host.blocks() < until; ++saves) {
            const auto state = host.save();
            const double volume = RawHost::savedValue(state, "Volume"),
                         orientation = RawHost::savedValue(state, "Orientation");
            const long v = std::lround((volume + 18.0) / 36.0 * (steps - 1));
            const long o = std::lround((orientation + 180.0) / 360.0 * (steps - 1));
            if (v != o && ++mixed == 1)
                first = "Volume " + std::to_string(volume) + " with Orientation " + std::to_string(orientation);
        }
        host.deactivate();
        EXPECT_EQ(mixed, 0) << "of " << saves << " saves; the first: " << first;
    }
}

// A save racing a restore never holds one state's graph with the other's members (the
// editor's height, the page's states). The VST3 contract puts both on one
// thread, but hosts save from threads of their own: here one thread deactivates,
// restores and activates, alternating two states, while this one saves. Every save is
// one of the two states whole.
TEST(SavesAndRestores, ExcludeEachOther)
{
    // A state with its editor height set to `height` (the members before the framing).
    auto withHeight = [](Bytes state, int height) {
        const auto end = std::find(state.begin(), state.end(), std::uint8_t{0});
        auto outer = nlohmann::json::parse(state.begin(), end);
        outer["ui_h"] = height;
        const auto text = outer.dump();
        Bytes out(text.begin(), text.end());
        out.insert(out.end(), end, state.end());
        return out;
    };
    auto heightIn = [](const Bytes& state) {
        const auto end = std::find(state.begin(), state.end(), std::uint8_t{0});
        const auto outer = nlohmann::json::parse(state.begin(), end, nullptr, false);
        return outer.is_object() && outer.contains("ui_h") ? outer["ui_h"].get<int>() : -1;
    };
    const Bytes a = withHeight(stateWith(restored), 300), b = withHeight(stateWith(changes), 400);
    const double volumeA = RawHost::savedValue(a, "Volume"), volumeB = RawHost::savedValue(b, "Volume");
    ASSERT_NE(volumeA, volumeB);

    RawHost host(qvltest::pluginPath());
    ASSERT_TRUE(host.restore(a));
    host.activate();
    std::atomic<bool> done{false};
    std::atomic<long> restores{0};
    std::thread restorer([&] {
        for (long i = 0; !done.load(); ++i) {
            host.setActiveOnly(false);
            host.restore(i % 2 == 0 ? b : a);
            host.setActiveOnly(true);
            restores.store(i + 1);
        }
    });
    const int saves = momentSaves(2000);
    int mixed = 0;
    std::string first;
    for (int i = 0; i < saves; ++i) {
        const auto state = host.save();
        const double volume = RawHost::savedValue(state, "Volume");
        const int height = heightIn(state);
        const bool whole = (height == 300 && std::abs(volume - volumeA) < 1e-3) ||
                           (height == 400 && std::abs(volume - volumeB) < 1e-3);
        if (!whole && ++mixed == 1)
            first = "Volume " + std::to_string(volume) + " with height " + std::to_string(height);
    }
    done.store(true);
    restorer.join();
    host.deactivate();
    EXPECT_GT(restores.load(), 1);
    EXPECT_EQ(mixed, 0) << "of " << saves << " saves, " << restores.load() << " restores; the first: " << first;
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

// A host that renders offline hands each render's values to its first block, at frame 0
// (and may give its controller the same), and a value its own page sets after a render
// goes to the edit controller alone until a block carries it. After renders of a tone
// with Mode 1 and then 0 (in one activation, as an export runs one render after
// another), or a render with Mode 1 and then 0 given to the controller alone, with the
// host still active or deactivated, the save holds 0; after the renders it still does
// once another render has run (the engine plays 0). Each history runs many times: the
// engine's reports of the values its set-up restarted with reach the host's side late,
// on the plug-in's message thread, and must not pass for the values the host set since.
TEST(SaveAfterOfflineRenders, HoldsTheNewestMode)
{
    std::vector<std::vector<float>> tone(2, std::vector<float>(22050, 0.0f));
    for (std::size_t i = 0; i < tone[0].size(); ++i)
        tone[0][i] = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 200.0 * static_cast<double>(i) / 44100.0));
    enum class Then { renderWithModeOff, controllerWhileActive, controllerAfterDeactivating };
    const struct {
        const char* name;
        Then then;
        bool controllerToo; // the renders' values are given to the controller as well
        int repeats;        // the reports' race: about one run in five lost the value
    } histories[] = {
        {"renders with Mode 1, then 0", Then::renderWithModeOff, false, 30},
        {"renders with Mode 1, then 0, also on the controller", Then::renderWithModeOff, true, 30},
        {"a render with Mode 1, then 0 on the controller while active", Then::controllerWhileActive, false, 5},
        {"a render with Mode 1, then 0 on the controller once deactivated", Then::controllerAfterDeactivating, false,
         5},
    };
    for (const auto& h : histories) {
        const int repeats = h.repeats;
        int wrong = 0, wrongAfterARender = 0;
        for (int run = 0; run < repeats; ++run) {
            RawHost host(qvltest::pluginPath());
            host.setParameter("Contour", 0.0);
            host.setOffline(true);
            host.activate(44100.0, 2048);
            const auto render = [&](double mode) {
                if (h.controllerToo)
                    host.setParameter("Mode", mode);
                host.render(tone, 2048, {{"Mode", 0, mode}});
            };
            render(1.0);
            switch (h.then) {
            case Then::renderWithModeOff: render(0.0); break;
            case Then::controllerWhileActive: host.setOnControllerOnly("Mode", 0.0); break;
            case Then::controllerAfterDeactivating:
                host.deactivate();
                host.setOnControllerOnly("Mode", 0.0);
                break;
            }
            wrong += RawHost::savedValue(host.save(), "Mode") != 0.0;
            if (h.then == Then::renderWithModeOff) {
                host.deactivate();
                host.activate(44100.0, 512);
                host.render(tone, 512);
                wrongAfterARender += RawHost::savedValue(host.save(), "Mode") != 0.0;
            }
            host.deactivate();
        }
        EXPECT_EQ(wrong, 0) << h.name << ": saves of " << repeats << " that hold Mode 1";
        EXPECT_EQ(wrongAfterARender, 0) << h.name << ": saves of " << repeats << " after another render";
    }
}

} // namespace
