#include "renderer/BinauralRenderer.h"

#include "castor/grid.h"

#include <kissfft/kiss_fftr.h>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

namespace {

constexpr float inputScale = 0.5f;
constexpr float degree = 0.017453292f; // pi / 180 in float
constexpr float halfPi = 1.5707964f;

// out1 += s * h1, out2 += s * h2 over `bins` complex values in split form.
void multiplyAccumulate(const float* __restrict sRe, const float* __restrict sIm, const float* __restrict h1Re,
                        const float* __restrict h1Im, const float* __restrict h2Re, const float* __restrict h2Im,
                        float* __restrict o1Re, float* __restrict o1Im, float* __restrict o2Re,
                        float* __restrict o2Im, int bins)
{
    for (int k = 0; k < bins; ++k) {
        const float a = sRe[k], b = sIm[k];
        o1Re[k] += a * h1Re[k] - b * h1Im[k];
        o1Im[k] += a * h1Im[k] + b * h1Re[k];
        o2Re[k] += a * h2Re[k] - b * h2Im[k];
        o2Im[k] += a * h2Im[k] + b * h2Re[k];
    }
}

// dst = window * src over n samples; returns the largest absolute input sample.
float windowed(float* __restrict dst, const float* __restrict win, const float* __restrict src, int n)
{
    float level = 0.0f;
    for (int j = 0; j < n; ++j) {
        dst[j] = win[j] * src[j];
        level = std::max(level, std::abs(src[j]));
    }
    return level;
}

// Moves an output sum of m samples on by one hop of h.
void advance(float* acc, int m, int h)
{
    std::memmove(acc, acc + h, static_cast<std::size_t>(m - h) * sizeof(float));
    std::fill_n(acc + (m - h), h, 0.0f);
}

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

struct BinauralRenderer::Kiss {
    explicit Kiss(int n)
        : forward(kiss_fftr_alloc(n, 0, nullptr, nullptr)), inverse(kiss_fftr_alloc(n, 1, nullptr, nullptr)),
          bins(static_cast<std::size_t>(n / 2 + 1))
    {
    }
    ~Kiss()
    {
        kiss_fftr_free(forward);
        kiss_fftr_free(inverse);
    }
    Kiss(const Kiss&) = delete;
    Kiss& operator=(const Kiss&) = delete;

    kiss_fftr_cfg forward;
    kiss_fftr_cfg inverse;
    std::vector<kiss_fft_cpx> bins;
};

BinauralRenderer::BinauralRenderer()
{
    azimuth.assign(maxSources, 0.0f);
    elevation.assign(maxSources, 0.0f);
    gain.assign(maxSources, 1.0f);
    pair.assign(maxSources, 0);
    renderable.assign(maxSources, 0);
    direction.assign(maxSources, -1);
    mirrored.assign(maxSources, 0);
}

BinauralRenderer::~BinauralRenderer() = default;

std::string BinauralRenderer::datasetName(std::string_view format) const
{
    char name[256];
    formatName(format, name, sizeof name);
    return name;
}

// The format printed with the rate for its "%i" (the only conversion it holds).
void BinauralRenderer::formatName(std::string_view format, char* out, std::size_t size) const
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < format.size() && n + 1 < size; ++i) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'i') {
            char digits[16];
            const int len = std::snprintf(digits, sizeof digits, "%i", sampleRate_);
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
    window.resize(static_cast<std::size_t>(blockSize_));
    for (int j = 0; j < blockSize_; ++j) {
        const double s = std::sin(std::numbers::pi * j / blockSize_);
        window[static_cast<std::size_t>(j)] = static_cast<float>(s * s);
    }
    if (formats.empty())
        formats.push_back(datasetFormat_);
    datasetFormat_.clear();
    cache.clear();
    current = nullptr;
    for (const std::string& f : formats)
        selectDataset(f);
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

void BinauralRenderer::loadDataset(const char* name)
{
    // A rate without datasets is found out without a heap string (this may run on
    // the audio thread at a Mode switch).
    const int taps = BinauralDataset::tapsOf(name);
    if (taps <= 0)
        return; // no such resource: nothing cached
    if (blockSize_ < 2 || blockSize_ % 2 != 0)
        return; // frames of an odd length (or none) cannot be rendered: nothing to transform
    const BinauralDataset::Layout layout = BinauralDataset::layoutFor(blockSize_, taps);
    std::shared_ptr<const BinauralDataset> set = BinauralDataset::acquire(name, layout);
    if (!set)
        return;
    cache[name] = set; // a dataset that failed its checks stays cached with status 0
    if (set->status != 0) {
        fftSize_ = layout.fftSize;
        layout_ = layout;
    }
    updateCurrent();
}

void BinauralRenderer::updateCurrent()
{
    char name[256];
    formatName(datasetFormat_, name, sizeof name);
    const auto it = cache.find(std::string_view(name));
    const bool usable = it != cache.end() && it->second && it->second->status != 0
                        && it->second->layout.fftSize == layout_.fftSize
                        && it->second->layout.parts == layout_.parts
                        && it->second->layout.partLength == layout_.partLength;
    current = usable ? it->second.get() : nullptr;
}

// Every buffer at its largest size, so that the audio thread never allocates.
// Buffers keep their contents while the block, transform and parts stay the same.
void BinauralRenderer::allocate()
{
    // Kept frames name the datasets they sound with, which the new cache may have
    // replaced: they start again from silence.
    std::fill(slots.begin(), slots.end(), FrameSlot{});
    const int n = blockSize_, m = fftSize_;
    if (n < 2 || m < 2 || layout_.parts < 1)
        return;
    const int h = n / 2;
    const std::size_t rowStride = static_cast<std::size_t>(m / 2 + 1 + 15) / 16 * 16;
    const int slotsPerSource = 2 * layout_.parts - 1;
    const std::size_t outs = 2 * maxPairs;
    const bool sameShape = history.size() == static_cast<std::size_t>(maxSources * h)
                           && frame.size() == static_cast<std::size_t>(m) && ringSize == slotsPerSource;
    if (sameShape)
        return;
    stride = rowStride;
    ringSize = slotsPerSource;
    head = 0;
    history.assign(static_cast<std::size_t>(maxSources * h), 0.0f);
    fresh.assign(static_cast<std::size_t>(maxSources * h), 0.0f);
    frame.assign(static_cast<std::size_t>(m), 0.0f);
    ring.assign(static_cast<std::size_t>(maxSources * ringSize) * 2 * stride, 0.0f);
    slots.assign(static_cast<std::size_t>(maxSources * ringSize), FrameSlot{});
    partRe.assign(stride, 0.0f);
    partIm.assign(stride, 0.0f);
    accRe.assign(outs * stride, 0.0f);
    accIm.assign(outs * stride, 0.0f);
    overlapAdd.assign(outs * static_cast<std::size_t>(m), 0.0f);
    pending.assign(outs * static_cast<std::size_t>(h), 0.0f);
    timeBuffer.assign(static_cast<std::size_t>(m), 0.0f);
    kiss = std::make_unique<Kiss>(m);
    hopFill = 0;
    hopOpen = false;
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
    if (history.empty()) {
        sources = newSources;
        outputs_ = newOutputs;
        return;
    }
    const std::size_t h = static_cast<std::size_t>(blockSize_ / 2);
    if (newSources > sources) {
        const auto first = static_cast<std::ptrdiff_t>(sources), last = static_cast<std::ptrdiff_t>(newSources);
        std::fill(history.begin() + first * static_cast<std::ptrdiff_t>(h),
                  history.begin() + last * static_cast<std::ptrdiff_t>(h), 0.0f);
        std::fill(fresh.begin() + first * static_cast<std::ptrdiff_t>(h),
                  fresh.begin() + last * static_cast<std::ptrdiff_t>(h), 0.0f);
        std::fill(slots.begin() + first * ringSize, slots.begin() + last * ringSize, FrameSlot{});
    }
    if (newOutputs != outputs_) {
        std::fill(overlapAdd.begin(), overlapAdd.end(), 0.0f);
        std::fill(pending.begin(), pending.end(), 0.0f);
    }
    sources = newSources;
    outputs_ = newOutputs;
}

// The measured direction of every source for this block: the table entry of the
// grid cell of (|azimuth|, elevation), the elevation limited to +-90 degrees (a
// NaN elevation counts as 90). A NaN azimuth has no cell and stays silent.
void BinauralRenderer::lookupDirections()
{
    for (int i = 0; i < sources; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        direction[k] = -1;
        const float a = azimuth[k];
        float e = elevation[k];
        if (!(e <= halfPi))
            e = halfPi;
        if (e < -halfPi)
            e = -halfPi;
        std::uint64_t cell = 0;
        if (!renderable[k] || !castor::sph2idx(std::abs(a), e, cell))
            continue;
        direction[k] = current->directionOfCell(cell);
        mirrored[k] = !(a > 0.0f);
    }
}

float* BinauralRenderer::slotSpectrum(int source, int slot)
{
    return &ring[static_cast<std::size_t>(source * ringSize + slot) * 2 * stride];
}

// The newest frame of a source takes this block's direction, dataset and pair.
void BinauralRenderer::beginFrame(int source)
{
    FrameSlot& f = slotInfo(source, head);
    const std::size_t k = static_cast<std::size_t>(source);
    f.set = current;
    f.direction = direction[k];
    f.mirrored = mirrored[k];
    f.pair = pair[k];
    f.filled = 0;
}

// Transforms `time` (the frame, zero beyond N) into the newest slot of the source,
// or adds its spectrum there; partRe / partIm keep the spectrum just computed.
void BinauralRenderer::transformInto(int source, const float* time, bool add)
{
    kiss_fftr(kiss->forward, time, kiss->bins.data());
    float* re = slotSpectrum(source, head);
    float* im = re + stride;
    const int bins = current->bins;
    for (int k = 0; k < bins; ++k) {
        const kiss_fft_cpx v = kiss->bins[static_cast<std::size_t>(k)];
        partRe[static_cast<std::size_t>(k)] = v.r;
        partIm[static_cast<std::size_t>(k)] = v.i;
        re[k] = add ? re[k] + v.r : v.r;
        im[k] = add ? im[k] + v.i : v.i;
    }
    slotInfo(source, head).filled = 1;
}

// Adds spectrum (re, im) times part `part` of the frame's responses to its ear pair.
void BinauralRenderer::accumulatePart(const FrameSlot& f, const float* re, const float* im, int part)
{
    if (f.direction < 0 || !f.filled || f.set == nullptr || 2 * f.pair + 1 >= static_cast<std::uint64_t>(outputs_))
        return;
    const BinauralDataset& set = *f.set;
    const float* first = set.re(f.direction, f.mirrored ? 1 : 0, part);
    const float* second = set.re(f.direction, f.mirrored ? 0 : 1, part);
    const std::size_t c = 2 * static_cast<std::size_t>(f.pair);
    multiplyAccumulate(re, im, first, first + set.stride, second, second + set.stride, &accRe[c * stride],
                       &accIm[c * stride], &accRe[(c + 1) * stride], &accIm[(c + 1) * stride], set.bins);
}

// Every kept frame of a source with the response part that reaches this hop: the
// frame of 2p hops ago meets part p.
void BinauralRenderer::accumulateSource(int source)
{
    for (int p = 0; p < layout_.parts; ++p) {
        const int slot = ((head - 2 * p) % ringSize + ringSize) % ringSize;
        const FrameSlot& f = slotInfo(source, slot);
        const float* re = slotSpectrum(source, slot);
        accumulatePart(f, re, re + stride, p);
    }
}

void BinauralRenderer::clearAccumulators()
{
    const std::size_t n = static_cast<std::size_t>(outputs_) * stride;
    std::fill_n(accRe.begin(), n, 0.0f);
    std::fill_n(accIm.begin(), n, 0.0f);
}

// Inverse transform of output c's accumulator, scaled by 1 / M, added to `acc`
// from sample `skip` of the transform on (acc[j - skip] += result[j]).
void BinauralRenderer::inverseInto(float* acc, int c, int skip)
{
    const float* re = &accRe[static_cast<std::size_t>(c) * stride];
    const float* im = &accIm[static_cast<std::size_t>(c) * stride];
    for (int k = 0; k < current->bins; ++k)
        kiss->bins[static_cast<std::size_t>(k)] = kiss_fft_cpx{re[k], im[k]};
    kiss_fftri(kiss->inverse, kiss->bins.data(), timeBuffer.data());
    const float scale = 1.0f / static_cast<float>(fftSize_); // exact: a power of two
    const float* t = timeBuffer.data() + skip;
    float* __restrict a = acc;
    for (int j = 0; j < fftSize_ - skip; ++j)
        a[j] += t[j] * scale;
}

bool BinauralRenderer::render(const double* const* inputs, int numInputs, double* const* outputs, int numOutputs,
                              int frames)
{
    if (!sourcesSet || current == nullptr || blockSize_ < 2 || blockSize_ % 2 != 0 || history.empty()
        || sources == 0 || outputs_ == 0)
        return false;
    const FlushDenormals flush;
    lookupDirections();
    const int h = blockSize_ / 2;
    const double outScale = 44100.0 / sampleRate_;
    int done = 0;
    while (done < frames) {
        if (!hopOpen && frames - done >= h) {
            fullHop(inputs, numInputs, outputs, numOutputs, done);
            done += h;
            continue;
        }
        // A block shorter than a hop: the hop's output needs only the frame's first
        // half (the previous input), rendered at once; the second half follows when
        // the hop's input is complete.
        if (!hopOpen)
            startSplitHop(numInputs);
        const int count = std::min(h - hopFill, frames - done);
        const int used = std::min(numInputs, sources);
        for (int i = 0; i < used; ++i) {
            float* dst = &fresh[static_cast<std::size_t>(i * h + hopFill)];
            const float g = gain[static_cast<std::size_t>(i)];
            for (int j = 0; j < count; ++j)
                dst[j] = static_cast<float>(inputs[i][done + j]) * inputScale * g;
        }
        const int written = std::min(numOutputs, outputs_);
        for (int c = 0; c < written; ++c) {
            const float* src = &pending[static_cast<std::size_t>(c * h + hopFill)];
            for (int j = 0; j < count; ++j)
                outputs[c][done + j] = static_cast<double>(src[j]) * outScale;
        }
        for (int c = written; c < numOutputs; ++c)
            std::fill_n(outputs[c] + done, count, 0.0);
        hopFill += count;
        done += count;
        if (hopFill == h)
            finishSplitHop(numInputs);
    }
    return true;
}

// One hop of H samples at `offset`: the frame of the previous and the new input.
void BinauralRenderer::fullHop(const double* const* inputs, int numInputs, double* const* outputs, int numOutputs,
                               int offset)
{
    const int h = blockSize_ / 2, m = fftSize_;
    head = (head + 1) % ringSize;
    clearAccumulators();
    const int used = std::min(numInputs, sources);
    float* f = frame.data();
    for (int i = 0; i < sources; ++i) {
        beginFrame(i);
        if (i < used) {
            float* hist = &history[static_cast<std::size_t>(i * h)];
            const float g = gain[static_cast<std::size_t>(i)];
            float level = windowed(f, window.data(), hist, h);
            for (int j = 0; j < h; ++j)
                hist[j] = static_cast<float>(inputs[i][offset + j]) * inputScale * g;
            level = std::max(level, windowed(f + h, window.data() + h, hist, h));
            // a silent frame adds nothing
            if (direction[static_cast<std::size_t>(i)] >= 0 && level > 0.0f)
                transformInto(i, f, false);
        }
        accumulateSource(i);
    }
    const int written = std::min(numOutputs, outputs_);
    const double outScale = 44100.0 / sampleRate_;
    for (int c = 0; c < outputs_; ++c) {
        float* acc = &overlapAdd[static_cast<std::size_t>(c) * static_cast<std::size_t>(m)];
        inverseInto(acc, c, 0);
        if (c < written)
            for (int j = 0; j < h; ++j)
                outputs[c][offset + j] = static_cast<double>(acc[j]) * outScale;
        advance(acc, m, h);
    }
    for (int c = written; c < numOutputs; ++c)
        std::fill_n(outputs[c] + offset, h, 0.0);
}

// First half of a hop of short blocks: the new frame with only the previous input
// (the rising half of the window), with every kept frame; its first H output
// samples are then complete.
void BinauralRenderer::startSplitHop(int numInputs)
{
    const int h = blockSize_ / 2, m = fftSize_;
    head = (head + 1) % ringSize;
    clearAccumulators();
    float* f = frame.data();
    std::fill(frame.begin(), frame.end(), 0.0f);
    const int used = std::min(numInputs, sources);
    for (int i = 0; i < sources; ++i) {
        beginFrame(i);
        const float level = windowed(f, window.data(), &history[static_cast<std::size_t>(i * h)], h);
        if (i < used && direction[static_cast<std::size_t>(i)] >= 0 && level > 0.0f)
            transformInto(i, f, false);
        accumulateSource(i);
    }
    for (int c = 0; c < outputs_; ++c) {
        float* acc = &overlapAdd[static_cast<std::size_t>(c) * static_cast<std::size_t>(m)];
        inverseInto(acc, c, 0);
        std::copy_n(acc, h, &pending[static_cast<std::size_t>(c) * static_cast<std::size_t>(h)]);
        advance(acc, m, h);
    }
    hopFill = 0;
    hopOpen = true;
}

// Second half: the new input with the falling half of the window, added to the
// newest frame. Its result starts H samples into the hop, where the sum now begins.
void BinauralRenderer::finishSplitHop(int numInputs)
{
    const int h = blockSize_ / 2, m = fftSize_;
    clearAccumulators();
    float* f = frame.data();
    std::fill(frame.begin(), frame.end(), 0.0f);
    const int used = std::min(numInputs, sources);
    for (int i = 0; i < sources; ++i) {
        float* hist = &history[static_cast<std::size_t>(i * h)];
        const float* add = &fresh[static_cast<std::size_t>(i * h)];
        const float level = windowed(f + h, window.data() + h, add, h);
        std::copy_n(add, h, hist);
        const FrameSlot& slot = slotInfo(i, head);
        if (i < used && slot.direction >= 0 && level > 0.0f) {
            transformInto(i, f, slot.filled != 0);
            accumulatePart(slot, partRe.data(), partIm.data(), 0);
        }
    }
    for (int c = 0; c < outputs_; ++c)
        inverseInto(&overlapAdd[static_cast<std::size_t>(c) * static_cast<std::size_t>(m)], c, h);
    hopFill = 0;
    hopOpen = false;
}
