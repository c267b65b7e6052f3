// The plug-in prepares completely in setupProcessing and only switches on what is ready in
// setActive(true), on whatever thread the host makes either call: what a host hears and
// waits for around those calls (state calls, saves, offline renders, the sound after an
// activation, the plug-in's threads, the memory a largest block costs).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <pluginterfaces/vst/ivstaudioprocessor.h>

#include "tests/hosts/RawHost.h"
#include "tests/hosts/StateCallMoments.h"
#include "tests/integration/HostRunner.h"

namespace {

using qvltest::RawHost;
using Clock = std::chrono::steady_clock;

// The clock the plug-in's random seeds read is fixed for every instance this program
// makes: set before the module is loaded, which reads it once.
const bool seedClockFixed = [] { return setenv("QVL_FIXED_CLOCK", "4711", 1) == 0; }();

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// The resident memory of this process, in megabytes.
double residentMegabytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

// The signals the sound tests feed: a low tone on the first channel alone, and a 1 kHz
// tone on every channel.
struct Signal {
    const char* name;
    std::function<float(int, long)> at;
};
const Signal signals[] = {
    {"200 Hz on the left input alone",
     [](int channel, long frame) {
         return channel == 0 ? 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 200.0 * frame / 48000.0)) : 0.0f;
     }},
    {"1 kHz on both inputs",
     [](int, long frame) { return 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * frame / 48000.0)); }},
};

// The first sample from `from` on above -80 dB in the block thread's recording.
std::size_t firstSound(const std::vector<float>& out, std::size_t from, std::size_t to)
{
    while (from < to && std::fabs(out[from]) <= 1.0e-4f)
        ++from;
    return from;
}

// The longest run of exact zeros in [from, to).
std::size_t longestSilence(const std::vector<float>& out, std::size_t from, std::size_t to)
{
    std::size_t longest = 0, run = 0;
    for (std::size_t i = from; i < to; ++i) {
        run = out[i] == 0.0f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// Saves every few milliseconds never delay the sound after an activation on the host's
// audio thread, nor interrupt it, nor wait after it. The host's audio thread sets up a
// new rate and activates, another thread saves every 5 ms meanwhile and after: the
// first blocks after the activation sound, no stretch of silence follows, and the saves
// made once the activation returned hardly ever sleep (the saving thread's voluntary
// context switches: a save that waits for work on another thread sleeps, one that is
// only preempted does not).
TEST(Preparation, SavesEveryFewMillisecondsNeverDelaySound)
{
    for (const double rate : {48000.0, 192000.0}) {
        for (const auto& signal : signals) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + signal.name);
            RawHost host(qvltest::pluginPath());
            host.activate(rate == 48000.0 ? 44100.0 : 48000.0, 512);
            host.feedBlocks(signal.at, std::size_t{1} << 21);
            host.startBlocks(256);
            host.waitBlocks(50);
            std::atomic<bool> saving{true};
            std::atomic<int> saves{0};
            struct Save {
                Clock::time_point start;
                double ms;
                bool slept;
            };
            std::vector<Save> made;
            made.reserve(4096);
            std::thread saver([&] {
                while (saving.load()) {
                    rusage before{}, after{};
                    getrusage(RUSAGE_THREAD, &before);
                    const auto start = Clock::now();
                    host.save();
                    const double ms = millisecondsSince(start);
                    getrusage(RUSAGE_THREAD, &after);
                    made.push_back({start, ms, after.ru_nvcsw > before.ru_nvcsw});
                    ++saves;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
            while (saves.load() < 20)
                std::this_thread::yield();
            host.reactivateOnBlockThread(rate);
            const auto activationReturned = Clock::now();
            const auto activatedAt = static_cast<std::size_t>(host.blocks()) * 256;
            const int savesBefore = saves.load();
            host.waitBlocks(1500);
            while (saves.load() < savesBefore + 20)
                host.waitBlocks(10);
            saving = false;
            saver.join();
            host.stopBlocks();
            // Before: the first 20, made before the activation began (not those it held up).
            std::vector<double> before, after;
            int slept = 0;
            for (std::size_t i = 0; i < made.size(); ++i) {
                if (made[i].start >= activationReturned) {
                    after.push_back(made[i].ms);
                    slept += made[i].slept ? 1 : 0;
                } else if (i < 20) {
                    before.push_back(made[i].ms);
                }
            }
            const auto& out = host.recording();
            const auto recorded = std::min(out.size(), static_cast<std::size_t>(host.blocks()) * 256);
            const auto sounded = firstSound(out, activatedAt, recorded);
            const auto latency = static_cast<std::size_t>(host.latency());
            std::printf("%.0f Hz, %s: sound %zu samples after the activation (latency %zu), longest silence after "
                        "it %zu samples; %zu saves after it: median %.3f ms (%.3f ms before), longest %.3f ms, %d "
                        "slept\n",
                        rate, signal.name, sounded - activatedAt, latency, longestSilence(out, sounded, recorded),
                        after.size(), median(after), median(before), *std::max_element(after.begin(), after.end()),
                        slept);
            // The engine's delay, the renderer's and two blocks of the host's.
            EXPECT_LE(sounded, activatedAt + latency + 2 * 256) << "the sound came late";
            EXPECT_LT(longestSilence(out, sounded, recorded), 64u) << "the sound stopped while the host saved";
            EXPECT_LT(slept * 10, static_cast<int>(after.size())) << "saves after the activation waited";
        }
    }
}

// State calls never wait for a preparation after an activation on the host's audio
// thread: getState and setState, made at moments from 0 to 600 ms after the host's audio
// thread set up another rate and activated, at 48 and 192 kHz with the rates changing
// among four, never wait for another holder of the engine (the plug-in counts the
// holds of the calling thread that did), and a getState sleeps no more often than one
// made with the plug-in playing and nothing else going on (right before each
// activation; the calling thread's voluntary context switches: a call that waits for
// work on another thread sleeps, one only preempted on a busy machine does not). So do
// they when the host stopped its blocks and set up again on another thread, before it
// sends a block. (What they cost in time is session_bench's to measure.)
TEST(Preparation, StateCallsAtAnyMomentNeverWaitForAPreparation)
{
    using qvltest::StateCallMoment;
    // Per moment: the calls made, those that slept, and the holds of the engine on this
    // thread that waited.
    int made[3] = {}, slept[3] = {};
    std::uint64_t waits[3] = {};
    const auto measure = [&](StateCallMoment moment, const std::function<void()>& call) {
        const auto m = static_cast<std::size_t>(moment);
        const std::uint64_t waitsBefore = RawHost::moduleCount("holdWaitsOnThisThread");
        rusage before{}, after{};
        getrusage(RUSAGE_THREAD, &before);
        call();
        getrusage(RUSAGE_THREAD, &after);
        ++made[m];
        slept[m] += after.ru_nvcsw > before.ru_nvcsw ? 1 : 0;
        waits[m] += RawHost::moduleCount("holdWaitsOnThisThread") - waitsBefore;
    };
    const auto done = [&](double rate, const char* name) {
        SCOPED_TRACE(std::to_string(rate) + " Hz, " + name);
        const auto idle = static_cast<std::size_t>(StateCallMoment::idle);
        const auto after = static_cast<std::size_t>(StateCallMoment::afterActivation);
        const auto noBlock = static_cast<std::size_t>(StateCallMoment::noBlockYet);
        std::printf("%.0f Hz, %s: of %d calls each, %d slept idle, %d after an activation; holds that waited: %llu "
                    "idle, %llu after; set up again with no block yet: %d of %d slept, holds that waited: %llu\n",
                    rate, name, made[after], slept[idle], slept[after], static_cast<unsigned long long>(waits[idle]),
                    static_cast<unsigned long long>(waits[after]), slept[noBlock], made[noBlock],
                    static_cast<unsigned long long>(waits[noBlock]));
        EXPECT_EQ(waits[after], 0u) << "waited for another holder of the engine after an activation";
        EXPECT_EQ(waits[noBlock], 0u) << "no block yet: waited for another holder of the engine";
        // A setState waits for the engine's next runs to take it, by its contract.
        if (std::string(name) == "getState") {
            EXPECT_LE(slept[after], slept[idle] + made[after] / 10) << "slept after an activation";
        }
        EXPECT_LE(slept[noBlock], 1) << "no block yet: slept";
        for (std::size_t m = 0; m < 3; ++m) {
            made[m] = slept[m] = 0;
            waits[m] = 0;
        }
    };
    qvltest::stateCallsAroundActivations(20, 6, measure, done);
}

// An offline render after any earlier set-up is the same, sample for sample, as the
// first render of a new instance: every preparation starts the engine again as a new one
// starts (its clocks, phases, ramps and random modulation), keeping what was set. With the
// clock the random seeds read fixed (QVL_FIXED_CLOCK, set for this program), every
// instance draws the same seeds. Each render below is made offline by an instance with
// a different earlier history (on other threads, at other rates, with busy threads
// beside it), of a tone on one channel sounding from sample 0, with the room and
// without it, and is compared whole with a new instance's: three seconds, over which the
// externaliser's wandering delays draw new rates and glide to new delays.
TEST(Preparation, OfflineRendersAreExactAfterAnyEarlierSetUp)
{
    std::vector<std::vector<float>> input(2, std::vector<float>(3 * 44100, 0.0f));
    for (std::size_t i = 0; i < input[0].size(); ++i)
        input[0][i] = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 200.0 * static_cast<double>(i) / 44100.0));
    const auto offlineOn = [&](RawHost& host, bool otherThread) {
        host.setOffline(true);
        if (otherThread) {
            std::thread t([&] { host.activate(44100.0, 512); });
            t.join();
        } else {
            host.activate(44100.0, 512);
        }
        return host.render(input, 512)[0];
    };
    const struct {
        const char* name;
        std::function<void(RawHost&)> before;
        bool otherThread;
        bool busy;
    } histories[] = {
        {"after playing in real time, set up on another thread",
         [&](RawHost& host) {
             host.activate(44100.0, 512);
             host.startBlocks(256);
             host.waitBlocks(600);
             host.deactivate();
         },
         true, false},
        {"after a re-activation on the audio thread, with 4 busy threads",
         [&](RawHost& host) {
             host.activate(44100.0, 512);
             host.startBlocks(256);
             host.waitBlocks(20);
             host.reactivateOnBlockThread(0.0);
             host.waitBlocks(300);
             host.deactivate();
         },
         false, true},
        {"after a render in Movie and a restore, on another thread",
         [&](RawHost& host) {
             const auto before = host.save();
             host.setParameter("Mode", 1.0);
             host.setOffline(true);
             host.activate(44100.0, 2048);
             host.render(input, 2048);
             host.deactivate();
             host.restore(before);
         },
         true, false},
        {"after renders in Movie and back at their first frame, with 4 busy threads",
         [&](RawHost& host) {
             host.setOffline(true);
             host.activate(44100.0, 2048);
             host.render(input, 2048, {{"Mode", 0, 1.0}});
             host.render(input, 2048, {{"Mode", 0, 0.0}});
             host.deactivate();
         },
         true, true},
        {"after playing at 48 kHz, with 4 busy threads",
         [&](RawHost& host) {
             host.activate(48000.0, 512);
             host.startBlocks(256);
             host.waitBlocks(600);
             host.deactivate();
         },
         true, true},
        {"after playing and changing the buffer size while playing",
         [&](RawHost& host) {
             host.activate(44100.0, 512);
             host.startBlocks(256);
             host.waitBlocks(100);
             host.changeBufferSizeOnBlockThread(1024);
             host.waitBlocks(100);
             host.stopBlocks();
             host.setupOnly(44100.0, 128);
             host.deactivate();
         },
         true, false},
        {"after the same render", [&](RawHost& host) { offlineOn(host, false); }, false, false},
    };
    ASSERT_TRUE(seedClockFixed);
    for (const bool room : {false, true}) {
        std::vector<float> fresh;
        {
            RawHost host(qvltest::pluginPath());
            host.setParameter("Contour", room ? 1.0 : 0.0);
            fresh = offlineOn(host, false);
        }
        double level = 0.0;
        for (float v : fresh)
            level = std::max(level, static_cast<double>(std::fabs(v)));
        ASSERT_GT(level, 0.01);
        for (const auto& h : histories) {
            SCOPED_TRACE(std::string(h.name) + (room ? ", with the room" : ", without the room"));
            RawHost host(qvltest::pluginPath());
            host.setParameter("Contour", room ? 1.0 : 0.0);
            std::atomic<bool> busy{h.busy};
            std::vector<std::thread> load;
            for (int i = 0; i < 4 && h.busy; ++i)
                load.emplace_back([&] {
                    volatile double x = 1.0;
                    while (busy.load())
                        x = x * 1.0000001 + 1e-9;
                });
            h.before(host);
            const auto out = offlineOn(host, h.otherThread);
            busy = false;
            for (auto& t : load)
                t.join();
            ASSERT_EQ(out.size(), fresh.size());
            std::size_t firstDifference = out.size(), differing = 0;
            for (std::size_t i = 0; i < out.size(); ++i)
                if (out[i] != fresh[i]) {
                    firstDifference = std::min(firstDifference, i);
                    ++differing;
                }
            EXPECT_EQ(differing, 0u) << "differs from a new instance's render from sample " << firstDifference;
        }
    }
}

// A render after an activation that does not start the engine again (setActive(false)
// and setActive(true) with no set-up between, at the same rate and block: the engine
// forgets the sound it heard) is the same, sample for sample, as a new instance's first
// render, whatever sound went through before (none, and tones of different lengths).
// Without the room: with it, the room's sound moves on with the engine's clocks, which
// such an activation leaves running.
TEST(Preparation, ARenderAfterAnActivationThatDoesNotRestartIsANewInstancesRender)
{
    ASSERT_TRUE(seedClockFixed);
    const auto tone = [](std::size_t frames) {
        std::vector<std::vector<float>> input(2, std::vector<float>(frames, 0.0f));
        for (std::size_t i = 0; i < frames; ++i)
            input[0][i] = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 200.0 * static_cast<double>(i) / 44100.0));
        return input;
    };
    const auto input = tone(2 * 44100);
    std::vector<std::vector<float>> fresh;
    for (const std::size_t before : {std::size_t{0}, std::size_t{22050}, std::size_t{44100 + 777}}) {
        SCOPED_TRACE(std::to_string(before) + " samples of sound before");
        RawHost host(qvltest::pluginPath());
        host.setParameter("Contour", 0.0);
        host.setOffline(true);
        host.activate(44100.0, 512);
        if (before > 0) {
            host.render(tone(before), 512);
            const std::uint64_t preparations = RawHost::moduleCount("enginePreparations");
            ASSERT_EQ(host.setProcessingOnly(false), Steinberg::kResultOk);
            ASSERT_EQ(host.setActiveOnly(false), Steinberg::kResultOk);
            ASSERT_EQ(host.setActiveOnly(true), Steinberg::kResultOk);
            ASSERT_EQ(host.setProcessingOnly(true), Steinberg::kResultOk);
            ASSERT_EQ(RawHost::moduleCount("enginePreparations"), preparations)
                << "the activation started the engine again";
        }
        const auto out = host.render(input, 512);
        host.deactivate();
        if (fresh.empty()) {
            fresh = out;
            continue;
        }
        for (std::size_t ear = 0; ear < 2; ++ear) {
            ASSERT_EQ(out[ear].size(), fresh[ear].size());
            std::size_t firstDifference = out[ear].size(), differing = 0;
            for (std::size_t i = 0; i < out[ear].size(); ++i)
                if (out[ear][i] != fresh[ear][i]) {
                    firstDifference = std::min(firstDifference, i);
                    ++differing;
                }
            EXPECT_EQ(differing, 0u) << "ear " << ear << " differs from a new instance's render from sample "
                                     << firstDifference;
        }
    }
}

// Sound comes back with the first blocks after an activation on the host's audio
// thread, with no silence while the engine is prepared nor any stretch of it after.
// The activation switches on what the set-up made ready: the blocks right after it
// sound, at a new rate set up on that thread and again in the same configuration, with
// a low tone on one channel and a 1 kHz tone on both.
TEST(Preparation, SoundComesBackWithTheFirstBlocksAfterAnActivation)
{
    for (const auto& signal : signals) {
        for (const double rate : {44100.0, 0.0}) {
            SCOPED_TRACE(std::string(signal.name) + (rate > 0.0 ? ", a new rate" : ", the same configuration"));
            RawHost host(qvltest::pluginPath());
            host.activate(48000.0, 512);
            host.feedBlocks(signal.at, std::size_t{1} << 21);
            host.startBlocks(256);
            host.waitBlocks(200);
            host.reactivateOnBlockThread(rate);
            const auto activatedAt = static_cast<std::size_t>(host.blocks()) * 256;
            host.waitBlocks(400);
            host.stopBlocks();
            const auto& out = host.recording();
            const auto recorded = std::min(out.size(), static_cast<std::size_t>(host.blocks()) * 256);
            const auto sounded = firstSound(out, activatedAt, recorded);
            const auto latency = static_cast<std::size_t>(host.latency());
            std::printf("%s, %s: sound %zu samples after the activation (latency %zu)\n", signal.name,
                        rate > 0.0 ? "a new rate" : "the same configuration", sounded - activatedAt, latency);
            EXPECT_LE(sounded, activatedAt + latency + 2 * 256);
            EXPECT_LT(longestSilence(out, sounded, recorded), 64u);
        }
    }
}

// The CPU time a clock of this process has counted, in nanoseconds.
long long cpuNanoseconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

// The CPU time the plug-in's own threads used while the host's calls ran on the calling
// thread, in microseconds: the process's CPU time (which counts every thread, those that
// ended meanwhile too) less the calling thread's and what the calls answer that the
// host's other threads used.
double pluginCpuDuring(const std::function<long long()>& hostCalls)
{
    const long long process = cpuNanoseconds(CLOCK_PROCESS_CPUTIME_ID);
    const long long self = cpuNanoseconds(CLOCK_THREAD_CPUTIME_ID);
    const long long otherHostThreads = hostCalls();
    const long long used = cpuNanoseconds(CLOCK_PROCESS_CPUTIME_ID) - process -
                           (cpuNanoseconds(CLOCK_THREAD_CPUTIME_ID) - self) - otherHostThreads;
    return static_cast<double>(used) / 1000.0;
}

// No thread of the plug-in works between setupProcessing and the first block (none
// transforms datasets or prepares during the host's locked calls, as Ardour's
// add_processors makes after it), nor between an activation and the first block. The
// window runs from setupProcessing's return, over a pause long enough for work left
// behind to show (a dataset's transform takes tens of milliseconds, and a thread of
// lower priority gets a tenth of a core or less on a busy machine), through the calls
// a host makes on its audio thread in Ardour's order (setActive(false), the buses,
// setActive(true), setProcessing(true)), to the first block: the plug-in's own threads
// use no more CPU in it than in a pause with nothing asked of the plug-in, where only the
// framework's message thread and timers tick; so too in the same window without a
// setupProcessing before it. setActive(true) runs no warm-up, and the first blocks sound.
TEST(Preparation, NoThreadOfThePlugInWorksBetweenSetUpAndTheFirstBlock)
{
    RawHost host(qvltest::pluginPath());
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); };
    std::vector<double> activations;
    const auto toFirstBlock = [&] {
        pause();
        long long audioThread = 0;
        std::thread audio([&] {
            host.setActiveOnly(false);
            host.setBusArrangements({0x3}, {0x3});
            host.activateBusOnly(true, true);
            host.activateBusOnly(false, true);
            const auto start = Clock::now();
            host.setActiveOnly(true);
            activations.push_back(millisecondsSince(start));
            host.setProcessingOnly(true);
            audioThread = cpuNanoseconds(CLOCK_THREAD_CPUTIME_ID);
        });
        audio.join();
        return audioThread;
    };
    const auto firstBlocks = [&] {
        const std::vector<std::vector<float>> input(2, std::vector<float>(2048, 0.25f));
        const auto out = host.render(input, 512);
        double level = 0.0;
        for (float v : out[0])
            level = std::max(level, static_cast<double>(std::fabs(v)));
        EXPECT_GT(level, 0.01) << "the first blocks after the activation are silent";
        host.setProcessingOnly(false);
        host.setActiveOnly(false);
    };
    std::vector<double> idle, afterSetUp, withoutSetUp;
    for (int round = 0; round < 4; ++round) {
        const double rate = round % 2 == 0 ? 48000.0 : 96000.0;
        idle.push_back(pluginCpuDuring([&] {
            pause();
            return 0LL;
        }));
        ASSERT_EQ(host.setupOnly(rate, 512), Steinberg::kResultOk);
        const std::uint64_t warmUps = RawHost::moduleCount("warmUps");
        afterSetUp.push_back(pluginCpuDuring(toFirstBlock));
        firstBlocks();
        withoutSetUp.push_back(pluginCpuDuring(toFirstBlock));
        firstBlocks();
        EXPECT_EQ(RawHost::moduleCount("warmUps"), warmUps) << "setActive(true) warmed the engine up";
        std::printf("%.0f Hz: the plug-in's threads used %.0f us in a pause, %.0f us from setupProcessing to the first "
                    "block, %.0f us from a pause without it\n",
                    rate, idle.back(), afterSetUp.back(), withoutSetUp.back());
    }
    std::printf("setActive(true) on a second thread: median %.3f ms, longest %.3f ms\n", median(activations),
                *std::max_element(activations.begin(), activations.end()));
    EXPECT_LE(median(afterSetUp), 2.0 * median(idle)) << "after setupProcessing";
    EXPECT_LE(median(withoutSetUp), 2.0 * median(idle)) << "without a setupProcessing";
}

// A host that changes its buffer size while it plays, as Ardour does (on the thread that
// stops its blocks meanwhile: setProcessing(false), setActive(false), setupProcessing with
// the new largest block, setActive(true), setProcessing(true)), or a bare host that sets
// up again while active and its blocks go on: a set-up at the same rate with another
// largest block sizes what depends on the block and nothing else. No engine is prepared
// and none warms up (so the call waits for no preparation), the sound goes on with no
// stretch of silence longer than one block after each change (none at all in Ardour's
// way, whose blocks stop around it), and the blocks meet no fresh memory. 256, then
// 1024, 64 and 512 samples, at 48 and 192 kHz.
TEST(Preparation, AnotherLargestBlockAtTheSameRateKeepsTheEngineAndTheSound)
{
    for (const double rate : {48000.0, 192000.0}) {
        for (const bool ardour : {true, false}) {
            SCOPED_TRACE(std::to_string(rate) + (ardour ? " Hz, Ardour's way" : " Hz, set up while active"));
            RawHost host(qvltest::pluginPath());
            host.activate(rate, 256);
            host.feedBlocks(
                [rate](int, long frame) {
                    return 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * frame / rate));
                },
                std::size_t{1} << 22);
            host.startBlocks(256, true);
            host.waitBlocks(100);
            const auto count = [](const char* what) { return RawHost::moduleCount(what); };
            const auto preparations = count("enginePreparations"), warmUps = count("warmUps"),
                       resizes = count("largestBlockResizes");
            struct Change {
                int from, to;
                std::size_t at; // the first frame processed after it
                double ms;
            };
            std::vector<Change> changes;
            int block = 256;
            for (const int next : {1024, 64, 512}) {
                double ms = 0.0;
                if (ardour) {
                    ms = host.changeBufferSizeOnBlockThread(next);
                } else {
                    const auto start = Clock::now();
                    EXPECT_EQ(host.setupOnly(rate, next), Steinberg::kResultOk);
                    ms = millisecondsSince(start);
                    host.resizeBlocks(next);
                }
                changes.push_back({block, next, static_cast<std::size_t>(host.frames()), ms});
                block = next;
                host.waitBlocks(std::max(40, 8192 / next));
            }
            const long from = host.blocks();
            host.waitBlocks(100);
            host.stopBlocks();
            EXPECT_EQ(count("enginePreparations"), preparations) << "an engine was prepared";
            EXPECT_EQ(count("warmUps"), warmUps) << "an engine warmed up";
            EXPECT_EQ(count("largestBlockResizes"), resizes + changes.size());
            const auto faults = host.pageFaultsPerBlock();
            long faulted = 0;
            for (auto k = static_cast<std::size_t>(from); k < faults.size(); ++k)
                faulted += faults[k] > 0;
            EXPECT_EQ(faulted, 0) << "blocks with page faults after the changes";
            const auto& out = host.recording();
            const auto recorded = std::min(out.size(), static_cast<std::size_t>(host.frames()));
            const auto sounded = firstSound(out, 0, recorded);
            ASSERT_LT(sounded, changes.front().at) << "no sound before the first change";
            for (std::size_t i = 0; i < changes.size(); ++i) {
                const auto& c = changes[i];
                // From the block under way as the set-up began to the one under way as the
                // next began.
                const auto end = i + 1 < changes.size()
                                     ? changes[i + 1].at - static_cast<std::size_t>(changes[i + 1].from)
                                     : recorded;
                const auto gap = longestSilence(out, c.at - static_cast<std::size_t>(c.from), end);
                std::printf("%.0f Hz, %s: largest block %d -> %d: setupProcessing %.3f ms, longest silence after it "
                            "%zu samples\n",
                            rate, ardour ? "Ardour's way" : "while active", c.from, c.to, c.ms, gap);
                if (ardour)
                    EXPECT_LT(gap, 8u) << c.from << " -> " << c.to;
                else // the block that came while the new buffers were taken in, if one did
                    EXPECT_LE(gap, static_cast<std::size_t>(c.from)) << c.from << " -> " << c.to;
            }
        }
    }
}

// A set-up for offline processing, and one at another rate, prepare whole, whatever
// the set-up before them: an offline render is the same whatever came before it.
TEST(Preparation, OfflineSetUpsAndNewRatesPrepareWhole)
{
    RawHost host(qvltest::pluginPath());
    host.activate(48000.0, 512);
    host.deactivate();
    const struct {
        const char* name;
        bool offline;
        double rate;
        int maxBlock;
        bool whole;
    } setUps[] = {
        {"another largest block", false, 48000.0, 1024, false},
        {"the same again", false, 48000.0, 1024, true},
        {"offline, another largest block", true, 48000.0, 2048, true},
        {"real time after offline, another largest block", false, 48000.0, 256, true},
        {"real time, another largest block", false, 48000.0, 128, false},
        {"another rate", false, 44100.0, 128, true},
    };
    for (const auto& s : setUps) {
        SCOPED_TRACE(s.name);
        const auto preparations = RawHost::moduleCount("enginePreparations");
        host.setOffline(s.offline);
        host.activate(s.rate, s.maxBlock);
        EXPECT_EQ(RawHost::moduleCount("enginePreparations") - preparations, s.whole ? 1u : 0u);
        host.deactivate();
    }
}

// setActive(true) with no usable set-up (none made, or only refused ones) is refused at
// once: nothing is prepared, and a block a host sends anyway is silent. Once a set-up is
// taken, the activation is too, and the first blocks sound.
TEST(Preparation, AnActivationWithoutAUsableSetUpIsRefusedAtOnce)
{
    for (const bool refusedSetUp : {false, true}) {
        SCOPED_TRACE(refusedSetUp ? "after a refused set-up" : "with no set-up");
        RawHost host(qvltest::pluginPath());
        if (refusedSetUp) {
            ASSERT_EQ(host.setupOnly(0.0, 512), Steinberg::kResultFalse);
        }
        const auto preparations = RawHost::moduleCount("enginePreparations");
        const auto warmUps = RawHost::moduleCount("warmUps");
        const auto start = Clock::now();
        EXPECT_EQ(host.setActiveOnly(true), Steinberg::kResultFalse);
        const double ms = millisecondsSince(start);
        EXPECT_EQ(RawHost::moduleCount("enginePreparations"), preparations) << "setActive(true) prepared";
        EXPECT_EQ(RawHost::moduleCount("warmUps"), warmUps) << "setActive(true) warmed up";
        const auto out = host.render(std::vector<std::vector<float>>(2, std::vector<float>(2048, 0.25f)), 512);
        EXPECT_TRUE(std::all_of(out[0].begin(), out[0].end(), [](float v) { return v == 0.0f; }));
        std::printf("%s: setActive(true) refused in %.3f ms\n", refusedSetUp ? "after a refused set-up" : "no set-up",
                    ms);
        host.setActiveOnly(false);
        ASSERT_EQ(host.setupOnly(48000.0, 512), Steinberg::kResultOk);
        ASSERT_EQ(host.setActiveOnly(true), Steinberg::kResultOk);
        const auto sound = host.render(std::vector<std::vector<float>>(2, std::vector<float>(2048, 0.25f)), 512);
        double peak = 0.0;
        for (float v : sound[0])
            peak = std::max(peak, static_cast<double>(std::fabs(v)));
        EXPECT_GT(peak, 0.01) << "the first blocks after the activation are silent";
        host.setActiveOnly(false);
    }
}

// What an instance keeps from its creation and set-up lies outside the main heap of the
// thread that made them (Ardour makes both on its GUI thread, and grows its own
// processing buffers there right after, with its process lock held). The main heap is
// the only one the C library grows with brk: with a first instance alive (the module
// and what it keeps once per process), a second one made and set up on this thread (the
// process's first) moves the break by no more than the host's own few objects.
TEST(Preparation, AnInstanceKeepsItsObjectsOffTheMainHeap)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps no main heap";
#else
    ASSERT_EQ(static_cast<long>(syscall(SYS_gettid)), static_cast<long>(getpid())) << "not the process's first thread";
    RawHost first(qvltest::pluginPath(), 32);
    ASSERT_EQ(first.setupOnly(48000.0, 512), Steinberg::kResultOk);
    const auto* before = static_cast<const char*>(sbrk(0));
    RawHost second(qvltest::pluginPath(), 32);
    ASSERT_EQ(second.setupOnly(48000.0, 512), Steinberg::kResultOk);
    const long grown = static_cast<const char*>(sbrk(0)) - before;
    std::printf("the main heap grew by %ld KiB\n", grown / 1024);
    // Made there, the processor, the framework's objects and the engine's queues and
    // arrays took some 4 MB.
    EXPECT_LT(grown, 1L << 20);
#endif
}

// A largest block size that cannot be run (0, -1) is refused by setupProcessing; any
// other, up to INT_MAX, is accepted and throws nothing out of the VST3 call. No size
// makes more than the longest piece the plug-in renders at once: a largest block of any
// size costs what one of that piece costs.
TEST(Preparation, AbsurdLargestBlocksAreRefusedOrCostNothing)
{
    const struct {
        int maxBlock;
        bool accepted;
    } cases[] = {{16384, true}, {0, false}, {-1, false}, {INT_MAX, true}, {1 << 27, true}, {1 << 24, true}};
    double piece = 0.0; // what the longest piece costs
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxBlock);
        RawHost host(qvltest::pluginPath());
        const double before = residentMegabytes();
        const int r = host.setupOnly(48000.0, c.maxBlock);
        EXPECT_EQ(r == Steinberg::kResultOk, c.accepted);
        if (!c.accepted)
            continue;
        host.activate(48000.0, c.maxBlock);
        const auto out = host.render(std::vector<std::vector<float>>(2, std::vector<float>(48000, 0.25f)), 4096);
        double peak = 0.0;
        for (float v : out[0])
            peak = std::max(peak, static_cast<double>(std::fabs(v)));
        EXPECT_GT(peak, 0.01);
        const double grown = residentMegabytes() - before;
        std::printf("largest block %d: %.0f MB more\n", c.maxBlock, grown);
        if (c.maxBlock == 16384)
            piece = grown;
        else // the same, within what the heap keeps from one instance to the next
            EXPECT_LT(grown, piece + 48.0);
        host.deactivate();
    }
}

// No block runs the engine while another thread holds it (a preparation, a change of
// state, a save): blocks of noise back to back while the host's audio thread sets up
// other rates and re-activates, the host saves and switches the activation from its own
// thread.
TEST(Preparation, NoBlockRunsBesideAHoldOfTheEngine)
{
    RawHost host(qvltest::pluginPath());
    const std::uint64_t before = RawHost::moduleCount("blocksBesideHolds");
    host.setHostile(true);
    host.activate(48000.0, 512);
    host.startBlocks(64);
    for (int i = 0; i < 6; ++i) {
        host.reactivateOnBlockThread(i % 2 == 0 ? 44100.0 : 48000.0);
        host.waitBlocks(50);
        host.save();
        if (i % 3 == 2) {
            host.setActiveOnly(false);
            host.setActiveOnly(true);
        }
    }
    host.stopBlocks();
    EXPECT_EQ(RawHost::moduleCount("blocksBesideHolds") - before, 0u);
}

// Every change a block carries around an activation on the host's audio thread is taken
// and heard, and the save holds it: Volume runs toward -12 dB in blocks around one
// activation at a new rate, Bypass goes on in one block around another.
TEST(Preparation, ChangesBlocksCarryAroundAnActivationAreTaken)
{
    RawHost host(qvltest::pluginPath());
    std::vector<std::vector<float>> input(2, std::vector<float>(24000));
    for (auto& channel : input)
        for (std::size_t i = 0; i < channel.size(); ++i)
            channel[i] = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0));
    auto level = [&](const std::vector<RawHost::Point>& points) {
        const auto out = host.render(input, 512, points);
        double peak = 0.0;
        for (std::size_t i = 12000; i < out[0].size(); ++i)
            peak = std::max(peak, static_cast<double>(std::fabs(out[0][i])));
        return peak;
    };
    host.activate(48000.0, 512);
    const double before = level({});
    host.startBlocks(256);
    host.waitBlocks(4);

    const double target = (-12.0 + 18.0) / 36.0; // Volume runs from -18 to +18 dB
    for (int k = 1; k <= 40; ++k) {
        host.automate("Volume", 0.5 + (target - 0.5) * k / 40.0);
        if (k == 20)
            host.reactivateOnBlockThread(44100.0);
        host.waitBlocks(1);
    }
    host.waitBlocks(4);
    EXPECT_NEAR(RawHost::savedValue(host.save(), "Volume"), -12.0, 1e-3);

    host.automate("Bypass", 1.0);
    host.reactivateOnBlockThread(48000.0);
    host.waitBlocks(4);
    host.stopBlocks();
    // Bypassed: the input passes as it is.
    const auto out = host.render(input, 512);
    EXPECT_EQ(out[0][20000], input[0][20000]) << "the bypass sent at the activation was lost";
    level({{"Bypass", 0, 0.0}});
    const double after = level({});
    std::printf("output level %.4f before, %.4f after (%.2f dB)\n", before, after, 20.0 * std::log10(after / before));
    // The room's late part draws its delays anew at each preparation, so the peak of
    // sine and room moves by a few dB from one preparation to the next; a lane lost
    // leaves the output within 2 dB of where it was.
    EXPECT_NEAR(20.0 * std::log10(after / before), -12.0, 4.0);
}

} // namespace
