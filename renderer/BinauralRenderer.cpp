#include "renderer/BinauralRenderer.h"

#include "renderer/GridCell.h"
#include "renderer/RealFft.h"
#include "renderer/SimdPath.h"
#include "renderer/SpectrumProducts.h"

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

using spectra::HalvesTerm;
using spectra::multiplyAccumulate;
using spectra::Term;

namespace {

constexpr float inputScale = 0.5f;
constexpr float degree = 0.017453292f; // pi / 180 in float
constexpr float halfPi = 1.5707964f;

// dst = (a + b) * scale in double, the sum in float; b may be null.
template <SimdPath path>
__attribute__((always_inline)) inline void writeScaledBody(double* dst, const float* a, const float* b, int count,
                                                           double scale)
{
    if (b != nullptr) {
        for (int j = 0; j < count; ++j)
            dst[j] = static_cast<double>(a[j] + b[j]) * scale;
    } else {
        for (int j = 0; j < count; ++j)
            dst[j] = static_cast<double>(a[j]) * scale;
    }
}
QVL_SIMD_KERNEL(writeScaled, (double* dst, const float* a, const float* b, int count, double scale),
                (dst, a, b, count, scale))

// An inverse transform y of 2p samples overlap-added: out = y * scale + tail, and the
// new tail y[p ...] * scale. scale is a power of two: the products are exact, so
// every path gives the same sums, fused or not.
template <SimdPath path>
__attribute__((always_inline)) inline void addOverlapBody(float* __restrict out, float* __restrict tail,
                                                          const float* __restrict y, int p, float scale)
{
    for (int j = 0; j < p; ++j) {
        out[j] = y[j] * scale + tail[j];
        tail[j] = y[p + j] * scale;
    }
}
QVL_SIMD_KERNEL(addOverlap, (float* out, float* tail, const float* y, int p, float scale), (out, tail, y, p, scale))

// Row i of dst (rows `stride` floats apart) = src[i][offset ...] * (scale * gains[i])
// in float, `count` samples of each of `rows` rows: every source's input in one call.
template <SimdPath path>
__attribute__((always_inline)) inline void scaleRowsBody(float* dst, std::size_t stride, const double* const* src,
                                                         int offset, int rows, int count, const float* gains,
                                                         float scale)
{
    for (int i = 0; i < rows; ++i) {
        float* __restrict d = dst + static_cast<std::size_t>(i) * stride;
        const double* __restrict x = src[i] + offset;
        const float g = scale * gains[i];
        for (int j = 0; j < count; ++j)
            d[j] = static_cast<float>(x[j]) * g;
    }
}
QVL_SIMD_KERNEL(scaleRows,
                (float* dst, std::size_t stride, const double* const* src, int offset, int rows, int count,
                 const float* gains, float scale),
                (dst, stride, src, offset, rows, count, gains, scale))

// Flushes denormal results and inputs to zero while a block renders (x86: the
// flush-to-zero and denormals-are-zero bits of MXCSR), restoring the caller's mode.
class FlushDenormals {
public:
#if defined(__SSE__) || defined(_M_X64)
    FlushDenormals() noexcept : saved(_mm_getcsr()) { _mm_setcsr(saved | 0x8040u); }
    ~FlushDenormals() { _mm_setcsr(saved); }

private:
    unsigned saved;
#endif
};

} // namespace

// The real transform of 2P samples, spectra in split form (P + 1 bins).
struct BinauralRenderer::Fft : RealFft {
    using RealFft::RealFft;
};

BinauralRenderer::BinauralRenderer(DatasetLookup datasetLookup) : datasets(datasetLookup)
{
    azimuth.assign(maxSources, 0.0f);
    elevation.assign(maxSources, 0.0f);
    gain.assign(maxSources, 1.0f);
    pair.assign(maxSources, 0);
    renderable.assign(maxSources, 0);
    direction.assign(maxSources, -1);
    mirrored.assign(maxSources, 0);
    tagNow.assign(maxSources, Tag{});
    tagBefore.assign(maxSources, Tag{});
    lookedUp.assign(maxSources, LookedUp{});
}

BinauralRenderer::~BinauralRenderer() = default;

void BinauralRenderer::formatName(std::string_view format, char* out, std::size_t size) const
{
    nameAt(format, sampleRate_, out, size);
}

// The format printed with the rate for its "%i" (the only conversion it holds).
void BinauralRenderer::nameAt(std::string_view format, int sampleRate, char* out, std::size_t size)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < format.size() && n + 1 < size; ++i) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'i') {
            char digits[16];
            const int len = std::snprintf(digits, sizeof digits, "%i", sampleRate);
            for (int j = 0; j < len && n + 1 < size; ++j)
                out[n++] = digits[j];
            ++i;
        } else {
            out[n++] = format[i];
        }
    }
    out[n] = 0;
}

void BinauralRenderer::prepare(double sampleRate, int blockSize, std::vector<std::string> formats)
{
    sampleRate_ = static_cast<int>(sampleRate);
    blockSize_ = std::max(0, blockSize);
    if (blockSize_ == 0)
        return;
    if (formats.empty())
        formats.push_back(datasetFormat_);
    // What the renderer holds stays alive until the new caches are filled: a dataset of
    // the same rate in the same layout is taken up again (the shared copy), not read and
    // transformed anew; only what is new is loaded.
    const auto held = std::move(cache);
    const auto heldWhole = std::move(wholeCache);
    datasetFormat_.clear();
    cache.clear();
    wholeCache.clear();
    current = nullptr;
    currentWhole = nullptr;
    for (const auto& format : formats)
        selectDataset(format);
    allocate();
}

void BinauralRenderer::selectDataset(std::string_view format)
{
    if (format == datasetFormat_)
        return;
    datasetFormat_.assign(format.data(), format.size()); // the two formats fit the capacity after prepare
    char name[256];
    formatName(format, name, sizeof name);
    if (cache.find(std::string_view(name)) == cache.end())
        loadDataset(name);
    updateCurrent();
}

int BinauralRenderer::layoutsOf(const char* name, std::span<const char>& bytes,
                                BinauralDataset::Layout (&layouts)[2]) const
{
    return layoutsAt(datasets, name, blockSize_, wholeBlocksOnly, bytes, layouts);
}

int BinauralRenderer::layoutsAt(DatasetLookup datasets, const char* name, int blockSize, bool wholeBlocksOnly,
                                std::span<const char>& bytes, BinauralDataset::Layout (&layouts)[2])
{
    // A rate without datasets is found out without a heap string (this may run on
    // the audio thread at a Mode switch).
    int size = 0;
    const char* data = datasets != nullptr ? datasets(name, size) : nullptr;
    bytes = std::span<const char>(data, data != nullptr && size > 0 ? static_cast<std::size_t>(size) : 0);
    const int taps = BinauralDataset::tapsOf(bytes);
    if (taps <= 0)
        return 0; // no such dataset
    if (blockSize < 2 || blockSize % 2 != 0)
        return 0; // frames of an odd length (or none) cannot be rendered: nothing to transform
    layouts[0] = BinauralDataset::layoutFor(blockSize, taps);
    layouts[1] = BinauralDataset::blockLayoutFor(blockSize, taps);
    const bool wholeDiffers = layouts[1].partLength != layouts[0].partLength;
    // Whole blocks alone read only their own layout's spectra.
    layouts[0].spectra = !(wholeDiffers && wholeBlocksOnly);
    return wholeDiffers ? 2 : 1;
}

void BinauralRenderer::loadDataset(const char* name)
{
    std::span<const char> bytes;
    BinauralDataset::Layout layouts[2];
    const int count = layoutsOf(name, bytes, layouts);
    if (count == 0)
        return; // nothing cached
    // Both layouts from one reading of the responses (the whole blocks' where it
    // differs). The format that sounds has both at once: whole blocks taking their
    // layout at a moment a builder sets would change the rounding of what follows
    // from run to run.
    const bool wholeDiffers = count == 2;
    auto sets = BinauralDataset::acquire(name, bytes, std::span(layouts, wholeDiffers ? 2u : 1u));
    const std::shared_ptr<const BinauralDataset>& set = sets.front();
    if (!set)
        return;
    cache[name] = set; // a dataset that failed its checks stays cached with status 0
    if (set->status != 0) {
        fftSize_ = layouts[0].fftSize;
        layout_ = layouts[0];
        wholeLayout_ = wholeDiffers ? layouts[1] : BinauralDataset::Layout{};
        if (wholeDiffers)
            wholeCache[name] = sets[1];
    }
    updateCurrent();
}

const BinauralDataset* BinauralRenderer::find(std::string_view name, bool wholeBlocks) const
{
    const auto& map = wholeBlocks ? wholeCache : cache;
    const auto it = map.find(name);
    return it != map.end() ? it->second.get() : nullptr;
}

std::size_t BinauralRenderer::cacheSize() const { return cache.size(); }

void BinauralRenderer::updateCurrent()
{
    char name[256];
    formatName(datasetFormat_, name, sizeof name);
    const BinauralDataset* set = find(name, false);
    const bool usable = set != nullptr && set->status != 0 && set->layout.fftSize == layout_.fftSize &&
                        set->layout.parts == layout_.parts && set->layout.partLength == layout_.partLength &&
                        (set->layout.spectra || !layout_.spectra);
    current = usable ? set : nullptr;
    currentWhole = nullptr;
    if (const BinauralDataset* w = usable ? find(name, true) : nullptr;
        w != nullptr && w->status != 0 && w->layout.partLength == wholeLayout_.partLength &&
        w->layout.parts == wholeLayout_.parts)
        currentWhole = w;
    std::fill(lookedUp.begin(), lookedUp.end(), LookedUp{}); // a dataset may reuse a freed one's address
}

// Every buffer at its largest size, so that the audio thread never allocates.
// Buffers keep their contents while the block and the layout stay the same.
void BinauralRenderer::allocate()
{
    // Kept partitions name the datasets they sound with, which the new cache may
    // have replaced: they start again from silence.
    any.clearSources(0, maxSources);
    whole.clearSources(0, maxSources);
    std::fill(tagNow.begin(), tagNow.end(), Tag{});
    std::fill(tagBefore.begin(), tagBefore.end(), Tag{});
    const int n = blockSize_, p = layout_.partLength;
    if (n < 2 || p < 1 || layout_.parts < 1 || (n / 2) % p != 0)
        return;
    const int h = n / 2;
    const bool wholeBlocks = wholeLayout_.partLength == n && wholeLayout_.parts > 0;
    const std::size_t rowLength = static_cast<std::size_t>(wholeBlocks ? n : h);
    const bool sameShape = delay.size() == maxSources * rowLength && delayStride == rowLength && any.partition == p &&
                           any.ringSize == layout_.parts && window.size() == static_cast<std::size_t>(n) &&
                           (whole.fft != nullptr) == wholeBlocks &&
                           (!wholeBlocks || whole.ringSize == wholeLayout_.parts);
    window.resize(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j) {
        const double s = std::sin(std::numbers::pi * j / n);
        window[static_cast<std::size_t>(j)] = static_cast<float>(s * s);
    }
    if (sameShape)
        return;
    delayStride = rowLength;
    delay.assign(maxSources * rowLength, 0.0f);
    any.allocate(layout_, false);
    if (wholeBlocks) {
        whole.allocate(wholeLayout_, true);
        wholeWeights.assign(2 * static_cast<std::size_t>(n), 0.0f);
        std::copy_n(window.begin(), h, wholeWeights.begin());
        std::fill_n(wholeWeights.begin() + h, h, 1.0f);
        std::copy_n(window.begin() + h, h, wholeWeights.begin() + n);
    } else {
        whole = Convolution{};
        wholeWeights.clear();
        wholeWeights.shrink_to_fit();
    }
    cycle = 0;
}

void BinauralRenderer::Convolution::allocate(const BinauralDataset::Layout& layout, bool wholeBlocks)
{
    const std::size_t outs = 2 * maxPairs;
    const int p = layout.partLength;
    wholeLayout = wholeBlocks;
    partition = p;
    // rows of whole cache lines (the products' vectors of sixteen never straddle two)
    stride = static_cast<std::size_t>(p + 1 + 15) / 16 * 16;
    ringSize = layout.parts;
    head = 0;
    ring.assign(static_cast<std::size_t>(maxSources * ringSize) * 4 * stride, 0.0f);
    slots.assign(static_cast<std::size_t>(maxSources * ringSize), Slot{});
    run.assign(maxSources, 0);
    runTag.assign(maxSources, Tag{});
    keptTerms.assign(static_cast<std::size_t>(maxSources * ringSize), KeptTerm{});
    pairTerms.assign(static_cast<std::size_t>(maxPairs * termCapacity), Term{});
    pairHalves.assign(static_cast<std::size_t>(maxPairs * termCapacity), HalvesTerm{});
    termsKept = false;
    acc.assign(outs * 2 * stride, 0.0f);
    reached.assign(outs, 0);
    ringing.assign(outs, 0);
    tail.assign(outs * static_cast<std::size_t>(p), 0.0f);
    pending.assign(outs * static_cast<std::size_t>(p), 0.0f);
    timeBuffer.assign(static_cast<std::size_t>(RealFft::lanes * 2 * p), 0.0f);
    fft = std::make_unique<Fft>(2 * p);
    ready = false;
    sounding = false;
    unfed = ringSize;
}

std::size_t BinauralRenderer::Convolution::bytes() const
{
    return (ring.size() + acc.size() + tail.size() + pending.size() + timeBuffer.size()) * sizeof(float) +
           slots.size() * sizeof(Slot) + reached.size() + ringing.size() + run.size() * sizeof(int) +
           runTag.size() * sizeof(Tag) + keptTerms.size() * sizeof(KeptTerm) + pairTerms.size() * sizeof(Term) +
           pairHalves.size() * sizeof(HalvesTerm);
}

void BinauralRenderer::Convolution::clearSources(int first, int last)
{
    if (!slots.empty()) {
        std::fill(slots.begin() + first * ringSize, slots.begin() + last * ringSize, Slot{});
        std::fill(run.begin() + first, run.begin() + last, 0);
    }
    termsKept = false;
}

void BinauralRenderer::Convolution::extendRun(int source)
{
    const std::size_t k = static_cast<std::size_t>(source);
    const Slot& newest = slotOf(source, head);
    const bool single = newest.tag[1].direction < 0;
    if (single && run[k] > 0 && newest.tag[0].identical(runTag[k])) {
        run[k] = std::min(run[k] + 1, ringSize);
        return;
    }
    termsKept = false;
    runTag[k] = newest.tag[0];
    run[k] = single ? 1 : 0;
}

bool BinauralRenderer::Convolution::steady(int sourceCount) const
{
    return std::all_of(run.begin(), run.begin() + sourceCount, [&](int r) { return r == ringSize; });
}

void BinauralRenderer::Convolution::silence()
{
    clearSources(0, maxSources);
    std::fill(tail.begin(), tail.end(), 0.0f);
    std::fill(pending.begin(), pending.end(), 0.0f);
    std::fill(ringing.begin(), ringing.end(), 0);
    unfed = ringSize;
}

void BinauralRenderer::Convolution::clearSignals() noexcept
{
    for (Lines* lines : {&ring, &acc, &tail, &pending, &timeBuffer})
        std::fill(lines->begin(), lines->end(), 0.0f);
}

void BinauralRenderer::clearSignals() noexcept
{
    std::fill(delay.begin(), delay.end(), 0.0f);
    any.clearSignals();
    whole.clearSignals();
}

bool BinauralRenderer::Convolution::idle() const
{
    return unfed >= ringSize && std::none_of(ringing.begin(), ringing.end(), [](auto r) { return r != 0; });
}

std::size_t BinauralRenderer::bufferBytes() const
{
    return (window.size() + delay.size() + wholeWeights.size()) * sizeof(float) + any.bytes() + whole.bytes();
}

void BinauralRenderer::setSources(std::span<const float> azimuths, std::span<const float> elevations,
                                  std::span<const float> gains, std::span<const float> pairs)
{
    sourcesSet = true;
    const int count = static_cast<int>(std::min<std::size_t>(azimuths.size(), maxSources));
    int largest = -1;
    for (int i = 0; i < count; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        azimuth[k] = -azimuths[k] * degree;
        elevation[k] = (k < elevations.size() ? elevations[k] : 0.0f) * degree;
        gain[k] = gains.empty() ? 1.0f : (k < gains.size() ? gains[k] : 0.0f);
        const float p = pairs.empty() ? 0.0f : (k < pairs.size() ? pairs[k] : 0.0f);
        // a pair index is truncated toward zero; one the outputs cannot hold is silent
        const bool valid = p > -1.0f && p < static_cast<float>(maxPairs);
        pair[k] = valid ? static_cast<std::uint64_t>(p) : 0;
        renderable[k] = valid;
        if (valid)
            largest = std::max(largest, static_cast<int>(pair[k]));
    }
    resizeBuffers(count, 2 * largest + 2);
}

// Sources that are added start from silence; a changed output count starts all
// output state again from zero.
void BinauralRenderer::resizeBuffers(int newSources, int newOutputs)
{
    if (delay.empty()) {
        sources = newSources;
        outputs_ = newOutputs;
        return;
    }
    const auto h = static_cast<std::ptrdiff_t>(delayStride);
    if (newSources > sources) {
        const auto first = static_cast<std::ptrdiff_t>(sources), last = static_cast<std::ptrdiff_t>(newSources);
        std::fill(delay.begin() + first * h, delay.begin() + last * h, 0.0f);
        any.clearSources(sources, newSources);
        whole.clearSources(sources, newSources);
        std::fill(tagNow.begin() + first, tagNow.begin() + last, Tag{});
        std::fill(tagBefore.begin() + first, tagBefore.begin() + last, Tag{});
    }
    sources = newSources;
    if (newOutputs != outputs_)
        silenceOutputState();
    outputs_ = newOutputs;
}

// Everything convolved so far is dropped: the kept partitions, the tails and the
// partition's output; the current hop fades in from silence.
void BinauralRenderer::silenceOutputState()
{
    any.silence();
    whole.silence();
    std::fill(tagBefore.begin(), tagBefore.end(), Tag{});
}

// The measured direction of every source for this block: the table entry of the
// grid cell of (|azimuth|, elevation), the elevation limited to +-90 degrees (a
// NaN elevation counts as 90). A NaN azimuth has no cell and stays silent. A
// source whose angles, pair validity and dataset are those of its last look-up
// keeps its direction.
void BinauralRenderer::lookupDirections()
{
    for (int i = 0; i < sources; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        const float a = azimuth[k];
        float e = elevation[k];
        LookedUp& last = lookedUp[k];
        if (last.set == current && last.azimuth == a && last.elevation == e && last.renderable == renderable[k])
            continue; // never for NaN angles: they are looked up again, and stay silent
        last = LookedUp{current, a, e, renderable[k]};
        direction[k] = -1;
        if (!(e <= halfPi))
            e = halfPi;
        if (e < -halfPi)
            e = -halfPi;
        std::uint64_t cell = 0;
        if (!renderable[k] || !gridCell(std::abs(a), e, cell))
            continue;
        direction[k] = current->directionOfCell(cell);
        mirrored[k] = !(a > 0.0f);
    }
}

// At the start of every hop: the response of this hop's frame; the previous one's
// is kept for the cross-fade.
void BinauralRenderer::latchTags()
{
    for (int i = 0; i < sources; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        tagBefore[k] = tagNow[k];
        tagNow[k] = Tag{current, currentWhole, direction[k], mirrored[k], pair[k]};
    }
}

// Adds every kept spectrum, times the part of its response for the spectrum's age,
// to the output spectra of the ear pair it sounds through: one pass over the kept
// partitions gathers the terms of every pair.
void BinauralRenderer::accumulatePairs(Convolution& c)
{
    constexpr int capacity = Convolution::termCapacity; // terms of one pair per pass over its outputs
    const int pairs = outputs_ / 2;
    const auto terms = [&c](int p) { return &c.pairTerms[static_cast<std::size_t>(p * capacity)]; };
    const auto halves = [&c](int p) { return &c.pairHalves[static_cast<std::size_t>(p * capacity)]; };
    int count[maxPairs] = {}, halvesCount[maxPairs] = {};
    std::size_t hStride = 0, bins = 0;
    const std::size_t stride = c.stride;
    auto flush = [&](int p) {
        const std::size_t o = 2 * static_cast<std::size_t>(p);
        // an output's first terms of the partition start its sums from zero
        multiplyAccumulate(terms(p), count[p], halves(p), halvesCount[p], &c.acc[o * 2 * stride],
                           &c.acc[(o + 1) * 2 * stride], stride, hStride, bins, !c.reached[o]);
        count[p] = halvesCount[p] = 0;
        c.reached[o] = c.reached[o + 1] = 1;
    };
    const int ringSize = c.ringSize;
    const bool steady = c.steady(sources);
    if (steady && c.termsKept && c.keptSources == sources && c.keptPairs == pairs) {
        // the terms of the last partition, every kept spectrum one partition older
        hStride = c.keptHStride;
        bins = c.keptBins;
        for (int p = 0; p < pairs; ++p)
            for (int from = c.keptStart[p]; from < c.keptStart[p + 1]; from += capacity) {
                const int n = std::min(capacity, c.keptStart[p + 1] - from);
                for (int j = 0; j < n; ++j) {
                    const Convolution::KeptTerm& e = c.keptTerms[static_cast<std::size_t>(from + j)];
                    const int s = c.head >= e.age ? c.head - e.age : c.head - e.age + ringSize;
                    terms(p)[j] = Term{e.spectra + static_cast<std::size_t>(s) * 4 * stride, e.h1, e.h2};
                }
                count[p] = n;
                flush(p);
            }
        return;
    }
    for (int i = 0; i < sources; ++i)
        for (int q = 0, s = c.head; q < ringSize; ++q, s = (s == 0 ? ringSize : s) - 1) {
            const Slot& kept = c.slotOf(i, s);
            if (kept.halves) { // both responses on one pair (renderPartition)
                const Tag& now = kept.tag[0];
                const Tag& before = kept.tag[1];
                if (now.pair >= static_cast<std::uint64_t>(pairs))
                    continue;
                const BinauralDataset& set = *now.set;
                hStride = static_cast<std::size_t>(set.stride);
                bins = static_cast<std::size_t>(set.bins);
                const int p = static_cast<int>(now.pair);
                halves(p)[halvesCount[p]++] =
                    HalvesTerm{c.spectrum(i, s, 0), set.re(now.direction, now.mirrored ? 1 : 0, q),
                               set.re(now.direction, now.mirrored ? 0 : 1, q),
                               before.set->re(before.direction, before.mirrored ? 1 : 0, q),
                               before.set->re(before.direction, before.mirrored ? 0 : 1, q)};
                if (halvesCount[p] == capacity)
                    flush(p);
                continue;
            }
            for (int which = 0; which < 2; ++which) {
                const Tag& t = kept.tag[which];
                if (t.direction < 0 || t.pair >= static_cast<std::uint64_t>(pairs))
                    continue;
                // the datasets of one renderer share their layout, hence their rows
                const BinauralDataset& set = c.wholeLayout ? *t.wholeSet : *t.set;
                hStride = static_cast<std::size_t>(set.stride);
                bins = static_cast<std::size_t>(set.bins);
                const int p = static_cast<int>(t.pair);
                terms(p)[count[p]++] = Term{c.spectrum(i, s, which), set.re(t.direction, t.mirrored ? 1 : 0, q),
                                            set.re(t.direction, t.mirrored ? 0 : 1, q)};
                if (count[p] == capacity)
                    flush(p);
            }
        }
    for (int p = 0; p < pairs; ++p)
        if (count[p] > 0 || halvesCount[p] > 0)
            flush(p);
    if (steady)
        keepTerms(c);
}

// Notes the terms of full runs (every kept partition of a source through one
// response) in the order accumulatePairs takes them.
void BinauralRenderer::keepTerms(Convolution& c)
{
    const int pairs = outputs_ / 2;
    int n = 0;
    for (int p = 0; p < pairs; ++p) {
        c.keptStart[p] = n;
        for (int i = 0; i < sources; ++i) {
            const Tag& t = c.runTag[static_cast<std::size_t>(i)];
            if (t.direction < 0 || t.pair != static_cast<std::uint64_t>(p))
                continue;
            const BinauralDataset& set = c.wholeLayout ? *t.wholeSet : *t.set;
            c.keptHStride = static_cast<std::size_t>(set.stride);
            c.keptBins = static_cast<std::size_t>(set.bins);
            for (int q = 0; q < c.ringSize; ++q)
                c.keptTerms[static_cast<std::size_t>(n++)] =
                    Convolution::KeptTerm{set.re(t.direction, t.mirrored ? 1 : 0, q),
                                          set.re(t.direction, t.mirrored ? 0 : 1, q), c.spectrum(i, 0, 0), q};
        }
    }
    c.keptStart[pairs] = n;
    c.keptSources = sources;
    c.keptPairs = pairs;
    c.termsKept = true;
}

// The output of the P samples from the current position on: the newest partition
// of every fed source's input, with the kept ones, through their responses.
// The new partitions are transformed side by side, as are the outputs' spectra.
void BinauralRenderer::renderPartition(Convolution& c, int fed, const float* input, const float* rise,
                                       const float* fall)
{
    constexpr int lanes = RealFft::lanes;
    const int p = c.partition;
    const std::size_t stride = c.stride;
    c.head = (c.head + 1) % c.ringSize;
    std::fill_n(c.reached.begin(), outputs_, 0);
    const float* time[lanes];
    const float* weight[lanes];
    float* re[lanes];
    float* im[lanes];
    int jobs = 0;
    bool took = false;
    // the spectrum of x times w (w null: of plain x) to `spectrum`
    auto add = [&](const float* x, const float* w, float* spectrum) {
        time[jobs] = x;
        weight[jobs] = w;
        re[jobs] = spectrum;
        im[jobs] = spectrum + stride;
        took = true;
        if (++jobs == lanes) {
            c.fft->forwardLanes(jobs, time, weight, p, re, im);
            jobs = 0;
        }
    };
    // Where the partition is the hop (P = H), a hop of a change holds the input on
    // [0, P) of the transform of 2P = N samples and its weights are the halves of the
    // window: the products form both weighted spectra from the one of the plain input
    // (three-bin sums, spectra::HalvesTerm), for a change within one ear pair. Their
    // vectors take P a multiple of four.
    const bool halvesFromOne = !c.wholeLayout && 2 * p == blockSize_ && p % 4 == 0;
    for (int i = 0; i < sources; ++i) {
        Slot& slot = c.slotOf(i, c.head);
        slot = Slot{};
        if (i >= fed)
            continue;
        const std::size_t k = static_cast<std::size_t>(i);
        const float* x = input + k * delayStride;
        if (std::all_of(x, x + p, [](float v) { return v == 0.0f; }))
            continue; // a silent partition adds nothing
        const Tag& now = tagNow[k];
        const Tag& before = tagBefore[k];
        if (halvesFromOne && !(now == before) && now.direction >= 0 && before.direction >= 0 &&
            now.pair == before.pair) {
            slot.tag[0] = now;
            slot.tag[1] = before;
            slot.halves = true;
            add(x, nullptr, c.spectrum(i, c.head, 0));
            continue;
        }
        for (int which = 0; which < 2; ++which) {
            const Tag& t = which == 0 ? now : before;
            if (t.direction < 0 || (which == 1 && now == before) || (c.wholeLayout && t.wholeSet == nullptr))
                continue;
            slot.tag[which] = t;
            add(x, now == before ? nullptr : which == 0 ? rise : fall, c.spectrum(i, c.head, which));
        }
    }
    if (jobs > 0)
        c.fft->forwardLanes(jobs, time, weight, p, re, im);
    for (int i = 0; i < sources; ++i)
        c.extendRun(i);
    c.unfed = took ? 0 : c.unfed + 1;
    c.sounding = true;
    accumulatePairs(c);
    const float scale = 1.0f / static_cast<float>(2 * p); // exact: a power of two
    int channel[lanes];
    const float* spectraRe[lanes];
    const float* spectraIm[lanes];
    float* results[lanes];
    for (int l = 0; l < lanes; ++l)
        results[l] = &c.timeBuffer[static_cast<std::size_t>(l) * 2 * static_cast<std::size_t>(p)];
    // overlap-add of the inverse transforms of the outputs in channel[0 ... count)
    auto overlapAdd = [&](int count) {
        c.fft->inverseLanes(count, spectraRe, spectraIm, results);
        for (int l = 0; l < count; ++l) {
            const std::size_t at = static_cast<std::size_t>(channel[l]) * static_cast<std::size_t>(p);
            addOverlap(&c.pending[at], &c.tail[at], results[l], p, scale);
        }
    };
    int reachedCount = 0;
    for (int o = 0; o < outputs_; ++o) {
        const std::size_t at = static_cast<std::size_t>(o) * static_cast<std::size_t>(p);
        if (c.reached[static_cast<std::size_t>(o)]) {
            channel[reachedCount] = o;
            spectraRe[reachedCount] = &c.acc[static_cast<std::size_t>(o) * 2 * stride];
            spectraIm[reachedCount] = spectraRe[reachedCount] + stride;
            if (++reachedCount == lanes) {
                overlapAdd(reachedCount);
                reachedCount = 0;
            }
            c.ringing[static_cast<std::size_t>(o)] = 1;
        } else if (c.ringing[static_cast<std::size_t>(o)]) {
            std::copy_n(&c.tail[at], p, &c.pending[at]);
            std::fill_n(&c.tail[at], p, 0.0f);
            c.ringing[static_cast<std::size_t>(o)] = 0;
        } else {
            std::fill_n(&c.pending[at], p, 0.0f);
        }
    }
    if (reachedCount > 0)
        overlapAdd(reachedCount);
}

// A whole block from cycle 0: one partition of N samples per source (the delayed
// input of the block: the last hop of the previous block and the first of this
// one), while whatever the short partitions still keep rings out beside it.
void BinauralRenderer::renderWholeBlock(const double* const* inputs, int numInputs, double* const* outputs,
                                        int numOutputs, int offset)
{
    const int n = blockSize_, h = n / 2, p = any.partition;
    const double outScale = 44100.0 / sampleRate_;
    const int used = std::min(numInputs, sources);
    const int written = std::min(numOutputs, outputs_);
    scaleRows(&delay[static_cast<std::size_t>(h)], delayStride, inputs, offset, used, h, gain.data(), inputScale);
    latchTags(); // the first hop: a change cross-fades over it; the second keeps its response
    renderPartition(whole, used, delay.data(), wholeWeights.data(), wholeWeights.data() + n);
    latchTags();
    scaleRows(delay.data(), delayStride, inputs, offset + h, used, h, gain.data(), inputScale);
    if (any.idle()) { // nothing of the short partitions rings: the block's output in one pass
        for (int c = 0; c < written; ++c)
            writeScaled(outputs[c] + offset, &whole.pending[static_cast<std::size_t>(c * n)], nullptr, n, outScale);
    } else {
        for (int at = 0; at < n; at += p) {
            renderPartition(any, 0, nullptr, nullptr, nullptr);
            for (int c = 0; c < written; ++c)
                writeScaled(outputs[c] + offset + at, &whole.pending[static_cast<std::size_t>(c * n + at)],
                            &any.pending[static_cast<std::size_t>(c * p)], p, outScale);
        }
    }
    for (int c = written; c < numOutputs; ++c)
        std::fill_n(outputs[c] + offset, n, 0.0);
}

bool BinauralRenderer::render(const double* const* inputs, int numInputs, double* const* outputs, int numOutputs,
                              int frames)
{
    if (!sourcesSet || current == nullptr || blockSize_ < 2 || blockSize_ % 2 != 0 || delay.empty() || sources == 0 ||
        outputs_ == 0)
        return false;
    const FlushDenormals flush;
    lookupDirections();
    const int n = blockSize_, h = n / 2, p = any.partition;
    const double outScale = 44100.0 / sampleRate_;
    const int used = std::min(numInputs, sources);
    const int written = std::min(numOutputs, outputs_);
    const bool wholeBlocks = whole.fft != nullptr && currentWhole != nullptr;
    // Without the partitions' spectra only whole blocks render.
    if (!current->layout.spectra && (!wholeBlocks || cycle != 0 || frames % n != 0))
        return false;
    int done = 0;
    while (done < frames) {
        if (wholeBlocks && cycle == 0 && frames - done >= n) {
            renderWholeBlock(inputs, numInputs, outputs, numOutputs, done);
            done += n;
            continue;
        }
        const int within = cycle % p;
        if (within == 0 && !any.ready) {
            const int phase = cycle % h; // position in the hop
            if (phase == 0)
                latchTags();
            // the hop of a change: the new frame's rising window, the old one's falling
            renderPartition(any, std::min(numInputs, sources), &delay[static_cast<std::size_t>(phase)],
                            &window[static_cast<std::size_t>(phase)], &window[static_cast<std::size_t>(h + phase)]);
            any.ready = true;
        }
        if (whole.fft != nullptr && cycle == 0 && !whole.ready) {
            // what whole blocks left rings out
            whole.sounding = false;
            if (!whole.idle())
                renderPartition(whole, 0, nullptr, nullptr, nullptr);
            whole.ready = true;
        }
        const int count = std::min(p - within, frames - done);
        // the input joins the delay line where the partition just read its oldest samples
        const std::size_t at = static_cast<std::size_t>(cycle % h);
        scaleRows(&delay[at], delayStride, inputs, done, used, count, gain.data(), inputScale);
        const float* ringOut = whole.sounding ? &whole.pending[static_cast<std::size_t>(cycle)] : nullptr;
        for (int c = 0; c < written; ++c)
            writeScaled(outputs[c] + done, &any.pending[static_cast<std::size_t>(c * p + within)],
                        ringOut != nullptr ? ringOut + static_cast<std::size_t>(c * n) : nullptr, count, outScale);
        for (int c = written; c < numOutputs; ++c)
            std::fill_n(outputs[c] + done, count, 0.0);
        cycle += count;
        done += count;
        if (cycle % p == 0)
            any.ready = false;
        if (cycle == blockSize_) {
            cycle = 0;
            whole.ready = false;
            whole.sounding = false;
        }
    }
    return true;
}
