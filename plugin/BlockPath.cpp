#include "plugin/BlockPath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace VX {

void BlockStats::reset() noexcept
{
    minBlockSize.store(2147483647);
    maxBlockSize.store(0);
    minChannelCount.store(2147483647);
    maxChannelCount.store(0);
    for (auto& p : maxOutputPeak)
        p.store(-100.0f);
}

namespace {

void storeMin(std::atomic<int>& a, int v) noexcept
{
    int cur = a.load(std::memory_order_relaxed);
    while (v < cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

void storeMax(std::atomic<int>& a, int v) noexcept
{
    int cur = a.load(std::memory_order_relaxed);
    while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

void storeMax(std::atomic<float>& a, float v) noexcept
{
    float cur = a.load(std::memory_order_relaxed);
    while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

} // namespace

void BlockStats::record(int blockSize, int channels, const float* peaks, int numPeaks) noexcept
{
    for (int o = 0; o < std::min(numPeaks, 2); ++o)
        storeMax(maxOutputPeak[static_cast<std::size_t>(o)], peaks[o]);
    storeMin(minChannelCount, channels);
    storeMax(maxChannelCount, channels);
    storeMin(minBlockSize, blockSize);
    storeMax(maxBlockSize, blockSize);
}

std::optional<BlockStats::Totals> BlockStats::take() noexcept
{
    const Totals t{minBlockSize.exchange(2147483647),
                   maxBlockSize.exchange(0),
                   minChannelCount.exchange(2147483647),
                   maxChannelCount.exchange(0),
                   {maxOutputPeak[0].exchange(-100.0f), maxOutputPeak[1].exchange(-100.0f)}};
    // Each range is either still at its start (min above max) or holds real blocks.
    if (t.minBlockSize <= t.maxBlockSize && t.minChannelCount <= t.maxChannelCount)
        return t;
    // Minima and maxima merge in any order, also with blocks recorded meanwhile.
    storeMin(minBlockSize, t.minBlockSize);
    storeMax(maxBlockSize, t.maxBlockSize);
    storeMin(minChannelCount, t.minChannelCount);
    storeMax(maxChannelCount, t.maxChannelCount);
    for (std::size_t o = 0; o < t.maxOutputPeak.size(); ++o)
        storeMax(maxOutputPeak[o], t.maxOutputPeak[o]);
    return std::nullopt;
}

BlockPath::BlockPath() { blockStats.reset(); }

void BlockPath::prepare(double fs, int maxBlockSize, const ChannelMap& order)
{
    sampleRate = fs;
    auto made = makeBuffers(maxBlockSize);
    resize(made);
    hostOrder = order;
    for (auto& h : highCuts)
        h = HighCut{}; // designed again at the new rate when first used
}

BlockPath::Buffers BlockPath::makeBuffers(int maxBlockSize)
{
    Buffers made;
    // A host that gives no block size (0) still sends real blocks: they are served in
    // pieces of a usual size rather than sample by sample.
    made.maxBlock = maxBlockSize > 0 ? maxBlockSize : unknownBlockSize;
    const auto size = [&made](juce::AudioBuffer<float>& buffer, int channels) {
        buffer.setSize(channels, made.maxBlock, false, true, false);
        for (int c = 0; c < channels; ++c)
            std::memset(buffer.getWritePointer(c), 0, sizeof(float) * static_cast<std::size_t>(made.maxBlock));
    };
    size(made.reordered, maxHostChannels + 1);
    size(made.engineIn, maxEngineInputs);
    size(made.engineOut, EngineRunner::maxOutputs);
    return made;
}

void BlockPath::resize(Buffers& made) noexcept
{
    std::swap(buffers.maxBlock, made.maxBlock);
    std::swap(buffers.reordered, made.reordered);
    std::swap(buffers.engineIn, made.engineIn);
    std::swap(buffers.engineOut, made.engineOut);
}

void BlockPath::setRouting(const RoutingArrays& arrays)
{
    const std::lock_guard<std::mutex> lock(routingWriteLock);
    lastPublished = arrays;
    routing.publish(arrays);
}

RoutingArrays BlockPath::getRouting() const
{
    const std::lock_guard<std::mutex> lock(routingWriteLock);
    return lastPublished;
}

void BlockPath::designHighCut(float* c, double frequency, double fs) noexcept
{
    // Second-order Butterworth low-pass (Q = 1/sqrt 2), computed in single precision
    // like the framework's own design, into the caller's storage.
    const float f = static_cast<float>(std::min(frequency, 0.49 * fs));
    const float n = 1.0f / std::tan(juce::MathConstants<float>::pi * f / static_cast<float>(fs));
    const float nSquared = n * n;
    const float invQ = 1.0f / static_cast<float>(0.70710678118654752440L);
    const float c1 = 1.0f / (1.0f + invQ * n + nSquared);
    c[0] = c1;
    c[1] = c1 * 2.0f;
    c[2] = c1;
    c[3] = c1 * 2.0f * (1.0f - nSquared);
    c[4] = c1 * (1.0f - invQ * n + nSquared);
}

void BlockPath::applyHighCut(int channel, float frequency, int n) noexcept
{
    auto& h = highCuts[static_cast<std::size_t>(channel)];
    if (frequency != h.frequency) {
        designHighCut(h.coefficients, frequency, sampleRate);
        h.frequency = frequency;
    }
    const float b0 = h.coefficients[0], b1 = h.coefficients[1], b2 = h.coefficients[2];
    const float a1 = h.coefficients[3], a2 = h.coefficients[4];
    float s0 = h.state[0], s1 = h.state[1];
    float* data = buffers.engineIn.getWritePointer(channel);
    for (int i = 0; i < n; ++i) {
        const float x = data[i];
        const float y = b0 * x + s0;
        s0 = b1 * x - a1 * y + s1;
        s1 = b2 * x - a2 * y;
        data[i] = y;
    }
    // A state that has decayed to almost nothing becomes 0, as the framework's filter snaps it.
    const auto snap = [](float v) { return v < -1.0e-8f || v > 1.0e-8f ? v : 0.0f; };
    h.state[0] = snap(s0);
    h.state[1] = snap(s1);
}

void BlockPath::process(juce::AudioBuffer<float>& buffer, const BlockInfo& info, EngineRunner& runner) noexcept
{
    const int total = buffer.getNumSamples();
    if (buffers.maxBlock <= 0) {
        // Some hosts send blocks before any prepare: nothing is sized yet, so the
        // block goes out silent at once.
        buffer.clear();
        return;
    }
    // A host block longer than prepared is handled in prepared-size pieces.
    for (int start = 0; start < total; start += buffers.maxBlock)
        processRange(buffer, start, std::min(buffers.maxBlock, total - start), info, runner);
}

void BlockPath::processRange(juce::AudioBuffer<float>& buffer, int start, int n, const BlockInfo& info,
                             EngineRunner& runner) noexcept
{
    const int numChannels = std::min(buffer.getNumChannels(), buffers.reordered.getNumChannels());
    const RoutingArrays& r = routing.read();
    const int e = std::min(info.numInputChannels, numChannels);

    // 1. Channels the buses do not deliver repeat the last delivered one.
    if (info.deliveredChannels > 0)
        for (int c = info.deliveredChannels; c < e; ++c)
            buffer.copyFrom(c, start, buffer, info.deliveredChannels - 1, start, n);

    // 2. Engine order; nothing non-finite or absurdly large goes on to the high cut and
    //    the graph.
    const float* src[maxHostChannels + 1];
    for (int c = 0; c < numChannels; ++c)
        src[c] = buffer.getReadPointer(c, start);
    auto* ordered = buffers.reordered.getArrayOfWritePointers();
    reorderChannels(src, numChannels, hostOrder.size == numChannels ? hostOrder : ChannelMap{}, ordered, n);
    buffer.clear(start, n);

    // 3. Route with the effective gains.
    const int k = std::min(r.size, numChannels);
    for (int j = 0; j < k; ++j)
        gains[static_cast<std::size_t>(j)] =
            static_cast<float>(r.states[static_cast<std::size_t>(j)]) * r.gains[static_cast<std::size_t>(j)];
    auto* in = buffers.engineIn.getArrayOfWritePointers();
    routeChannels(buffers.reordered.getArrayOfReadPointers(), numChannels, r.routing.data(), gains.data(), k, in, n,
                  info.metersOn ? magnitudes.data() : nullptr);

    if (info.metersOn) {
        for (int j = 0; j < k; ++j)
            inPeaks[static_cast<std::size_t>(j)].raise(magnitudes[static_cast<std::size_t>(j)]);
        for (int j = std::max(0, e); j < maxEngineInputs; ++j)
            inPeaks[static_cast<std::size_t>(j)].set(0.0f);
    }

    // 4. High cut.
    for (int j = 0; j < std::min(e, k); ++j) {
        const float f = r.highCutFrequency[static_cast<std::size_t>(j)];
        if (f > 0.0f)
            applyHighCut(j, f, n);
    }

    // 5. Engine run at its own block size.
    auto* out = buffers.engineOut.getArrayOfWritePointers();
    for (int o = 0; o < EngineRunner::maxOutputs; ++o)
        juce::FloatVectorOperations::clear(out[o], n);
    // Engine inputs from k on are silent: the runner feeds them silence itself.
    runner.process(buffers.engineIn.getArrayOfReadPointers(), k, out, EngineRunner::maxOutputs, n);

    if (info.metersOn) {
        const float* lim = out[2];
        for (int i = 0; i < n; ++i)
            if (lim[i] > 0.5f) {
                limiterState.store(true, std::memory_order_relaxed);
                break;
            }
    }

    // 6. The stereo pair to host channels 0 and 1; all others stay silent.
    const int pair = std::min(2, buffer.getNumChannels());
    for (int o = 0; o < pair; ++o)
        buffer.copyFrom(o, start, buffers.engineOut, o, 0, n);

    if (info.metersOn) {
        for (int o = 0; o < pair; ++o)
            outPeaks[static_cast<std::size_t>(o)].raise(buffer.getMagnitude(o, start, n));
        if (info.statsOn) {
            std::array<float, 2> peaks{};
            const int numPeaks = std::min(e, pair);
            for (int o = 0; o < numPeaks; ++o)
                peaks[static_cast<std::size_t>(o)] = buffer.getMagnitude(o, start, n);
            blockStats.record(n, e, peaks.data(), numPeaks);
        }
    }
}

} // namespace VX
