#include "patcher/late/LateSection.h"

#include "patcher/late/BiquadLanes.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace GRAPH::late {

namespace {
// Flush-to-zero and denormals-are-zero while the network renders a block: the
// loop decays towards the denormal range.
class DenormalGuard {
public:
    DenormalGuard() noexcept
    {
#if defined(__SSE__) || defined(_M_X64)
        _csr = _mm_getcsr();
        _mm_setcsr(_csr | 0x8040u);
#endif
    }
    ~DenormalGuard()
    {
#if defined(__SSE__) || defined(_M_X64)
        _mm_setcsr(_csr);
#endif
    }
    DenormalGuard(const DenormalGuard&) = delete;
    DenormalGuard& operator=(const DenormalGuard&) = delete;

private:
    unsigned int _csr = 0;
};

constexpr std::size_t kLevelsCapacity = 16;

// Whether no two of eight blocks of n samples share part of their samples (one block
// given twice shares all of them, from the same sample on, and counts as apart).
bool blocksApart(double* const* y, Index n) noexcept
{
    for (std::size_t k = 0; k < 8; ++k)
        for (std::size_t j = 0; j < k; ++j)
            if (y[k] != y[j] && y[k] < y[j] + n && y[j] < y[k] + n)
                return false;
    return true;
}

void copyInto(list& to, Values from) noexcept
{
    const std::size_t n = std::min<std::size_t>(from.size(), kLevelsCapacity);
    to.length = n;
    std::copy(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n), to.data());
}
} // namespace

Subpatcher_3304::Subpatcher_3304() noexcept
{
    _p4.designer().setOutput(hookTo<Subpatcher_3304, &Subpatcher_3304::bankAIn>(this));
    _p95.setOutputs(hookTo<Subpatcher_3304, &Subpatcher_3304::networkAIn>(this),
                    hookTo<Subpatcher_3304, &Subpatcher_3304::networkBIn>(this),
                    hookTo<Subpatcher_3304, &Subpatcher_3304::bankBIn>(this),
                    hookTo<Subpatcher_3304, &Subpatcher_3304::bankCIn>(this),
                    hookTo<Subpatcher_3304, &Subpatcher_3304::seedsIn>(this),
                    hookTo<Subpatcher_3304, &Subpatcher_3304::droppedIn>(this));
}

// ---------------------------------------------------------------------------
// Life cycle

void Subpatcher_3304::initialize()
{
    resetSection();
    muteFlag = 1;
    _seeds.length = 0;
    _levelsList.length = 0;
    contour::reserveList(_seeds, kLevelsCapacity);
    contour::reserveList(_levelsList, kLevelsCapacity);
    initializeChildren();
    _initialised = true;
}

void Subpatcher_3304::initializeObjects()
{
    _p59.setupLines();
    _p32.setupLines();
    _p4.initializeObjects();
    _p95.calculator().initializeObjects();
}

Index Subpatcher_3304::loopLengthFor(double sampleRate) noexcept
{
    const double n = std::round(sampleRate * loopSeconds);
    return n >= 1.0 ? static_cast<Index>(n) : Index(1);
}

void Subpatcher_3304::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    prepareSection(sampleRate, maxBlockSize, force);
    _signals.resize(40, static_cast<std::size_t>(maxBlockSize));
    // A new loop length (a new rate) restarts the loop empty; otherwise it keeps sounding.
    const auto length = static_cast<std::size_t>(loopLengthFor(sampleRate));
    if (_loop[0].size() != length) {
        for (auto& ring : _loop)
            ring.assign(length, 0.0);
        _loopPosition = 0;
    }
    children([&](Section& c, const char*) { c.prepareToProcess(sampleRate, maxBlockSize, force); });
}

void Subpatcher_3304::clearSignals() noexcept
{
    for (auto& ring : _loop)
        std::fill(ring.begin(), ring.end(), 0.0);
    ParentSection::clearSignals();
}

void Subpatcher_3304::rewindSignals() noexcept
{
    _loopPosition = 0;
    ParentSection::rewindSignals();
}

void Subpatcher_3304::startup()
{
    const MillisecondTime now = engineTime();
    updateTime(now);
    _p59.updateTime(now);
    scheduleClock(&_p59, kLoadBangClock, _p59.currentTime());
    _p60.updateTime(now);
    scheduleClock(&_p60, kLoadMessClock, _p60.currentTime());
    _p4.updateTime(now);
    _p4.designer().updateTime(now);
    scheduleClock(&_p4.designer(), kLoadBangClock, _p4.designer().currentTime());
    _p2.updateTime(now);
    scheduleClock(&_p2, kLoadMessClock, _p2.currentTime());
    _p53.updateTime(now);
    scheduleClock(&_p53, kLoadMessClock, _p53.currentTime());
    _p95.startup();
}

// ---------------------------------------------------------------------------
// Process

void Subpatcher_3304::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                              Index numOutputs, Index frames)
{
    DenormalGuard guard;
    beginBlock(frames);
    const Index n = frames;

    const double* x[16];
    double* y[16];
    for (Index k = 0; k < 16; ++k) {
        x[k] = inputOr(inputs, numInputs, k);
        y[k] = outputOr(outputs, numOutputs, k);
    }
    // Group g, channel k.
    double* s[5][8];
    for (std::size_t g = 0; g < 5; ++g)
        for (std::size_t k = 0; k < 8; ++k)
            s[g][k] = _signals[8 * g + k];

    _p4.process(nullptr, 0, nullptr, 0, n);
    if (_bankAFiltered) { // a = bank A (x1..8), filtered by the caller
        _p1.openBlock(n);
        _p1.closeBlock();
        _bankAFiltered = false;
    } else {
        _p1.process(x, 8, s[0], 8, n); // a = bank A (x1..8)
    }
    _p60.processApart(s[0], s[1], n);  // b = Hadamard A (a)
    _p59.process(s[1], 8, s[2], 8, n); // A = delay network A (b)
    // B = bank B (A): filtered in the loop's pieces beside bank C (its coefficients
    // change only between blocks).
    _p52.openBlock(n);
    _p52.closeBlock();
    _p95.process(nullptr, 0, nullptr, 0, n);

    // The loop, in pieces that never run past the loop's length, so that what a piece
    // stores is read again only by a later piece.
    const Index length = loopLength();
    for (Index offset = 0; length == 0 && offset < 8; ++offset) // not prepared: silence
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
            y[offset][i] = y[8 + offset][i] = 0.0;
    for (Index offset = 0; offset < n;) {
        const auto ring = static_cast<Index>(_loopPosition);
        const Index piece = std::min(n - offset, length - ring);
        runLoop(x, y, s, offset, piece);
        offset += piece;
    }
    endBlock();
}

// One piece of the loop: samples offset .. offset + n - 1 of the block, n at most the
// distance from the loop position to the end of the stores.
void Subpatcher_3304::runLoop(const double* const* x, double* const* y, double* const (&s)[5][8], Index offset,
                              Index n) noexcept
{
    const std::size_t o = static_cast<std::size_t>(offset);
    double* p[5][8];
    double* yo[8];
    double* fb[8];
    for (std::size_t k = 0; k < 8; ++k) {
        for (std::size_t g = 0; g < 5; ++g)
            p[g][k] = s[g][k] + o;
        yo[k] = y[k] + o;
        fb[k] = _loop[k].data() + _loopPosition;
    }
    // g = what the loop stored one loop length ago (read out through p_obj-62), out as
    // the feedback and back in (through p_obj-39) as r = g + x9..16; u = A + r, and
    // v = Hadamard B (u) in the same pass.
    _p62.skip(n);
    _p39.skip(n);
    const double* added[8];
    double* feedback[8];
    for (std::size_t k = 0; k < 8; ++k)
        added[k] = x[8 + k] + o, feedback[k] = y[8 + k] + o;
    _p53.processReentry(fb, added, p[2], feedback, p[1], n);
    _p32.process(p[1], 8, p[4], 8, n); // w = delay network B (v)
    // C = bank C (w) and B = bank B (A) for the same samples (their coefficients change
    // only between blocks), m = B + D with D = loop gains (C), y1..8 = mixing matrix (m)
    // and the damped C stored for one loop length, in one pass. Nothing non-finite goes
    // round twice: delay network B's lines store a non-finite sample as 0.
    {
        LoopTail tail;
        for (int k = 0; k < 8; ++k) {
            const auto c = static_cast<std::size_t>(k);
            tail.loopIn[c] = p[4][c], tail.forwardIn[c] = p[2][c];
            tail.bankC[c] = _p33.channelToFilter(k), tail.bankB[c] = _p52.channelToFilter(k);
            tail.damping[c] = _p3.filterToRun(k);
            tail.mixes[c] = p[3][c], tail.damped[c] = fb[c], tail.outputs[c] = yo[c];
        }
        tail.gains = _p2.gains();
        tail.sampleRate = _p3.getSampleRate();
        tail.outputsApart = blocksApart(yo, n);
        _p33.openBlock(n);
        _p2.openBlock(n);
        _p6.openBlock(n);
        _p3.openBlock(n);
        loop_tail_perform(tail, n);
        _p3.closeBlock();
        _p6.closeBlock();
        _p2.closeBlock();
        _p33.closeBlock();
    }
    _loopPosition = (_loopPosition + static_cast<std::size_t>(n)) % _loop[0].size();
}

// ---------------------------------------------------------------------------
// Hand-overs

template <class S> S& Subpatcher_3304::handOver(Section& via, S& to, MillisecondTime time) noexcept
{
    via.updateTime(time);
    updateTime(time);
    to.updateTime(time);
    return to;
}

void Subpatcher_3304::bankAIn(MillisecondTime time, Values coefficients)
{
    handOver(_p4, _p1, time).channels_unpack_list_set(coefficients);
}

void Subpatcher_3304::bankBIn(MillisecondTime time, Values coefficients)
{
    handOver(_p95, _p52, time).channels_unpack_list_set(coefficients);
}

void Subpatcher_3304::bankCIn(MillisecondTime time, Values channelCoefficients)
{
    handOver(_p95, _p33, time).channelCoefficients_set(channelCoefficients);
}

void Subpatcher_3304::networkAIn(MillisecondTime time, Values lengths)
{
    handOver(_p95, _p59, time).networkA_lengths_set(lengths);
}

void Subpatcher_3304::networkBIn(MillisecondTime time, Values lengths)
{
    handOver(_p95, _p32, time).networkB_lengths_set(lengths);
}

void Subpatcher_3304::seedsIn(MillisecondTime time, Values seeds)
{
    _p95.updateTime(time);
    updateTime(time);
    copyInto(_seeds, seeds);
    if (_seedReceiver != nullptr)
        _seedReceiver->lateSeedsIn(_currentTime, _seeds);
}

void Subpatcher_3304::droppedIn(MillisecondTime time, Values)
{
    _p95.updateTime(time);
    updateTime(time);
}

void Subpatcher_3304::late_output_list_set(const list& settings) noexcept
{
    _p3.updateTime(_currentTime);
    _p3.cutoff_list_set(valuesOf(settings));
}

void Subpatcher_3304::late_levels_list_set(const list& settings) noexcept
{
    copyInto(_levelsList, valuesOf(settings));
    const Values v = valuesOf(settings);
    Subpatcher_3279& calculator = _p95.calculator();
    if (v.size() > 3) {
        _p95.updateTime(_currentTime);
        calculator.updateTime(_currentTime);
        calculator.number_obj_31_value_set(v[3]);
    }
    if (v.size() > 2) {
        _p95.updateTime(_currentTime);
        calculator.updateTime(_currentTime);
        calculator.number_obj_29_value_set(v[2]);
    }
    if (v.size() > 1) {
        _p4.updateTime(_currentTime);
        _p4.number_obj_10_value_set(v[1]);
    }
    if (v.size() > 0) {
        _p4.updateTime(_currentTime);
        _p4.number_obj_8_value_set(v[0]);
    }
}

} // namespace GRAPH::late
