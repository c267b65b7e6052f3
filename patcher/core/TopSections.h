#pragma once
// The message-only children of the graph's top level and its output crossfade:
// "p_obj-109" (delayed room mute), "uzi", "remove[1]", "matrixrot", "add",
// "remove", "routing" (source-direction state), "xfade" / "xfade[1]" (crossfade
// sequencers) and "xfade[2]" (the output crossfade itself).

#include "patcher/common/MessageSection.h"
#include "patcher/core/RampGenerator.h"
#include "runtime/PatcherHelpers.h"
#include "runtime/PatcherInterface.h"

#include <cstdint>
#include <vector>

namespace GRAPH {

// Clock ids of the top level and its sections (compared as whole 64-bit numbers).
constexpr ClockId clockIdOf(std::int64_t id) noexcept { return static_cast<ClockId>(id); }
constexpr ClockId kHeadTrackingRateLimitClock = clockIdOf(412059518);
constexpr ClockId kLoadmessClock = clockIdOf(892732297);
constexpr ClockId kLoadbangClock = clockIdOf(-871642103);
constexpr ClockId kContourRoomSwitchClock = clockIdOf(-217479832);
// The top level's own: after a restart, what its inports last received comes in again.
constexpr ClockId kRestartInportsClock = clockIdOf(hashString("restart-inports"));
constexpr ClockId kCrossfadeDelayClock = clockIdOf(1329140575);
constexpr ClockId kCrossfadeReturnClock = clockIdOf(-1357044121);
constexpr ClockId kRoomMuteDelayClock = kCrossfadeReturnClock; // "p_obj-109"'s delay
constexpr ClockId kLineDoneClock = clockIdOf(hashString("xfade[2]/line_obj-1"));

// A section with one message box that "listin" sets (and a bang may copy out).
class MessageBoxSection : public MessageSection {
public:
    explicit MessageBoxSection(const char* boxName, bool bangCopiesToOutput) noexcept
        : _boxName(boxName), _boxId(hashString(boxName)), _bangCopies(bangCopiesToOutput)
    {
    }
    void processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload) override;
    void processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload) override;
    void processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) override;
    ConstCharPointer resolveTag(MessageTag tag) const override;

    list box;    // the message box
    list output; // what a bang copies the box into

private:
    const char* _boxName;
    MessageTag _boxId;
    bool _bangCopies;
};

// "p_obj-109": the room section's delayed mute.
class Subpatcher_3386 final : public MessageSection {
public:
    // A "Contour" value arrives: answers whether the room runs at once (value != 0).
    bool contourIn(double value);
    void processClockEvent(MillisecondTime time, ClockId clock, bool, ParameterValue) override;
    double lastValue() const noexcept { return _lastValue; }

protected:
    void assignDefaults() override;

private:
    double _lastValue = 0.0;
    double _compareValue = 0.0;
    double _delay = 500.0;
    double _lastMatch = 0.0;
};

// "uzi": the counters of the matrix-layout loops.
class Subpatcher_3387 final : public MessageSection {
public:
    double valuesPerSource = 2.0;
    double sourceCount = 0.0;
    list positions; // the last positions list given to the matrix routing
protected:
    void assignDefaults() override;
};

// "remove" and "remove[1]": drop the room entries from the renderer's lists while "Contour" is 0.
class RoomDropSection : public MessageSection {
public:
    explicit RoomDropSection(double roomEntries) noexcept : _roomEntries(roomEntries) {}
    // Stores the "Contour" value and sets the drop count (room entries when it is 0, else 0).
    void contourIn(double value) noexcept;
    double dropCount() const noexcept { return _dropCount; }
    list lastList;

protected:
    void assignDefaults() override;

private:
    double _roomEntries;
    double _lastContour = 0.0;
    double _dropCount = 0.0;
};

class Subpatcher_3393 final : public RoomDropSection {
public:
    Subpatcher_3393() noexcept : RoomDropSection(16.0) {}
};
class Subpatcher_3397 final : public RoomDropSection {
public:
    Subpatcher_3397() noexcept : RoomDropSection(8.0) {}
};

// "matrixrot": the scene rotation's state; its box shows the last head angles.
class Subpatcher_3394 final : public MessageBoxSection {
public:
    Subpatcher_3394() noexcept : MessageBoxSection("matrixrot/message_obj-11", false) {}
    list lastCombined;
    list lastNonEmptyCombined;
    list currentAngles;
    list rotationAngles;
    list rotated;
    double orientation = 0.0;

protected:
    void assignDefaults() override;
};

// "add": the eight room directions appended to every positions list.
class Subpatcher_3395 final : public MessageBoxSection {
public:
    Subpatcher_3395() noexcept : MessageBoxSection("add/message_obj-5", true) {}
    list lastPositions;
    list currentPositions; // the last non-empty positions list
    list roomTemplate;
    list combined;

protected:
    void assignDefaults() override;
};

// "routing": the room ear-pair list appended to the input sources' ear pairs.
class Subpatcher_3398 final : public MessageBoxSection {
public:
    Subpatcher_3398() noexcept : MessageBoxSection("routing/message_obj-240", true) {}
    list earPairs;

protected:
    void assignDefaults() override;
};

// "xfade" (Contour, 30 ms) and "xfade[1]" (Mode, 150 ms): dip, deliver, return.
class CrossfadeSequencer : public MessageSection {
public:
    explicit CrossfadeSequencer(int id) noexcept : _id(id) {}
    ConstCharPointer resolveTag(MessageTag tag) const override;
    void processClockEvent(MillisecondTime time, ClockId clock, bool hasValue, ParameterValue value) override;

    // Steps 1, 3 and 5 of a change: the top level runs the output ramp in between.
    void beginChange(double rampMs) noexcept;
    void scheduleDelivery(double value);

    double pendingValue = 0.0;
    double firstDelay = 3.0;
    double secondDelay = 3.0;
    double flag = 1.0;
    double stateValue = 0.0;
    double requestedRampTime = 0.0;
    double marker = 0.0;

protected:
    void assignDefaults() override;

private:
    int _id;
};

class Subpatcher_3399 final : public CrossfadeSequencer {
public:
    Subpatcher_3399() noexcept : CrossfadeSequencer(0) {}
};
class Subpatcher_3396 final : public CrossfadeSequencer {
public:
    Subpatcher_3396() noexcept : CrossfadeSequencer(1) {}
};

// "xfade[2]": the output crossfade between the signal (position 0) and 0.7 x the signal (1).
class Subpatcher_3390 final : public MessageSection {
public:
    Index getNumInputChannels() const override { return 2; }
    Index getNumOutputChannels() const override { return 2; }
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frames) override;
    void processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload) override;
    ConstCharPointer resolveTag(MessageTag tag) const override;

    void rampTimeSet(double ms) noexcept;
    void targetSet(double value) noexcept;
    double position() const noexcept { return _ramp.value(); }
    const core::RampGenerator& ramp() const noexcept { return _ramp; }
    double shownRampTime() const noexcept { return _numberBox; }

protected:
    void assignDefaults() override;

private:
    core::RampGenerator _ramp;
    double _numberBox = 0.0;
    int _numberFormat = 6;
    std::vector<double> _positions;
};

} // namespace GRAPH
