/*
 * Runs blocks on a pool of threads, breaks input samples on purpose, and measures levels and
 * memory. BlockThreads hands a block to one worker and waits for it, so blocks do not overlap; one
 * mutex guards the hand-over.
 */
#include "tools/vst3-replay/HostileModes.h"

#include <malloc.h>
#include <sys/resource.h>

#include <cmath>
#include <limits>

namespace qvlreplay {

BlockThreads::BlockThreads(int threads, int fixedBlocks) : fixed(fixedBlocks)
{
    // Starts at 1 because the caller is thread 0. Workers live on the heap, so the reference a
    // thread holds stays valid when the vector grows.
    for (int i = 1; i < threads; ++i) {
        workers.push_back(std::make_unique<Worker>());
        auto& w = *workers.back();
        w.thread = std::thread([this, &w] { loop(w); });
    }
}

BlockThreads::~BlockThreads()
{
    {
        // Set under the lock, or a worker about to sleep could miss the wake-up and the join would
        // hang.
        const std::lock_guard<std::mutex> l(lock);
        stopping = true;
    }
    wake.notify_all();
    for (auto& w : workers)
        w->thread.join();
}

void BlockThreads::loop(Worker& w)
{
    std::unique_lock<std::mutex> l(lock);
    for (;;) {
        wake.wait(l, [&] { return stopping || w.work != nullptr; });
        if (w.work == nullptr)
            return;
        // The lock is free while the work runs and is taken again to report the result.
        l.unlock();
        (*w.work)();
        l.lock();
        w.work = nullptr;
        w.done = true;
        finished.notify_all();
    }
}

void BlockThreads::run(int block, const std::function<void()>& work)
{
    // With 10 fixed blocks and 3 threads, blocks 10, 11, 12 and 13 go to threads 0, 1, 2 and 0.
    const int turn = block < fixed ? 0 : (block - fixed) % threads();
    if (turn == 0) {
        work();
        return;
    }
    auto& w = *workers[static_cast<std::size_t>(turn - 1)];
    std::unique_lock<std::mutex> l(lock);
    // Left true from the last turn, it would end the wait below before the work had run.
    w.done = false;
    w.work = &work;
    wake.notify_all();
    finished.wait(l, [&] { return w.done; });
}

bool poisonInput(juce::AudioBuffer<float>& input, const std::string& kind, int at, int count)
{
    float broken = std::numeric_limits<float>::infinity();
    if (kind == "nan")
        broken = std::numeric_limits<float>::quiet_NaN();
    else if (kind == "huge")
        broken = 1e30f;
    else if (kind != "inf")
        return false;
    // Added in 64 bits so that a large count cannot overflow. With 480 frames, at 400 and count
    // 200, the end is 480.
    const auto end = (int)std::min<std::int64_t>(input.getNumSamples(), std::int64_t{at} + count);
    for (int c = 0; c < input.getNumChannels(); ++c)
        for (int i = std::max(0, at); i < end; ++i)
            input.setSample(c, i, broken);
    return true;
}

double windowDb(const juce::AudioBuffer<float>& audio, int ch, int from, int count)
{
    const int end = std::min(audio.getNumSamples(), from + count);
    if (ch >= audio.getNumChannels() || from < 0 || end <= from)
        return -200.0;
    double sum = 0.0;
    for (int i = from; i < end; ++i)
        sum += static_cast<double>(audio.getSample(ch, i)) * audio.getSample(ch, i);
    const double rms = std::sqrt(sum / (end - from));
    // The floor meets the formula: an RMS of 1e-10 is exactly -200 dB.
    return rms > 1e-10 ? 20.0 * std::log10(rms) : -200.0;
}

double heapInUseMb()
{
    const auto heap = mallinfo2();
    return static_cast<double>(heap.uordblks + heap.hblkhd) / (1024.0 * 1024.0);
}

double peakResidentMb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in kilobytes. It is a peak and does not fall when memory is freed.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

} // namespace qvlreplay
