#include "patcher/contour/EarlyDelay.h"

#include "patcher/common/PathLanes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace GRAPH::contour {

namespace {
constexpr const char* kStoreNames[2] = {"delaytilde_01_del_bufferobj", "delaytilde_02_del_bufferobj"};

constexpr MessageTag kStartupBang = hashString("startupbang");
constexpr MessageTag kBangIn = hashString("bangin");
constexpr MessageTag kListIn = hashString("listin");
constexpr MessageTag kLoadbang14 = hashString("CONTOUR/early/p_obj-29/loadbang_obj-14");
constexpr MessageTag kButton29 = hashString("CONTOUR/early/p_obj-29/button_obj-29");
constexpr MessageTag kMessage19 = hashString("CONTOUR/early/p_obj-29/message_obj-19");
constexpr MessageTag kTimesLoadbang1 = hashString("CONTOUR/early/p_obj-29/p_obj-27/loadbang_obj-1");
constexpr MessageTag kTimesLoadbang16 = hashString("CONTOUR/early/p_obj-29/p_obj-27/loadbang_obj-16");
} // namespace

// ---------------------------------------------------------------------------
// Delay store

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

// ---------------------------------------------------------------------------
// Start-up delay times

void Subpatcher_3270::initialize()
{
    resetSection();
    _count = 8.0;
    _offset = 1.0;
    _secondFactor = 0.001;
    _inLow = 1.0;
    _inHigh = 8.0;
    _outLow = 25.0;
    _outHigh = 40.0;
    _exponent = 1.41;
    _rateFactor = 0.0;
    _rateOutput = 0.0;
    _rateSetUp = false;
    _groupSize = 8.0;
    _gathered = 0;
    _initialised = true;
}

void Subpatcher_3270::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    const bool changed = prepareSection(sampleRate, maxBlockSize, force);
    if (!_rateSetUp || changed) {
        _rateSetUp = true;
        if (_rateOutput != _sampleRate) {
            _rateOutput = _sampleRate;
            _rateFactor = _sampleRate;
        }
    }
}

void Subpatcher_3270::processClockEvent(MillisecondTime time, ClockId clock, bool, ParameterValue)
{
    updateTime(time);
    if (clock == kStartupClock)
        loadbang_obj_1_bang();
    else if (clock == kTapGainsClock)
        loadbang_obj_16_bang();
}

void Subpatcher_3270::processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time)
{
    updateTime(time);
    if (tag != kStartupBang)
        return;
    if (objectId == kTimesLoadbang1)
        loadbang_obj_1_bang();
    else if (objectId == kTimesLoadbang16)
        loadbang_obj_16_bang();
}

ConstCharPointer Subpatcher_3270::resolveTag(MessageTag tag) const
{
    if (tag == kTimesLoadbang1)
        return "CONTOUR/early/p_obj-29/p_obj-27/loadbang_obj-1";
    if (tag == kTimesLoadbang16)
        return "CONTOUR/early/p_obj-29/p_obj-27/loadbang_obj-16";
    if (tag == kStartupBang)
        return "startupbang";
    return nullptr;
}

void Subpatcher_3270::loadbang_obj_1_bang() noexcept
{
    for (double i = 0.0; i < _count; i += 1.0)
        scale_list_set(i + _offset);
}

void Subpatcher_3270::loadbang_obj_16_bang() noexcept
{
    _rateOutput = _sampleRate;
    _rateFactor = _sampleRate;
}

void Subpatcher_3270::scale_list_set(double x) noexcept
{
    const double range = _inHigh - _inLow;
    const double factor = range == 0.0 ? 0.0 : 1.0 / range;
    double n = (x - _inLow) * factor;
    if (_exponent != 1.0)
        n = finiteOrZero(n > 0.0 ? std::pow(n, _exponent) : -std::pow(-n, _exponent));
    const double ms = (_outHigh - _outLow) * n + _outLow;
    const double seconds = ms * _secondFactor;
    const double samples = seconds * _rateFactor;
    if (_gathered < _accumulator.size())
        _accumulator[_gathered++] = samples;
    zl_group_out();
}

void Subpatcher_3270::zl_group_out() noexcept
{
    const std::size_t n = static_cast<std::size_t>(_groupSize);
    while (_groupSize > 0.0 && _gathered >= n) {
        if (_network != nullptr) {
            _network->updateTime(_currentTime);
            _network->early_delays_list_set(Values(_accumulator.data(), n));
        }
        _gathered -= n;
    }
}

// ---------------------------------------------------------------------------
// Pair decoders and the distributor

DelayPair decodeDelayPair(double x, double numerator) noexcept
{
    const double n = x == 0.0 ? 0.0 : numerator / x;
    double s;
    if (n > 0.0)
        s = std::floor(std::sqrt(n));
    else if (n <= 0.0)
        s = 0.0;
    else
        s = n; // not a number
    const double r = n - s * s;
    if (r >= s)
        return {s, r - s};
    return {r, s};
}

void PairDecoder::initialize()
{
    resetSection();
    _numerator = 1.0;
    _initialised = true;
}

void PairDecoder::pair_decode_number_set(double x) noexcept
{
    const DelayPair d = decodeDelayPair(x, _numerator);
    if (_distributor == nullptr)
        return;
    _distributor->updateTime(_currentTime);
    _distributor->setSlot(2 * _pair, d.q);
    if (_pair == 1) {
        _distributor->early_pairs_join(d.p);
    } else {
        _distributor->updateTime(_currentTime);
        _distributor->setSlot(2 * _pair - 1, d.p);
    }
}

Subpatcher_3269::Subpatcher_3269() noexcept : _decoders{&_d1, &_d2, &_d3, &_d4} {}

void Subpatcher_3269::initialize()
{
    resetSection();
    _slots.fill(0.0);
    for (PairDecoder* d : _decoders) {
        d->setDistributor(this);
        initializeChild(*d);
    }
    _initialised = true;
}

void Subpatcher_3269::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    prepareSection(sampleRate, maxBlockSize, force);
    for (PairDecoder* d : _decoders)
        d->prepareToProcess(sampleRate, maxBlockSize, force);
}

void Subpatcher_3269::process(const SampleValue* const*, Index, SampleValue* const*, Index, Index frames)
{
    for (PairDecoder* d : _decoders)
        d->process(nullptr, 0, nullptr, 0, frames);
    _blockSize = frames;
    endBlock();
}

void Subpatcher_3269::processAt(Index frames, MillisecondTime engineNow) noexcept
{
    for (PairDecoder* d : _decoders)
        d->timeBlock(frames, engineNow); // a decoder keeps time only
    _blockSize = frames;
    endBlock();
}

void Subpatcher_3269::processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload)
{
    updateTime(time);
    for (PairDecoder* d : _decoders)
        d->processNumMessage(tag, objectId, time, payload);
}

void Subpatcher_3269::processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload)
{
    updateTime(time);
    for (PairDecoder* d : _decoders)
        d->processListMessage(tag, objectId, time, payload);
}

void Subpatcher_3269::processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time)
{
    updateTime(time);
    for (PairDecoder* d : _decoders)
        d->processBangMessage(tag, objectId, time);
}

void Subpatcher_3269::getPreset(PatcherStateInterface& state)
{
    updateTime(engineTime());
    auto& sps = state.getSubState("__sps");
    for (int j = 0; j < 4; ++j)
        _decoders[static_cast<std::size_t>(j)]->getPreset(sps.getSubState(kKeys[j]));
}

void Subpatcher_3269::setPreset(MillisecondTime time, PatcherStateInterface& state)
{
    auto& sps = state.getSubState("__sps");
    for (int j = 0; j < 4; ++j)
        _decoders[static_cast<std::size_t>(j)]->setPreset(time, sps.getSubState(kKeys[j]));
}

void Subpatcher_3269::early_pairs_list_set(Values pairs) noexcept
{
    for (std::size_t j = 4; j >= 1; --j) {
        if (pairs.size() >= j) {
            _decoders[j - 1]->updateTime(_currentTime);
            _decoders[j - 1]->pair_decode_number_set(pairs[j - 1]);
        }
    }
}

void Subpatcher_3269::early_pairs_join(double first) noexcept
{
    _slots[0] = first;
    if (_network != nullptr) {
        _network->updateTime(_currentTime);
        _network->early_delays_list_set(Values(_slots.data(), _slots.size()));
    }
}

// ---------------------------------------------------------------------------
// Early delay network

Subpatcher_3273::Subpatcher_3273() noexcept
{
    _pobj24.setNetwork(this);
    _pobj27.setNetwork(this);
}

void Subpatcher_3273::initialize()
{
    for (std::size_t k = 0; k < 2; ++k)
        _stores[k].init(kStoreNames[k]);
    _shared = true;
    resetSection();
    _delay.fill(0.0);
    _gain.fill(0.0);
    _collected = 0;
    initializeChild(_pobj24);
    initializeChild(_pobj27);
    reserveList(_message19, 16);
    _initialised = true;
}

void Subpatcher_3273::initializeObjects()
{
    _message19.length = 1;
    _message19[0] = 1.0;
}

void Subpatcher_3273::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    const bool changed = prepareSection(sampleRate, maxBlockSize, force, _intermediate, 2);
    if (!_stores[0].isSetUp() || changed) {
        EarlyDelayStore::Tap* taps[8];
        for (std::size_t k = 0; k < 8; ++k)
            taps[k] = &_taps[k];
        _stores[0].dspsetup(_sampleRate, kMaxDelayMs, kFadeMs, taps, 8);
        _stores[1].dspsetup(_sampleRate, kMaxDelayMs, kFadeMs, taps, 0);
        _shared = true; // both cleared: what the second store would hold is the first's
    }
    _pobj24.prepareToProcess(sampleRate, maxBlockSize, force);
    _pobj27.prepareToProcess(sampleRate, maxBlockSize, force);
}

void Subpatcher_3273::clearSignals() noexcept
{
    // Whether the second store has samples of its own stays as it is: silence would
    // not change it, and both stores hold only zeros from here.
    for (EarlyDelayStore& store : _stores)
        store.clearSamples();
}

void Subpatcher_3273::rewindSignals() noexcept
{
    // Both stores hold silence at one position: the second is the first again, as
    // after a set-up.
    for (EarlyDelayStore& store : _stores)
        store.rewind();
    _shared = true;
}

void Subpatcher_3273::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                              Index numOutputs, Index frames)
{
    beginBlock(frames);
    const double* in[2] = {inputOr(inputs, numInputs, 0), inputOr(inputs, numInputs, 1)};
    double* out[8];
    for (std::size_t k = 0; k < 8; ++k)
        out[k] = outputOr(outputs, numOutputs, static_cast<Index>(k));
    const auto bytes = static_cast<std::size_t>(frames) * sizeof(double);
    if (_shared && in[1] != in[0] && std::memcmp(in[0], in[1], bytes) != 0) {
        _stores[1].copyFrom(_stores[0]); // from now on the second input has a store of its own
        _shared = false;
    }
    // An input sharing memory with an output is taken before the taps are written.
    for (std::size_t s = 0; s < 2; ++s)
        for (double* o : out)
            if (in[s] < o + frames && o < in[s] + frames) {
                std::memcpy(_intermediate[s].data(), in[s], bytes);
                in[s] = _intermediate[s].data();
                break;
            }
    if (_shared) {
        EarlyDelayStore::Tap* taps[8];
        for (std::size_t k = 0; k < 8; ++k)
            taps[k] = &_taps[k];
        _stores[0].perform(in[0], taps, _delay.data(), out, 8, frames, _gain.data());
    } else {
        for (std::size_t s = 0; s < 2; ++s) {
            EarlyDelayStore::Tap* taps[4];
            double delays[4];
            double gains[4];
            double* outs[4];
            for (std::size_t j = 0; j < 4; ++j) {
                taps[j] = &_taps[2 * j + s];
                delays[j] = _delay[2 * j + s];
                gains[j] = _gain[2 * j + s];
                outs[j] = out[2 * j + s];
            }
            _stores[s].perform(in[s], taps, delays, outs, 4, frames, gains);
        }
    }
    _pobj24.processAt(frames, _currentTime);
    _pobj27.timeBlock(frames, _currentTime); // keeps time only
    endBlock();
}

bool Subpatcher_3273::processMixed(const double* input, const EarlyDelayStore::MixedOutputs& out, Index frames) noexcept
{
    Subpatcher_3273* self = this;
    return processMixed(&self, &input, &out, 1, frames);
}

bool Subpatcher_3273::processMixed(Subpatcher_3273* const* networks, const double* const* inputs,
                                   const EarlyDelayStore::MixedOutputs* outs, int count, Index frames) noexcept
{
    if (count < 1 || count > EarlyDelayStore::kMaxMixedVoices)
        return false;
    // An input is taken while the outputs are written: it may share no memory with any
    // of them. The voices add into the same buses (EarlyDelayStore::performMixed
    // declines otherwise), so the first voice's stand for all.
    for (int u = 0; u < count; ++u) {
        const double* input = inputs[u];
        if (!networks[u]->_shared || input == nullptr)
            return false;
        auto apart = [&](const double* o) noexcept { return input + frames <= o || o + frames <= input; };
        for (int k = 0; k < 8; ++k)
            if (!apart(outs[0].buses[k]))
                return false;
        for (int w = 0; w < count; ++w)
            if (!apart(outs[w].mixA) || !apart(outs[w].mixB))
                return false;
    }
    EarlyDelayStore::MixedVoice voices[EarlyDelayStore::kMaxMixedVoices];
    EarlyDelayStore::Tap* taps[EarlyDelayStore::kMaxMixedVoices][8];
    for (int u = 0; u < count; ++u) {
        Subpatcher_3273& network = *networks[u];
        for (std::size_t k = 0; k < 8; ++k)
            taps[u][k] = &network._taps[k];
        voices[u] = {&network._stores[0], inputs[u], taps[u], network._delay.data(), network._gain.data(), outs[u]};
        network.beginBlock(frames);
    }
    if (!EarlyDelayStore::performMixed(voices, count, frames))
        return false;
    for (int u = 0; u < count; ++u) {
        Subpatcher_3273& network = *networks[u];
        network._pobj24.processAt(frames, network._currentTime);
        network._pobj27.timeBlock(frames, network._currentTime); // keeps time only
        network.endBlock();
    }
    return true;
}

void Subpatcher_3273::startup()
{
    const MillisecondTime now = engineTime();
    updateTime(now);
    _pobj24.updateTime(now);
    _pobj27.updateTime(now);
    scheduleClock(&_pobj27, kStartupClock, _pobj27.currentTime());
    scheduleClock(&_pobj27, kTapGainsClock, _pobj27.currentTime());
    scheduleClock(this, kTapGainsClock, _currentTime);
    scheduleClock(this, kStartupClock, _currentTime);
}

void Subpatcher_3273::early_delays_list_set(Values delays) noexcept
{
    for (std::size_t k = 8; k >= 1; --k)
        if (delays.size() >= k)
            _delay[k - 1] = delays[k - 1];
}

void Subpatcher_3273::early_taps_gains_startup(std::int64_t start) noexcept
{
    constexpr double kCount = 8.0, kIndexOffset = 0.0, kNumerator = 8.0, kStep = 0.125;
    for (std::int64_t i = start; static_cast<double>(i) < kCount; ++i) {
        const double value = (kNumerator - (static_cast<double>(i) + kIndexOffset)) * kStep;
        if (_collected < _collecting.size())
            _collecting[_collected++] = value;
        early_taps_gains_group();
    }
}

void Subpatcher_3273::early_taps_gains_group() noexcept
{
    constexpr std::size_t kGroup = 8;
    while (_collected >= kGroup) {
        for (std::size_t k = 0; k < kGroup; ++k)
            _gain[k] = _collecting[k];
        for (std::size_t k = kGroup; k < _collected; ++k)
            _collecting[k - kGroup] = _collecting[k];
        _collected -= kGroup;
    }
}

void Subpatcher_3273::processClockEvent(MillisecondTime time, ClockId clock, bool, ParameterValue)
{
    updateTime(time);
    if (clock == kTapGainsClock)
        early_taps_gains_startup(0);
}

void Subpatcher_3273::processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload)
{
    updateTime(time);
    if (tag == kListIn && objectId == kMessage19) {
        const double v = payload;
        assignList(_message19, Values(&v, 1));
    }
    _pobj24.processNumMessage(tag, objectId, time, payload);
    _pobj27.processNumMessage(tag, objectId, time, payload);
}

void Subpatcher_3273::processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload)
{
    updateTime(time);
    if (tag == kListIn && objectId == kMessage19)
        assignList(_message19, valuesOf(payload));
    _pobj24.processListMessage(tag, objectId, time, payload);
    _pobj27.processListMessage(tag, objectId, time, payload);
}

void Subpatcher_3273::processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time)
{
    updateTime(time);
    if ((tag == kStartupBang && objectId == kLoadbang14) || (tag == kBangIn && objectId == kButton29))
        early_taps_gains_startup(0);
    _pobj24.processBangMessage(tag, objectId, time);
    _pobj27.processBangMessage(tag, objectId, time);
}

void Subpatcher_3273::processDataViewUpdate(DataRefIndex index, MillisecondTime time)
{
    updateTime(time);
    if (index < 8)
        for (EarlyDelayStore& store : _stores)
            store.rebind();
    _pobj24.processDataViewUpdate(index, time);
    _pobj27.processDataViewUpdate(index, time);
}

ConstCharPointer Subpatcher_3273::resolveTag(MessageTag tag) const
{
    static constexpr const char* kTexts[] = {"CONTOUR/early/p_obj-29/loadbang_obj-14",
                                             "CONTOUR/early/p_obj-29/loadbang_obj-22",
                                             "CONTOUR/early/p_obj-29/button_obj-28",
                                             "CONTOUR/early/p_obj-29/button_obj-29",
                                             "CONTOUR/early/p_obj-29/message_obj-19",
                                             "listin",
                                             "listout",
                                             "bangin",
                                             "bangout",
                                             "startupbang"};
    for (const char* t : kTexts)
        if (hashString(t) == tag)
            return t;
    if (ConstCharPointer t = _pobj24.resolveTag(tag))
        return t;
    return _pobj27.resolveTag(tag);
}

void Subpatcher_3273::getPreset(PatcherStateInterface& state)
{
    updateTime(engineTime());
    auto& sps = state.getSubState("__sps");
    _pobj24.getPreset(sps.getSubState("p_obj-24"));
    _pobj27.getPreset(sps.getSubState("p_obj-27"));
}

void Subpatcher_3273::setPreset(MillisecondTime time, PatcherStateInterface& state)
{
    auto& sps = state.getSubState("__sps");
    _pobj24.setPreset(time, sps.getSubState("p_obj-24"));
    _pobj27.setPreset(time, sps.getSubState("p_obj-27"));
}

} // namespace GRAPH::contour
