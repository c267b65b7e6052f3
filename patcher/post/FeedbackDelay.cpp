/*
 * Adds to a stereo pair the output of two short delay lines that feed each other crosswise. The
 * outer section calls the child for the wet signal unless it is muted, then sums it with the
 * input. Start-up values reach the child as clock events or addressed bangs, and a change of delay
 * time first fills the delay signal up to the event's sample, so it takes effect mid-block. Each
 * process call completes that signal and rewinds the fill position, so events for a block must
 * arrive before its process call.
 */
#include "patcher/post/FeedbackDelay.h"

#include <algorithm>
#include <cmath>

#include "runtime/RuntimeBasics.h"

namespace GRAPH::post {

namespace {
// Indexed by StartupValue, so the order must match the enum.
constexpr const char* startupIds[3] = {"POST/p_obj-9/p_obj-24/atten", "POST/p_obj-9/p_obj-24/feedback",
                                       "POST/p_obj-9/p_obj-24/del"};
}

std::int32_t Subpatcher_3354::startupClock(StartupValue v) noexcept
{
    return static_cast<std::int32_t>(hashString(startupIds[v]));
}

void Subpatcher_3354::initialize(ClockPort* port)
{
    clock = SectionClock{port};
    // Held here until a start-up event or bang outputs them; until then the attenuations are 0 and
    // the delays add nothing.
    _stored[Atten] = {0.5};
    _stored[Feedback] = {1.0};
    _stored[Del] = {0.07};
    attenuation[0] = attenuation[1] = 0.0;
    feedback[0] = feedback[1] = 0.0;
    outputGain[0] = outputGain[1] = 0.5;
    _lowpass[0].cutoff = _lowpass[1].cutoff = 10000.0;
    _delayValue = 0.0;
    _pulse = 0;
    _fillIndex = 0;
    _line[0].initialize("delaytilde_27_del_bufferobj");
    _line[1].initialize("delaytilde_28_del_bufferobj");
    _prepared = false;
    muted = 1;
}

void Subpatcher_3354::prepareToProcess(double sampleRate, std::int64_t maxBlockSize, bool force)
{
    _blocks.ensure(maxBlockSize);
    const bool changed = clock.store(sampleRate, maxBlockSize);
    // Preparing again with nothing changed and no force leaves the lines and filters with their
    // sound.
    if (!_prepared || changed || force) {
        _fillIndex = 0;
        for (auto& line : _line)
            line.delaytilde_dspsetup(sampleRate, 100.0, 50.0);
        for (auto& lp : _lowpass)
            lp.reset();
        _prepared = true;
    }
}

// Without a port nothing is scheduled, and the attenuation, feedback and delay keep their initial
// zeros.
void Subpatcher_3354::startup() noexcept
{
    clock.refresh();
    if (clock.port == nullptr)
        return;
    for (StartupValue v : {Atten, Feedback, Del})
        clock.port->scheduleClockEvent(this, startupClock(v), clock.currentTime);
}

// Writes the delay time in ms from the last filled sample up to upTo: 1.0 while a pulse is
// pending, then the held value. The clamp keeps a late offset inside the block, and an offset
// already passed writes nothing.
void Subpatcher_3354::fillDelaySignal(std::uint64_t upTo) noexcept
{
    upTo = std::min<std::uint64_t>(upTo, _blocks.size());
    double* signal = _blocks[0];
    for (std::uint64_t j = _fillIndex; j < upTo; ++j) {
        if (_pulse > 0) {
            signal[j] = 1.0;
            --_pulse;
        } else {
            signal[j] = _delayValue;
        }
    }
    if (upTo > _fillIndex)
        _fillIndex = upTo;
}

void Subpatcher_3354::startupValueOutput(StartupValue v) noexcept
{
    const FixedList<4>& L = _stored[v];
    switch (v) {
    case Atten: attenuation[0] = attenuation[1] = L[0]; break;
    case Feedback: feedback[0] = feedback[1] = L[0]; break;
    case Del:
        if (L.size() > 1) {
            _lastReceived[1] = L[1];
            // Samples before the event must get the old value, so the fill precedes the change.
            fillDelaySignal(clock.sampleOffset);
            _delayValue = 0.0;
            // The second item is a pulse length in ms, at least one sample: 2 ms at 48000 Hz gives
            // 96 samples.
            _pulse = std::max<std::int64_t>(1, truncToInt64(L[1] * clock.sampleRate * 0.001));
        }
        _lastReceived[0] = L[0];
        fillDelaySignal(clock.sampleOffset);
        _delayValue = L[0];
        break;
    }
}

void Subpatcher_3354::onClock(double timeMs, std::int32_t clockIndex, double)
{
    clock.updateTime(timeMs);
    for (StartupValue v : {Atten, Feedback, Del})
        if (clockIndex == startupClock(v))
            startupValueOutput(v);
}

// Acts at the clock's present sample offset, without a time update; false means the id is none of
// the three.
bool Subpatcher_3354::processStartupBang(std::uint32_t objectId) noexcept
{
    for (StartupValue v : {Atten, Feedback, Del}) {
        if (objectId == hashString(startupIds[v])) {
            startupValueOutput(v);
            return true;
        }
    }
    return false;
}

void Subpatcher_3354::process(const double* in1, const double* in2, double* out1, double* out2, std::int64_t n) noexcept
{
    clock.beginBlock(n);
    _blocks.bind(in1, in2, out1, out2);
    double* ms = _blocks[0];
    double* samples = _blocks[1];
    double* lineIn = _blocks[2];
    double* lineOut = _blocks[3];
    double* filtered = _blocks[4];
    double* bToA = _blocks[carriedBlock];
    double* aToB = _blocks[6];

    // Extends the last value to the end of the block; an event at sample 20 of 64 leaves 0 to 19
    // old and 20 to 63 new.
    fillDelaySignal(static_cast<std::uint64_t>(n));
    _fillIndex = 0;
    const double perMs = clock.sampleRate / 1000.0;
    // Whole-sample delays: 0.07 ms at 48000 Hz is 3.36, which becomes 3.
    for (std::int64_t i = 0; i < n; ++i)
        samples[i] = roundHalfAway(ms[i] * perMs);

    // Line A: left input (plus line B's previous block) to the right output.
    for (std::int64_t i = 0; i < n; ++i)
        lineIn[i] = in1[i] + feedback[0] * bToA[i];
    _line[0].delaytilde_perform(samples, lineIn, lineOut, n);
    // Feedback is tapped here, before the low-pass and output gain. With attenuation 0.5 and
    // feedback 1 on both sides, a round trip scales by (-0.5) * (-0.5) = 0.25, so it dies away.
    for (std::int64_t i = 0; i < n; ++i)
        aToB[i] = -lineOut[i] * attenuation[0];
    // Its low-pass waits for line B's unless the right output is the right input,
    // which line B reads after it.
    const bool apart = out2 + n <= in2 || in2 + n <= out2;
    if (!apart) {
        _lowpass[0].perform(aToB, filtered, n, clock.sampleRate);
        scale_perform(outputGain[0], filtered, out2, n);
    }

    // Line B: right input plus line A of this block, to the left output.
    for (std::int64_t i = 0; i < n; ++i)
        lineIn[i] = in2[i] + feedback[1] * aToB[i];
    _line[1].delaytilde_perform(samples, lineIn, lineOut, n);
    // Stays in its block until line A reads it in the next call, so this path lags by a block and
    // no other step may use that block.
    for (std::int64_t i = 0; i < n; ++i)
        bToA[i] = -lineOut[i] * attenuation[1];
    if (apart) {
        // The two low-passes side by side (their recursions do not wait for each
        // other), line B's into the block of line B's input, no longer needed.
        OnePole* const pair[2] = {&_lowpass[0], &_lowpass[1]};
        const double* const pairIn[2] = {aToB, bToA};
        double* const pairOut[2] = {filtered, lineIn};
        OnePole::performBank(pair, pairIn, pairOut, 2, n, clock.sampleRate);
        scale_perform(outputGain[0], filtered, out2, n);
        scale_perform(outputGain[1], lineIn, out1, n);
    } else {
        _lowpass[1].perform(bToA, filtered, n, clock.sampleRate);
        scale_perform(outputGain[1], filtered, out1, n);
    }
    clock.sampleCounter += n;
}

void Subpatcher_3354::clearSignals() noexcept
{
    for (auto& line : _line)
        line.buffer().clearSamples();
    for (auto& lp : _lowpass)
        lp.clearHistory();
    // The whole block is zeroed, since the next call may be longer than the last.
    zero_perform(_blocks[carriedBlock], static_cast<std::int64_t>(_blocks.size()));
}

// ---------------------------------------------------------------------------
// p_obj-9

void Subpatcher_3360::initialize(ClockPort* port)
{
    clock = SectionClock{port};
    _child.initialize(port);
    _lastList.clear();
    muted = 1;
}

void Subpatcher_3360::prepareToProcess(double sampleRate, std::int64_t maxBlockSize, bool force)
{
    _blocks.ensure(maxBlockSize);
    clock.store(sampleRate, maxBlockSize);
    _child.prepareToProcess(sampleRate, maxBlockSize, force);
}

void Subpatcher_3360::process(const double* in1, const double* in2, double* out1, double* out2, std::int64_t n) noexcept
{
    clock.beginBlock(n);
    _blocks.bind(in1, in2, out1, out2);
    double* w1 = _blocks[0];
    double* w2 = _blocks[1];
    if (_child.muted == 0) {
        _child.process(in1, in2, w1, w2, n);
    } else {
        // A muted child is not run, so its lines, filters and carried feedback stay frozen until
        // it is unmuted or cleared.
        zero_perform(w1, n);
        zero_perform(w2, n);
    }
    signaladder_perform(w1, in1, out1, n);
    signaladder_perform(w2, in2, out2, n);
    clock.sampleCounter += n;
}

void Subpatcher_3360::delay_wrapper_list_set(Values list) noexcept
{
    _lastList.assign(list);
    if (list.empty())
        return;
    // Brings the child's clock to this section's time before its state changes.
    _child.clock.updateTime(clock.currentTime);
    _child.controlValue = list[0];
    // A missing second item unmutes: {0.3} runs the child, {0.3, 1} mutes it. An empty list has
    // already returned and changes neither.
    _child.muted = (list.size() > 1 && list[1] != 0.0) ? 1 : 0;
}

} // namespace GRAPH::post
