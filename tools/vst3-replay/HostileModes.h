#pragma once
// Call patterns of hostile hosts and broken sources, for qvl-vst3-replay (Main.cpp reads
// the options and hands these its own Session and block plan):
//  - blocks handed to several threads in turn, as hosts that process on a pool of
//    threads do (--block-threads N with --count-allocations);
//  - a stretch of broken samples on every input channel, as a broken plug-in upstream
//    sends them (--poison inf|nan|huge);
//  - a saved state restored while blocks run, beside the same state restored before
//    activation (--live-restore FILE): each channel's level at both ears after each;
//  - program changes or parameter changes from a controller thread at a fixed interval
//    while blocks run as fast as they can, with a save from a third thread halfway
//    (--flood programs|automation).
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <juce_audio_basics/juce_audio_basics.h>

#include <nlohmann/json.hpp>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/vst3-replay/ThreadAllocations.h"

namespace qvlreplay {

// Runs each counted block on one thread of a small pool: the first `fixedBlocks` blocks
// on the calling thread, then block by block on each thread in turn (the caller's own
// first), so that every other thread's first block comes after the warm-up.
class BlockThreads {
public:
    BlockThreads(int threads, int fixedBlocks);
    ~BlockThreads();
    BlockThreads(const BlockThreads&) = delete;
    BlockThreads& operator=(const BlockThreads&) = delete;

    // Runs work for the given block on its thread; returns when it is done.
    void run(int block, const std::function<void()>& work);
    int threads() const { return static_cast<int>(workers.size()) + 1; }

private:
    struct Worker {
        std::thread thread;
        const std::function<void()>* work = nullptr; // guarded by lock
        bool done = false;
    };
    void loop(Worker& w);

    std::vector<std::unique_ptr<Worker>> workers;
    int fixed = 0;
    bool stopping = false;
    std::mutex lock;
    std::condition_variable wake, finished;
};

// Overwrites `count` frames from `at` on every channel with one broken sample value:
// "inf" (+Inf), "nan" or "huge" (1e30); false for another kind.
bool poisonInput(juce::AudioBuffer<float>& input, const std::string& kind, int at, int count);

// The level in dB of channel ch over [from, from + count) (-200 for silence).
double windowDb(const juce::AudioBuffer<float>& audio, int ch, int from, int count);

// The heap in use (MB) and the largest resident size so far (MB).
double heapInUseMb();
double peakResidentMb();

// A 50 ms noise burst on each channel in turn, `gap` frames apart; the level of each at
// both ears in the window of its direct sound.
template <class Session, class Plan> nlohmann::json channelLevels(Session& s, Plan& plan, double rate, int gap)
{
    const int channels = s.channels;
    const int burst = static_cast<int>(0.05 * rate);
    juce::AudioBuffer<float> input(channels, gap * channels + gap), output;
    input.clear();
    juce::Random random(7);
    for (int k = 0; k < channels; ++k)
        for (int i = 0; i < burst; ++i)
            input.setSample(k, k * gap + i, random.nextFloat() - 0.5f);
    s.render(input, output, plan, false);
    nlohmann::json levels = nlohmann::json::array();
    const int window = burst + static_cast<int>(0.005 * rate);
    for (int k = 0; k < channels; ++k) {
        const int from = k * gap + s.latencyAtEnd;
        levels.push_back({windowDb(output, 0, from, window), windowDb(output, 1, from, window)});
    }
    return levels;
}

// The same saved state restored into an instance before it is activated, and into one
// that is active and processing (from another thread, between its blocks, as hosts load
// a preset during playback); then each instance's channel levels.
template <class Session, class Profile, class Plan>
nlohmann::json runLiveRestore(const std::string& bundle, const Profile& profile, const std::vector<std::uint8_t>& state,
                              int channels, double rate, Plan& plan)
{
    const int gap = static_cast<int>(0.25 * rate);
    nlohmann::json answer;
    {
        Session before(bundle, profile);
        before.restoreState(state);
        answer["restoredBefore"] = before.stateResult == Steinberg::kResultOk;
        before.arrange(channels);
        before.activate(rate, plan.maxBlock);
        answer["levelsBefore"] = channelLevels(before, plan, rate, gap);
        before.deactivate();
    }
    Session live(bundle, profile);
    live.arrange(channels);
    live.activate(rate, plan.maxBlock);
    juce::AudioBuffer<float> silence(channels, static_cast<int>(0.05 * rate)), output;
    silence.clear();
    for (int i = 0; i < 4; ++i)
        live.render(silence, output, plan, false);
    std::atomic<bool> restored{false};
    std::thread restorer([&] {
        live.restoreState(state);
        restored = true;
    });
    while (!restored)
        live.render(silence, output, plan, false);
    restorer.join();
    answer["restoredLive"] = live.stateResult == Steinberg::kResultOk;
    answer["levelsLive"] = channelLevels(live, plan, rate, gap);
    live.deactivate();
    return answer;
}

// Blocks rendered as fast as they come for `seconds` of wall-clock time while another
// thread makes a change through the edit controller every `intervalUs` microseconds:
// parameter `id` between 1 and 0 (the program-change parameter: the last and the first
// program) or 1 and 0.25 (any other). The first `stallSeconds` no
// block runs, as when a host holds its blocks back. Halfway a third thread saves the
// state. Reports how much audio was rendered in that time, the longest process() call
// and how many took longer than the audio they rendered, the heap calls inside them,
// the heap and resident size before and after, how long the save took, and the most
// events the plug-in's engines took from their queues or handed to their schedules in one
// block (when the module counts them).
template <class Session, class Plan>
nlohmann::json runFlood(Session& s, Steinberg::Vst::IEditController* controller, Steinberg::Vst::ParamID id,
                        bool programs, double intervalUs, double seconds, double stallSeconds, double rate, Plan& plan)
{
    using namespace Steinberg;
    // Times every process() call, counts those that took longer than the audio they
    // rendered, and the heap calls inside them.
    struct BlockTimer final : Session::BlockHooks {
        using Clock = std::chrono::steady_clock;
        Clock::time_point start{};
        double rate = 48000.0, longestMs = 0.0;
        int samples = 0, late = 0;
        std::size_t heapCalls = 0;
        std::uint64_t (*moduleCount)(const char*) = nullptr;
        std::uint64_t workBefore = 0, mostWork = 0, firstWork = 0;
        long blocks = 0;
        void beforeProcess(Vst::ProcessData& data, int) override
        {
            samples = data.numSamples;
            workBefore = moduleCount != nullptr ? moduleCount("eventWork") : 0;
            start = Clock::now();
        }
        void afterProcess(int, const AllocationCount& count) override
        {
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            longestMs = std::max(longestMs, ms);
            if (ms > 1000.0 * samples / rate)
                ++late;
            heapCalls += count.allocations + count.frees;
            const std::uint64_t work = moduleCount != nullptr ? moduleCount("eventWork") - workBefore : 0;
            mostWork = std::max(mostWork, work);
            if (blocks++ == 0)
                firstWork = work;
        }
    } timer;
    timer.rate = rate;
    timer.moduleCount = reinterpret_cast<std::uint64_t (*)(const char*)>(dlsym(s.module.handle, "QvlCount"));

    const double heapBefore = heapInUseMb();
    const int chunkFrames = std::max(plan.maxBlock * 64, static_cast<int>(rate / 100.0));
    juce::AudioBuffer<float> input(s.channels, chunkFrames), output;
    input.clear();
    juce::Random random(3);
    for (int c = 0; c < s.channels; ++c)
        for (int i = 0; i < chunkFrames; ++i)
            input.setSample(c, i, 0.25f * (random.nextFloat() - 0.5f));

    std::atomic<bool> running{true};
    std::atomic<long> changes{0};
    std::atomic<double> saveMs{-1.0};
    std::thread flood([&] {
        auto next = std::chrono::steady_clock::now();
        const auto step = std::chrono::nanoseconds(static_cast<long long>(intervalUs * 1000.0));
        for (long n = 0; running; ++n) {
            controller->setParamNormalized(id, n % 2 == 0 ? 1.0 : (programs ? 0.0 : 0.25));
            ++changes;
            next += step;
            std::this_thread::sleep_until(next);
        }
    });
    std::thread saver;
    s.hooks = &timer;
    s.countAllocations = true;
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    long frames = 0;
    // A host that holds its blocks back for a while (changes pile up meanwhile).
    std::this_thread::sleep_for(std::chrono::duration<double>(stallSeconds));
    while (elapsed() < seconds) {
        // Halfway through the blocks: a save at their first would race the first block
        // for the changes queued during the stall (a save takes a program no block has
        // taken yet into the engine itself).
        if (!saver.joinable() && elapsed() >= stallSeconds + (seconds - stallSeconds) / 2)
            saver = std::thread([&] {
                const auto t = std::chrono::steady_clock::now();
                const bool saved = !s.saveState().empty();
                saveMs = saved ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count()
                               : -1.0;
            });
        s.render(input, output, plan, false);
        frames += chunkFrames;
    }
    const double wall = elapsed();
    running = false;
    flood.join();
    if (saver.joinable())
        saver.join();
    s.hooks = nullptr;
    s.countAllocations = false;
    const double audioSeconds = static_cast<double>(frames) / rate;
    return {{"changes", changes.load()},
            {"wallSeconds", wall},
            {"audioSeconds", audioSeconds},
            {"realTimeFactor", audioSeconds / wall},
            {"longestBlockMs", timer.longestMs},
            {"blocksLongerThanTheirAudio", timer.late},
            {"audioThreadHeapCalls", timer.heapCalls},
            {"heapMbBefore", heapBefore},
            {"heapMbAfter", heapInUseMb()},
            {"peakResidentMb", peakResidentMb()},
            {"saveMs", saveMs.load()},
            {"eventWorkCounted", timer.moduleCount != nullptr},
            {"eventWorkFirstBlock", timer.firstWork},
            {"mostEventWorkInABlock", timer.mostWork}};
}

} // namespace qvlreplay
