// The top level's own transport: tempo and running state as block-long signals,
// the beat-time and time-signature change lists, and their event handlers. The
// plug-in never feeds it, so it normally keeps its defaults (120 BPM, stopped, 4/4).

#include "patcher/core/MainPatcher.h"

#include <algorithm>
#include <cmath>

namespace GRAPH {

void mainpatcher<EXTERNALENGINE>::setUpTransport()
{
    // The fill stops at the shorter of block and buffer, so a block size larger than the
    // allocation cannot write past the end.
    std::fill_n(_tempoSignal.begin(), std::min<Index>(_blockSize, _tempoSignal.size()), _lastTempo);
    std::fill_n(_stateSignal.begin(), std::min<Index>(_blockSize, _stateSignal.size()), _lastState);
    _tempoNeedsRefill = false;
    _stateNeedsRefill = false;
    _transportSetUp = true;
}

// The sample of the current event inside the block (truncated, never negative).
Index mainpatcher<EXTERNALENGINE>::transportOffset() const noexcept
{
    // The engine's time marks the start of the block. Without an engine the difference is 0 and
    // the event acts on the first sample.
    const double engineTime = getEngine() != nullptr ? getEngine()->getCurrentTime() : _currentTime;
    // At 48 kHz an event 2.5 ms into the block gives sample 120.
    return static_cast<Index>(std::max(0.0, _currentTime - engineTime) * _sampleRate * 0.001);
}

double mainpatcher<EXTERNALENGINE>::signalValueAt(const std::vector<double>& signal, double lastValue,
                                                  MillisecondTime time) const noexcept
{
    const double engineTime = getEngine() != nullptr ? getEngine()->getCurrentTime() : time;
    // Rounds to the nearest sample, whereas transportOffset truncates. Times outside the block get
    // lastValue.
    const double offset = roundHalfAway((time - engineTime) * _sampleRate * 0.001);
    if (offset >= 0.0 && offset < static_cast<double>(std::min<std::size_t>(_blockSize, signal.size())))
        return signal[static_cast<std::size_t>(offset)];
    return lastValue;
}

double mainpatcher<EXTERNALENGINE>::beatTimeAt(MillisecondTime time) const noexcept
{
    const std::uint64_t n = _beatTimeChanges.size() / 2;
    if (n == 0)
        return 0.0;
    std::uint64_t pick = 0;
    // The list holds [beat, time] pairs. The last one at or before the given time wins, so of two
    // at the same time the later push counts; if all lie ahead, the first is used.
    for (std::uint64_t i = 0; i < n; ++i)
        if (_beatTimeChanges.data()[2 * i + 1] <= time)
            pick = i;
    const double beat = _beatTimeChanges.data()[2 * pick];
    const double pairTime = _beatTimeChanges.data()[2 * pick + 1];
    // While stopped, the beat stays where the last change put it.
    if (signalValueAt(_stateSignal, _lastState, time) == 0.0)
        return beat;
    // Tempo counts quarter notes per minute: at 120 BPM, 500 ms after the pair add 1.
    return beat + signalValueAt(_tempoSignal, _lastTempo, time) * (time - pairTime) / 60000.0;
}

void mainpatcher<EXTERNALENGINE>::timeSignatureAt(MillisecondTime time, double& numerator,
                                                  double& denominator) const noexcept
{
    // 4/4 holds until the first change. The list stores triples of numerator, denominator and
    // time, and the last one that has been reached applies.
    numerator = 4.0;
    denominator = 4.0;
    const std::uint64_t n = _timeSignatureChanges.size() / 3;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (_timeSignatureChanges.data()[3 * i + 2] <= time) {
            numerator = _timeSignatureChanges.data()[3 * i];
            denominator = _timeSignatureChanges.data()[3 * i + 1];
        }
    }
}

void mainpatcher<EXTERNALENGINE>::setTransportPosition(MillisecondTime time, double numerator, double denominator,
                                                       double bar, double beat, double ticks)
{
    // 480 ticks per quarter note, so a beat in x/8 has 240.
    const double ticksPerBeat = 4.0 / denominator * 480.0;
    if (!std::isfinite(ticks))
        ticks = 0.0;
    // 1000 ticks in 4/4 carry 2 beats and leave 40. Exactly 960 carry 1 and leave 480, because a
    // full beat of ticks is allowed to stay.
    if (ticks > ticksPerBeat && ticksPerBeat > 0.0) {
        // Whole beats carried out of the ticks at once (huge tick counts included);
        // what stays lies in (0, ticksPerBeat].
        const double carried = std::ceil(ticks / ticksPerBeat) - 1.0;
        ticks -= carried * ticksPerBeat;
        beat += carried;
        if (ticks > ticksPerBeat) { // rounding of a huge count
            ticks = ticksPerBeat;
        }
    }
    // Bars and beats count from 1, so bar 3, beat 2 in 4/4 is 9 beats from the start. The running
    // beat time is in quarters and is converted to the denominator's beats: 2 quarters are 4
    // eighths. The offset is what must be added to it to reach the requested position.
    _beatTimeOffset =
        numerator * (bar - 1.0) + (beat - 1.0) + ticks / ticksPerBeat - beatTimeAt(time) * denominator * 0.25;
}

bool mainpatcher<EXTERNALENGINE>::setTimeSignature(MillisecondTime time, TimeSignatureValue numerator,
                                                   TimeSignatureValue denominator)
{
    double num = 0.0, den = 0.0;
    timeSignatureAt(time, num, den);
    const double n = static_cast<double>(numerator);
    const double d = static_cast<double>(denominator);
    // False tells the caller that nothing changed, so the children are not informed and no triple
    // is added.
    if (num == n && den == d)
        return false;
    const double b = beatTimeAt(time) * d * 0.25 + _beatTimeOffset;
    const double ticksPerBeat = 4.0 / d * 480.0;
    // With b = 9.5 in 4/4 this gives bar 2, beat 1 and 240 ticks, all counted from 0.
    double bar = std::trunc(b / n);
    const double remainder = b - bar * n;
    double beat = std::trunc(remainder);
    double ticks = (remainder - beat) * ticksPerBeat;
    // Truncation rounds toward zero, so positions before the start are shifted until beat and
    // ticks are not negative. In 4/4, b = -0.5 becomes bar -1, beat 3 and 240 ticks, which again
    // add up to -0.5.
    if (b < 0.0) {
        if (remainder != 0.0) {
            beat += n;
            bar -= 1.0;
            if (ticks != 0.0) {
                ticks += ticksPerBeat;
                beat -= 1.0;
            }
        } else {
            beat = 0.0;
            ticks = 0.0;
        }
    }
    setTransportPosition(time, n, d, bar + 1.0, beat + 1.0, ticks);
    // Readers step through the list in threes, so these pushes must stay together and in this
    // order.
    _timeSignatureChanges.push(n);
    _timeSignatureChanges.push(d);
    _timeSignatureChanges.push(time);
    return true;
}

void mainpatcher<EXTERNALENGINE>::processTempoEvent(MillisecondTime time, Tempo tempo)
{
    updateTime(time);
    const Index offset = transportOffset();
    const Index n = std::min<Index>(_blockSize, _tempoSignal.size());
    // Compared with the value at the event's own sample, since an earlier event may already have
    // changed the tempo within this block.
    const double inForce = offset < n ? _tempoSignal[offset] : _lastTempo;
    if (inForce == tempo)
        return;
    // The beat has to be taken before the signal is overwritten; otherwise the time elapsed so far
    // would be counted at the new tempo.
    const double beat = beatTimeAt(_currentTime);
    _beatTimeChanges.push(beat);
    _beatTimeChanges.push(_currentTime);
    // Samples before the event keep the old tempo, which is why advanceTransport must refill the
    // whole block afterwards.
    for (Index i = offset; i < n; ++i)
        _tempoSignal[i] = tempo;
    _lastTempo = tempo;
    _tempoNeedsRefill = true;
    forEachChild([&](PatcherInterfaceImpl& c) { c.processTempoEvent(time, tempo); });
}

void mainpatcher<EXTERNALENGINE>::processTransportEvent(MillisecondTime time, TransportState state)
{
    updateTime(time);
    const double s = static_cast<double>(state);
    const Index offset = transportOffset();
    const Index n = std::min<Index>(_blockSize, _stateSignal.size());
    const double inForce = offset < n ? _stateSignal[offset] : _lastState;
    if (inForce == s)
        return;
    // Taken under the old state: on a stop it includes the time played so far, on a start it is
    // the beat held while stopped.
    const double beat = beatTimeAt(_currentTime);
    _beatTimeChanges.push(beat);
    _beatTimeChanges.push(_currentTime);
    for (Index i = offset; i < n; ++i)
        _stateSignal[i] = s;
    _stateNeedsRefill = true;
    _lastState = s;
    forEachChild([&](PatcherInterfaceImpl& c) { c.processTransportEvent(time, state); });
}

void mainpatcher<EXTERNALENGINE>::processBeatTimeEvent(MillisecondTime time, BeatTime beatTime)
{
    updateTime(time);
    // Computed before the new pair goes in, as the pair would otherwise be compared with itself.
    const double computed = beatTimeAt(_currentTime);
    _beatTimeChanges.push(beatTime);
    _beatTimeChanges.push(_currentTime);
    // The pair is stored in any case, but the children hear of it only when it moves the beat by
    // more than 0.001.
    if (std::fabs(beatTime - computed) > 0.001)
        forEachChild([&](PatcherInterfaceImpl& c) { c.processBeatTimeEvent(time, beatTime); });
}

void mainpatcher<EXTERNALENGINE>::processTimeSignatureEvent(MillisecondTime time, TimeSignatureValue numerator,
                                                            TimeSignatureValue denominator)
{
    updateTime(time);
    if (setTimeSignature(_currentTime, numerator, denominator))
        forEachChild([&](PatcherInterfaceImpl& c) { c.processTimeSignatureEvent(time, numerator, denominator); });
}

void mainpatcher<EXTERNALENGINE>::processPositionEvent(MillisecondTime time, double bar, double beat, double ticks)
{
    updateTime(time);
    double num = 0.0, den = 0.0;
    // The position is read in the signature in force at the event's time, so a signature change
    // for the same moment has to be handled first.
    timeSignatureAt(_currentTime, num, den);
    setTransportPosition(_currentTime, num, den, bar, beat, ticks);
    forEachChild([&](PatcherInterfaceImpl& c) { c.processPositionEvent(time, bar, beat, ticks); });
}

void mainpatcher<EXTERNALENGINE>::advanceTransport()
{
    const Index n = std::min<Index>(_blockSize, _tempoSignal.size());
    if (_tempoNeedsRefill) {
        std::fill_n(_tempoSignal.begin(), n, _lastTempo);
        _tempoNeedsRefill = false;
    }
    if (_stateNeedsRefill) {
        std::fill_n(_stateSignal.begin(), n, _lastState);
        _stateNeedsRefill = false;
    }
    const std::uint64_t beats = _beatTimeChanges.size();
    // Only the newest pair is carried over, so the list does not grow from block to block. It is
    // read into locals before the front of the list is overwritten.
    if (beats > 2) {
        const double b = _beatTimeChanges.data()[beats - 2], t = _beatTimeChanges.data()[beats - 1];
        _beatTimeChanges.length = 2;
        _beatTimeChanges.data()[0] = b;
        _beatTimeChanges.data()[1] = t;
    }
    const std::uint64_t sigs = _timeSignatureChanges.size();
    // The same trimming for the signature triples: the last one moves to the front, where
    // timeSignatureAt finds it once its time is reached.
    if (sigs > 3) {
        double last[3];
        std::copy(_timeSignatureChanges.data() + sigs - 3, _timeSignatureChanges.data() + sigs, last);
        _timeSignatureChanges.length = 3;
        std::copy(last, last + 3, _timeSignatureChanges.data());
    }
}

} // namespace GRAPH
