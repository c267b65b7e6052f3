#include "patcher/common/SignalBlocks.h"

#include "patcher/common/LaneTranspose.h"
#include "runtime/SimdClones.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace GRAPH::post {

QVL_SIMD_CLONES("avx2", "default")
void signaladder_perform(const double* in1, const double* in2, double* out, std::int64_t n) noexcept
{
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = in1[i] + in2[i];
}

QVL_SIMD_CLONES("avx2", "default")
void signalsubtractor_perform(const double* in1, const double* in2, double* out, std::int64_t n) noexcept
{
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = in1[i] - in2[i];
}

QVL_SIMD_CLONES("avx2", "default")
void signalmultiplier_perform(const double* in1, const double* in2, double* out, std::int64_t n) noexcept
{
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = in1[i] * in2[i];
}

QVL_SIMD_CLONES("avx2", "default")
void scale_perform(double k, const double* in, double* out, std::int64_t n) noexcept
{
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = k * in[i];
}

QVL_SIMD_CLONES("avx2", "default")
void copy_perform(const double* in, double* out, std::int64_t n) noexcept
{
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = in[i] + 0.0;
}

void zero_perform(double* out, std::int64_t n) noexcept { std::fill(out, out + n, 0.0); }

void crossfadeWeights(double position, double& wa, double& wb) noexcept
{
    double p = position;
    if (p > 1.0)
        p = 1.0;
    if (p < 0.0)
        p = 0.0;
    wa = (p > -1.0 && p < 1.0) ? 1.0 - std::fabs(p) : 0.0;
    const double q = p - 1.0;
    wb = (q > -1.0 && q < 1.0) ? 1.0 - std::fabs(q) : 0.0;
}

namespace {

typedef double Quad __attribute__((vector_size(32)));

// crossfadeWeights for four positions side by side (the same operations per lane).
inline void quadWeights(const Quad& position, Quad& wa, Quad& wb) noexcept
{
    Quad p = position;
    const Quad zero = {0.0, 0.0, 0.0, 0.0}, one = {1.0, 1.0, 1.0, 1.0};
    p = p > one ? one : p;
    p = p < zero ? zero : p;
    const Quad q = p - one;
    const Quad fa = one - (p < zero ? -p : p), fb = one - (q < zero ? -q : q);
    wa = (p > -one && p < one) ? fa : zero;
    wb = (q > -one && q < one) ? fb : zero;
}

typedef std::int64_t QuadMask __attribute__((vector_size(32)));

// Whether every position of the run is the first (not NaN): a fade at rest.
inline __attribute__((always_inline)) bool heldPosition(const double* position, std::int64_t n) noexcept
{
    const double first = position[0];
    const Quad held = {first, first, first, first};
    QuadMask moved = {0, 0, 0, 0};
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        Quad p;
        __builtin_memcpy(&p, position + i, sizeof p);
        moved |= p != held;
    }
    bool any = (moved[0] | moved[1] | moved[2] | moved[3]) != 0;
    for (; i < n; ++i)
        any = any || position[i] != first;
    return !any;
}

// out = wa a + wb b, then (when Scaled) k times that. A run at one position takes its
// weights once (the same weights every sample would get).
template <bool Scaled>
inline __attribute__((always_inline)) void crossfadeRun(const double* position, const double* a, const double* b,
                                                        double k, double* out, std::int64_t n) noexcept
{
    if (n > 0 && heldPosition(position, n)) {
        double wa, wb;
        crossfadeWeights(position[0], wa, wb);
        for (std::int64_t i = 0; i < n; ++i) {
            const double r = wa * a[i] + wb * b[i];
            out[i] = Scaled ? k * r : r;
        }
        return;
    }
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        Quad p, x, y, wa, wb;
        __builtin_memcpy(&p, position + i, sizeof p);
        __builtin_memcpy(&x, a + i, sizeof x);
        __builtin_memcpy(&y, b + i, sizeof y);
        quadWeights(p, wa, wb);
        Quad r = wa * x + wb * y;
        if constexpr (Scaled)
            r = k * r;
        __builtin_memcpy(out + i, &r, sizeof r);
    }
    for (; i < n; ++i) {
        double wa, wb;
        crossfadeWeights(position[i], wa, wb);
        const double r = wa * a[i] + wb * b[i];
        out[i] = Scaled ? k * r : r;
    }
}

} // namespace

QVL_SIMD_CLONES("avx2", "default")
void crossfade_perform(const double* position, const double* a, const double* b, double* out, std::int64_t n) noexcept
{
    crossfadeRun<false>(position, a, b, 1.0, out, n);
}

QVL_SIMD_CLONES("avx2", "default")
void crossfade_scale_perform(const double* position, const double* a, const double* b, double k, double* out,
                             std::int64_t n) noexcept
{
    crossfadeRun<true>(position, a, b, k, out, n);
}

// ---------------------------------------------------------------------------
// line~

void LineTilde::assignDefaults(double value, double defaultTimeMs, double keepTime) noexcept
{
    _current = value;
    _defaultTime = defaultTimeMs;
    _keepTime = keepTime;
    _count = 0;
    _lastInput.clear();
}

void LineTilde::append(double target, double increment, double end) noexcept
{
    // The queue is fixed in size; a list of more segments than it holds keeps its first ones.
    if (_count < maxSegments)
        _queue[_count++] = Segment{target, increment, end};
}

void LineTilde::line_tilde_segments_set(Values list, const SectionClock& clock) noexcept
{
    _lastInput.assign(list);
    const std::size_t m = list.size();
    if (m == 0)
        return;
    if (m == 1 && _defaultTime == 0.0) {
        _count = 0;
        _current = list[0];
        return;
    }
    double now = static_cast<double>(clock.sampleCounter) + static_cast<double>(clock.sampleOffset);
    double e = _current;
    double d = static_cast<double>(clock.sampleCounter);
    for (std::size_t k = 0; k < _count; ++k) {
        Segment& s = _queue[k];
        d = s.end;
        if (d > now) {
            // Cut at the event: the ramp stops at the value it has now and starts from there.
            s.target = s.target - (d - now) * s.increment;
            s.end = now;
            _count = k + 1;
            d = now;
            e = s.target;
            break;
        }
        e = s.target;
    }
    if (d < now)
        append(e, 0.0, now);
    for (std::size_t k = 0; k < m; k += 2) {
        const double f = list[k];
        double t;
        if (k + 1 < m) {
            t = list[k + 1];
            if (_keepTime != 0.0)
                _defaultTime = t;
        } else {
            t = _defaultTime;
        }
        double g = t * clock.sampleRate * 0.001;
        if (!(g > 0.0))
            g = 1.0;
        append(f, (f - e) / g, now + g);
        now += g;
        e = f;
    }
}

void LineTilde::line_tilde_perform(double* out, std::int64_t n, const SectionClock& clock) noexcept
{
    double v = _current;
    std::int64_t i = 0;
    const double counter = static_cast<double>(clock.sampleCounter);
    while (_count > 0 && i < n) {
        const Segment s = _queue[0];
        double r = s.end - counter - static_cast<double>(i);
        while (r > 0.0 && i < n) {
            out[i] = v;
            ++i;
            r -= 1.0;
            v += s.increment;
        }
        if (r <= 0.0) {
            for (std::size_t k = 1; k < _count; ++k)
                _queue[k - 1] = _queue[k];
            --_count;
            v = s.target;
            if (_count == 0 && _keepTime == 0.0)
                _defaultTime = 0.0;
        }
    }
    for (; i < n; ++i)
        out[i] = v;
    _current = v;
}

// ---------------------------------------------------------------------------
// Delay buffers

void DelayBuffer::initialize(const char* name)
{
    _ref.setName(name);
    _ref.setTag("buffer~");
    _view = Float64BufferRef(new Float64Buffer(_ref));
    _view->requestChannels(1);
    _view->allocateIfNeeded();
    rebind();
    _reader = 0;
    _writer = 0;
}

void DelayBuffer::setup(std::int64_t maxDelaySamples)
{
    _maxDelay = std::max<std::int64_t>(2, maxDelaySamples);
    if (!_view)
        initialize(_ref.getName());
    _view->requestSize(static_cast<std::uint64_t>(nextPowerOfTwo(_maxDelay)));
    _ref.zero();
    rebind();
    if (_reader >= _maxDelay || _writer >= _maxDelay) {
        _reader = 0;
        _writer = 0;
    }
}

void DelayBuffer::rebind() noexcept
{
    if (!_view) {
        _data = nullptr;
        _length = 0;
        _wrap = 0;
        return;
    }
    _view->refresh();
    _data = _view->getData();
    _length = static_cast<std::int64_t>(_view->getSize());
    _wrap = _length > 0 ? _length - 1 : 0;
    if (_reader >= _length)
        _reader = 0;
    if (_writer >= _length)
        _writer = 0;
}

namespace {

// out[k] = a[k] + f (a[k + 1] - a[k])
QVL_SIMD_CLONES("avx2", "default")
void interpolateRun(const double* __restrict a, double f, double* __restrict out, std::int64_t n) noexcept
{
    for (std::int64_t k = 0; k < n; ++k)
        out[k] = a[k] + f * (a[k + 1] - a[k]);
}

// out[k] = g (a[k] + f (a[k + 1] - a[k]))
QVL_SIMD_CLONES("avx2", "default")
void interpolateRunScaled(const double* __restrict a, double f, double g, double* __restrict out,
                          std::int64_t n) noexcept
{
    for (std::int64_t k = 0; k < n; ++k)
        out[k] = g * (a[k] + f * (a[k + 1] - a[k]));
}

} // namespace

// The reads of read(d) for the next n samples as if they were written one by one,
// for a clamped delay d >= 1 and no wrap of the reader among them, the samples
// read being older than the first of them. Within one binade of the read position
// r = length + reader - d the rounding of r is the same for every sample: the
// position steps by exactly 1 and its fraction stays, so the reads are runs of
// neighbouring samples.
void DelayBuffer::readHeld(double d, double* out, std::int64_t n) const noexcept
{
    readHeldImpl<false>(d, 1.0, out, n);
}

void DelayBuffer::readHeldScaled(double d, double g, double* out, std::int64_t n) const noexcept
{
    readHeldImpl<true>(d, g, out, n);
}

template <bool Scaled> void DelayBuffer::readHeldImpl(double d, double g, double* out, std::int64_t n) const noexcept
{
    const std::int64_t base = _length + _reader;
    std::int64_t j = 0;
    while (j < n) {
        const double r = static_cast<double>(base + j) - d;
        const auto i0 = static_cast<std::int64_t>(r);
        const double f = r - static_cast<double>(i0);
        // the samples whose position stays below the next power of two
        std::int64_t end = j + 1;
        if (r >= 1.0) {
            int e = 0;
            std::frexp(r, &e);
            const double bound = std::ldexp(1.0, e);
            end = std::min<std::int64_t>(n, j + static_cast<std::int64_t>(bound - r));
            while (end > j + 1 && static_cast<double>(base + end - 1) - d >= bound)
                --end;
            while (end < n && static_cast<double>(base + end) - d < bound)
                ++end;
        }
        std::int64_t k = j;
        std::int64_t i = i0;
        while (k < end) {
            const std::int64_t p = i & _wrap;
            if (p == _wrap) { // the pair wraps around the buffer
                const double y = _data[p] + f * (_data[0] - _data[p]);
                out[k] = Scaled ? g * y : y;
                ++k;
                ++i;
                continue;
            }
            const std::int64_t m = std::min(end - k, _wrap - p);
            if (Scaled)
                interpolateRunScaled(_data + p, f, g, out + k, m);
            else
                interpolateRun(_data + p, f, out + k, m);
            k += m;
            i += m;
        }
        j = end;
    }
}

void DelayBuffer::readWriteHeld(double x, const double* in, double* out, std::int64_t n) noexcept
{
    std::int64_t i = 0;
    if (in < out + n && out < in + n) { // in place: each input read before its output is written
        for (; i < n; ++i) {
            const double v = in[i];
            out[i] = read(x);
            write(v);
        }
        return;
    }
    // the first write decides the shortest delay; afterwards it is 1
    for (; i < n && (_reader == _writer || _data == nullptr); ++i) {
        out[i] = read(x);
        write(in[i]);
    }
    if (i == n)
        return;
    const double d = x > static_cast<double>(_maxDelay) ? static_cast<double>(_maxDelay) : (x < 1.0 ? 1.0 : x);
    // Samples i ... i + c - 1 read only what was there before the first of them
    // was written when c <= ceil(d) - 1; short delays go one by one.
    const double safe = d == d ? std::ceil(d) - 1.0 : 0.0;
    if (!(safe >= 8.0) || _length < 2 || d > static_cast<double>(_length)) {
        for (; i < n; ++i) {
            out[i] = read(x);
            write(in[i]);
        }
        return;
    }
    const auto chunk = static_cast<std::int64_t>(safe);
    while (i < n) {
        const std::int64_t c = std::min({n - i, chunk, _length - _reader});
        readHeld(d, out + i, c);
        std::copy(in + i, in + i + c, _data + _reader);
        _writer = _reader + c - 1;
        _reader += c;
        if (_reader >= _length)
            _reader = 0;
        i += c;
    }
}

namespace {

// out[i] = b[i] k + a[i] (1 - k), k = (remaining - i) / rampLength
// Four samples at a time, their indices kept as doubles (whole numbers, so stepping
// them by 4 is exact): the compiler leaves a loop that turns 64-bit integers into
// doubles scalar, one division a sample.
QVL_SIMD_CLONES("avx2", "default")
void fadeRun(const double* __restrict a, const double* __restrict b, double remaining, double rampLength,
             double* __restrict out, std::int64_t n) noexcept
{
    Quad at = {0.0, 1.0, 2.0, 3.0};
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        Quad x, y;
        __builtin_memcpy(&x, a + i, sizeof x);
        __builtin_memcpy(&y, b + i, sizeof y);
        const Quad k = (remaining - at) / rampLength;
        const Quad r = y * k + x * (1.0 - k);
        __builtin_memcpy(out + i, &r, sizeof r);
        at += 4.0;
    }
    for (; i < n; ++i) {
        const double k = (remaining - static_cast<double>(i)) / rampLength;
        out[i] = b[i] * k + a[i] * (1.0 - k);
    }
}

// to[i] = from[i], a non-finite sample as 0
QVL_SIMD_CLONES("avx2", "default")
void copyFinite(const double* __restrict from, double* __restrict to, std::int64_t n) noexcept
{
    for (std::int64_t i = 0; i < n; ++i)
        to[i] = std::fabs(from[i]) <= std::numeric_limits<double>::max() ? from[i] : 0.0;
}

} // namespace

std::int64_t DelayBuffer::fadeWriteHeld(double to, double from, double remaining, double rampLength, const double* in,
                                        double* out, std::int64_t n) noexcept
{
    if (_data == nullptr || _length < 2 || _reader == _writer || !(to == to) || !(from == from))
        return 0;
    auto clamp = [this](double x) {
        return x > static_cast<double>(_maxDelay) ? static_cast<double>(_maxDelay) : (x < 1.0 ? 1.0 : x);
    };
    const double dt = clamp(to), df = clamp(from);
    // Runs of up to ceil(d) - 1 samples read only samples written before them.
    const double safe = std::ceil(std::min(dt, df)) - 1.0;
    if (!(safe >= 8.0) || std::max(dt, df) > static_cast<double>(_length))
        return 0;
    constexpr std::int64_t maxRun = 256;
    double a[maxRun], b[maxRun];
    const std::int64_t chunk = std::min(maxRun, static_cast<std::int64_t>(safe));
    std::int64_t i = 0;
    while (i < n) {
        const std::int64_t c = std::min({n - i, chunk, _length - _reader});
        readHeld(dt, a, c);
        readHeld(df, b, c);
        copyFinite(in + i, _data + _reader, c); // each input taken before its output is written
        fadeRun(a, b, remaining - static_cast<double>(i), rampLength, out + i, c);
        _writer = _reader + c - 1;
        _reader += c;
        if (_reader >= _length)
            _reader = 0;
        i += c;
    }
    return n;
}

void DelayTilde::delaytilde_dspsetup(double sampleRate, double maxDelayMs, double rampMs)
{
    _current = -1.0;
    _rampLength = std::max<std::int64_t>(0, truncToInt64(sampleRate * rampMs * 0.001));
    _buffer.setup(truncToInt64(std::floor(sampleRate * maxDelayMs * 0.001)));
}

void DelayTilde::delaytilde_perform(const double* delay, const double* input, double* output, std::int64_t n) noexcept
{
    performImpl<false>(delay, 0.0, input, output, n);
}

void DelayTilde::performHeld(double delay, const double* input, double* output, std::int64_t n) noexcept
{
    performImpl<true>(nullptr, delay, input, output, n);
}

template <bool Held>
void DelayTilde::performImpl(const double* delay, double held, const double* input, double* output,
                             std::int64_t n) noexcept
{
    for (std::int64_t i = 0; i < n; ++i) {
        const double d = Held ? held : delay[i];
        const double x = input[i];
        if (_current == -1.0)
            _current = d;
        double y;
        if (_remaining > 0.0 && _current != -1.0) {
            // the rest of the fade, or of the block, at once
            const std::int64_t m =
                _buffer.fadeWriteHeld(_current, _previous, _remaining, static_cast<double>(_rampLength), input + i,
                                      output + i, std::min(n - i, static_cast<std::int64_t>(_remaining)));
            if (m > 0) {
                _remaining -= static_cast<double>(m);
                i += m - 1;
                continue;
            }
        }
        if (_remaining > 0.0) {
            const double k = _remaining / static_cast<double>(_rampLength);
            const double a = _buffer.read(_current);
            _remaining -= 1.0;
            const double b = _buffer.read(_previous);
            y = b * k + a * (1.0 - k);
        } else if (d != _current) {
            _previous = _current;
            _current = d;
            _remaining = static_cast<double>(_rampLength - 1);
            y = _buffer.read(_previous);
        } else {
            // a run of samples at the held delay
            std::int64_t m = Held ? n - i : 1;
            while (!Held && i + m < n && delay[i + m] == d)
                ++m;
            if (m > 1) {
                _buffer.readWriteHeld(d, input + i, output + i, m);
                i += m - 1;
                continue;
            }
            y = _buffer.read(_current);
        }
        output[i] = y;
        _buffer.write(std::isfinite(x) ? x : 0.0); // the store never keeps a non-finite sample
    }
}

// ---------------------------------------------------------------------------
// onepole~

void OnePole::updateCoefficients(double sampleRate) noexcept
{
    if (cutoff != _lastCutoff || _needsUpdate) {
        const double c = std::exp(-6.283185307179586 * cutoff / sampleRate);
        _b0 = std::min(0.99999, std::max(1e-5, 1.0 - c));
        _a1 = 1.0 - _b0;
        _lastCutoff = cutoff;
        _needsUpdate = false;
    }
}

void OnePole::perform(const double* in, double* out, std::int64_t n, double sampleRate) noexcept
{
    if (n <= 0)
        return;
    updateCoefficients(sampleRate);
    double y = _y;
    for (std::int64_t i = 0; i < n; ++i) {
        y = _b0 * in[i] + _a1 * y;
        out[i] = y;
    }
    _y = std::isfinite(y) ? y : 0.0; // a non-finite state never stays
}

namespace {

// Four channels in the lanes of one vector; lanes of absent channels stay zero.
typedef double OnePoleLanes __attribute__((vector_size(32)));

// The recursions of separate channels do not wait for one another side by side.
// Runs of samples are turned to lanes and back around the recursion.
template <std::size_t Groups>
QVL_SIMD_CLONES("avx2", "default")
void onePoleLanes(const double* b0s, const double* a1s, double* ys, const double* const* inputs, double* const* outputs,
                  int count, std::int64_t n) noexcept
{
    constexpr std::size_t width = 4 * Groups;
    OnePoleLanes b0[Groups] = {}, a1[Groups] = {}, y[Groups] = {};
    for (int k = 0; k < count; ++k) {
        b0[k / 4][k % 4] = b0s[k];
        a1[k / 4][k % 4] = a1s[k];
        y[k / 4][k % 4] = ys[k];
    }
    constexpr std::int64_t run = 32;
    alignas(32) double in[run][width] = {};
    alignas(32) double out[run][width];
    for (std::int64_t start = 0; start < n; start += run) {
        const std::int64_t m = std::min(run, n - start);
        for (int k = 0; k < count; ++k) {
            const double* x = inputs[k] + start;
            for (std::int64_t j = 0; j < m; ++j)
                in[j][k] = x[j];
        }
        for (std::int64_t j = 0; j < m; ++j) {
            for (std::size_t g = 0; g < Groups; ++g) {
                OnePoleLanes x;
                __builtin_memcpy(&x, &in[j][4 * g], sizeof x);
                y[g] = b0[g] * x + a1[g] * y[g];
                __builtin_memcpy(&out[j][4 * g], &y[g], sizeof y[g]);
            }
        }
        for (int k = 0; k < count; ++k) {
            double* o = outputs[k] + start;
            for (std::int64_t j = 0; j < m; ++j)
                o[j] = out[j][k];
        }
    }
    for (int k = 0; k < count; ++k)
        ys[k] = y[k / 4][k % 4];
}

// Eight channels: four samples at a time, turned to lanes and back in registers
// (each group reads its four samples before it writes them).
QVL_SIMD_CLONES("avx2", "default")
void onePoleEight(const double* b0s, const double* a1s, double* ys, const double* const* inputs, double* const* outputs,
                  std::int64_t n) noexcept
{
    FourLanes b0[2] = {}, a1[2] = {}, y[2] = {};
    for (int k = 0; k < 8; ++k) {
        b0[k / 4][k % 4] = b0s[k];
        a1[k / 4][k % 4] = a1s[k];
        y[k / 4][k % 4] = ys[k];
    }
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
#pragma GCC unroll 2
        for (int g = 0; g < 2; ++g) {
            FourLanes r[4];
#pragma GCC unroll 4
            for (int l = 0; l < 4; ++l)
                __builtin_memcpy(&r[l], inputs[4 * g + l] + i, sizeof(FourLanes));
            transpose4(r[0], r[1], r[2], r[3]);
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) {
                y[g] = b0[g] * r[j] + a1[g] * y[g];
                r[j] = y[g];
            }
            transpose4(r[0], r[1], r[2], r[3]);
#pragma GCC unroll 4
            for (int l = 0; l < 4; ++l)
                __builtin_memcpy(outputs[4 * g + l] + i, &r[l], sizeof(FourLanes));
        }
    }
    for (; i < n; ++i)
        for (int g = 0; g < 2; ++g) {
            FourLanes x;
            for (int l = 0; l < 4; ++l)
                x[l] = inputs[4 * g + l][i];
            y[g] = b0[g] * x + a1[g] * y[g];
            for (int l = 0; l < 4; ++l)
                outputs[4 * g + l][i] = y[g][l];
        }
    for (int k = 0; k < 8; ++k)
        ys[k] = y[k / 4][k % 4];
}

// Two channels in the lanes of one SSE2 vector, read and written in place: no
// transposes through memory, whose narrow stores and wide loads would stall.
void onePolePair(const double* b0s, const double* a1s, double* ys, const double* const* inputs, double* const* outputs,
                 std::int64_t n) noexcept
{
    typedef double Two __attribute__((vector_size(16)));
    const Two b0 = {b0s[0], b0s[1]}, a1 = {a1s[0], a1s[1]};
    Two y = {ys[0], ys[1]};
    const double* in0 = inputs[0];
    const double* in1 = inputs[1];
    double* out0 = outputs[0];
    double* out1 = outputs[1];
    for (std::int64_t i = 0; i < n; ++i) {
        const Two x = {in0[i], in1[i]};
        y = b0 * x + a1 * y;
        out0[i] = y[0];
        out1[i] = y[1];
    }
    ys[0] = y[0];
    ys[1] = y[1];
}

} // namespace

void OnePole::performBank(OnePole* const* filters, const double* const* in, double* const* out, int count,
                          std::int64_t n, double sampleRate) noexcept
{
    if (n <= 0)
        return;
    count = std::min(count, 8);
    double b0[8] = {}, a1[8] = {}, y[8] = {};
    for (int k = 0; k < count; ++k) {
        OnePole& f = *filters[k];
        f.updateCoefficients(sampleRate);
        b0[k] = f._b0;
        a1[k] = f._a1;
        y[k] = f._y;
    }
    if (count == 8)
        onePoleEight(b0, a1, y, in, out, n);
    else if (count == 2)
        onePolePair(b0, a1, y, in, out, n);
    else if (count <= 4)
        onePoleLanes<1>(b0, a1, y, in, out, count, n);
    else
        onePoleLanes<2>(b0, a1, y, in, out, count, n);
    for (int k = 0; k < count; ++k)
        filters[k]->_y = std::isfinite(y[k]) ? y[k] : 0.0; // a non-finite state never stays
}

} // namespace GRAPH::post
