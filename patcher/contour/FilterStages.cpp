/*
 * Turns a short control list into biquad coefficients and runs the filters that use them, either
 * on eight channels or on two weighted mixes of eight taps. A control list enters controlIn, which
 * rewrites a four-level design list and passes it to the designer's inlet. The designer computes
 * five coefficients and hands them to the owning stage through coefficientsIn, all within the same
 * call. The audio path just reads what its sections hold, plus the histories they carry from block
 * to block. A new sample rate makes the designer work again from the levels it has stored.
 */
#include "patcher/contour/FilterStages.h"

#include "runtime/SimdClones.h"

#include <algorithm>
#include <cmath>

namespace GRAPH::contour {

namespace {
constexpr double kPi = 3.141592653589793;
// Decibels to a linear amplitude factor: 20 dB gives 10, -6 dB about 0.501.
double levelGain(double db) noexcept { return std::pow(10.0, db * 0.05); }
} // namespace

// ---------------------------------------------------------------------------
// Coefficient designer

void CoeffDesigner::initialize()
{
    resetSection();
    _last = Levels{};
    _work = Levels{};
    // A designed rate of 0 makes the next prepareToProcess with a real rate compute the corners,
    // even if that rate was in use before.
    _designedRate = 0.0;
    _kHi = _kLo = 0.0;
    _rHi = _g3 = _rLo = 0.0;
    _w1 = _w3 = _q = 0.0;
    _n0 = _n1 = _n2 = 0.0;
    _out = {};
    _initialised = true;
}

void CoeffDesigner::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    prepareSection(sampleRate, maxBlockSize, force);
    // Preparing again at the same rate keeps the present design; force alone does not redo it.
    if (_sampleRate != _designedRate)
        onSampleRateChanged(_sampleRate);
}

void CoeffDesigner::processClockEvent(MillisecondTime time, ClockId clock, bool, ParameterValue)
{
    updateTime(time);
    if (clock == kStartupClock)
        onSampleRateChanged(_sampleRate);
}

void CoeffDesigner::processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time)
{
    updateTime(time);
    if (tag == hashString("startupbang") && objectId == _startupId)
        onSampleRateChanged(_sampleRate);
}

ConstCharPointer CoeffDesigner::resolveTag(MessageTag tag) const
{
    // Both startup names are tried whichever stage owns this designer, so a tag of the other stage
    // resolves here too.
    for (const char* t :
         {"CONTOUR/p_obj-7/p_obj-3/loadbang_obj-3", "CONTOUR/early/p_obj-28/p_obj-29/loadbang_obj-3", "startupbang"})
        if (hashString(t) == tag)
            return t;
    return nullptr;
}

// An empty list acts as a repeat: the work list stays and is designed again. Values past the
// fourth are dropped by assign.
void CoeffDesigner::inlet(Values levels) noexcept
{
    _last.assign(levels);
    if (!levels.empty())
        _work.assign(levels);
    coeffdesigner_list_set(_work.view());
}

void CoeffDesigner::onSampleRateChanged(double sampleRate) noexcept
{
    _designedRate = sampleRate;
    const double a = safeDiv(_upper, sampleRate);
    // Corner frequencies prewarped for the bilinear transform, tan(pi f / rate). At 48000 Hz the
    // upper corner of 1000 Hz gives about 0.0655; with a ratio of 8 the lower one is 125 Hz and
    // gives about 0.0082.
    _kHi = std::tan(a * kPi);
    _kLo = std::tan(safeDiv(a, _ratio) * kPi);
    if (_last.n != 0)
        _work = _last;
    coeffdesigner_list_set(_work.view());
}

// Runs from the last level to the first because each step uses what the one before it stored: the
// high level is the reference for the mid shelf, and the mid level for the low shelf. A shorter
// list keeps the stored results of the steps it skips, so one value changes just the overall gain.
// An empty list sends nothing to the sink.
void CoeffDesigner::coeffdesigner_list_set(Values l) noexcept
{
    if (l.size() > 3) {
        _rHi = l[3];
        _g3 = levelGain(l[3]);
    }
    if (l.size() > 2)
        coeffdesigner_band_set(l[2]);
    if (l.size() > 1)
        coeffdesigner_lowband_set(l[1]);
    if (l.size() > 0)
        coeffdesigner_gain_set(levelGain(l[0]));
}

void CoeffDesigner::coeffdesigner_band_set(double midLevel) noexcept
{
    // The shelf gets the difference of two levels, not the level itself. With mid -3 and high -6
    // it lifts by 3 dB everything well below the upper corner.
    const FirstOrderShelf upper = firstOrderShelf(_kHi, levelGain(midLevel - _rHi));
    _w1 = upper.pole;
    _w3 = upper.zero;
    _q = upper.gain;
    _rLo = midLevel;
}

// Multiplies the two first-order shelves into one second-order section: the sums of poles and
// zeros go to the first-order terms, the products to the second-order terms. The numerator also
// takes both shelf gains and the high level. With levels 0, -3 and -6 the lows get -6 + 3 + 3 = 0
// dB.
void CoeffDesigner::coeffdesigner_lowband_set(double lowLevel) noexcept
{
    const FirstOrderShelf lower = firstOrderShelf(_kLo, levelGain(lowLevel - _rLo));
    _out[4] = lower.pole * _w1;
    _out[3] = lower.pole + _w1;
    _n0 = (lower.gain * _g3) * _q;
    _n1 = _n0 * (lower.zero + _w3);
    _n2 = _n0 * (lower.zero * _w3);
}

// Last step of a design. The overall gain scales the numerator alone, so the poles stay as they
// are, and the sink gets all five values at once.
void CoeffDesigner::coeffdesigner_gain_set(double g0) noexcept
{
    _out[2] = g0 * _n2;
    _out[1] = g0 * _n1;
    _out[0] = g0 * _n0;
    if (_sink != nullptr)
        _sink->coefficientsIn(_currentTime, Values(_out.data(), _out.size()));
}

// ---------------------------------------------------------------------------
// Level and tilt control

void FilterControl::initialize()
{
    resetSection();
    // The same list that controlIn builds from a = 0 and b = 0. The third level, -3, keeps this
    // value, as no control changes it.
    _design = {-12.0, 0.0, -3.0, -6.0};
    _d = 0.0;
    _h = 0.0;
    _initialised = true;
}

// The tilt b comes before the level a, and a send follows each change, so a two-value list designs
// four times and the last design holds all new values. With b = 50 the high level is 0 dB, the low
// level -6 dB and _h -2.85 dB. One value leaves the tilt alone; an empty list does nothing.
void FilterControl::controlIn(Section& stage, CoeffDesigner& designer, Values m) noexcept
{
    if (m.size() >= 2) {
        const double b = m[1];
        updateTime(stage.currentTime());
        _design[3] = (b * 0.12) - 6.0;
        filtercontrol_send(stage, designer);
        _design[1] = (b * 0.12) * -1.0;
        filtercontrol_send(stage, designer);
        _h = std::fabs(b) * -0.057;
        filtercontrol_level_set(stage, designer, _d);
    }
    if (m.size() >= 1) {
        const double a = m[0];
        updateTime(stage.currentTime());
        double d;
        if (-100.0 <= a && a <= 0.0) {
            // A squared fader curve: a = 0 gives 0 dB, a = -50 gives f = 0.25 and about -12.04 dB.
            // At -100 f is 0 and has no finite logarithm, hence -999; the 1e-10 floor holds values
            // just above that at -200 dB.
            const double f = std::pow(1.0 - (a * 0.01) * -1.0, 2.0);
            d = f <= 0.0 ? -999.0 : 20.0 * std::log10(f > 1e-10 ? f : 1e-10);
        } else {
            // Here the level is linear in dB: a = 10 with a factor of 0.12 gives 1.2 dB.
            d = a * _linearFactor;
        }
        filtercontrol_level_set(stage, designer, d);
    }
}

void FilterControl::filtercontrol_level_set(Section& stage, CoeffDesigner& designer, double x) noexcept
{
    // Kept without the tilt offset, so that a later tilt change can apply its own _h to the same
    // level.
    _d = x;
    _design[0] = (x + _h) - 12.0;
    filtercontrol_send(stage, designer);
}

void FilterControl::filtercontrol_send(Section& stage, CoeffDesigner& designer) noexcept
{
    // Time moves from control to stage to designer before the design, because the designer stamps
    // its coefficients with its own time.
    stage.updateTime(_currentTime);
    designer.updateTime(stage.currentTime());
    designer.inlet(Values(_design.data(), _design.size()));
}

// ---------------------------------------------------------------------------
// Contour stage

void Subpatcher_3305::initialize()
{
    _sections = {};
    initializeStage();
}

void Subpatcher_3305::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    const bool changed = prepareSection(sampleRate, maxBlockSize, force);
    // Histories restart for a section not yet set up or after a reported change; otherwise a
    // repeated prepare leaves the filters running on.
    for (auto& s : _sections)
        if (!s.setUp || changed)
            s.clearHistory();
    // A new rate makes the designer send fresh coefficients to the sections from within this call.
    _designer.prepareToProcess(sampleRate, maxBlockSize, force);
    _control.prepareToProcess(sampleRate, maxBlockSize, force);
}

void Subpatcher_3305::clearSignals() noexcept
{
    for (auto& s : _sections)
        s.clearHistory();
}

void Subpatcher_3305::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                              Index numOutputs, Index frames)
{
    biquadbank8_perform(inputs, numInputs, outputs, numOutputs, frames);
}

void Subpatcher_3305::biquadbank8_perform(const SampleValue* const* inputs, Index numInputs,
                                          SampleValue* const* outputs, Index numOutputs, Index frames) noexcept
{
    beginBlock(frames);
    const double* in[8];
    double* out[8];
    Biquad* sections[8];
    for (Index k = 0; k < 8; ++k) {
        in[k] = inputOr(inputs, numInputs, k);
        out[k] = outputOr(outputs, numOutputs, k);
        sections[k] = &_sections[k];
    }
    biquad_bank_perform(in, out, sections, 8, frames);
    runChildren(frames);
    endBlock();
}

void Subpatcher_3305::channels_unpack_list_set(Values c) noexcept
{
    for (auto& s : _sections)
        s.setCoefficients(c);
}

void Subpatcher_3305::coefficientsIn(MillisecondTime designerTime, Values c)
{
    updateTime(designerTime);
    channels_unpack_list_set(c);
}

// ---------------------------------------------------------------------------
// Early filter stage

void Subpatcher_3272::initialize()
{
    _weightA = -0.3;
    _weightB = -0.5;
    _sectionA = Biquad{};
    _sectionB = Biquad{};
    initializeStage();
}

void Subpatcher_3272::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    const bool changed = prepareSection(sampleRate, maxBlockSize, force);
    // The mixes are written for the whole block into these two rows, so frames must not exceed
    // maxBlockSize.
    _mix.resize(2, static_cast<std::size_t>(maxBlockSize));
    for (Biquad* s : {&_sectionA, &_sectionB})
        if (!s->setUp || changed)
            s->clearHistory();
    _designer.prepareToProcess(sampleRate, maxBlockSize, force);
    _control.prepareToProcess(sampleRate, maxBlockSize, force);
}

void Subpatcher_3272::clearSignals() noexcept
{
    _sectionA.clearHistory();
    _sectionB.clearHistory();
}

void Subpatcher_3272::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                              Index numOutputs, Index frames)
{
    mixbiquad8to2_perform(inputs, numInputs, outputs, numOutputs, frames);
}

void Subpatcher_3272::mixbiquad8to2_perform(const SampleValue* const* inputs, Index numInputs,
                                            SampleValue* const* outputs, Index numOutputs, Index frames) noexcept
{
    // Both mixes are complete before an output is written, so the outputs may share blocks with
    // the inputs.
    const double* mixes[2];
    mixFront(inputs, numInputs, frames, mixes);
    double* filtered[2] = {outputOr(outputs, numOutputs, 0), outputOr(outputs, numOutputs, 1)};
    Biquad* sections[2] = {&_sectionA, &_sectionB};
    biquad_bank_perform(mixes, filtered, sections, 2, frames);
    mixBack(frames);
}

namespace {

// mixA = ((((x0 wa + x1) + x2) + x4) + x7), mixB = ((((x0 + x3) + x1 wb) + x5) + x6)
QVL_SIMD_CLONES("avx2", "default")
void mixTaps(const double* const* x, double wa, double wb, double* __restrict mixA, double* __restrict mixB,
             Index frames) noexcept
{
    // Inputs may repeat the same block, since they are just read; neither mix may overlap an input
    // or the other mix.
    const double* __restrict x0 = x[0];
    const double* __restrict x1 = x[1];
    const double* __restrict x2 = x[2];
    const double* __restrict x3 = x[3];
    const double* __restrict x4 = x[4];
    const double* __restrict x5 = x[5];
    const double* __restrict x6 = x[6];
    const double* __restrict x7 = x[7];
    for (Index i = 0; i < frames; ++i) {
        // Taps 0 and 1 feed both mixes, the other six one each. With all taps at 1 and weights
        // -0.3 and -0.5, mixA is 3.7 and mixB 3.5.
        mixB[i] = (((x0[i] + x3[i]) + x1[i] * wb) + x5[i]) + x6[i];
        mixA[i] = (((x0[i] * wa + x1[i]) + x2[i]) + x4[i]) + x7[i];
    }
}

} // namespace

// Opens the block that mixBack closes, so the two must be called in pairs with the filtering
// between them. The returned pointers lead into _mix, and the next front half overwrites their
// contents.
void Subpatcher_3272::mixFront(const SampleValue* const* inputs, Index numInputs, Index frames,
                               const double* (&mixes)[2]) noexcept
{
    beginBlock(frames);
    const double* in[8];
    for (Index k = 0; k < 8; ++k)
        in[k] = inputOr(inputs, numInputs, k);
    double* mixA = _mix[0];
    double* mixB = _mix[1];
    // An input that is also a mix's block would be overwritten while it is read.
    bool apart = true;
    for (const double* x : in)
        apart = apart && x != mixA && x != mixB;
    if (apart) {
        mixTaps(in, _weightA, _weightB, mixA, mixB, frames);
    } else {
        // The same sums in the same order of additions as mixTaps, but without its promise that
        // the blocks are distinct.
        for (Index i = 0; i < frames; ++i)
            mixA[i] = in[0][i] * _weightA;
        for (Index i = 0; i < frames; ++i)
            mixB[i] = in[1][i] * _weightB;
        for (Index i = 0; i < frames; ++i)
            mixB[i] = (((in[0][i] + in[3][i]) + mixB[i]) + in[5][i]) + in[6][i];
        for (Index i = 0; i < frames; ++i)
            mixA[i] = (((mixA[i] + in[1][i]) + in[2][i]) + in[4][i]) + in[7][i];
    }
    mixes[0] = mixA;
    mixes[1] = mixB;
}

void Subpatcher_3272::mixBack(Index frames) noexcept
{
    runChildren(frames);
    endBlock();
}

void Subpatcher_3272::channels_unpack2_list_set(Values c) noexcept
{
    // Both sections share one response; the two outputs differ just by their mixes and histories.
    _sectionA.setCoefficients(c);
    _sectionB.setCoefficients(c);
}

void Subpatcher_3272::coefficientsIn(MillisecondTime designerTime, Values c)
{
    updateTime(designerTime);
    channels_unpack2_list_set(c);
}

} // namespace GRAPH::contour
