// What a host does while the plug-in prepares its engine on a thread of its own (after
// an activation on the host's audio thread, as Ardour makes after every insert and
// load): state calls, automation and bypass, offline renders, and the sound that comes
// back afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <pluginterfaces/vst/ivstaudioprocessor.h>

#include "tests/hosts/ForkedRender.h"
#include "tests/hosts/RawHost.h"
#include "tests/integration/HostRunner.h"

namespace {

using qvltest::RawHost;
using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

bool settling() { return RawHost::moduleCount("settling") != 0; }

// Waits (a minute at the most) until no processor of the module is settling.
void awaitSettled()
{
    for (int i = 0; i < 6000 && settling(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The host's audio thread re-activates the plug-in at another rate, as Ardour does:
// the preparation is left to the settler. Answers whether it is still under way (and
// how long setActive(true) took there, when asked).
bool startSettle(RawHost& host, double rate, std::vector<double>* activations = nullptr)
{
    awaitSettled();
    const double ms = host.reactivateOnBlockThread(rate);
    if (activations != nullptr)
        activations->push_back(ms);
    return settling();
}

// The resident memory of this process, in megabytes.
double residentMegabytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

// Mended: every change of state a host made during a settle (the host's own thread, or
// any other) waited for the whole preparation and the second of silence to run (a
// median of 310 ms at 48 kHz, up to 2.2 s at 192 kHz). The settler lets the engine go
// within one engine block when another thread waits for it, and takes it up again
// after. Each call, made while a settle is under way, returns at once.
TEST(Settle, StateCallsDuringASettleNeverWaitForIt)
{
    RawHost host(qvltest::pluginPath());
    host.activate(48000.0, 512);
    host.startBlocks(256);
    host.waitBlocks(4);
    const struct {
        const char* name;
        std::function<void()> call;
        std::function<void()> after; // back to an active plug-in
    } calls[] = {
        {"setActive(false)", [&] { host.setActiveOnly(false); }, [&] { host.setActiveOnly(true); }},
        {"setupProcessing", [&] { host.setupOnly(48000.0, 512); }, [] {}},
        {"setBusArrangements", [&] { host.setBusArrangements({0x3}, {0x3}); }, [] {}},
        {"activateBus", [&] { host.activateBusOnly(false, true); }, [] {}},
    };
    std::vector<double> activations;
    for (const auto& c : calls) {
        std::vector<double> took;
        for (int trial = 0; trial < 8; ++trial) {
            if (!startSettle(host, trial % 2 == 0 ? 44100.0 : 48000.0, &activations))
                continue; // over before the call could come
            // At several moments of the settle: its loading and its warm-up.
            std::this_thread::sleep_for(std::chrono::milliseconds(25 * (trial % 4)));
            if (!settling())
                continue;
            const Clock::time_point start = Clock::now();
            c.call();
            took.push_back(millisecondsSince(start));
            c.after();
        }
        ASSERT_GE(took.size(), 4u) << c.name << ": the settles ended before a call could come";
        std::printf("%s during a settle: median %.2f ms, longest %.2f ms (%zu calls)\n", c.name, median(took),
                    *std::max_element(took.begin(), took.end()), took.size());
        // One engine block of the settler (a few ms) and the call's own work; far above
        // that on a loaded machine, far below the settle it waited for.
        EXPECT_LT(median(took), 20.0) << c.name;
    }
    host.stopBlocks();
    // What the settler takes over stays off the host's audio thread.
    std::printf("setActive(true) on the audio thread: median %.2f ms (%zu activations)\n", median(activations),
                activations.size());
    EXPECT_LT(median(activations), 20.0);
}

// Mended: while the settler held the engine, the blocks returned silence before they
// handed on their parameter changes: automation sent during a settle was lost (the
// output and the save stayed at the value from before), and so was a bypass. Every
// change a block carries is taken and heard once the engine sounds, and the save
// holds it. Volume runs toward -12 dB in blocks during one settle, Bypass goes on in
// one block during another.
TEST(Settle, ChangesBlocksCarryDuringASettleAreTaken)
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

    ASSERT_TRUE(startSettle(host, 44100.0));
    const double target = (-12.0 + 18.0) / 36.0; // Volume runs from -18 to +18 dB
    int sent = 0;
    for (int k = 1; k <= 40 && settling(); ++k, ++sent) {
        host.automate("Volume", 0.5 + (target - 0.5) * k / 40.0);
        host.waitBlocks(1);
    }
    host.automate("Volume", target);
    EXPECT_GT(sent, 0);
    awaitSettled();
    host.waitBlocks(4);
    std::printf("%d Volume points sent during the settle\n", sent + 1);
    EXPECT_NEAR(RawHost::savedValue(host.save(), "Volume"), -12.0, 1e-3);

    ASSERT_TRUE(startSettle(host, 48000.0));
    host.automate("Bypass", 1.0);
    awaitSettled();
    host.waitBlocks(4);
    host.stopBlocks();
    // Bypassed: the input passes as it is.
    const auto out = host.render(input, 512);
    EXPECT_EQ(out[0][20000], input[0][20000]) << "the bypass sent during the settle was lost";
    level({{"Bypass", 0, 0.0}});
    const double after = level({});
    std::printf("output level %.4f before, %.4f after (%.2f dB)\n", before, after, 20.0 * std::log10(after / before));
    // The room's late part draws its delays anew at each preparation, so the peak of
    // sine and room moves by a few dB from one preparation to the next; a lane lost
    // in the settle leaves the output within 2 dB of where it was.
    EXPECT_NEAR(20.0 * std::log10(after / before), -12.0, 4.0);
}

// Mended: an offline render heard what a background thread had not finished: the
// dataset of a Mode chosen at its first block sounded only once the low-priority
// builder had made it (or never, when it came too late), and a render that came during
// a settle was silent until the settler was done. Offline blocks wait for the
// preparation they need: renders from one instance (forked, so that their random seeds
// are equal), made at once with threads busy beside them, are equal sample for sample
// to one made after the builds were done.
TEST(Settle, OfflineRendersWaitForThePreparationTheyNeed)
{
    const std::vector<std::vector<float>> input(2, std::vector<float>(3 * 44100, 0.25f));
    const std::vector<RawHost::Point> movie = {{"Mode", 0, 1.0}};
    RawHost host(qvltest::pluginPath());
    host.setOffline(true);
    auto run = [&](bool wait) {
        return [&, wait] {
            std::atomic<bool> busy{!wait};
            std::vector<std::thread> load;
            for (int i = 0; i < 4 && !wait; ++i)
                load.emplace_back([&] {
                    volatile double x = 1.0;
                    while (busy.load())
                        x = x * 1.0000001 + 1e-9;
                });
            host.activate(44100.0, 512);
            for (int i = 0; wait && i < 6000 && RawHost::moduleCount("datasetBuildsPending") != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            auto out = host.render(input, 512, movie)[0];
            busy = false;
            for (auto& t : load)
                t.join();
            return out;
        };
    };
    bool okWaited = false;
    const auto waited = qvltest::inChild(run(true), okWaited);
    ASSERT_TRUE(okWaited);
    for (int render = 0; render < 10; ++render) {
        bool ok = false;
        const auto atOnce = qvltest::inChild(run(false), ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(atOnce.size(), waited.size());
        std::size_t firstDifference = atOnce.size();
        for (std::size_t i = 0; i < atOnce.size() && firstDifference == atOnce.size(); ++i)
            if (atOnce[i] != waited[i])
                firstDifference = i;
        EXPECT_EQ(firstDifference, atOnce.size()) << "render " << render << " differs from sample " << firstDifference;
    }

    // A host that goes offline (freewheels) while the settler prepares: its first
    // blocks wait for it, and none is silent.
    RawHost freewheeling(qvltest::pluginPath());
    freewheeling.activate(48000.0, 512);
    freewheeling.startBlocks(256);
    freewheeling.waitBlocks(4);
    ASSERT_TRUE(startSettle(freewheeling, 44100.0));
    freewheeling.stopBlocks();
    freewheeling.setOffline(true);
    const auto out = freewheeling.render(std::vector<std::vector<float>>(2, std::vector<float>(22050, 0.25f)), 512);
    const auto latency = static_cast<std::size_t>(freewheeling.latency());
    std::size_t silent = 0;
    for (std::size_t i = latency + 512; i < out[0].size(); ++i)
        silent += out[0][i] == 0.0f ? 1u : 0u;
    EXPECT_EQ(silent, 0u) << "samples of the offline render were silent";
}

// Mended: sound came back after a settle, and after a rate the engine does not run at
// (the host's audio thread activating at one, then at a supported one), at full level
// at once: a click (the largest step in its first 5 ms 7 to 34 dB above
// the steady signal's). It fades in over a few milliseconds. A 1 kHz tone runs through
// blocks on the host's thread; after the silence, the first 5 ms of sound step no
// further than the steady sound in the last second.
TEST(Settle, SoundComesBackWithoutAStep)
{
    const struct {
        const char* name;
        std::function<void(RawHost&)> silenceThenSound;
    } resumptions[] = {
        {"after a settle", [](RawHost& h) { ASSERT_TRUE(startSettle(h, 44100.0)); }},
        {"after a rate the engine does not run at",
         [](RawHost& h) {
             h.reactivateOnBlockThread(32000.0);
             h.waitBlocks(200);
             h.reactivateOnBlockThread(44100.0);
         }},
    };
    for (const auto& r : resumptions) {
        SCOPED_TRACE(r.name);
        RawHost host(qvltest::pluginPath());
        host.activate(48000.0, 512);
        host.feedBlocks(
            [](long frame) { return 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * frame / 48000.0)); },
            std::size_t{1} << 23);
        host.startBlocks(256);
        host.waitBlocks(400);
        r.silenceThenSound(host);
        awaitSettled();
        host.waitBlocks(2000);
        host.stopBlocks();
        const auto& out = host.recording();
        const auto recorded = std::min(out.size(), static_cast<std::size_t>(host.blocks()) * 256);
        ASSERT_GT(recorded, 48000u);
        // The sound after the last stretch of digital silence (at least 100 ms).
        std::size_t resumed = 0, zeros = 0;
        for (std::size_t i = 0; i < recorded; ++i) {
            if (out[i] == 0.0f) {
                ++zeros;
                continue;
            }
            if (zeros >= 4800)
                resumed = i;
            zeros = 0;
        }
        ASSERT_GT(resumed, 0u) << "no silence before the sound came back";
        auto largestStep = [&](std::size_t from, std::size_t to) {
            double step = 0.0;
            for (std::size_t i = from + 1; i < to; ++i)
                step = std::max(step, static_cast<double>(std::fabs(out[i] - out[i - 1])));
            return step;
        };
        // From its first sample above -80 dB (the room starts fainter).
        while (resumed < recorded && std::fabs(out[resumed]) <= 1.0e-4f)
            ++resumed;
        ASSERT_LT(resumed + 240, recorded);
        const double first = largestStep(resumed - 1, resumed + 240);
        const double steady = largestStep(recorded - 48000, recorded);
        std::printf("%s: largest step %.4f in the first 5 ms, %.4f steady (%.1f dB)\n", r.name, first, steady,
                    20.0 * std::log10(first / steady));
        // Within 2 dB of it (what one second of the steady sound varies by); a click is
        // 7 dB and more above it.
        EXPECT_LE(first, 1.25 * steady);
    }
}

// Mended: a settle that ended while the input was silent left its fade waiting for the
// first sound, however late it came: the first impulse of an Ardour export half a second
// in was 16 dB down on the reference render (its first 4 ms faded). Only the sound the
// input had when the engine came back fades in; here the input is silent then, and two
// impulses half a second apart, the first well after the resumption, come out alike.
TEST(Settle, SoundLongAfterASilentResumptionIsNotFaded)
{
    RawHost host(qvltest::pluginPath());
    host.activate(48000.0, 512);
    auto onset = std::make_shared<std::atomic<long>>(std::numeric_limits<long>::max());
    host.feedBlocks(
        [onset](long frame) {
            const long at = onset->load();
            return frame == at || frame == at + 24000 ? 0.5f : 0.0f;
        },
        std::size_t{1} << 22);
    host.startBlocks(256);
    host.waitBlocks(100);
    ASSERT_TRUE(startSettle(host, 44100.0));
    awaitSettled();
    host.waitBlocks(20);
    const long first = (host.blocks() + 40) * 256;
    onset->store(first);
    while (host.blocks() * 256 < first + 48000 + 24000)
        host.waitBlocks(10);
    host.stopBlocks();
    const auto& out = host.recording();
    const auto peak = [&](long from) {
        double p = 0.0;
        for (long i = from; i < from + 12000 && i < static_cast<long>(out.size()); ++i)
            p = std::max(p, static_cast<double>(std::fabs(out[static_cast<std::size_t>(i)])));
        return p;
    };
    const double one = peak(first), two = peak(first + 24000);
    ASSERT_GT(two, 1.0e-3) << "the second impulse was not heard";
    EXPECT_NEAR(20.0 * std::log10(std::max(one, 1.0e-9) / two), 0.0, 1.0) << "the first impulse came out faded";
}

// Mended: setupProcessing took any largest block size: 2^24 made setActive take a
// minute and 2.5 GB, 2^27 and INT_MAX threw std::bad_alloc out of the VST3 call (a host
// without a catch ends), and 0 and -1 were accepted. No size and no block length makes
// more than the longest piece the plug-in renders at once; what cannot be run is
// refused.
TEST(Settle, AbsurdLargestBlocksAreRefusedOrCostNothing)
{
    const struct {
        int maxBlock;
        bool accepted;
    } cases[] = {{0, false}, {-1, false}, {INT_MAX, true}, {1 << 27, true}, {1 << 24, true}};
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
        EXPECT_LT(grown, 400.0);
        host.deactivate();
    }
}

// No block runs the engine while another thread holds it (a preparation on the settler,
// a change of state, a save): blocks of noise back to back while the host's audio
// thread re-activates at other rates, the host saves and switches the activation from
// its own thread.
TEST(Settle, NoBlockRunsBesideAHoldOfTheEngine)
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
        awaitSettled();
    }
    host.stopBlocks();
    EXPECT_EQ(RawHost::moduleCount("blocksBesideHolds") - before, 0u);
}

} // namespace
