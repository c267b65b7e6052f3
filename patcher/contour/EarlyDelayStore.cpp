// The early delay networks' delay store (EarlyDelayStore.h): its taps read one at
// a time or in runs, and the held taps of several voices' stores read in one pass.
#include "patcher/contour/EarlyDelayStore.h"

#include "patcher/common/PathLanes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace GRAPH::contour {

void EarlyDelayStore::dspsetup(double sampleRate, double maxDelayMs, double fadeMs, Tap* const* taps, int count)
{
    for (int k = 0; k < count; ++k)
        taps[k]->active = -1.0;
    _isSetUp = true;
    _fadeLength = post::truncToInt64((sampleRate * fadeMs) * 0.001);
    const std::int64_t writePos = _buffer.reader();
    _buffer.setup(post::truncToInt64(std::floor((sampleRate * maxDelayMs) * 0.001)));
    // The buffer puts both write positions back to 0 when either lies past the new maximum.
    if (writePos >= _buffer.maxDelay() || _lastWritePos >= _buffer.maxDelay())
        _lastWritePos = 0;
}

// One sample of a tap, read before the sample is written.
double EarlyDelayStore::step(Tap& tap, double delay) const noexcept
{
    if (tap.active == -1.0)
        tap.active = delay;
    if (tap.remaining > 0.0) {
        const double f = tap.remaining / static_cast<double>(_fadeLength);
        const double y = _buffer.read(tap.active) * (1.0 - f) + _buffer.read(tap.fadeFrom) * f;
        tap.remaining -= 1.0;
        return y;
    }
    if (delay != tap.active) {
        tap.fadeFrom = tap.active;
        tap.active = delay;
        tap.remaining = static_cast<double>(_fadeLength) - 1.0;
        return _buffer.read(tap.fadeFrom);
    }
    return _buffer.read(delay);
}

namespace {
constexpr std::int64_t kFadeRun = 256;
} // namespace

// How many of the next samples the tap reads without a change of its state and
// from samples written before the first of them (0: one by one). Once the store
// has been written the shortest delay is 1, so a run of up to ceil(d) - 1
// samples reads only older samples.
std::int64_t EarlyDelayStore::runLength(const Tap& tap, double delay) const noexcept
{
    if (_buffer.samples() == nullptr || _buffer.length() < 2 || _buffer.reader() == _lastWritePos || tap.active == -1.0)
        return 0;
    const double maxDelay = static_cast<double>(_buffer.maxDelay());
    auto clamp = [maxDelay](double x) { return x > maxDelay ? maxDelay : (x < 1.0 ? 1.0 : x); };
    double d;
    std::int64_t limit;
    if (tap.remaining > 0.0) {
        if (!(tap.active == tap.active) || !(tap.fadeFrom == tap.fadeFrom))
            return 0;
        d = std::min(clamp(tap.active), clamp(tap.fadeFrom));
        limit = std::min(kFadeRun, static_cast<std::int64_t>(std::ceil(tap.remaining)));
    } else {
        if (delay != tap.active) // a new setting, or not a number
            return 0;
        d = clamp(delay);
        limit = std::numeric_limits<std::int64_t>::max();
    }
    const double safe = std::ceil(d) - 1.0;
    if (!(safe >= 8.0) || d > static_cast<double>(_buffer.length()))
        return 0;
    return std::min(limit, static_cast<std::int64_t>(safe));
}

// c samples of a tap whose run length is at least c, before they are written
// (times *gain where given).
void EarlyDelayStore::readRun(Tap& tap, double delay, const double* gain, double* out, std::int64_t c) const noexcept
{
    const double maxDelay = static_cast<double>(_buffer.maxDelay());
    auto clamp = [maxDelay](double x) { return x > maxDelay ? maxDelay : (x < 1.0 ? 1.0 : x); };
    if (!(tap.remaining > 0.0)) {
        if (gain != nullptr)
            _buffer.readHeldScaled(clamp(delay), *gain, out, c);
        else
            _buffer.readHeld(clamp(delay), out, c);
        return;
    }
    double from[kFadeRun];
    _buffer.readHeld(clamp(tap.active), out, c);
    _buffer.readHeld(clamp(tap.fadeFrom), from, c);
    const double fadeLength = static_cast<double>(_fadeLength);
    for (std::int64_t j = 0; j < c; ++j) {
        const double f = (tap.remaining - static_cast<double>(j)) / fadeLength;
        out[j] = out[j] * (1.0 - f) + from[j] * f;
    }
    if (gain != nullptr)
        post::scale_perform(*gain, out, out, c);
    tap.remaining -= static_cast<double>(c);
}

void EarlyDelayStore::perform(const double* input, Tap* const* taps, const double* delays, double* const* outputs,
                              int count, Index n, const double* gains) noexcept
{
    constexpr int kMaxTaps = 8;
    count = std::min(count, kMaxTaps);
    const auto total = static_cast<std::int64_t>(n);
    std::int64_t i = 0;
    // Samples a tap has read ahead of the writes, each from samples written before
    // its run began; the writes follow in steps of the shortest of them.
    std::int64_t ahead[kMaxTaps] = {};
    // Taps held at a delay too short for runs: one by one for the rest of the block.
    bool short_[kMaxTaps] = {};
    while (i < total) {
        // The taps that read the next c samples in runs; the others go one by one.
        const std::int64_t reader = _buffer.reader();
        const std::int64_t room = std::min(total - i, _buffer.length() - reader);
        std::int64_t c = room;
        bool anyRun = false, allRun = true;
        for (int k = 0; k < count; ++k) {
            if (ahead[k] == 0 && !short_[k]) {
                const std::int64_t m = std::min(room, runLength(*taps[k], delays[k]));
                if (m > 0) {
                    readRun(*taps[k], delays[k], gains != nullptr ? gains + k : nullptr, outputs[k] + i, m);
                    ahead[k] = m;
                } else {
                    const Tap& t = *taps[k];
                    short_[k] = _buffer.reader() != _lastWritePos && !(t.remaining > 0.0) && delays[k] == t.active;
                }
            }
            if (ahead[k] > 0) {
                c = std::min(c, ahead[k]);
                anyRun = true;
            } else {
                allRun = false;
            }
        }
        if (!anyRun)
            c = 1;
        if (allRun) {
            std::copy(input + i, input + i + c, _buffer.samples() + reader);
            _buffer.setIndices(reader + c >= _buffer.length() ? 0 : reader + c, reader + c - 1);
            _lastWritePos = reader + c - 1;
        } else {
            for (std::int64_t j = i; j < i + c; ++j) {
                for (int k = 0; k < count; ++k)
                    if (ahead[k] == 0) {
                        const double y = step(*taps[k], delays[k]);
                        outputs[k][j] = gains != nullptr ? gains[k] * y : y;
                    }
                _lastWritePos = _buffer.reader();
                _buffer.write(input[j]);
            }
        }
        for (int k = 0; k < count; ++k)
            if (ahead[k] > 0)
                ahead[k] -= c;
        i += c;
    }
}

namespace {

// The runs of one voice's eight taps: tap k reads a[k][s] and a[k][s + 1].
struct VoiceRun {
    const double* a[8];
    const double* g;
    double wa;
    double wb;
    double* mixA;
    double* mixB;
};

// The voices' taps side by side for m samples, voice after voice: for each voice
// y_k = g_k (a_k[s] + f_k (a_k[s + 1] - a_k[s])), bus_k[s] += y_k, and the two
// mixes of its early filter stage, mixA = ((((y0 wa + y1) + y2) + y4) + y7),
// mixB = ((((y0 + y3) + y1 wb) + y5) + y6). The bus sums stay in registers over
// all voices.
template <SimdPath Path>
[[gnu::always_inline]] inline void mixedTapsBody(const VoiceRun* runs, int count, const double* f, double* const* bus,
                                                 std::int64_t m)
{
    using Lanes = typename PathLanes<Path>::Doubles;
    constexpr std::int64_t lanes = PathLanes<Path>::count;
    Lanes fv[8];
    for (int k = 0; k < 8; ++k) {
        double v[PathLanes<Path>::count];
        for (double& e : v)
            e = f[k];
        __builtin_memcpy(&fv[k], v, sizeof fv[k]);
    }
    std::int64_t s = 0;
    for (; s + lanes <= m; s += lanes) {
        Lanes acc[8];
        for (int k = 0; k < 8; ++k)
            __builtin_memcpy(&acc[k], bus[k] + s, sizeof acc[k]);
        for (int u = 0; u < count; ++u) {
            const VoiceRun& r = runs[u];
            Lanes y[8];
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) {
                Lanes x0, x1;
                __builtin_memcpy(&x0, r.a[k] + s, sizeof x0);
                __builtin_memcpy(&x1, r.a[k] + s + 1, sizeof x1);
                y[k] = r.g[k] * (x0 + fv[k] * (x1 - x0));
                acc[k] += y[k];
            }
            const Lanes mb = (((y[0] + y[3]) + y[1] * r.wb) + y[5]) + y[6];
            const Lanes ma = (((y[0] * r.wa + y[1]) + y[2]) + y[4]) + y[7];
            __builtin_memcpy(r.mixB + s, &mb, sizeof mb);
            __builtin_memcpy(r.mixA + s, &ma, sizeof ma);
        }
        for (int k = 0; k < 8; ++k)
            __builtin_memcpy(bus[k] + s, &acc[k], sizeof acc[k]);
    }
    for (; s < m; ++s)
        for (int u = 0; u < count; ++u) {
            const VoiceRun& r = runs[u];
            double y[8];
            for (int k = 0; k < 8; ++k) {
                y[k] = r.g[k] * (r.a[k][s] + f[k] * (r.a[k][s + 1] - r.a[k][s]));
                bus[k][s] += y[k];
            }
            r.mixB[s] = (((y[0] + y[3]) + y[1] * r.wb) + y[5]) + y[6];
            r.mixA[s] = (((y[0] * r.wa + y[1]) + y[2]) + y[4]) + y[7];
        }
}

QVL_SIMD_KERNEL(mixedTaps, (const VoiceRun* runs, int count, const double* f, double* const* bus, std::int64_t m),
                (runs, count, f, bus, m))

} // namespace

// c samples of every voice's eight held taps from the stores' reader on, into
// outputs from sample at. The stores lie alike and the taps of all voices hold
// the same delays, so one set of read positions serves every voice. The reads
// are those of readHeldScaled: within one binade of the read position the
// fraction stays and the reads are runs of neighbouring samples; a pair that
// wraps around the buffer is read on its own.
void EarlyDelayStore::readMixed(const MixedVoice* voices, int count, std::int64_t at, std::int64_t c) noexcept
{
    const post::DelayBuffer& geometry = voices[0].store->_buffer;
    const std::int64_t wrap = geometry.length() - 1;
    const std::int64_t base = geometry.length() + geometry.reader();
    const double maxDelay = static_cast<double>(geometry.maxDelay());
    const double* delays = voices[0].delays;
    double d[8], f[8];
    std::int64_t index[8], end[8];
    for (int k = 0; k < 8; ++k) {
        d[k] = delays[k] > maxDelay ? maxDelay : (delays[k] < 1.0 ? 1.0 : delays[k]);
        end[k] = 0;
    }
    // The binade of tap k's read position from sample j on.
    auto enter = [&](int k, std::int64_t j) noexcept {
        const double r = static_cast<double>(base + j) - d[k];
        const auto i0 = static_cast<std::int64_t>(r);
        f[k] = r - static_cast<double>(i0);
        index[k] = i0;
        std::int64_t e1 = j + 1;
        if (r >= 1.0) {
            // the power of two above r (frexp's exponent), from r's exponent bits
            const std::uint64_t bits = (std::bit_cast<std::uint64_t>(r) & 0x7ff0000000000000ull) + (1ull << 52);
            const double bound = std::bit_cast<double>(bits);
            e1 = std::min<std::int64_t>(c, j + static_cast<std::int64_t>(bound - r));
            while (e1 > j + 1 && static_cast<double>(base + e1 - 1) - d[k] >= bound)
                --e1;
            while (e1 < c && static_cast<double>(base + e1) - d[k] < bound)
                ++e1;
        }
        end[k] = e1;
    };
    VoiceRun runs[kMaxMixedVoices];
    std::int64_t j = 0;
    while (j < c) {
        std::int64_t m = c - j;
        bool pairWraps = false;
        std::int64_t p[8];
        for (int k = 0; k < 8; ++k) {
            if (j == end[k])
                enter(k, j);
            p[k] = index[k] & wrap;
            pairWraps = pairWraps || p[k] == wrap;
            m = std::min({m, end[k] - j, wrap - p[k]});
        }
        double* bus[8];
        for (int k = 0; k < 8; ++k)
            bus[k] = voices[0].out.buses[k] + at + j;
        for (int u = 0; u < count; ++u) {
            const MixedVoice& v = voices[u];
            const double* data = v.store->_buffer.samples();
            VoiceRun& r = runs[u];
            for (int k = 0; k < 8; ++k)
                r.a[k] = data + p[k];
            r.g = v.gains;
            r.wa = v.out.weightA;
            r.wb = v.out.weightB;
            r.mixA = v.out.mixA + at + j;
            r.mixB = v.out.mixB + at + j;
        }
        if (pairWraps) {
            // one sample, the wrapping pair read across the end of the buffer
            for (int u = 0; u < count; ++u) {
                const VoiceRun& r = runs[u];
                const double* data = voices[u].store->_buffer.samples();
                double y[8];
                for (int k = 0; k < 8; ++k) {
                    const double here = r.a[k][0], next = data[(p[k] + 1) & wrap];
                    y[k] = r.g[k] * (here + f[k] * (next - here));
                    bus[k][0] += y[k];
                }
                r.mixB[0] = (((y[0] + y[3]) + y[1] * r.wb) + y[5]) + y[6];
                r.mixA[0] = (((y[0] * r.wa + y[1]) + y[2]) + y[4]) + y[7];
            }
            m = 1;
        } else {
            mixedTaps(runs, count, f, bus, m);
        }
        for (int k = 0; k < 8; ++k)
            index[k] += m;
        j += m;
    }
}

// Whether the voice's taps all hold their delays (no fade, no new setting) and,
// where runs is true, have runs to read (no short delay, something written).
bool EarlyDelayStore::holdsMixed(const MixedVoice& v, bool runs) const noexcept
{
    for (int k = 0; k < 8; ++k) {
        const Tap& t = *v.taps[k];
        if (t.remaining > 0.0 || v.delays[k] != t.active || (runs && runLength(t, v.delays[k]) == 0))
            return false;
    }
    return true;
}

bool EarlyDelayStore::performMixed(const double* input, Tap* const* taps, const double* delays, const double* gains,
                                   const MixedOutputs& out, Index n) noexcept
{
    const MixedVoice voice{this, input, taps, delays, gains, out};
    return performMixed(&voice, 1, n);
}

bool EarlyDelayStore::performMixed(const MixedVoice* voices, int count, Index n) noexcept
{
    if (count < 1 || count > kMaxMixedVoices)
        return false;
    const MixedVoice& lead = voices[0];
    const post::DelayBuffer& geometry = lead.store->_buffer;
    for (int u = 0; u < count; ++u) {
        const MixedVoice& v = voices[u];
        const EarlyDelayStore& s = *v.store;
        if (s._buffer.length() != geometry.length() || s._buffer.reader() != geometry.reader() ||
            s._buffer.maxDelay() != geometry.maxDelay() || s._lastWritePos != lead.store->_lastWritePos)
            return false;
        for (int k = 0; k < 8; ++k)
            if (v.delays[k] != lead.delays[k] || v.out.buses[k] != lead.out.buses[k])
                return false;
        // A held tap's run length follows from the store's length and positions and
        // from its delay, all of them the first voice's here: only the first voice's
        // are worked out.
        if (s._buffer.samples() == nullptr || !s.holdsMixed(v, u == 0))
            return false;
    }
    // The inputs of a span are written before its taps are read. A tap reads
    // samples at least one back (runLength: more than eight), so what it reads of
    // the span was written before it in any case; and the oldest sample a tap may
    // still read lies beyond the span's writes while the span is at most
    // length - maximum delay long.
    const std::int64_t length = geometry.length();
    const std::int64_t guard = length - geometry.maxDelay();
    if (guard < 1)
        return false;
    const auto total = static_cast<std::int64_t>(n);
    std::int64_t i = 0;
    while (i < total) {
        const std::int64_t reader = geometry.reader();
        const std::int64_t c = std::min({total - i, length - reader, guard});
        for (int u = 0; u < count; ++u)
            std::copy(voices[u].input + i, voices[u].input + i + c, voices[u].store->_buffer.samples() + reader);
        readMixed(voices, count, i, c);
        for (int u = 0; u < count; ++u) {
            EarlyDelayStore& s = *voices[u].store;
            s._buffer.setIndices(reader + c >= length ? 0 : reader + c, reader + c - 1);
            s._lastWritePos = reader + c - 1;
        }
        i += c;
    }
    return true;
}

void EarlyDelayStore::copyFrom(EarlyDelayStore& other) noexcept
{
    const std::int64_t length = _buffer.length();
    const std::int64_t common = std::min(length, other._buffer.length());
    if (_buffer.samples() != nullptr && other._buffer.samples() != nullptr)
        std::copy(other._buffer.samples(), other._buffer.samples() + common, _buffer.samples());
    auto inside = [length](std::int64_t x) { return x < length ? x : 0; };
    _buffer.setIndices(inside(other._buffer.reader()), inside(other._buffer.writer()));
    _lastWritePos = other._lastWritePos;
    _fadeLength = other._fadeLength;
}

} // namespace GRAPH::contour
