#include "tools/vst3-replay/PrepareCycles.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tools/vst3-replay/ThreadAllocations.h"

namespace qvlreplay {

namespace {

// The resident size of this process in MB.
double residentMb()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return (double)resident * (double)sysconf(_SC_PAGESIZE) / (1024.0 * 1024.0);
}

// The anonymous part of the resident size in MB (heaps, stacks; not the module's file).
double residentAnonymousMb()
{
    double kb = 0.0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr)
            if (std::sscanf(line, "RssAnon: %lf", &kb) == 1)
                break;
        std::fclose(f);
    }
    return kb / 1024.0;
}

// The fewest heap blocks live over half a second, sampled every 5 ms: what stays when
// the threads that hold a block for a moment have let it go. Allocates nothing.
long long quietLiveAllocations()
{
    long long fewest = qvlreplay::liveAllocations();
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fewest = std::min(fewest, qvlreplay::liveAllocations());
    }
    return fewest;
}

} // namespace

nlohmann::json runPrepareCycles(Session& session, int cycles, int probeChannels, int probeEvery, unsigned seed,
                                int maxBlock, bool freshThreads)
{
    struct Config {
        double rate;
        int channels, block;
    };
    const double rates[] = {44100, 48000, 88200, 96000, 192000};
    std::mt19937 rng(seed);
    nlohmann::json probes = nlohmann::json::array(), all = nlohmann::json::array(),
                   heapAtProbes = nlohmann::json::array();
    BlockPlan plan;
    int others = 0;
    // What the probes find, kept in storage reserved up front: the count of blocks not
    // freed sees none of this loop's own.
    struct HeapAtProbe {
        struct mallinfo2 heap;
        double anonymousMb;
    };
    std::vector<HeapAtProbe> heapAt;
    std::vector<long long> liveAtProbes;
    heapAt.reserve(static_cast<std::size_t>(cycles));
    liveAtProbes.reserve(static_cast<std::size_t>(cycles));
    for (int k = 0; k < cycles; ++k) {
        Config c{48000, probeChannels, 512};
        const bool probe = k % probeEvery == 0;
        if (!probe) {
            // Every rate once first: each reads its datasets from the module the first
            // time, which the resident size shows once and for all.
            const int r = others < 5 ? others : std::uniform_int_distribution<int>(0, 4)(rng);
            ++others;
            c = {rates[r], std::uniform_int_distribution<int>(2, 32)(rng),
                 std::uniform_int_distribution<int>(16, maxBlock)(rng)};
        }
        auto cycle = [&] {
            if (!session.arrange(c.channels))
                throw std::runtime_error("the plug-in refused an arrangement");
            session.activate(c.rate, c.block);
            juce::AudioBuffer<float> input(c.channels, c.block * 4), output;
            input.clear();
            plan.fixed = {c.block};
            plan.next = 0;
            session.render(input, output, plan, false);
            session.deactivate();
        };
        if (freshThreads) {
            std::exception_ptr failed;
            std::thread([&] {
                try {
                    cycle();
                } catch (...) {
                    failed = std::current_exception();
                }
            }).join();
            if (failed)
                std::rethrow_exception(failed);
        } else {
            cycle();
        }
        // Blocks not freed, counted before this loop's own records grow. The plug-in's
        // other threads (the framework's message thread, the settler, timers) hold a few
        // blocks for a moment now and then, longer on a loaded machine: the count is the
        // fewest seen while they are given half a second to let them go. A block kept for
        // good is in every sample.
        if (probe)
            liveAtProbes.push_back(quietLiveAllocations());
        const double mb = std::round(residentMb() * 10.0) / 10.0;
        all.push_back(mb);
        if (probe) {
            probes.push_back(mb);
            // Where the resident memory is: in use, or freed and kept by the C library.
            heapAt.push_back({mallinfo2(), residentAnonymousMb()});
        }
    }
    for (std::size_t i = 0; i < heapAt.size(); ++i) {
        const auto& heap = heapAt[i].heap;
        heapAtProbes.push_back({{"inUseMb", std::round((double)(heap.uordblks + heap.hblkhd) / 104857.6) / 10.0},
                                {"freeKeptMb", std::round((double)heap.fordblks / 104857.6) / 10.0},
                                {"arenaMb", std::round((double)heap.arena / 104857.6) / 10.0},
                                {"anonymousMb", std::round(heapAt[i].anonymousMb * 10.0) / 10.0},
                                {"liveAllocations", liveAtProbes[i]}});
    }
    nlohmann::json answer = {{"cycles", cycles},
                             {"probeEvery", probeEvery},
                             {"rssMb", all},
                             {"probeRssMb", probes},
                             {"probeHeap", heapAtProbes}};
    if (probes.size() >= 3) {
        // The first probe comes before any other configuration was seen; the second,
        // after a first spread of them, is the footprint repeated prepares return to.
        const double first = probes[1].get<double>(), last = probes.back().get<double>();
        answer["firstMb"] = first;
        answer["lastMb"] = last;
        answer["growth"] = last / first - 1.0;
        // The same for the anonymous part alone (what the heaps hold).
        const double firstAnon = heapAtProbes[1]["anonymousMb"].get<double>();
        const double lastAnon = heapAtProbes.back()["anonymousMb"].get<double>();
        answer["anonymousGrowth"] = firstAnon > 0.0 ? lastAnon / firstAnon - 1.0 : 0.0;
    }
    return answer;
}

} // namespace qvlreplay
