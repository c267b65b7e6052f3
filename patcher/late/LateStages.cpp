/*
 * Runs the eight-channel signal stages of a late reverberation loop: biquad filtering, Hadamard
 * and reflection mixing, delay lines, gains, plain copies and one-pole damping. Control calls
 * store coefficients, delays, gains and cutoffs in members, and the process methods read them
 * while working through a block between beginBlock and endBlock. initialize must come first, since
 * it puts these members at their starting values, and prepareToProcess then readies histories and
 * delay buffers. Mixer factors and tap gains start at 0, so those stages are silent until their
 * startup message or a direct call computes them.
 */
#include "patcher/late/LateStages.h"

#include "patcher/late/ChannelMixes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace GRAPH::late {

// ---------------------------------------------------------------------------
// Biquad banks

void FilterBank::initialize()
{
    resetSection();
    _ch.fill(BiquadChannel{});
    _initialised = true;
}

void FilterBank::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    const bool changed = prepareSection(sampleRate, maxBlockSize, force);
    // A new rate or block size clears every channel; otherwise only channels not yet set up are
    // cleared, so a repeated call with the same settings does not cut a ringing filter.
    for (BiquadChannel& c : _ch)
        if (changed || !c.setUp)
            c.clearHistory();
}

void FilterBank::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                         Index numOutputs, Index frames)
{
    beginBlock(frames);
    // The eight channels side by side: y = (a0 x + a1 x1) + a2 x2 - (b1 y1 + b2 y2) per channel.
    const double* x[8];
    double* y[8];
    BiquadChannel* sections[8];
    for (std::size_t k = 0; k < 8; ++k) {
        x[k] = inputOr(inputs, numInputs, static_cast<Index>(k));
        y[k] = outputOr(outputs, numOutputs, static_cast<Index>(k));
        sections[k] = &_ch[k];
    }
    contour::biquad_bank_perform(x, y, sections, 8, frames);
    endBlock();
}

void FilterBank::clearSignals() noexcept
{
    for (BiquadChannel& c : _ch)
        c.clearHistory();
}

void FilterBank::channels_unpack_list_set(Values coefficients) noexcept
{
    for (BiquadChannel& c : _ch)
        c.setCoefficients(coefficients);
}

// The base call replaces all channels, then channel k gets selector k + 1: messages count channels
// from 1, the array from 0.
void Subpatcher_3293::initialize()
{
    FilterBank::initialize();
    for (std::size_t k = 0; k < 8; ++k)
        _selectors[k] = static_cast<double>(k + 1);
}

void Subpatcher_3293::channelCoefficients_set(Values message) noexcept
{
    if (message.empty())
        return;
    const double s = message[0];
    const Values rest = message.subspan(1);
    // The selectors are distinct, so at most one matches and the downward scan does not affect the
    // result. The comparison is exact: 3 reaches _ch[2], while 2.5 or NaN reaches nothing.
    for (std::size_t j = 8; j-- > 0;) {
        if (s != _selectors[j])
            continue;
        // A selector without coefficients still ends the search but leaves its channel as it was.
        if (!rest.empty())
            _ch[j].setCoefficients(rest);
        return;
    }
}

// ---------------------------------------------------------------------------
// Hadamard mixers

void LoadMessageFactors::initialize()
{
    resetSection();
    _message = SmallList<4>{8.0};
    _numerator = 1.0;
    _last = _root = _reciprocal = 0.0;
    // Zero factors mute the stage until scale_set runs, either through onStartup or by a direct
    // call.
    _factors.fill(0.0);
    _initialised = true;
}

// With the initial message 8, the root is about 2.828 and every factor becomes about 0.354. For an
// eight-point Hadamard matrix that is the scale at which the transform keeps the signal's energy,
// so the mixer itself neither feeds nor drains a loop.
void LoadMessageFactors::scale_set() noexcept
{
    _last = _message.first();
    _root = safeSqrt(_last);
    _reciprocal = safeDiv(_numerator, _root);
    _factors.fill(_reciprocal);
}

namespace {

// Whether an output shares part of its block with an input or another output (one
// block used twice, from the same sample on, is no overlap: every sample reads its
// inputs before it writes its outputs).
bool anyOverlap(const double* const* x, double* const* y, Index n) noexcept
{
    // Treats the blocks as half-open ranges of n samples: with n = 64, b = a + 63 overlaps and b =
    // a + 64 does not.
    auto overlap = [n](const double* a, const double* b) { return a != b && a < b + n && b < a + n; };
    for (std::size_t k = 0; k < 8; ++k) {
        for (std::size_t j = 0; j < 8; ++j)
            if (overlap(y[k], x[j]))
                return true;
        // Running j only below k tests each pair of outputs once. Inputs are not compared with
        // each other, because they are only read.
        for (std::size_t j = 0; j < k; ++j)
            if (overlap(y[k], y[j]))
                return true;
    }
    return false;
}

} // namespace

void HadamardMixer::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                            Index numOutputs, Index frames)
{
    beginBlock(frames);
    const double* x[8];
    double* y[8];
    for (Index k = 0; k < 8; ++k) {
        x[k] = inputOr(inputs, numInputs, k);
        y[k] = outputOr(outputs, numOutputs, k);
    }
    // The last argument tells the kernel whether the blocks are apart. It is worked out for every
    // block because the host may pass different pointers each time.
    hadamard_perform(x, y, _factors.data(), frames, !anyOverlap(x, y, frames));
    endBlock();
}

// Skips the overlap test and the inputOr/outputOr lookup, so the caller must supply eight usable
// pointers on each side as well as separate blocks.
void HadamardMixer::processApart(const double* const* inputs, double* const* outputs, Index frames) noexcept
{
    beginBlock(frames);
    hadamard_perform(inputs, outputs, _factors.data(), frames, true);
    endBlock();
}

// Uses the same factors as process, so it too depends on scale_set having run. Each pointer array
// must hold eight entries, as none is checked or substituted here.
void HadamardMixer::processReentry(const double* const* stored, const double* const* added,
                                   const double* const* forward, double* const* feedback, double* const* outputs,
                                   Index frames) noexcept
{
    beginBlock(frames);
    reentry_perform(stored, added, forward, feedback, outputs, _factors.data(), frames);
    endBlock();
}

// Unlike the Hadamard mixers it reads no stored factors, so it works without a startup message.
void Subpatcher_3286::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                              Index numOutputs, Index frames)
{
    beginBlock(frames);
    const double* x[8];
    double* y[8];
    for (Index k = 0; k < 8; ++k) {
        x[k] = inputOr(inputs, numInputs, k);
        y[k] = outputOr(outputs, numOutputs, k);
    }
    reflection_perform(x, y, frames, !anyOverlap(x, y, frames));
    endBlock();
}

// ---------------------------------------------------------------------------
// Delay networks

DataRef* DelayNetwork::getDataRef(Index index) { return index < 8 ? &_lines[index].buffer().dataRef() : nullptr; }

void DelayNetwork::initialize()
{
    resetSection();
    for (std::size_t k = 0; k < 8; ++k) {
        // Numbers run on from _firstLine: 9 gives 09 to 16 and 17 gives 17 to 24, so the two
        // networks' buffer names never clash. The text takes 28 bytes with its terminator and fits
        // the 32 available. It lives in a member, so the pointer given to the line stays valid as
        // long as the network.
        std::snprintf(_names[k], sizeof(_names[k]), "delaytilde_%02d_del_bufferobj", _firstLine + static_cast<int>(k));
        _lines[k].initialize(_names[k]);
    }
    // Forces the next prepareToProcess to set up every line, even if rate and block size are
    // unchanged.
    _lineSetUp.fill(false);
    _delays.fill(0.0);
    _initialised = true;
}

void DelayNetwork::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    const bool changed = prepareSection(sampleRate, maxBlockSize, force, _work.data(), _work.size());
    for (std::size_t k = 0; k < 8; ++k) {
        if (changed || !_lineSetUp[k]) {
            _lines[k].delaytilde_dspsetup(_sampleRate, _maxDelayMs, 250.0);
            _lineSetUp[k] = true;
        }
    }
}

// Does the set-up regardless of the flags, at the rate already held by the section. Marking the
// lines keeps a later prepareToProcess with unchanged settings from repeating it.
void DelayNetwork::setupLines()
{
    for (std::size_t k = 0; k < 8; ++k) {
        _lines[k].delaytilde_dspsetup(_sampleRate, _maxDelayMs, 250.0);
        _lineSetUp[k] = true;
    }
}

void DelayNetwork::processDataViewUpdate(DataRefIndex index, MillisecondTime time)
{
    updateTime(time);
    if (index < 8)
        _lines[static_cast<std::size_t>(index)].buffer().rebind();
}

void DelayNetwork::clearSignals() noexcept
{
    for (post::DelayTilde& line : _lines)
        line.buffer().clearSamples();
}

void DelayNetwork::rewindSignals() noexcept
{
    for (post::DelayTilde& line : _lines)
        line.buffer().rewind();
}

void DelayNetwork::lengths_set(Values lengths) noexcept
{
    for (std::size_t k = std::min<std::size_t>(lengths.size(), 8); k-- > 0;)
        _delays[k] = lengths[k];
}

void DelayNetwork::runLine(std::size_t k, const double* in, double* out, Index n) noexcept
{
    // Here in == out counts as overlapping, unlike in anyOverlap, so an in-place call also goes
    // through the scratch block. That block must hold at least n samples.
    const bool apart = in + n <= out || out + n <= in;
    double* target = apart ? out : _work[0].data();
    // The delay is passed once per call, so a new length takes effect at a block boundary.
    _lines[k].performHeld(_delays[k], in, target, static_cast<std::int64_t>(n));
    if (!apart)
        std::copy(target, target + n, out);
}

void Subpatcher_3288::initialize()
{
    DelayNetwork::initialize();
    // The taps stay silent until uzi_bang has delivered a full group of gains.
    _gains.fill(0.0);
    _collect.clear();
    _count = 8.0;
    _offset = 0.0;
    _subtrahend = 8.0;
    _step = 0.125;
    _groupSize = 8.0;
}

void Subpatcher_3288::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                              Index numOutputs, Index frames)
{
    beginBlock(frames);
    // Channels run one after another, so output k may share its block with input k but not with
    // the input of a later channel, which would be overwritten before it is read.
    for (Index k = 0; k < 8; ++k) {
        double* out = outputOr(outputs, numOutputs, k);
        runLine(k, inputOr(inputs, numInputs, k), out, frames);
        post::scale_perform(_gains[k], out, out, static_cast<std::int64_t>(frames));
    }
    endBlock();
}

void Subpatcher_3294::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                              Index numOutputs, Index frames)
{
    beginBlock(frames);
    for (Index k = 0; k < 8; ++k)
        runLine(k, inputOr(inputs, numInputs, k), outputOr(outputs, numOutputs, k), frames);
    endBlock();
}

// With the initial settings, start 0 yields 1, 0.875, down to 0.125, which fills one group and
// leaves the collector empty. Start 6 yields only 0.25 and 0.125; the gains do not change, and
// both values wait at the front of the next group.
void Subpatcher_3288::uzi_bang(double start) noexcept
{
    for (double i = start; i < _count; i += 1.0) {
        const double index = i + _offset;
        const double value = (_subtrahend - index) * _step;
        // Guards the fixed storage: a value arriving at a full collector is dropped. With groups
        // of eight, draining after each value keeps it from filling up.
        if (_collect.n < _collect.v.size()) {
            _collect.v[_collect.n] = value;
            ++_collect.n;
        }
        group_unpack();
    }
}

void Subpatcher_3288::group_unpack() noexcept
{
    const double g = std::trunc(_groupSize);
    // Written as a negated test so that NaN is rejected too. A size that truncates to 0 must not
    // pass, as the loop below would then never end.
    if (!(g > 0.0 && g <= static_cast<double>(_collect.v.size())))
        return;
    const std::size_t n = static_cast<std::size_t>(g);
    while (_collect.n >= n) {
        // There are only eight gains, so a larger group would use its first eight values and
        // discard the rest when the group is removed.
        for (std::size_t k = std::min<std::size_t>(n, 8); k-- > 0;)
            _gains[k] = _collect.v[k];
        // Moves the leftover values to the front so the next group starts at index 0. Copying
        // forward is valid here because the destination lies before the source.
        std::copy(_collect.v.begin() + static_cast<std::ptrdiff_t>(n),
                  _collect.v.begin() + static_cast<std::ptrdiff_t>(_collect.n), _collect.v.begin());
        _collect.n -= n;
    }
}

namespace {
// Messages are matched by hash, computed at compile time; the text is kept so that resolveTag can
// turn the id back into a name.
constexpr const char* kTapsStartup = "CONTOUR/late/p_obj-59/loadbang_obj-14";
constexpr MessageTag kTapsStartupId = hashString(kTapsStartup);
constexpr const char* kDampingBox = "CONTOUR/late/p_obj-3/number_obj-5";
constexpr MessageTag kDampingBoxId = hashString(kDampingBox);
} // namespace

// The load clock and the startup bang both rebuild the ramp from 0. Running both is harmless: from
// an empty collector, each pass writes the same eight gains.
void Subpatcher_3288::processClockEvent(MillisecondTime time, ClockId clock, bool, ParameterValue)
{
    updateTime(time);
    if (clock == kLoadBangClock)
        uzi_bang(0.0);
}

void Subpatcher_3288::processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time)
{
    updateTime(time);
    if (tag == kTagStartupbang && objectId == kTapsStartupId)
        uzi_bang(0.0);
}

ConstCharPointer Subpatcher_3288::resolveTag(MessageTag tag) const
{
    if (tag == kTapsStartupId)
        return kTapsStartup;
    if (tag == kTagStartupbang)
        return "startupbang";
    return nullptr;
}

// ---------------------------------------------------------------------------
// Loop stages

void Subpatcher_3291::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                              Index numOutputs, Index frames)
{
    beginBlock(frames);
    for (Index k = 0; k < 8; ++k) {
        post::scale_perform(_factors[k], inputOr(inputs, numInputs, k), outputOr(outputs, numOutputs, k),
                            static_cast<std::int64_t>(frames));
    }
    endBlock();
}

void PassThrough::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                          Index numOutputs, Index frames)
{
    beginBlock(frames);
    for (Index k = 0; k < 8; ++k) {
        const double* in = inputOr(inputs, numInputs, k);
        double* out = outputOr(outputs, numOutputs, k);
        // An in-place channel needs no copy, and memmove keeps a partly overlapping one correct.
        if (in != out)
            std::memmove(out, in, static_cast<std::size_t>(frames) * sizeof(double));
    }
    endBlock();
}

void Subpatcher_3298::initialize()
{
    resetSection();
    for (post::OnePole& f : _filters) {
        f = post::OnePole{};
        // Starting cutoff, in force until cutoff_list_set supplies another.
        f.cutoff = 20000.0;
    }
    _setUp.fill(false);
    _box = NumberBox{};
    _initialised = true;
}

void Subpatcher_3298::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    const bool changed = prepareSection(sampleRate, maxBlockSize, force);
    for (std::size_t k = 0; k < 8; ++k) {
        // Filters restart only on changed settings or on the first call after initialize, so
        // repeated calls keep their state.
        if (changed || !_setUp[k]) {
            _filters[k].reset();
            _setUp[k] = true;
        }
    }
}

void Subpatcher_3298::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                              Index numOutputs, Index frames)
{
    beginBlock(frames);
    const double* in[8];
    double* out[8];
    post::OnePole* filters[8];
    for (Index k = 0; k < 8; ++k) {
        in[k] = inputOr(inputs, numInputs, k);
        out[k] = outputOr(outputs, numOutputs, k);
        filters[k] = &_filters[k];
    }
    post::OnePole::performBank(filters, in, out, 8, static_cast<std::int64_t>(frames), _sampleRate);
    endBlock();
}

void Subpatcher_3298::clearSignals() noexcept
{
    for (post::OnePole& f : _filters)
        f.clearHistory();
}

// Messages for other objects only advance the time. A value or format sent to the box changes the
// box alone; this method leaves the filters' cutoffs untouched.
void Subpatcher_3298::processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload)
{
    updateTime(time);
    if (objectId != kDampingBoxId)
        return;
    if (tag == kTagValin)
        _box.take(payload);
    else if (tag == kTagFormat)
        _box.format = numberBoxFormat(payload);
}

ConstCharPointer Subpatcher_3298::resolveTag(MessageTag tag) const
{
    if (tag == kDampingBoxId)
        return kDampingBox;
    // These are string literals, so the returned pointer stays valid after the loop.
    for (const char* t : {"setup", "valin", "format", "valout"})
        if (tag == hashString(t))
            return t;
    return nullptr;
}

void Subpatcher_3298::cutoff_list_set(Values settings) noexcept
{
    // An empty list counts as cutoff 0 rather than as no change.
    const double v = settings.empty() ? 0.0 : settings[0];
    // A cutoff that is not a number would make the loop's output NaN for good
    // (the filters feed back into the network): it is ignored.
    if (std::isnan(v))
        return;
    _box.take(v); // the box shows it by its format; the filters take it as it is
    for (post::OnePole& f : _filters)
        f.cutoff = v;
}

} // namespace GRAPH::late
