/*
 * Carries control values and lists through the top level and hides the switches they cause under a
 * dip in the output. The sequencer delivers a value through a hook after one delay and reports the
 * return after a second, while the ramp section turns targets into positions and applies them to
 * two channels. Methods that schedule clock events outside a message or clock handler count from
 * _timing.currentTime as it stands, so the section's time must be current before they are called.
 * List storage is reserved with the defaults, ahead of use.
 */
#include "patcher/core/TopSections.h"

#include "patcher/core/CoreMath.h"
#include "patcher/core/SourceDirections.h"

#include <algorithm>

namespace GRAPH {

namespace {

const MessageTag kListinTag = hashString("listin");
const MessageTag kValinTag = hashString("valin");
const MessageTag kFormatTag = hashString("format");
// Level of the output at the bottom of a Mode or Contour dip.
constexpr double kDipLevel = 0.0;

// Gives a list room for n values so that later assignments do not allocate.
void reserveList(list& l, std::uint64_t n) { l.allocate(l.size(), n, true); }

// Both channels from their input x toward the dip's level of it: out = x (1 - p) +
// (x kDipLevel) p, with the position p clamped to 0 ... 1. Each sample is read before
// its outputs are written.
void crossfadeToDip(const double* position, const double* in1, const double* in2, double* out1, double* out2, Index n,
                    bool held) noexcept
{
    // The n > 0 test also guards the read of position[0], which an empty block need not have.
    if (held && n > 0) {
        // A ramp at rest: one position for the whole block.
        const double p = core::clampValue(position[0], 0.0, 1.0), q = 1.0 - p;
        // Position 0 passes the input and position 1 leaves the dip level: at p = 0.25 an input of
        // 0.8 gives 0.8 x 0.75 + 0 = 0.6.
        for (Index i = 0; i < n; ++i) {
            const double x1 = in1[i], x2 = in2[i];
            const double dip1 = x1 * kDipLevel, dip2 = x2 * kDipLevel;
            out1[i] = x1 * q + dip1 * p;
            out2[i] = x2 * q + dip2 * p;
        }
        return;
    }
    for (Index i = 0; i < n; ++i) {
        const double p = core::clampValue(position[i], 0.0, 1.0);
        const double x1 = in1[i], x2 = in2[i];
        const double dip1 = x1 * kDipLevel, dip2 = x2 * kDipLevel;
        out1[i] = x1 * (1.0 - p) + dip1 * p;
        out2[i] = x2 * (1.0 - p) + dip2 * p;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// MessageBoxSection

void MessageBoxSection::processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload)
{
    // The time moves on even for a message meant for another object; the tag and id tests guard
    // just the box.
    updateTime(time);
    if (tag == kListinTag && objectId == _boxId) {
        box.length = 1;
        box[0] = payload;
    }
}

void MessageBoxSection::processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time,
                                           const list& payload)
{
    updateTime(time);
    if (tag == kListinTag && objectId == _boxId)
        box = payload;
}

void MessageBoxSection::processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time)
{
    updateTime(time);
    // An empty box leaves output as it was, so a bang before the first list does not wipe an
    // earlier result.
    if (tag == kListinTag && objectId == _boxId && _bangCopies && box.size() != 0)
        output = box;
}

ConstCharPointer MessageBoxSection::resolveTag(MessageTag tag) const
{
    if (tag == kListinTag)
        return "listin";
    if (tag == hashString("listout"))
        return "listout";
    if (tag == _boxId)
        return _boxName;
    return nullptr;
}

// ---------------------------------------------------------------------------
// "p_obj-109"

void Subpatcher_3386::assignDefaults()
{
    _lastValue = 0.0;
    _compareValue = 0.0;
    _delay = 500.0;
    _lastMatch = 0.0;
}

// Answers true when the caller may act on the value at once, and false when it equals
// _compareValue and the mute has to wait for the delay. With the defaults, a 0 arriving at 1000 ms
// schedules the clock for 1500 ms.
bool Subpatcher_3386::contourIn(double value)
{
    _lastValue = value;
    _lastMatch = value == _compareValue ? 1.0 : 0.0;
    if (_lastMatch == 0.0) {
        // A non-zero value cancels a mute still pending from an earlier 0.
        getEngine()->flushClockEvents(this, kRoomMuteDelayClock, false);
        return true;
    }
    // A mute already pending is kept.
    getEngine()->scheduleClockEvent(this, kRoomMuteDelayClock, _timing.currentTime + _delay);
    return false;
}

void Subpatcher_3386::processClockEvent(MillisecondTime time, ClockId clock, bool, ParameterValue)
{
    updateTime(time);
    // The value is compared again when the delay ends, so a mute goes through only if the last
    // value still asks for it.
    if (clock == kRoomMuteDelayClock && _lastValue == _compareValue && _hooks != nullptr)
        _hooks->roomMuteDelayEnded(_timing.currentTime);
}

// ---------------------------------------------------------------------------
// "uzi", "remove", "remove[1]", "matrixrot", "add", "routing"

void Subpatcher_3387::assignDefaults()
{
    valuesPerSource = 2.0;
    sourceCount = 0.0;
    reserveList(positions, core::kMaxPositionValues);
}

void RoomDropSection::assignDefaults()
{
    _lastContour = 0.0;
    _dropCount = 0.0;
    // Two values for each of 32 inputs and 8 room sources make 80.
    reserveList(lastList, 2 * (core::kMaxPositionValues / 2 + core::kRoomSources));
}

void RoomDropSection::contourIn(double value) noexcept
{
    _lastContour = value;
    // A value of 0 drops the room entries from the list's end; other values keep the whole list.
    _dropCount = value == 0.0 ? _roomEntries : 0.0;
}

void Subpatcher_3394::assignDefaults()
{
    const std::uint64_t combinedValues = core::kMaxPositionValues + 2 * core::kRoomSources;
    // These three lists hold the combined sources, 64 position values plus 16 for the room.
    // Rotation pushes its results one by one, so the room must be there beforehand.
    reserveList(lastCombined, combinedValues);
    reserveList(lastNonEmptyCombined, combinedValues);
    reserveList(rotated, combinedValues);
    reserveList(box, 8);
    reserveList(currentAngles, 8);
    reserveList(rotationAngles, 8);
    orientation = 0.0;
}

void Subpatcher_3395::assignDefaults()
{
    // The template starts at +45 / -45; the stored room list overwrites both rings before use.
    roomTemplate = list{-45, 45, 45, 45, 135, 45, -135, 45, -45, -45, 45, -45, 135, -45, -135, -45};
    reserveList(box, 2 * core::kRoomSources);
    reserveList(output, 2 * core::kRoomSources);
    reserveList(lastPositions, core::kMaxPositionValues);
    reserveList(currentPositions, core::kMaxPositionValues);
    reserveList(combined, core::kMaxPositionValues + 2 * core::kRoomSources);
}

void Subpatcher_3398::assignDefaults()
{
    reserveList(box, core::kRoomSources);
    reserveList(output, core::kRoomSources);
    // Ear pairs take one value per source, not two: 32 inputs plus 8 room sources make 40.
    reserveList(earPairs, core::kMaxPositionValues / 2 + core::kRoomSources);
}

// ---------------------------------------------------------------------------
// "xfade", "xfade[1]"

void CrossfadeSequencer::assignDefaults()
{
    pendingValue = 0.0;
    firstDelay = 3.0;
    secondDelay = 3.0;
    flag = 1.0;
    stateValue = 0.0;
    requestedRampTime = 0.0;
    marker = 0.0;
}

ConstCharPointer CrossfadeSequencer::resolveTag(MessageTag tag) const
{
    if (tag == hashString("bangin"))
        return "bangin";
    if (tag == hashString("bangout"))
        return "bangout";
    if (_id == 0 && tag == hashString("xfade/button_obj-117"))
        return "xfade/button_obj-117";
    if (_id == 1 && tag == hashString("xfade[1]/button_obj-117"))
        return "xfade[1]/button_obj-117";
    return nullptr;
}

// Uses the ramp time for both delays, so the delivery falls at the end of the way down and the
// return one ramp time later. It must run before scheduleDelivery, which reads firstDelay;
// otherwise the delivery uses the delay of the previous change.
void CrossfadeSequencer::beginChange(double rampMs) noexcept
{
    requestedRampTime = rampMs;
    secondDelay = rampMs;
    marker = 1.0;
    firstDelay = rampMs;
}

void CrossfadeSequencer::scheduleDelivery(double value)
{
    // The fraction is cut off toward zero, so 2.7 is delivered as 2. The value travels with the
    // clock event, and a later change of pendingValue does not alter a delivery already scheduled.
    pendingValue = std::trunc(value);
    getEngine()->scheduleClockEventWithValue(this, kCrossfadeDelayClock, _timing.currentTime + firstDelay,
                                             pendingValue);
}

// Runs the two halves of a change. With both delays at 20 ms and a delivery scheduled at 100 ms,
// the value is delivered at 120 ms and the return follows at 140 ms.
void CrossfadeSequencer::processClockEvent(MillisecondTime time, ClockId clock, bool, ParameterValue value)
{
    updateTime(time);
    if (clock == kCrossfadeDelayClock) {
        // With flag at 0 a return still pending from an earlier change is cancelled, so it cannot
        // end the new dip early. At the default of 1 it stays queued.
        if (flag == 0.0)
            getEngine()->flushClockEvents(this, kCrossfadeReturnClock, false);
        // The return is scheduled before the hook runs, so a hook that starts another change
        // cannot shift this one's second delay.
        getEngine()->scheduleClockEvent(this, kCrossfadeReturnClock, _timing.currentTime + secondDelay);
        if (_hooks != nullptr)
            _hooks->crossfadeDeliver(_id, value, _timing.currentTime);
    } else if (clock == kCrossfadeReturnClock) {
        // The state is cleared first, so the hook already sees the sequencer at rest.
        stateValue = 0.0;
        if (_hooks != nullptr)
            _hooks->crossfadeReturn(_id, _timing.currentTime);
    }
}

// ---------------------------------------------------------------------------
// "xfade[2]"

void Subpatcher_3390::assignDefaults()
{
    _ramp = core::RampGenerator{};
    // Must follow the assignment above, which replaces the whole generator and with it the queue's
    // storage. Reserving here lets later targets be queued without allocating.
    _ramp.reserve();
    _numberBox = 0.0;
    _numberFormat = 6;
}

void Subpatcher_3390::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    // The ramp writes one position per frame into this vector, so it has to cover the largest
    // block. The test compares against the old maximum and therefore comes before the base class
    // receives the new one.
    if (maxBlockSize > _maxBlockSize || !_buffersAllocated) {
        _positions.resize(maxBlockSize, 0.0);
    }
    MessageSection::prepareToProcess(sampleRate, maxBlockSize, force);
}

void Subpatcher_3390::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                              Index numOutputs, Index frames)
{
    _timing.blockSize = frames;
    updateTime(getEngine()->getCurrentTime());
    // A missing input reads as silence and a missing output goes to a scratch buffer, so the
    // crossfade needs no null checks in its loops.
    const double* in1 = (numInputs > 0 && inputs[0] != nullptr) ? inputs[0] : _zeroBuffer.data();
    const double* in2 = (numInputs > 1 && inputs[1] != nullptr) ? inputs[1] : _zeroBuffer.data();
    double* out1 = (numOutputs > 0 && outputs[0] != nullptr) ? outputs[0] : _dummyBuffer.data();
    double* out2 = (numOutputs > 1 && outputs[1] != nullptr) ? outputs[1] : _dummyBuffer.data();
    // The bottom of the dip is silence: Mode and Contour take effect there at once
    // (equaliser bank, room section, renderer lists), and any step they make in the
    // signal is hidden under it instead of passing at 0.7 of its size.
    const bool held = _ramp.queue().size() == 0; // every position the ramp's value
    // The queue is looked at before this call because perform can empty it: a ramp ending at
    // sample 100 of a 256-sample block leaves an empty queue but 100 differing positions. The done
    // event is set for the block's end, 10 ms on for 480 frames at 48000 Hz.
    if (_ramp.perform(_positions.data(), frames, _samplesProcessed))
        getEngine()->scheduleClockEventWithValue(this, kLineDoneClock,
                                                 _timing.currentTime + frames * 1000.0 / _timing.sampleRate, 0.0);
    crossfadeToDip(_positions.data(), in1, in2, out1, out2, frames, held);
    // Advanced after perform, which needs the position of the block's first sample.
    _samplesProcessed += frames;
    _stackProtect = 0;
}

// Messages to the number box change what it shows or its format and leave the ramp time alone;
// rampTimeSet is the path that reaches the generator.
void Subpatcher_3390::processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload)
{
    updateTime(time);
    if (objectId != hashString("xfade[2]/number_obj-164"))
        return;
    if (tag == kValinTag)
        _numberBox = core::applyNumberFormat(payload, _numberFormat); // shown value only
    else if (tag == kFormatTag)
        _numberFormat = core::numberFormatFrom(payload, _numberFormat);
}

// Compares hashes against the known names and answers null for a tag that matches none, so callers
// must expect null.
ConstCharPointer Subpatcher_3390::resolveTag(MessageTag tag) const
{
    for (const char* t : {"setup", "valin", "format", "valout", "xfade[2]/number_obj-164"})
        if (tag == hashString(t))
            return t;
    return nullptr;
}

// The generator gets the value after number formatting, not the raw milliseconds, so the ramp runs
// for exactly the time the box shows.
void Subpatcher_3390::rampTimeSet(double ms) noexcept
{
    _numberBox = core::applyNumberFormat(ms, _numberFormat);
    _ramp.setRampTime(_numberBox);
}

// Adds the event's offset inside the block to the samples already processed: with 48000 processed
// and an offset of 64, the ramp's start position is 48064. This is the same count that process
// hands to perform.
void Subpatcher_3390::targetSet(double value) noexcept
{
    _ramp.setTarget(value, static_cast<double>(_samplesProcessed + _timing.sampleOffset), _timing.sampleRate);
}

} // namespace GRAPH
