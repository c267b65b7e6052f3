// Hostile hosts and broken sources, through the built VST3 on the raw VST3 interfaces
// (qvl-vst3-replay, and the in-process raw host): a state loaded while blocks run, a
// block of broken samples from upstream, floods of program and parameter changes,
// blocks on a pool of threads, and damaged values from the controller and in saved
// states. Each prints the figures it measures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "plugin/DefaultRouting.h"
#include "tests/hosts/RawHost.h"
#include "tests/integration/HostRunner.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

qvltest::HostResult replay(std::vector<std::string> args)
{
    args.insert(args.begin(), qvltest::pluginPath());
    return qvltest::runProgram(QVL_REPLAY_EXE, args);
}

// A saved state as the plug-in writes it: its JSON text, then a zero byte and the
// framework's framing (kept as it is).
struct SavedState {
    nlohmann::json text;
    Bytes tail;

    static SavedState read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(in)), {});
        const auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
        return {nlohmann::json::parse(bytes.begin(), zero), Bytes(zero, bytes.end())};
    }
    std::string write(const std::string& name) const
    {
        const auto path = qvltest::scratchDir() + "/" + name;
        std::ofstream out(path, std::ios::binary);
        const auto t = text.dump();
        out.write(t.data(), static_cast<std::streamsize>(t.size()));
        out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
        return path;
    }
    nlohmann::json graph() const { return nlohmann::json::parse(text["graph"].get<std::string>()); }
    void setGraph(const nlohmann::json& g) { text["graph"] = g.dump(); }
};

// A state the plug-in saved, on two channels with nothing changed.
const SavedState& freshState()
{
    static const SavedState state = [] {
        const auto path = qvltest::scratchDir() + "/fresh.state";
        const auto r = replay({"--channels", "2", "--seconds", "0.05", "--state-out", path});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return SavedState::read(path);
    }();
    return state;
}

// ---------------------------------------------------------------------------------
// A state saved on a track of another width routes as the track's width wants whether
// it is restored before activation or live while the plug-in processes: a narrower
// save leaves no extra channel silent, and a 32-channel one does not narrow a stereo
// track's image to the 32-channel layout's loudspeakers. Each channel's level at both
// ears is within 1 dB of a restore before activation.
TEST(HostileHost, LiveRestoreRoutesAsARestoreBeforeActivation)
{
    const struct {
        int saved, track;
    } cases[] = {{2, 12}, {12, 32}, {2, 32}, {32, 2}, {12, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.saved) + " channels saved, restored on " + std::to_string(c.track));
        SavedState state = freshState();
        state.text["state_plugin"] = nlohmann::json::parse(VX::defaultRoutingDocument(c.saved));
        const auto path = state.write("layout-" + std::to_string(c.saved) + ".state");
        const auto r = replay({"--channels", std::to_string(c.track), "--live-restore", path});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto& answer = r.json["liveRestore"];
        ASSERT_EQ(answer["restoredBefore"], true);
        ASSERT_EQ(answer["restoredLive"], true);
        const auto& before = answer["levelsBefore"];
        const auto& live = answer["levelsLive"];
        ASSERT_EQ(live.size(), static_cast<std::size_t>(c.track));
        double worst = 0.0;
        int silent = 0;
        for (std::size_t k = 0; k < live.size(); ++k) {
            for (std::size_t ear = 0; ear < 2; ++ear) {
                const double b = before[k][ear].get<double>(), l = live[k][ear].get<double>();
                worst = std::max(worst, std::abs(b - l));
                EXPECT_NEAR(l, b, 1.0) << "channel " << k << ", ear " << ear;
            }
            if (std::max(live[k][0].get<double>(), live[k][1].get<double>()) < -150.0)
                ++silent;
        }
        EXPECT_EQ(silent, 0);
        std::cout << "[figures] " << c.saved << " -> " << c.track << " channels: " << silent
                  << " silent after the live restore, largest difference to a restore before activation " << worst
                  << " dB" << std::endl;
    }
}

// ---------------------------------------------------------------------------------
// One 512-sample block of +Inf or 1e30 on every channel (a broken plug-in upstream)
// passes as silence, rather than holding the headphones at the limiter's ceiling: the
// output is never louder than the clean run's, and 10 ms after the block it is back
// within 1 dB of it (10 ms windows at both ears, 12 channels, noise on the first).
TEST(HostileHost, BrokenInputBlockPassesAsSilence)
{
    const std::vector<std::string> signal = {"--channels", "12",        "--signal",   "burst",     "--burst-ms",
                                             "2000",       "--channel", "0",          "--seconds", "1.5",
                                             "--blocks",   "512",       "--envelope", "--set"};
    constexpr int at = 24000, block = 512, window = 480;
    for (const char* contour : {"Contour=0", "Contour=1"}) {
        auto args = signal;
        args.push_back(contour);
        const auto clean = replay(args);
        ASSERT_EQ(clean.exitCode, 0) << clean.err;
        const int latency = clean.json["latencyAtEnd"].get<int>();
        // The first window that starts 10 ms or more after the broken block has left.
        const int settled = (at + block + latency + window - 1) / window + 1;
        for (const char* kind : {"inf", "huge"}) {
            SCOPED_TRACE(std::string(contour) + ", " + kind);
            auto poisoned = args;
            poisoned.insert(poisoned.end(), {"--poison", kind, "--poison-at", std::to_string(at)});
            const auto dirty = replay(poisoned);
            ASSERT_EQ(dirty.exitCode, 0) << dirty.err;
            EXPECT_EQ(dirty.json["levels"]["finite"], true);
            double louder = -200.0, afterwards = 0.0;
            for (std::size_t ear = 0; ear < 2; ++ear) {
                const auto& c = clean.json["envelope"]["ears"][ear];
                const auto& d = dirty.json["envelope"]["ears"][ear];
                ASSERT_EQ(c.size(), d.size());
                for (std::size_t w = 0; w < c.size(); ++w) {
                    const double diff = d[w].get<double>() - c[w].get<double>();
                    louder = std::max(louder, diff);
                    if (w >= static_cast<std::size_t>(settled))
                        afterwards = std::max(afterwards, std::abs(diff));
                }
            }
            EXPECT_LE(louder, 1.0) << "louder than the clean run somewhere";
            EXPECT_LE(afterwards, 1.0) << "not back to the clean run 10 ms after the block";
            std::cout << "[figures] " << contour << ", a block of " << kind << ": at most " << louder
                      << " dB above the clean run, from 10 ms after the block within " << afterwards << " dB"
                      << std::endl;
        }
    }
}

// ---------------------------------------------------------------------------------
// Program changes at 5,000 a second with 64-sample blocks cost the audio thread no heap
// call and grow the memory by less than 16 MB, and a save still comes back: only the
// newest program waits, made ready on the changing thread.
TEST(HostileHost, ProgramFloodLeavesTheAudioThreadOffTheHeapAndTheMemoryFlat)
{
    const auto r = replay({"--channels", "2", "--blocks", "64", "--flood", "programs", "--flood-interval-us", "200",
                           "--flood-seconds", "1.5"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto& f = r.json["flood"];
    std::cout << "[figures] program flood: " << f.dump() << std::endl;
    EXPECT_GT(f["changes"].get<int>(), 100);
    // The programs cost the audio thread no heap call (about 300,000 before in 1.5 s),
    // even where the message thread falls far behind the values each program reports.
    EXPECT_EQ(f["audioThreadHeapCalls"].get<int>(), 0);
    EXPECT_LT(f["heapMbAfter"].get<double>() - f["heapMbBefore"].get<double>(), 16.0);
    EXPECT_GE(f["saveMs"].get<double>(), 0.0) << "no save came back";
}

// Parameter changes from a controller thread every 200 us while the host holds its
// 1-sample blocks back for 2 s, then lets them run: the thousands of changes queued
// meanwhile (all of every parameter kind) joined the schedule of the first block at
// once, and grew it on the audio thread. Counted: the events a block takes from the
// queue or hands on (at most 4,096 + 1,024 per engine run whatever was queued), and heap
// calls.
TEST(HostileHost, AutomationFloodAfterAStall)
{
    for (const char* parameter : {"Volume", "Contour", "Mode", "Program"}) {
        SCOPED_TRACE(parameter);
        const auto r = replay({"--channels", "2", "--blocks", "1", "--flood", "automation", "--flood-parameter",
                               parameter, "--flood-interval-us", "200", "--flood-stall", "2", "--flood-seconds", "3"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto& f = r.json["flood"];
        std::cout << "[figures] " << parameter << " flood after a 2 s stall: " << f.dump() << std::endl;
        EXPECT_GT(f["audioSeconds"].get<double>(), 0.0);
        EXPECT_GE(f["saveMs"].get<double>(), 0.0) << "no save came back";
        ASSERT_EQ(f["eventWorkCounted"], true);
        EXPECT_GT(f["eventWorkFirstBlock"].get<int>(), 0) << "nothing was queued during the stall";
        // Changes queued during the stall (every 200 us) come to thousands: a parameter's
        // newest value alone goes on from each block, so the first block moves each
        // change once and hands on one.
        EXPECT_LE(f["mostEventWorkInABlock"].get<int>(), f["changes"].get<int>() + 16);
        EXPECT_LE(f["mostEventWorkInABlock"].get<int>(), 4096 + 1024);
        EXPECT_EQ(f["audioThreadHeapCalls"].get<int>(), 0);
    }
}

// 10,000 changes of each parameter queued while a host holds its blocks back cost the
// blocks afterwards bounded work and no heap call: a block takes a bounded number from
// the queue, and only the newest value of a parameter at one time reaches the schedule.
// Every event queued is taken once, and the newest value of each stands. Counted per
// block: heap calls, and events taken or handed on.
TEST(HostileHost, ChangesQueuedDuringAStallCostBoundedWorkAndNoHeap)
{
    // The program first in each round: the last Volume set comes after the last program.
    const std::vector<std::string> titles = {"Program", "Volume", "Contour", "Mode", "Orientation"};
    constexpr int kChanges = 10000;
    qvltest::RawHost host(qvltest::pluginPath(), 2);
    // Blocks as long as the engine's at 48 kHz (128 samples): one engine run each.
    host.activate(48000.0, 128);
    host.costOfBlocks(8, 128); // warmed up, then the host stalls
    const auto queuedBefore = qvltest::RawHost::moduleCount("eventsQueued");
    const auto takenBefore = qvltest::RawHost::moduleCount("eventsTaken");
    for (int n = 0; n < kChanges; ++n)
        for (const auto& title : titles)
            host.setParameter(title, n % 2 == 0 ? 1.0 : 0.25);
    const auto queuedInTheStall = qvltest::RawHost::moduleCount("eventsQueued") - queuedBefore;
    const auto costs = host.costOfBlocks(24, 128);
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < costs.size(); ++k) {
        SCOPED_TRACE(k);
        std::cout << "[figures] block " << k << " after the stall: " << costs[k].heapCalls << " heap calls, "
                  << costs[k].eventWork << " events taken or handed on" << std::endl;
        EXPECT_EQ(costs[k].heapCalls, 0);
        // A block takes at most 4,096 events from the queue and hands on at most 1,024.
        EXPECT_LE(costs[k].eventWork, 4096u + 1024u);
        total += costs[k].eventWork;
    }
    // Every event queued is taken once: the host's changes and what the plug-in queued
    // meanwhile from its own threads (none on a quiet machine, dozens on a loaded one,
    // where those threads run during the flood). Of each block's, only a parameter's
    // newest goes on. Taken is read first: an event is counted as queued before it can be
    // taken, so one the plug-in's threads queue and take between the two reads cannot make
    // taken exceed queued.
    const auto taken = qvltest::RawHost::moduleCount("eventsTaken") - takenBefore;
    const auto queued = qvltest::RawHost::moduleCount("eventsQueued") - queuedBefore;
    std::cout << "[figures] " << queued << " events queued, " << taken << " taken, " << total - taken << " handed on"
              << std::endl;
    EXPECT_GE(queuedInTheStall, static_cast<std::uint64_t>(kChanges * titles.size()));
    EXPECT_GE(taken, queuedInTheStall); // what the blocks found waiting, all of it
    EXPECT_LE(taken, queued);           // and nothing twice
    EXPECT_LE(total - taken, costs.size() * titles.size() + (queued - kChanges * titles.size()));
    // The newest value of each stands.
    host.deactivate();
    const auto saved = host.save();
    EXPECT_NEAR(qvltest::RawHost::savedValue(saved, "Volume"), -9.0, 1e-3); // 0.25 of -18 ... 18 dB
}

// What an instance's blocks change (a touch of the preset in every block with
// automation, a program's values) reaches the message thread without a heap call on the
// block thread however far that thread lags, and the newest values are not lost: the
// case of a host that renders back to back or keeps its message thread busy. Here the
// message thread is held in a latency change of the host's
// while thousands of automated blocks and a program run; afterwards it takes the
// newest values, which the controller shows.
TEST(HostileHost, ReportsOutrunningAHeldMessageThreadCostNoHeapAndKeepTheNewest)
{
    // What the controller shows before the program, and the program's plain values and
    // their ranges.
    const struct {
        const char* title;
        double before, low, high;
    } shown[] = {{"Volume", 0.25, -18.0, 18.0}, {"Contour", 0.0, 0.0, 3.0}, {"Mode", 1.0, 0.0, 1.0}};
    constexpr int kBlock = 128, kBlocks = 4000;
    const std::vector<std::vector<float>> input(2, std::vector<float>(kBlock * kBlocks, 0.1f));
    std::vector<qvltest::RawHost::Point> points;
    for (long b = 0; b < kBlocks; ++b)
        points.push_back({"Orientation", b * kBlock, b % 2 == 0 ? 0.25 : 0.75});

    qvltest::RawHost host(qvltest::pluginPath(), 2);
    for (const auto& s : shown)
        host.setParameter(s.title, s.before);
    host.activate(48000.0, kBlock);
    host.render(input, kBlock, points); // it has sounded, and its reports have gone
    host.deactivate();
    host.holdMessageThreadAtLatencyChange();
    host.activate(44100.0, kBlock); // another latency
    ASSERT_TRUE(host.waitMessageThreadHeld(std::chrono::minutes(2))) << "no latency change reached the host";

    host.render(input, kBlock, points);
    const auto beforeProgram = host.renderHeapCalls();
    host.chooseProgram(3);
    host.render(input, kBlock, points);
    const auto afterProgram = host.renderHeapCalls();
    std::cout << "[figures] heap calls in " << kBlocks << " blocks while the message thread is held: " << beforeProgram
              << ", after a program: " << afterProgram << std::endl;
    EXPECT_EQ(beforeProgram, 0u);
    EXPECT_EQ(afterProgram, 0u);

    const auto saved = host.save();
    std::vector<double> wanted;
    for (const auto& s : shown) {
        wanted.push_back((qvltest::RawHost::savedValue(saved, s.title) - s.low) / (s.high - s.low));
        ASSERT_NE(wanted.back(), s.before) << s.title << ": the program changes nothing";
        EXPECT_EQ(host.parameter(s.title), s.before) << s.title << ": the message thread went on";
    }
    host.releaseMessageThread();
    const auto newestShown = [&] {
        for (std::size_t k = 0; k < std::size(shown); ++k)
            if (std::abs(host.parameter(shown[k].title) - wanted[k]) > 1e-6)
                return false;
        return true;
    };
    // The message thread takes its reports every 10 ms; a minute without them means
    // they were lost.
    for (int i = 0; i < 6000 && !newestShown(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (std::size_t k = 0; k < std::size(shown); ++k)
        EXPECT_NEAR(host.parameter(shown[k].title), wanted[k], 1e-6) << shown[k].title;
    host.deactivate();
}

// ---------------------------------------------------------------------------------
// Blocks of a host's thread pool make no heap call, a new audio thread's first
// parameter change included. Blocks: after the warm-up on one thread, on three in turn,
// with automation in every block, saves, restores and head-tracker messages meanwhile.
TEST(HostileHost, BlocksOnAThreadPoolMakeNoHeapCalls)
{
    const auto r = replay({"--profile", "reaper", "--channels", "12", "--signal", "noise", "--channel", "all",
                           "--seconds", "1.5", "--blocks", "300,512,4096,64", "--announce", "512",
                           "--count-allocations", "--busy", "saves,restores,automation,osc", "--block-threads", "3"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto& count = r.json["allocationCount"];
    if (count["available"] != true)
        GTEST_SKIP() << "the replay host cannot count under a sanitizer";
    std::cout << "[figures] blocks on " << r.json["blockThreads"] << " threads: " << count.dump() << std::endl;
    EXPECT_EQ(r.json["blockThreads"], 3);
    EXPECT_EQ(r.json["failedBlocks"], 0);
    EXPECT_EQ(count["steady"]["allocations"], 0);
    EXPECT_EQ(count["steady"]["frees"], 0);
    EXPECT_GT(count["automationQueues"].get<int>(), 0);
}

// ---------------------------------------------------------------------------------
// A parameter value that is not a number is refused by both the edit controller and
// the processor, which keep the value they had: set through the controller and, while
// the transport plays, handed to the blocks as well.
TEST(HostileHost, NotANumberIsRefusedByControllerAndProcessor)
{
    for (const bool playing : {false, true}) {
        SCOPED_TRACE(playing ? "playing" : "stopped");
        qvltest::RawHost host(qvltest::pluginPath());
        host.activate();
        host.setPlaying(playing);
        host.startBlocks();
        host.setParameter("Volume", 0.75);
        host.waitBlocks(10);
        host.setParameter("Volume", std::numeric_limits<double>::quiet_NaN());
        host.waitBlocks(10);
        EXPECT_EQ(host.parameter("Volume"), 0.75);
        host.deactivate();
        EXPECT_NEAR(qvltest::RawHost::savedValue(host.save(), "Volume"), 9.0, 1e-3);
    }
}

// A routing document with one entry naming input 1e6 or -5, or one gain of -1, is not
// refused whole. An entry out of range names no host channel: its input alone is
// silent, every other entry is in force, and the document is kept as it came.
TEST(HostileHost, RoutingEntryOutOfRangeSilencesItsInputAlone)
{
    constexpr int kInputs = 12, kBad = 5;
    const struct {
        const char* member;
        nlohmann::json value;
    } damage[] = {{"routing", 1000000}, {"routing", -5}, {"gains", -1}};
    for (const auto& d : damage) {
        SCOPED_TRACE(std::string(d.member) + " " + d.value.dump());
        nlohmann::json layout = {{"routing", nlohmann::json::array()},
                                 {"states", nlohmann::json::array()},
                                 {"gains", nlohmann::json::array()},
                                 {"highCutFrequency", nlohmann::json::array()},
                                 {"coordinates", nlohmann::json::array()}};
        for (int i = 0; i < kInputs; ++i) {
            layout["routing"].push_back(i);
            layout["states"].push_back(1);
            layout["gains"].push_back(1);
            layout["highCutFrequency"].push_back(-1);
            layout["coordinates"].push_back(i * 30 - 165);
            layout["coordinates"].push_back(0);
        }
        layout[d.member][kBad] = d.value;
        SavedState state = freshState();
        state.text["state_plugin"] = layout;
        const auto in = state.write("routing-in.state"), out = qvltest::scratchDir() + "/routing-out.state";
        const auto r = replay({"--profile", "reaper", "--channels", std::to_string(kInputs), "--each", "--gap", "0.3",
                               "--seconds", "0.1", "--state-in", in, "--state-out", out});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto& each = r.json["each"];
        ASSERT_EQ(each.size(), static_cast<std::size_t>(kInputs));
        std::vector<double> levels;
        for (const auto& channel : each)
            levels.push_back(std::max(channel["left"].get<double>(), channel["right"].get<double>()));
        std::cout << "[figures] levels per channel: " << nlohmann::json(levels).dump() << std::endl;
        // One channel silent (only what the room still carries of the bursts before), the
        // eleven others heard.
        std::vector<double> sorted = levels;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_LT(sorted[0], sorted[1] - 20.0);
        EXPECT_GT(sorted[1], sorted.back() - 20.0);
        const auto back = SavedState::read(out);
        ASSERT_TRUE(back.text["state_plugin"].is_object()) << back.text["state_plugin"].dump();
        EXPECT_EQ(back.text["state_plugin"]["routing"].size(), static_cast<std::size_t>(kInputs));
    }
}

// A graph value holding more than a member may (a Volume that is a list of 100,000
// numbers, or nested 200 deep), or two damaged values within the limits each but past
// them together, loses only the damaged values: every other graph value of the state
// is restored.
TEST(HostileHost, DamagedGraphValuesLoseOnlyThemselves)
{
    auto deep = nlohmann::json(1.0);
    for (int i = 0; i < 200; ++i)
        deep = nlohmann::json{{"a", deep}};
    const std::vector<double> many(100000, 0.5), half(60000, 0.5);
    const struct {
        const char* what;
        nlohmann::json volume, mode;
    } cases[] = {
        {"a list of 100,000 numbers", many, 1.0},
        {"nested 200 deep", deep, 1.0},
        {"two lists of 60,000 numbers", half, half},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SavedState state = freshState();
        auto graph = state.graph();
        graph["Orientation"]["value"] = 45.0;
        graph["Limiter"]["value"] = 0.0;
        graph["Volume"]["value"] = c.volume;
        graph["Mode"]["value"] = c.mode;
        state.setGraph(graph);
        const auto in = state.write("graph-in.state"), out = qvltest::scratchDir() + "/graph-out.state";
        const auto r = replay({"--channels", "2", "--seconds", "0.05", "--state-in", in, "--state-out", out});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto back = SavedState::read(out).graph();
        EXPECT_EQ(back["Orientation"]["value"], 45.0);
        EXPECT_EQ(back["Limiter"]["value"], 0.0);
        EXPECT_EQ(back["Volume"]["value"], 0.0) << "the damaged value keeps the one in force";
        EXPECT_EQ(back["Mode"]["value"], c.mode.is_number() ? 1.0 : 0.0);
    }
}

} // namespace
