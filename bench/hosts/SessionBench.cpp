// Host-facing timings of the built VST3, driven as a raw VST3 host drives it (the raw
// host of tests/hosts, in this process):
//  - a save while the transport plays, right after a parameter change, with blocks at
//    the pace of a sound card at periods of 256 and 4096 samples (48 kHz); the anchor
//    is the host period;
//  - getState and setState at moments after an activation on the host's audio thread,
//    and once the host set up again elsewhere with no block yet; the anchor is the same
//    call made with the plug-in playing and nothing else going on;
//  - an activation: the first of a fresh instance (nothing loaded yet), again at the
//    same rate and block size (after silence, and after sound: the engine then settles
//    again), at a new block size and at a new rate; the anchor is the first activation;
//  - a rate sweep: the first activation of a fresh instance at each supported rate and
//    at two the datasets are not made for; the anchor is the first at 48 kHz;
//  - Ardour's order on its audio thread: setActive(false) and setActive(true) called by
//    the block thread (at a real-time priority, and without one as Ardour with
//    real-time off) between two blocks, after an insert while playing (a parameter set
//    since the first activation) and after a session load (a state restored since);
//  - a validator's sequence of calls: instances created, activated and deactivated
//    again and again at 44.1 kHz with a few blocks of varying length each, instances of
//    other channel counts beside them.
// Every figure is the median (and best) of its rounds.
//   session_bench [--quick | --audio-thread | --state-calls | --rates [rounds [rate]]]  (the last three:
//   Ardour's order, the state calls after activations, or the rate sweep (or one of its rates) alone)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "tests/hosts/RawHost.h"
#include "tests/hosts/StateCallMoments.h"
#include "tests/integration/HostRunner.h"

namespace {

using qvltest::RawHost;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double timed(const std::function<void()>& f)
{
    const auto start = Clock::now();
    f();
    return msSince(start);
}

void saveWhilePlaying(int rounds)
{
    std::printf("save while the transport plays (48 kHz, a change right before each save)\n");
    std::printf("%8s %12s %12s %12s %16s\n", "period", "median ms", "best ms", "longest ms", "median/period");
    for (int period : {256, 4096}) {
        RawHost host(qvltest::pluginPath());
        host.setPlaying(true);
        host.activate(48000.0, period);
        host.startBlocks(period, true);
        host.waitBlocks(3);
        std::vector<double> ms;
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> value(0.1, 0.9);
        for (int r = 0; r < rounds; ++r) {
            host.setParameter("Volume", value(rng));
            ms.push_back(timed([&] { host.save(); }));
            std::this_thread::sleep_for(std::chrono::milliseconds(7 + r % 13));
        }
        host.deactivate();
        const double periodMs = 1000.0 * period / 48000.0;
        std::printf("%8d %12.3f %12.3f %12.3f %16.3f\n", period, qvlbench::median(ms), qvlbench::best(ms),
                    *std::max_element(ms.begin(), ms.end()), qvlbench::median(ms) / periodMs);
    }
}

void activations(int rounds)
{
    std::printf("\nactivation (setupProcessing and setActive; no other instance alive)\n");
    std::vector<double> first, same, afterSound, block, rate, back;
    std::vector<std::vector<float>> sound(2, std::vector<float>(9600));
    for (std::size_t i = 0; i < sound[0].size(); ++i)
        sound[0][i] = sound[1][i] = (i % 97 == 0) ? 0.5f : 0.0f;
    for (int r = 0; r < rounds; ++r) {
        RawHost host(qvltest::pluginPath());
        first.push_back(timed([&] { host.activate(48000.0, 512); }));
        host.deactivate();
        same.push_back(timed([&] { host.activate(48000.0, 512); }));
        host.render(sound, 512);
        host.deactivate();
        afterSound.push_back(timed([&] { host.activate(48000.0, 512); }));
        host.deactivate();
        block.push_back(timed([&] { host.activate(48000.0, 1024); }));
        host.deactivate();
        rate.push_back(timed([&] { host.activate(96000.0, 1024); }));
        host.deactivate();
        back.push_back(timed([&] { host.activate(48000.0, 512); }));
        host.deactivate();
    }
    const double anchor = qvlbench::median(first);
    std::printf("%-36s %12s %12s %12s\n", "", "median ms", "best ms", "vs first");
    auto row = [&](const char* name, const std::vector<double>& v) {
        std::printf("%-36s %12.2f %12.2f %12.3f\n", name, qvlbench::median(v), qvlbench::best(v),
                    qvlbench::median(v) / anchor);
    };
    row("first (48 kHz, 512)", first);
    row("again, same rate and block", same);
    row("again, after sound", afterSound);
    row("new block size (48 kHz, 1024)", block);
    row("new rate (96 kHz, 1024)", rate);
    row("back to the first (48 kHz, 512)", back);
}

// CPU time of every thread of this process so far (the plug-in's helpers included).
double processCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// The wall time until a fresh instance is ready at each rate (its activation on the
// thread that made it loads and settles in place), and the process's CPU time in it,
// which a loaded machine disturbs less.
void rateSweep(int rounds, double only = 0.0)
{
    std::printf("\nfirst activation of a fresh instance, by rate (512-sample blocks)\n");
    std::printf("%-24s %10s %10s %10s %10s %10s %10s\n", "", "median ms", "best ms", "longest ms", "vs 48 kHz",
                "CPU ms", "CPU vs 48");
    const std::vector<double> sweep{48000.0, 44100.0, 88200.0, 96000.0, 192000.0, 22050.0, 352800.0};
    const std::vector<double> rates = only > 0.0 ? std::vector<double>{only} : sweep;
    double anchor = 0.0, cpuAnchor = 0.0;
    for (const double rate : rates) {
        std::vector<double> ms, cpu;
        for (int r = 0; r < rounds; ++r) {
            RawHost host(qvltest::pluginPath());
            const double cpuBefore = processCpuMs();
            ms.push_back(timed([&] { host.activate(rate, 512); }));
            cpu.push_back(processCpuMs() - cpuBefore);
            host.deactivate();
        }
        if (anchor == 0.0) {
            anchor = qvlbench::median(ms);
            cpuAnchor = qvlbench::median(cpu);
        }
        char name[64];
        std::snprintf(name, sizeof name, "%g kHz%s", rate / 1000.0,
                      rate == 22050.0 || rate == 352800.0 ? " (no sound)" : "");
        std::printf("%-24s %10.2f %10.2f %10.2f %10.3f %10.2f %10.3f\n", name, qvlbench::median(ms), qvlbench::best(ms),
                    *std::max_element(ms.begin(), ms.end()), qvlbench::median(ms) / anchor, qvlbench::median(cpu),
                    qvlbench::median(cpu) / cpuAnchor);
    }
}

// Ardour's order: the first activation on the host's own thread, then something from
// outside (a parameter set while playing, or a restored state), then setActive(false)
// and setActive(true) on the audio thread between two blocks.
void onTheAudioThread(int rounds, bool realTimeThread)
{
    std::printf("\nsetActive(true) on the audio thread (48 kHz, 256-sample periods, %s), Ardour's order\n",
                realTimeThread ? "real-time priority" : "no real-time priority");
    std::vector<std::uint8_t> state;
    {
        RawHost maker(qvltest::pluginPath());
        maker.setParameter("Contour", 0.0);
        maker.setParameter("Volume", 0.3);
        state = maker.save();
    }
    bool realTime = true;
    std::vector<double> insert, load;
    for (int r = 0; r < rounds; ++r) {
        for (const bool loading : {false, true}) {
            RawHost host(qvltest::pluginPath());
            host.setPlaying(true);
            host.activate(48000.0, 256);
            if (loading)
                host.restore(state);
            host.setRealTimeBlocks(realTimeThread);
            host.startBlocks(256, true);
            host.waitBlocks(3);
            if (!loading)
                host.setParameter("Volume", 0.4);
            host.waitBlocks(2);
            (loading ? load : insert).push_back(host.reactivateOnBlockThread());
            realTime = realTime && host.realTimeBlocksRun() == realTimeThread;
            host.waitBlocks(3);
            host.deactivate();
        }
    }
    std::printf("%-36s %12s %12s %12s\n", "", "median ms", "best ms", "longest ms");
    for (const auto* v : {&insert, &load})
        std::printf("%-36s %12.2f %12.2f %12.2f\n", v == &insert ? "insert while playing" : "session load",
                    qvlbench::median(*v), qvlbench::best(*v), *std::max_element(v->begin(), v->end()));
    if (!realTime)
        std::printf("(the block thread could not take a real-time priority here)\n");
}

void onTheAudioThread(int rounds)
{
    for (const bool realTimeThread : {true, false})
        onTheAudioThread(rounds, realTimeThread);
}

// getState and setState made at moments from 0 to 600 ms after the host's audio thread
// set up another rate and activated (48 and 192 kHz, the rates changing among four),
// against the same calls made right before each activation with the plug-in playing
// and nothing else going on (the anchor); and made once the host stopped its blocks and
// set up again on another thread, before it sends a block.
void stateCallsAfterActivations(int rounds)
{
    std::printf("\nstate calls after an activation on the audio thread (256-sample blocks back to back)\n");
    std::printf("%-34s %12s %12s %12s %12s\n", "", "idle ms", "ms", "longest ms", "vs idle");
    using qvltest::StateCallMoment;
    std::vector<double> ms[3];
    const auto measure = [&](StateCallMoment moment, const std::function<void()>& call) {
        ms[static_cast<std::size_t>(moment)].push_back(timed(call));
    };
    const auto done = [&](double rate, const char* name) {
        const auto& idle = ms[static_cast<std::size_t>(StateCallMoment::idle)];
        const double anchor = qvlbench::median(idle);
        for (const auto moment : {StateCallMoment::afterActivation, StateCallMoment::noBlockYet}) {
            auto& v = ms[static_cast<std::size_t>(moment)];
            char row[80];
            std::snprintf(row, sizeof row, "%g kHz, %s%s", rate / 1000.0, name,
                          moment == StateCallMoment::noBlockYet ? ", no block yet" : ", after");
            std::printf("%-34s %12.3f %12.3f %12.3f %12.2f\n", row, anchor, qvlbench::median(v),
                        *std::max_element(v.begin(), v.end()), qvlbench::median(v) / anchor);
        }
        for (auto& v : ms)
            v.clear();
    };
    qvltest::stateCallsAroundActivations(rounds, std::max(1, rounds / 3), measure, done);
}

// A few blocks of varying length on the calling thread.
void someBlocks(RawHost& host, int channels)
{
    std::vector<std::vector<float>> input(static_cast<std::size_t>(channels), std::vector<float>(1024 + 512 + 333 + 1));
    host.render(input, 1024);
    host.render(input, 333);
}

void validatorSequence(int rounds)
{
    std::printf("\na validator's call sequence (44.1 kHz; 2, 6 and 12 channels)\n");
    std::vector<double> total, anchor;
    for (int r = 0; r < rounds; ++r) {
        total.push_back(timed([&] {
            for (int channels : {2, 6, 12}) {
                RawHost host(qvltest::pluginPath(), channels);
                for (int k = 0; k < 12; ++k) {
                    host.activate(44100.0, 1024);
                    someBlocks(host, channels);
                    host.deactivate();
                }
                // A second instance beside the first, as the validator's state tests make.
                RawHost other(qvltest::pluginPath(), channels);
                other.activate(44100.0, 1024);
                someBlocks(other, channels);
                other.restore(host.save());
                other.deactivate();
            }
        }));
        RawHost single(qvltest::pluginPath());
        anchor.push_back(timed([&] { single.activate(44100.0, 1024); }));
        single.deactivate();
    }
    std::printf("%-36s %12s %12s %22s\n", "", "median ms", "best ms", "vs one first activation");
    std::printf("%-36s %12.1f %12.1f %22.2f\n", "whole sequence", qvlbench::median(total), qvlbench::best(total),
                qvlbench::median(total) / qvlbench::median(anchor));
}

} // namespace

int main(int argc, char** argv)
{
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    if (argc > 1 && std::strcmp(argv[1], "--audio-thread") == 0) {
        onTheAudioThread(7);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--state-calls") == 0) {
        stateCallsAfterActivations(20);
        std::fflush(nullptr);
        std::_Exit(0);
    }
    if (argc > 1 && std::strcmp(argv[1], "--rates") == 0) {
        // --rates [rounds [one rate in Hz]]
        rateSweep(argc > 2 ? std::max(1, std::atoi(argv[2])) : 5, argc > 3 ? std::atof(argv[3]) : 0.0);
        return 0;
    }
    saveWhilePlaying(quick ? 3 : 30);
    stateCallsAfterActivations(quick ? 4 : 20);
    activations(quick ? 1 : 5);
    rateSweep(quick ? 1 : 3);
    onTheAudioThread(quick ? 1 : 7);
    validatorSequence(quick ? 1 : 3);
    std::fflush(nullptr);
    std::_Exit(0); // the module's threads may still run: no static destructors
}
