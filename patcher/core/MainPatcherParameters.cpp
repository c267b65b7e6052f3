// The top level's parameters: their table's answers, the setters with the dips and
// crossfades that Mode and Contour switch behind, and the number boxes and toggle
// the setters and the "valin" and "format" messages write.
#include "patcher/core/MainPatcher.h"

#include "patcher/core/CoreMath.h"
#include "patcher/core/GraphParameters.h"
#include "patcher/core/SourceDirections.h"

#include <algorithm>
#include <cmath>

namespace GRAPH {

using namespace core;

namespace {

// valinToBox and formatToBox compare incoming object ids with these hashes, so the strings must
// match the senders' ids exactly.
const MessageTag kNumber25 = hashString("number_obj-25");
const MessageTag kNumber49 = hashString("number_obj-49");
const MessageTag kNumber63 = hashString("number_obj-63");
const MessageTag kNumber64 = hashString("number_obj-64");
const MessageTag kNumber223 = hashString("number_obj-223");
const MessageTag kNumber461 = hashString("number_obj-461");
const MessageTag kToggle98 = hashString("toggle_obj-98");

} // namespace

ParameterIndex mainpatcher<EXTERNALENGINE>::getNumParameters() const { return _numParameters; }

ConstCharPointer mainpatcher<EXTERNALENGINE>::getParameterName(ParameterIndex index) const
{
    // The first kNumGraphParameters indices belong to this level's table and higher ones to the
    // children; the other parameter methods split the range the same way. "bogus" is the fallback
    // answer.
    if (index < kNumGraphParameters)
        return graphParameterRow(index).name;
    return childParameter(
        index, [&](PatcherInterfaceImpl& c, ParameterIndex i) { return c.getParameterName(i); }, "bogus");
}

ConstCharPointer mainpatcher<EXTERNALENGINE>::getParameterId(ParameterIndex index) const
{
    // For this level's own parameters the id is the same string as the name.
    if (index < kNumGraphParameters)
        return graphParameterRow(index).name;
    return childParameter(
        index, [&](PatcherInterfaceImpl& c, ParameterIndex i) { return c.getParameterId(i); }, "bogus");
}

void mainpatcher<EXTERNALENGINE>::getParameterInfo(ParameterIndex index, ParameterInfo* info) const
{
    if (info == nullptr)
        return;
    if (index >= kNumGraphParameters) {
        childParameter(
            index,
            [&](PatcherInterfaceImpl& c, ParameterIndex i) {
                c.getParameterInfo(i, info);
                // childParameter hands back a result, but getParameterInfo has none, so a dummy 0
                // is returned and ignored.
                return 0;
            },
            0);
        return;
    }
    const auto& row = graphParameterRow(index);
    info->type = ParameterTypeNumber;
    info->ioType = IOTypeUndefined;
    info->min = row.minimum;
    info->max = row.maximum;
    info->initialValue = row.initial;
    // An exponent of 1 is reported for every row; only range, initial value, steps, texts and unit
    // come from the table.
    info->exponent = 1.0;
    info->steps = row.steps;
    info->debug = false;
    info->saveable = true;
    info->transmittable = true;
    info->initialized = true;
    info->visible = true;
    info->enumValues = row.enumTexts;
    info->displayName = "";
    info->unit = row.unit;
    info->signalIndex = -1;
}

ParameterValue mainpatcher<EXTERNALENGINE>::getParameterValue(ParameterIndex index)
{
    if (index < kNumGraphParameters)
        return _paramValue[index];
    return childParameter(
        index, [&](PatcherInterfaceImpl& c, ParameterIndex i) { return c.getParameterValue(i); }, 0.0);
}

void mainpatcher<EXTERNALENGINE>::setParameterValue(ParameterIndex index, ParameterValue value, MillisecondTime time)
{
    // A child receives the time with the value and this level's clock is left alone.
    if (index >= kNumGraphParameters) {
        childParameter(
            index,
            [&](PatcherInterfaceImpl& c, ParameterIndex i) {
                c.setParameterValue(i, value, time);
                return 0;
            },
            0);
        return;
    }
    // Must come before the setters, which count their ramps and clock events from _currentTime.
    updateTime(time);
    switch (index) {
    case kModeParam: modeValueSet(value); break;
    case kContourParam: contourValueSet(value); break;
    case kOrientationParam: orientationValueSet(value); break;
    case kLimiterParam: limiterValueSet(value); break;
    case kHeadTrackerParam: headTrackerValueSet(value); break;
    case kVolumeParam: volumeValueSet(value); break;
    default: break;
    }
}

ParameterValue mainpatcher<EXTERNALENGINE>::convertToNormalizedParameterValue(ParameterIndex index,
                                                                              ParameterValue value) const
{
    if (index < kNumGraphParameters)
        return graphParameterToNormalized(index, value);
    // The fallback is the value unchanged, whereas the opposite conversion falls back to the value
    // clamped to 0..1.
    return childParameter(
        index, [&](PatcherInterfaceImpl& c, ParameterIndex i) { return c.convertToNormalizedParameterValue(i, value); },
        value);
}

ParameterValue mainpatcher<EXTERNALENGINE>::convertFromNormalizedParameterValue(ParameterIndex index,
                                                                                ParameterValue value) const
{
    if (index < kNumGraphParameters)
        return graphParameterFromNormalized(index, value);
    return childParameter(
        index,
        [&](PatcherInterfaceImpl& c, ParameterIndex i) { return c.convertFromNormalizedParameterValue(i, value); },
        clampValue(value, 0.0, 1.0));
}

ParameterValue mainpatcher<EXTERNALENGINE>::constrainParameterValue(ParameterIndex index, ParameterValue value) const
{
    if (index < kNumGraphParameters)
        return constrainGraphParameter(index, value);
    return childParameter(
        index, [&](PatcherInterfaceImpl& c, ParameterIndex i) { return c.constrainParameterValue(i, value); }, value);
}

void mainpatcher<EXTERNALENGINE>::sendParameter(ParameterIndex index, bool ignoreValue)
{
    // Only this level's own indices may read _paramValue. With ignoreValue set, 0 is sent along
    // with the flag.
    const double value = (!ignoreValue && index < kNumGraphParameters) ? _paramValue[index] : 0.0;
    engine().notifyParameterValueChanged(index, ignoreValue ? 0.0 : value, ignoreValue);
}

// A restored state that leaves Mode or Contour as it is needs no switch: restoring
// must not dip the output (saving and restoring during playback are inaudible).
bool mainpatcher<EXTERNALENGINE>::unchangedByPreset(ParameterIndex index, double before) const
{
    // "before" has to be read ahead of beginSetter, which overwrites the stored value. The
    // comparison is exact.
    return _applyingPreset && _paramValue[index] == before;
}

// The steps every setter shares. A NaN is ignored: the parameter keeps its value
// and nothing is reported or applied.
bool mainpatcher<EXTERNALENGINE>::beginSetter(ParameterIndex index, double value)
{
    if (std::isnan(value))
        return false;
    // The constrained value is what gets stored and reported, so setters read _paramValue back
    // instead of using their argument.
    _paramValue[index] = constrainGraphParameter(index, value);
    sendParameter(index, false);
    // The host is notified on every call, but the preset counts as touched only when the value
    // differs from the last one reported.
    if (_paramValue[index] != _paramLastReported[index]) {
        engine().presetTouched();
        _paramLastReported[index] = _paramValue[index];
    }
    return true;
}

// The delivery at the end of a dip (rampMs from now) is handled before the audio of
// the block it falls in and so acts from that block's first sample. The way down
// ends there, not inside the block, so that the change always happens in silence;
// delivery and return keep their times.
double mainpatcher<EXTERNALENGINE>::dipRampTime(double rampMs) const
{
    const double blockStart = engine().getCurrentTime();
    // Without a sample rate the block length is 0 and the ramp below stays at its full length.
    const double blockMs = _sampleRate > 0.0 ? static_cast<double>(_maxBlockSize) * 1000.0 / _sampleRate : 0.0;
    const double delivery = _currentTime + rampMs;
    if (!(blockMs > 0.0) || !(delivery > blockStart))
        return rampMs;
    // Start of the block that handles the delivery. With 10 ms blocks, a block start of 100, a
    // current time of 103 and a 30 ms ramp, delivery is at 133, the block starts at 130 and the
    // way down takes 27 ms. A delivery exactly on a boundary counts to the block ending there; the
    // 1e-9 keeps rounding from pushing it into the next one.
    const double actsFrom = blockStart + (std::ceil((delivery - blockStart) / blockMs - 1e-9) - 1.0) * blockMs;
    // When the delivery falls in the current block, its start may already lie behind _currentTime;
    // the ramp is then 0 and the level drops at once.
    return std::clamp(actsFrom - _currentTime, 0.0, rampMs);
}

void mainpatcher<EXTERNALENGINE>::startCrossfade(CrossfadeSequencer& sequencer, double rampMs, double value)
{
    sequencer.updateTime(_currentTime);
    // The sequencer gets the full ramp time and only _xfade2 the shortened one. Mode and Contour
    // have a sequencer each but share _xfade2, where target 1 is the dip and 0 the normal level.
    sequencer.beginChange(rampMs);
    _xfade2.updateTime(_currentTime);
    _xfade2.rampTimeSet(dipRampTime(rampMs));
    _xfade2.targetSet(1.0);
    // The value travels with the delivery and comes back through crossfadeDeliver, so the boxes
    // behind it keep their old setting until then.
    sequencer.scheduleDelivery(value);
}

void mainpatcher<EXTERNALENGINE>::modeValueSet(double value)
{
    const double before = _paramValue[kModeParam];
    // beginSetter has to run first even for an unchanged preset value, so that the value is still
    // stored and reported.
    if (!beginSetter(kModeParam, value) || unchangedByPreset(kModeParam, before))
        return;
    const double v = _paramValue[kModeParam];
    startCrossfade(_xfade1, 150.0, v);
    // The dataset follows at once; post processing waits for the dip.
    _modeList[0] = v;
    copyInto(_modeList, _modeListCopy1);
    copyInto(_modeList, _modeListCopy2);
    _tovik.updateTime(_currentTime);
    copyInto(_modeList, _tovik.modeList);
}

void mainpatcher<EXTERNALENGINE>::contourValueSet(double value)
{
    const double before = _paramValue[kContourParam];
    if (!beginSetter(kContourParam, value) || unchangedByPreset(kContourParam, before))
        return;
    // A 30 ms way down, against 150 ms for Mode. Nothing behind Contour changes before
    // applyContourValue runs.
    startCrossfade(_xfade, 30.0, _paramValue[kContourParam]);
}

void mainpatcher<EXTERNALENGINE>::orientationValueSet(double value)
{
    if (!beginSetter(kOrientationParam, value))
        return;
    // Orientation needs no dip: the box formats the value and the directions are rotated again at
    // once.
    number223ValueSet(_paramValue[kOrientationParam]);
}

void mainpatcher<EXTERNALENGINE>::limiterValueSet(double value)
{
    if (!beginSetter(kLimiterParam, value))
        return;
    number461ValueSet(_paramValue[kLimiterParam]);
}

void mainpatcher<EXTERNALENGINE>::headTrackerValueSet(double value)
{
    if (!beginSetter(kHeadTrackerParam, value))
        return;
    _htGate = _paramValue[kHeadTrackerParam];
    // On switching off, the stored angles replace the last head position. They enter behind the
    // gate, which has just closed and would reject them, but still wait if a limiter interval is
    // running.
    if (_htGate == _htSwitchOffMatch && _message71.size() != 0)
        headtrackingLimiterListIn(_message71);
}

void mainpatcher<EXTERNALENGINE>::volumeValueSet(double value)
{
    if (!beginSetter(kVolumeParam, value))
        return;
    const double dB = _paramValue[kVolumeParam];
    setOneItem(_message256, dB);
    // Decibels to a linear factor: 0 dB gives 1, -6 dB about 0.5, -20 dB gives 0.1.
    _outputGain = std::pow(10.0, dB * 0.05);
    _post->updateTime(_currentTime);
    _post->setOutputGain(_outputGain);
}

// ---------------------------------------------------------------------------
// Number boxes

void mainpatcher<EXTERNALENGINE>::number64ValueSet(double value)
{
    // Post processing and the store both receive the formatted number, not the raw argument.
    _number64 = applyNumberFormat(value, _format64);
    _post->updateTime(_currentTime);
    _post->setMode(_number64);
    _store.modeIn(_number64);
}

void mainpatcher<EXTERNALENGINE>::number63ValueSet(double value)
{
    _number63 = applyNumberFormat(value, _format63);
    const double v = _number63;
    _pobj109.updateTime(_currentTime);
    // A true answer lifts the room mute at once; roomMuteDelayEnded sets it again later.
    if (_pobj109.contourIn(v))
        toggle98ValueSet(0.0);
    _post->updateTime(_currentTime);
    _post->contourIn(v);
    _remove1.updateTime(_currentTime);
    _remove1.contourIn(v);
    // The drop counts are asked for anew after the contour value has gone in, so the kept full
    // lists are sent through again. Without this the renderer would keep lists cut for the
    // previous contour.
    remove1ListSet(_remove1.lastList);
    _remove.updateTime(_currentTime);
    _remove.contourIn(v);
    removeListSet(_remove.lastList);
    _store.contourIn(v);
}

void mainpatcher<EXTERNALENGINE>::number49ValueSet(double value)
{
    // Clamping comes before formatting, so the format works on a value already within 0..1.
    _number49 = applyNumberFormat(clampValue(value, 0.0, 1.0), _format49);
    _post->updateTime(_currentTime);
    _post->setExternaliserSwitch(_number49);
}

void mainpatcher<EXTERNALENGINE>::number461ValueSet(double value)
{
    _number461 = applyNumberFormat(clampValue(value, 0.0, 1.0), _format461);
    _post->updateTime(_currentTime);
    _post->setLimiter(_number461);
}

void mainpatcher<EXTERNALENGINE>::number223ValueSet(double value)
{
    _number223 = applyNumberFormat(value, _format223);
    _matrixrot.updateTime(_currentTime);
    // The box keeps the formatted number as it came; only the angle used for rotating is held
    // within -180..180.
    _matrixrot.orientation = clampValue(_number223, -180.0, 180.0);
    matrixrotRecompute();
}

void mainpatcher<EXTERNALENGINE>::number25ValueSet(double value)
{
    _number25 = applyNumberFormat(value, _format25);
    _store.startValueIn(_number25);
}

void mainpatcher<EXTERNALENGINE>::toggle98ValueSet(double value)
{
    // Any non-zero value counts as on, and the box and the mute flag are set from the same test so
    // that they agree.
    _toggle98 = value != 0.0 ? 1.0 : 0.0;
    _contour.muteFlag = value != 0.0 ? 1 : 0;
}

// The "Contour" value at the bottom of its dip: the externaliser switch (on 500 ms
// later, off at once) and the value into "number_obj-63".
void mainpatcher<EXTERNALENGINE>::applyContourValue(double value)
{
    _contourDelivered = value;
    if (value > 0.0) {
        // The delay counts from the delivery, not from the moment the parameter was set: a change
        // at 1000 ms is delivered at 1030, and the switch comes on at 1530.
        engine().scheduleClockEvent(this, kContourRoomSwitchClock, _currentTime + 500.0);
    } else {
        // A switch-on still pending from an earlier non-zero value is cancelled.
        engine().flushClockEvents(this, kContourRoomSwitchClock, false);
        number49ValueSet(0.0);
    }
    number63ValueSet(value);
}

void mainpatcher<EXTERNALENGINE>::roomMuteDelayEnded(MillisecondTime time)
{
    // The time moves first so that what follows the toggle happens at the clock's own time.
    updateTime(time);
    toggle98ValueSet(1.0);
}

void mainpatcher<EXTERNALENGINE>::crossfadeDeliver(int sequencer, double value, MillisecondTime time)
{
    updateTime(time);
    // Sequencer 1 carries Mode; any other number is taken as Contour.
    if (sequencer == 1)
        number64ValueSet(value);
    else
        applyContourValue(value);
}

void mainpatcher<EXTERNALENGINE>::crossfadeReturn(int sequencer, MillisecondTime time)
{
    updateTime(time);
    _xfade2.updateTime(_currentTime);
    // The way back uses the ramp time as requested, not the block-aligned one from dipRampTime.
    _xfade2.rampTimeSet(sequencer == 1 ? _xfade1.requestedRampTime : _xfade.requestedRampTime);
    _xfade2.targetSet(0.0);
}

bool mainpatcher<EXTERNALENGINE>::valinToBox(MessageTag objectId, double value)
{
    // Writing a box this way bypasses the parameter: _paramValue stays as it is, the host is not
    // told and no dip is started. An unknown id returns false and changes nothing.
    if (objectId == kToggle98)
        toggle98ValueSet(value);
    else if (objectId == kNumber64)
        number64ValueSet(value);
    else if (objectId == kNumber461)
        number461ValueSet(value);
    else if (objectId == kNumber63)
        number63ValueSet(value);
    else if (objectId == kNumber223)
        number223ValueSet(value);
    else if (objectId == kNumber49)
        number49ValueSet(value);
    else if (objectId == kNumber25)
        number25ValueSet(value);
    else
        return false;
    return true;
}

bool mainpatcher<EXTERNALENGINE>::formatToBox(MessageTag objectId, double value)
{
    // The toggle has no format, so its tag falls through to nullptr and is refused. A new format
    // applies from the next value on; the number already in the box is not formatted again.
    int* format = objectId == kNumber64    ? &_format64
                  : objectId == kNumber461 ? &_format461
                  : objectId == kNumber63  ? &_format63
                  : objectId == kNumber223 ? &_format223
                  : objectId == kNumber49  ? &_format49
                  : objectId == kNumber25  ? &_format25
                                           : nullptr;
    if (format == nullptr)
        return false;
    *format = numberFormatFrom(value, *format);
    return true;
}

} // namespace GRAPH
