/*
 * Cuts host blocks of any length into engine blocks of one fixed length E and returns the output E
 * - 1 samples late. prepare sizes the buffers and ends in reset; process splits a host block into
 * chunks of at most E samples, and processChunk fills the input FIFO, runs the engine when it is
 * full and reads from the output ring. The fill and ring positions are plain members, so prepare,
 * reset and process must not overlap, while the sizes and times are atomics.
 */
#include "plugin/EngineRunner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace VX {

int EngineRunner::nextPowerOfTwo(int b) noexcept
{
    if (b <= 0)
        return 0;
    // Taking 1 off first keeps an exact power as it is: 128 becomes 127, the shifts leave 127, and
    // the result is 128. For 118, 117 fills up to 127 and also gives 128. b must not exceed 2^30.
    auto v = static_cast<std::uint32_t>(b - 1);
    v |= v >> 1;
    v |= v >> 2;
    v |= v >> 4;
    v |= v >> 8;
    v |= v >> 16;
    return static_cast<int>(v + 1);
}

int EngineRunner::engineBlockFor(double fs) noexcept
{
    // Written as a negation so that a NaN rate gives 0 too.
    if (!(fs > 0.0))
        return 0;
    // The cap keeps the cast within int for an infinite or absurd rate. 44100 / 375 = 117.6,
    // rounded up to 118, gives a block of 128.
    const double b = std::ceil(std::min(fs, 1.0e7) / engineBlockRateDivisor);
    return nextPowerOfTwo(std::max(2, static_cast<int>(b)));
}

int EngineRunner::addedDelayFor(double fs) noexcept
{
    const int e = engineBlockFor(fs);
    return e > 0 ? e - 1 : 0;
}

void EngineRunner::touchProcessTime() noexcept
{
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    lastProcessTime.store(static_cast<std::int64_t>(now), std::memory_order_relaxed);
    const auto steady = std::chrono::steady_clock::now().time_since_epoch().count();
    lastProcessSteady.store(static_cast<std::int64_t>(steady), std::memory_order_relaxed);
}

bool EngineRunner::processedWithin(int ms) const noexcept
{
    const std::int64_t last = lastProcessSteady.load(std::memory_order_relaxed);
    // Zero means no block has been stamped yet, so it must not be read as a time.
    if (last == 0)
        return false;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto since = now - std::chrono::steady_clock::duration(last);
    return since < std::chrono::milliseconds(ms);
}

void EngineRunner::prepare(double newSampleRate, int maxHostBlock)
{
    blockSincePrepare.store(false, std::memory_order_release);
    const int e = engineBlockFor(newSampleRate);
    sampleRate.store(newSampleRate, std::memory_order_relaxed);
    hostBlockSize.store(std::max(0, maxHostBlock), std::memory_order_relaxed);
    engineBlockSize.store(e, std::memory_order_relaxed);

    inputStore.assign(static_cast<std::size_t>(maxInputs) * static_cast<std::size_t>(e), 0.0f);
    inputChannels.resize(maxInputs);
    // assign may have moved the storage, so the channel pointers are taken again.
    for (std::size_t c = 0; c < maxInputs; ++c)
        inputChannels[c] = inputStore.data() + c * static_cast<std::size_t>(e);
    silentRun.assign(maxInputs, 0);
    engineInputs.assign(maxInputs, nullptr);

    // 2E per channel is enough: at most E - 1 samples are still unread when the engine adds E
    // more.
    outputRing.assign(static_cast<std::size_t>(maxOutputs) * 2u * static_cast<std::size_t>(e), 0.0f);
    engineOutStore.assign(static_cast<std::size_t>(maxOutputs) * static_cast<std::size_t>(e), 0.0f);
    engineOutChannels.resize(maxOutputs);
    for (std::size_t c = 0; c < maxOutputs; ++c)
        engineOutChannels[c] = engineOutStore.data() + c * static_cast<std::size_t>(e);
    ringMask = e > 0 ? 2 * e - 1 : 0;

    reset();
}

void EngineRunner::reset() noexcept
{
    // The input FIFO starts with E - 1 samples of silence, the runner's whole delay: the
    // first host sample completes the first engine block. (Input and ready output always
    // add up to E - 1 samples between calls.)
    std::fill(inputStore.begin(), inputStore.end(), 0.0f);
    std::fill(outputRing.begin(), outputRing.end(), 0.0f);
    // The store is all zeros here, so an input that is never given needs no writes and reaches the
    // engine as null from the first block.
    std::fill(silentRun.begin(), silentRun.end(), engineBlockSize.load(std::memory_order_relaxed));
    inputFill = getAddedDelay();
    ringRead = 0;
    ringReady = 0;
}

int EngineRunner::getAddedDelay() const noexcept
{
    const int e = engineBlockSize.load(std::memory_order_relaxed);
    return e > 0 ? e - 1 : 0;
}

void EngineRunner::postInportList(GRAPH::MessageTag tag, GRAPH::list&& values, double timeMs)
{
    if (coreObject != nullptr)
        coreObject->postInportList(tag, std::move(values), timeMs);
}

void EngineRunner::process(const float* const* in, int nIn, float* const* out, int nOut, int n) noexcept
{
    if (coreObject == nullptr)
        return;
    touchProcessTime();
    if (!blockSincePrepare.load(std::memory_order_relaxed))
        blockSincePrepare.store(true, std::memory_order_release);
    const int e = engineBlockSize.load(std::memory_order_relaxed);
    if (e <= 0 || n <= 0) {
        for (int c = 0; c < nOut; ++c)
            if (n > 0)
                std::memset(out[c], 0, sizeof(float) * static_cast<std::size_t>(n));
        return;
    }
    // A chunk of at most E samples completes at most one engine block, which keeps the ring within
    // its capacity. With E = 128, n = 300 runs as 128, 128 and 44.
    for (int offset = 0; offset < n; offset += e)
        processChunk(in, nIn, out, nOut, offset, std::min(e, n - offset));
}

void EngineRunner::processChunk(const float* const* in, int nIn, float* const* out, int nOut, int offset,
                                int n) noexcept
{
    const int e = engineBlockSize.load(std::memory_order_relaxed);

    // 1. Append the input; run the engine when a whole engine block is there.
    const int ni = std::min(nIn, maxInputs);
    int done = 0;
    while (done < n) {
        // Stops at the end of the engine block: after a reset with E = 128, a chunk of 128 goes in
        // as 1 sample, an engine run, then 127.
        const int m = std::min(e - inputFill, n - done);
        for (std::size_t c = 0; c < inputChannels.size(); ++c) {
            float* dst = inputChannels[c] + inputFill;
            if (static_cast<int>(c) < ni) {
                std::memcpy(dst, in[c] + offset + done, sizeof(float) * static_cast<std::size_t>(m));
                silentRun[c] = 0;
            } else if (silentRun[c] < e) {
                std::memset(dst, 0, sizeof(float) * static_cast<std::size_t>(m));
                silentRun[c] = std::min(e, silentRun[c] + m);
            }
        }
        inputFill += m;
        done += m;
        if (inputFill == e) {
            for (std::size_t c = 0; c < inputChannels.size(); ++c)
                engineInputs[c] = silentRun[c] < e ? inputChannels[c] : nullptr;
            coreObject->processEngineBlock(engineInputs.data(), maxInputs, engineOutChannels.data(), maxOutputs, e);
            const int write = (ringRead + ringReady) & ringMask;
            const int cap = ringMask + 1;
            const int first = std::min(e, cap - write);
            for (std::size_t c = 0; c < maxOutputs; ++c) {
                float* ring = outputRing.data() + c * static_cast<std::size_t>(cap);
                std::memcpy(ring + write, engineOutChannels[c], sizeof(float) * static_cast<std::size_t>(first));
                if (first < e)
                    std::memcpy(ring, engineOutChannels[c] + first,
                                sizeof(float) * static_cast<std::size_t>(e - first));
            }
            ringReady += e;
            inputFill = 0;
        }
    }

    // 2. Hand n samples of the delayed output to the host (always available: input and
    //    ready output made E - 1 before the chunk, so the ring holds E - 1 - inputFill +
    //    n >= n samples here).
    const int cap = ringMask + 1;
    const int take = std::min(n, ringReady);
    // The read may wrap: with E = 128 and host blocks of 100, the third starts at 200, so 56
    // samples come from the end of the ring and 44 from its start.
    const int first = std::min(take, cap - ringRead);
    const int no = std::min(nOut, maxOutputs);
    for (int c = 0; c < no; ++c) {
        const float* ring = outputRing.data() + static_cast<std::size_t>(c) * static_cast<std::size_t>(cap);
        float* dst = out[c] + offset;
        std::memcpy(dst, ring + ringRead, sizeof(float) * static_cast<std::size_t>(first));
        if (first < take)
            std::memcpy(dst + first, ring, sizeof(float) * static_cast<std::size_t>(take - first));
        if (take < n)
            std::memset(dst + take, 0, sizeof(float) * static_cast<std::size_t>(n - take));
    }
    for (int c = no; c < nOut; ++c)
        std::memset(out[c] + offset, 0, sizeof(float) * static_cast<std::size_t>(n));
    // As many samples leave as came in, so fill and ready output add up to E - 1 again: after a
    // first block of 100 with E = 128, 99 + 28 = 127.
    ringRead = (ringRead + take) & ringMask;
    ringReady -= take;
}

} // namespace VX
