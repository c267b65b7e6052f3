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

// Eight taps side by side for m samples: y_k = g_k (a_k[s] + f_k (a_k[s + 1] - a_k[s])),
// bus_k[s] += y_k, and the two mixes of the early filter stage,
// mixA = ((((y0 wa + y1) + y2) + y4) + y7), mixB = ((((y0 + y3) + y1 wb) + y5) + y6).
template <SimdPath Path>
[[gnu::always_inline]] inline void mixedTapsBody(const double* const* a, const double* f, const double* g,
                                                 double* const* bus, double wa, double wb, double* mixA, double* mixB,
                                                 std::int64_t m)
{
    using Lanes = typename PathLanes<Path>::Doubles;
    constexpr std::int64_t lanes = PathLanes<Path>::count;
    const auto splat = [](Lanes& r, double x) noexcept [[gnu::always_inline]] {
        double v[PathLanes<Path>::count];
        for (double& e : v)
            e = x;
        __builtin_memcpy(&r, v, sizeof r);
    };
    Lanes fv[8], gv[8], wav, wbv;
    for (int k = 0; k < 8; ++k) {
        splat(fv[k], f[k]);
        splat(gv[k], g[k]);
    }
    splat(wav, wa);
    splat(wbv, wb);
    std::int64_t s = 0;
    for (; s + lanes <= m; s += lanes) {
        Lanes y[8];
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            Lanes x0, x1, b;
            __builtin_memcpy(&x0, a[k] + s, sizeof x0);
            __builtin_memcpy(&x1, a[k] + s + 1, sizeof x1);
            y[k] = gv[k] * (x0 + fv[k] * (x1 - x0));
            __builtin_memcpy(&b, bus[k] + s, sizeof b);
            b += y[k];
            __builtin_memcpy(bus[k] + s, &b, sizeof b);
        }
        const Lanes mb = (((y[0] + y[3]) + y[1] * wbv) + y[5]) + y[6];
        const Lanes ma = (((y[0] * wav + y[1]) + y[2]) + y[4]) + y[7];
        __builtin_memcpy(mixB + s, &mb, sizeof mb);
        __builtin_memcpy(mixA + s, &ma, sizeof ma);
    }
    for (; s < m; ++s) {
        double y[8];
        for (int k = 0; k < 8; ++k) {
            y[k] = g[k] * (a[k][s] + f[k] * (a[k][s + 1] - a[k][s]));
            bus[k][s] += y[k];
        }
        mixB[s] = (((y[0] + y[3]) + y[1] * wb) + y[5]) + y[6];
        mixA[s] = (((y[0] * wa + y[1]) + y[2]) + y[4]) + y[7];
    }
}

QVL_SIMD_KERNEL(mixedTaps,
                (const double* const* a, const double* f, const double* g, double* const* bus, double wa, double wb,
                 double* mixA, double* mixB, std::int64_t m),
                (a, f, g, bus, wa, wb, mixA, mixB, m))

} // namespace

// c samples of eight held taps from the store's reader on, into outputs from
// sample at. The reads are those of readHeldScaled:
// within one binade of the read position the fraction stays and the reads are
// runs of neighbouring samples; a pair that wraps around the buffer is read on
// its own.
void EarlyDelayStore::readMixed(const double* delays, const double* gains, const MixedOutputs& out, std::int64_t at,
                                std::int64_t c) const noexcept
{
    const double* data = _buffer.samples();
    const std::int64_t wrap = _buffer.length() - 1;
    const std::int64_t base = _buffer.length() + _buffer.reader();
    const double maxDelay = static_cast<double>(_buffer.maxDelay());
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
    std::int64_t j = 0;
    while (j < c) {
        std::int64_t m = c - j;
        bool pairWraps = false;
        const double* a[8];
        for (int k = 0; k < 8; ++k) {
            if (j == end[k])
                enter(k, j);
            const std::int64_t p = index[k] & wrap;
            a[k] = data + p;
            pairWraps = pairWraps || p == wrap;
            m = std::min({m, end[k] - j, wrap - p});
        }
        double* bus[8];
        for (int k = 0; k < 8; ++k)
            bus[k] = out.buses[k] + at + j;
        if (pairWraps) {
            // one sample, the wrapping pair read across the end of the buffer
            double y[8];
            for (int k = 0; k < 8; ++k) {
                const std::int64_t p = index[k] & wrap;
                const double here = a[k][0], next = data[(p + 1) & wrap];
                y[k] = gains[k] * (here + f[k] * (next - here));
                bus[k][0] += y[k];
            }
            out.mixB[at + j] = (((y[0] + y[3]) + y[1] * out.weightB) + y[5]) + y[6];
            out.mixA[at + j] = (((y[0] * out.weightA + y[1]) + y[2]) + y[4]) + y[7];
            m = 1;
        } else {
            mixedTaps(a, f, gains, bus, out.weightA, out.weightB, out.mixA + at + j, out.mixB + at + j, m);
        }
        for (int k = 0; k < 8; ++k)
            index[k] += m;
        j += m;
    }
}

bool EarlyDelayStore::performMixed(const double* input, Tap* const* taps, const double* delays, const double* gains,
                                   const MixedOutputs& out, Index n) noexcept
{
    for (int k = 0; k < 8; ++k) {
        const Tap& t = *taps[k];
        if (t.remaining > 0.0 || delays[k] != t.active || runLength(t, delays[k]) == 0)
            return false; // a fade, a new setting, a short delay, or nothing written yet
    }
    // The inputs of a span are written before its taps are read. A tap reads
    // samples at least one back (runLength: more than eight), so what it reads of
    // the span was written before it in any case; and the oldest sample a tap may
    // still read lies beyond the span's writes while the span is at most
    // length - maximum delay long.
    const std::int64_t length = _buffer.length();
    const std::int64_t guard = length - _buffer.maxDelay();
    if (guard < 1)
        return false;
    const auto total = static_cast<std::int64_t>(n);
    std::int64_t i = 0;
    while (i < total) {
        const std::int64_t reader = _buffer.reader();
        const std::int64_t c = std::min({total - i, length - reader, guard});
        std::copy(input + i, input + i + c, _buffer.samples() + reader);
        readMixed(delays, gains, out, i, c);
        _buffer.setIndices(reader + c >= length ? 0 : reader + c, reader + c - 1);
        _lastWritePos = reader + c - 1;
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
    if (!_shared || input == nullptr)
        return false;
    // The input is taken while the outputs are written: it may share no memory with them.
    auto apart = [&](const double* o) noexcept { return input + frames <= o || o + frames <= input; };
    for (int k = 0; k < 8; ++k)
        if (!apart(out.buses[k]))
            return false;
    if (!apart(out.mixA) || !apart(out.mixB))
        return false;
    EarlyDelayStore::Tap* taps[8];
    for (std::size_t k = 0; k < 8; ++k)
        taps[k] = &_taps[k];
    beginBlock(frames);
    if (!_stores[0].performMixed(input, taps, _delay.data(), _gain.data(), out, frames))
        return false;
    _pobj24.processAt(frames, _currentTime);
    _pobj27.timeBlock(frames, _currentTime); // keeps time only
    endBlock();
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
