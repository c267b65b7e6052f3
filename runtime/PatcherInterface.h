#pragma once
// The contract between the engine and a patcher: every generated patcher class,
// every section inside it and the engine's placeholder patcher implement it.
//
// A patcher object presents four faces, each a polymorphic base of its own:
//   1. the patcher face  (ParameterInterface <- BaseInterface <- ProcessInterface
//      <- PatcherInterface),
//   2. the event face    (EventTarget <- PatcherEventTarget),
//   3. the engine link   (EngineLink: its engine and its parent patcher),
//   4. the probing face  (ProbingInterface).
// Generated classes derive from PatcherInterfaceImpl, which gives every
// operation a default, and override what they need.
//
// A patcher calls its engine only through the EngineInterface that getEngine()
// answers (runtime/EngineCore.h).

#include "runtime/PatcherState.h"
#include "runtime/RuntimeBasics.h"

#include <cstdint>
#include <memory>

namespace GRAPH {

// ---------------------------------------------------------------------------
// Basic value types shared by the engine and the generated code.
using ParameterIndex = Index; // unsigned 64-bit
using ParameterValue = double;
using MillisecondTime = double; // engine time in milliseconds
using SampleIndex = std::uint64_t;
using SampleValue = double;
using ClockId = std::uint64_t; // a clock's index inside its target
using OutletIndex = std::uint64_t;
using DataRefIndex = std::uint64_t;
using ConstCharPointer = const char*;
using Tempo = double;
using BeatTime = double; // position in quarter notes
using TimeSignatureValue = std::int64_t;

// An index that names nothing (a parameter event slot that is empty, ...).
constexpr Index INVALID_INDEX = ~Index(0);

enum TransportState : std::int32_t { STOPPED = 0, RUNNING = 1 };

class EngineInterface;
class PatcherEventTarget;

// ---------------------------------------------------------------------------
// The record that getParameterInfo fills (host parameters are built from it).
enum ParameterType : std::int32_t {
    ParameterTypeNumber = 0,
    ParameterTypeBang = 1,
    ParameterTypeList = 2,
    ParameterTypeSignal = 3
};
enum IOType : std::int32_t { IOTypeInput = 0, IOTypeOutput = 1, IOTypeUndefined = 2 };

struct ParameterInfo {
    std::int32_t type = ParameterTypeNumber;
    std::int32_t ioType = IOTypeUndefined;
    double min = 0.0;
    double max = 1.0;
    double initialValue = 0.0;
    double exponent = 1.0;
    std::int32_t steps = 0; // non-zero: stepped range (and enum count)
    bool debug = false;
    bool saveable = false;
    bool transmittable = false;
    bool initialized = false;
    bool visible = false;
    const char* const* enumValues = nullptr;
    const char* displayName = "";
    const char* unit = "";
    std::int64_t signalIndex = -1;
};

// A message port as getMessageInfo reports it.
enum MessageIOType : std::int32_t { MessageIOTypeInport = 0, MessageIOTypeOutport = 1, MessageIOTypeNone = 2 };

struct MessageInfo {
    const char* tag = "";
    std::int32_t type = MessageIOTypeNone;
};

// ---------------------------------------------------------------------------
// 1. The patcher face.

class ParameterInterface {
public:
    virtual ~ParameterInterface() = default;

    virtual ParameterIndex getNumParameters() const = 0;
    virtual ConstCharPointer getParameterName(ParameterIndex index) const = 0;
    virtual ConstCharPointer getParameterId(ParameterIndex index) const = 0;
    virtual void getParameterInfo(ParameterIndex index, ParameterInfo* info) const = 0;
    virtual ParameterValue getParameterValue(ParameterIndex index) = 0;
    virtual void setParameterValue(ParameterIndex index, ParameterValue value, MillisecondTime time) = 0;

    // Defaults: go through the plain value and the conversions.
    virtual ParameterValue getNormalizedParameterValue(ParameterIndex index)
    {
        return convertToNormalizedParameterValue(index, getParameterValue(index));
    }
    virtual void setNormalizedParameterValue(ParameterIndex index, ParameterValue normalizedValue, MillisecondTime time)
    {
        setParameterValue(index, convertFromNormalizedParameterValue(index, normalizedValue), time);
    }

    virtual ParameterValue convertToNormalizedParameterValue(ParameterIndex index, ParameterValue value) const = 0;
    virtual ParameterValue convertFromNormalizedParameterValue(ParameterIndex index,
                                                               ParameterValue normalizedValue) const = 0;
    virtual ParameterValue constrainParameterValue(ParameterIndex index, ParameterValue value) const = 0;
};

class BaseInterface : public ParameterInterface {
public:
    virtual void initialize() = 0;
    virtual Index getNumMidiInputPorts() const = 0;
    virtual Index getNumMidiOutputPorts() const = 0;
    virtual Index getNumInputChannels() const = 0;
    virtual Index getNumOutputChannels() const = 0;
};

class ProcessInterface : public BaseInterface {
public:
    virtual void prepareToProcess(double sampleRate, Index maxBlockSize, bool force = false) = 0;
    // Forgets the sound that passed through: every state that depends on the audio
    // the patcher was given (delay lines, filter histories, tails, envelopes, levels)
    // becomes what an endless silence from now would leave. Parameters, ramps and
    // their targets, coefficients, oscillator phases, random generators, clocks and
    // time stay as they are. Called between blocks, never beside one; allocates nothing.
    virtual void clearSignals() noexcept {}
    // Every delay line that holds only silence goes back to the position a freshly
    // set-up line starts from. A line reads a fractional delay with a rounding that
    // depends on where its ring stands, so two engines given the same sound from
    // different positions differ in the last bits: after this, what follows depends
    // only on the sound given from here. Only where clearSignals or silence left the
    // lines empty; called between blocks, never beside one; allocates nothing.
    virtual void rewindSignals() noexcept {}
    // Renders one block: inputs/outputs are arrays of channel pointers.
    virtual void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                         Index numOutputs, Index frameCount) = 0;
    ~ProcessInterface() override = default;
};

class PatcherInterface : public ProcessInterface {
public:
    // Deletes the object through its virtual destructor.
    virtual void destroy() = 0;
    virtual void reservedOperation() {}
    // State handed to the next patcher when this one is replaced.
    virtual void extractState(PatcherStateInterface& state) = 0;
    using BaseInterface::initialize;
    virtual void initialize(PatcherStateInterface& state) = 0;
    // Starts again as a patcher just installed does, at the engine's time (the engine
    // restarts that at 0 first): every object as initialised, its start-up events
    // scheduled anew, keeping what was set from outside (parameter values, stored
    // settings, what its inports received). Never beside a block; may allocate.
    virtual void restart() {}
    virtual void getPreset(PatcherStateInterface& preset) = 0;
    virtual void setPreset(MillisecondTime time, PatcherStateInterface& preset) = 0;
    virtual Index getNumDataRefs() const = 0;
    virtual DataRef* getDataRef(Index index) = 0;
    virtual Index getNumSignalInParameters() const = 0;
    virtual Index getNumSignalOutParameters() const = 0;
    virtual ConstCharPointer resolveTag(MessageTag tag) const = 0;
    virtual Index getNumMessages() const = 0;
    virtual MessageInfo getMessageInfo(Index index) const = 0;
    virtual Index getMaxBlockSize() const = 0;
    virtual double getSampleRate() const = 0;
    // When true the engine refuses blocks of any other size than getMaxBlockSize.
    virtual bool hasFixedVectorSize() const = 0;
    virtual MillisecondTime getPatcherTime() const = 0;
    // Reports a parameter change to the engine (notifyParameterValueChanged).
    virtual void sendParameter(ParameterIndex index, bool ignoreValue) = 0;
};

// ---------------------------------------------------------------------------
// 2. The event face.

// What clock and MIDI events address (an external module presents only this).
class EventTarget {
public:
    virtual ~EventTarget() = default;
    virtual void processMidiEvent(MillisecondTime time, int port, const std::uint8_t* data, Index length) = 0;
    virtual void processClockEvent(MillisecondTime time, ClockId index, bool hasValue, ParameterValue value) = 0;
};

class EngineLink;

class PatcherEventTarget : public EventTarget {
public:
    virtual void processNormalizedParameterEvent(ParameterIndex index, ParameterValue value, MillisecondTime time) = 0;
    virtual void processParameterEvent(ParameterIndex index, ParameterValue value, MillisecondTime time) = 0;
    virtual void processOutletEvent(EngineLink* sender, OutletIndex index, ParameterValue value,
                                    MillisecondTime time) = 0;
    virtual void processOutletAtCurrentTime(EngineLink* sender, OutletIndex index, ParameterValue value) = 0;
    virtual void processDataViewUpdate(DataRefIndex index, MillisecondTime time) = 0;
    virtual void processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload) = 0;
    virtual void processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload) = 0;
    virtual void processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) = 0;
    virtual void processTempoEvent(MillisecondTime time, Tempo tempo) = 0;
    virtual void processTransportEvent(MillisecondTime time, TransportState state) = 0;
    virtual void processBeatTimeEvent(MillisecondTime time, BeatTime beatTime) = 0;
    virtual void processTimeSignatureEvent(MillisecondTime time, TimeSignatureValue numerator,
                                           TimeSignatureValue denominator) = 0;
    virtual void processPositionEvent(MillisecondTime time, double bar, double beat, double ticks) = 0;
    virtual void processParameterBangEvent(ParameterIndex index, MillisecondTime time) = 0;
};

// ---------------------------------------------------------------------------
// 3. The engine link: the engine (written by the engine at installation, or by
// the parent for a section) and the parent patcher's event face (none for the
// top level).
class EngineLink {
public:
    virtual ~EngineLink() = default;
    virtual EngineInterface* getEngine() const { return _engine; }

    PatcherEventTarget* getPatcherEventTarget() const { return _parentPatcher; }
    PatcherEventTarget* getParentPatcher() const { return _parentPatcher; }
    void setEngineAndPatcher(EngineInterface* engine, PatcherEventTarget* parent)
    {
        _engine = engine;
        _parentPatcher = parent;
    }

protected:
    EngineInterface* _engine = nullptr;
    PatcherEventTarget* _parentPatcher = nullptr;
};

// ---------------------------------------------------------------------------
// 4. Probing: every patcher of this program answers none.
class ProbingInterface {
public:
    virtual ~ProbingInterface() = default;
    virtual void* findProbe(const char* name) { return nullptr; }
};

// ---------------------------------------------------------------------------
// Base of every generated patcher class: neutral defaults for every operation.
class PatcherInterfaceImpl : public PatcherInterface,
                             public PatcherEventTarget,
                             public EngineLink,
                             public ProbingInterface {
public:
    ~PatcherInterfaceImpl() override = default;

    // Parameters
    ParameterIndex getNumParameters() const override { return 0; }
    ConstCharPointer getParameterName(ParameterIndex) const override { return ""; }
    ConstCharPointer getParameterId(ParameterIndex) const override { return ""; }
    void getParameterInfo(ParameterIndex, ParameterInfo*) const override {}
    ParameterValue getParameterValue(ParameterIndex) override { return 0.0; }
    void setParameterValue(ParameterIndex, ParameterValue, MillisecondTime) override {}
    ParameterValue convertToNormalizedParameterValue(ParameterIndex, ParameterValue value) const override
    {
        return value;
    }
    ParameterValue convertFromNormalizedParameterValue(ParameterIndex, ParameterValue value) const override
    {
        return value;
    }
    ParameterValue constrainParameterValue(ParameterIndex, ParameterValue value) const override { return value; }

    // Base and process
    void initialize() override {}
    Index getNumMidiInputPorts() const override { return 0; }
    Index getNumMidiOutputPorts() const override { return 0; }
    Index getNumInputChannels() const override { return 0; }
    Index getNumOutputChannels() const override { return 0; }
    void prepareToProcess(double, Index, bool) override {}
    void process(const SampleValue* const*, Index, SampleValue* const*, Index, Index) override {}

    // Patcher
    void destroy() override { delete this; }
    void extractState(PatcherStateInterface&) override {}
    // A class that overrides initialize() keeps this form visible with a using-declaration.
    void initialize(PatcherStateInterface&) override { initialize(); }
    void getPreset(PatcherStateInterface&) override {}
    void setPreset(MillisecondTime, PatcherStateInterface&) override {}
    Index getNumDataRefs() const override { return 0; }
    DataRef* getDataRef(Index) override { return nullptr; }
    Index getNumSignalInParameters() const override { return 0; }
    Index getNumSignalOutParameters() const override { return 0; }
    ConstCharPointer resolveTag(MessageTag) const override { return ""; }
    Index getNumMessages() const override { return 0; }
    MessageInfo getMessageInfo(Index) const override { return MessageInfo{}; }
    Index getMaxBlockSize() const override { return 0; }
    double getSampleRate() const override { return 0.0; }
    bool hasFixedVectorSize() const override { return false; }
    MillisecondTime getPatcherTime() const override { return 0.0; }
    void sendParameter(ParameterIndex, bool) override {}

    // Events
    void processMidiEvent(MillisecondTime, int, const std::uint8_t*, Index) override {}
    void processClockEvent(MillisecondTime, ClockId, bool, ParameterValue) override {}
    void processNormalizedParameterEvent(ParameterIndex index, ParameterValue value, MillisecondTime time) override
    {
        setNormalizedParameterValue(index, value, time);
    }
    void processParameterEvent(ParameterIndex index, ParameterValue value, MillisecondTime time) override
    {
        setParameterValue(index, value, time);
    }
    void processOutletEvent(EngineLink*, OutletIndex, ParameterValue, MillisecondTime) override {}
    void processOutletAtCurrentTime(EngineLink*, OutletIndex, ParameterValue) override {}
    void processDataViewUpdate(DataRefIndex, MillisecondTime) override {}
    void processNumMessage(MessageTag, MessageTag, MillisecondTime, number) override {}
    void processListMessage(MessageTag, MessageTag, MillisecondTime, const list&) override {}
    void processBangMessage(MessageTag, MessageTag, MillisecondTime) override {}
    void processTempoEvent(MillisecondTime, Tempo) override {}
    void processTransportEvent(MillisecondTime, TransportState) override {}
    void processBeatTimeEvent(MillisecondTime, BeatTime) override {}
    void processTimeSignatureEvent(MillisecondTime, TimeSignatureValue, TimeSignatureValue) override {}
    void processPositionEvent(MillisecondTime, double, double, double) override {}
    // A parameter bang sets the parameter again to its current value.
    void processParameterBangEvent(ParameterIndex index, MillisecondTime time) override
    {
        setParameterValue(index, getParameterValue(index), time);
    }
};

// ---------------------------------------------------------------------------
// The patcher the engine runs while no real one is installed: no parameters,
// no inputs, two silent outputs.
class NullPatcher final : public PatcherInterfaceImpl {
public:
    Index getNumOutputChannels() const override { return 2; }

    void prepareToProcess(double sampleRate, Index maxBlockSize, bool) override
    {
        _sampleRate = sampleRate;
        _maxBlockSize = maxBlockSize;
    }
    double getSampleRate() const override { return _sampleRate; }
    Index getMaxBlockSize() const override { return _maxBlockSize; }

    void process(const SampleValue* const*, Index, SampleValue* const* outputs, Index numOutputs,
                 Index frameCount) override
    {
        if (outputs == nullptr)
            return;
        for (Index c = 0; c < numOutputs; ++c) {
            if (SampleValue* out = outputs[c])
                for (Index i = 0; i < frameCount; ++i)
                    out[i] = 0.0;
        }
    }

    // Parameter bangs address nothing here.
    void processParameterBangEvent(ParameterIndex, MillisecondTime) override {}
    void processParameterEvent(ParameterIndex, ParameterValue, MillisecondTime) override {}
    void processNormalizedParameterEvent(ParameterIndex, ParameterValue, MillisecondTime) override {}

private:
    double _sampleRate = 0.0;
    Index _maxBlockSize = 0;
};

// ---------------------------------------------------------------------------
// The inert preset state handed to initialize when there is no previous state:
// stores nothing, answers itself for every sub-state and neutral values.
class PatcherStateDummy final : public PatcherStateInterface {
public:
    const PatcherStateInterface& getSubState(const char*) const override { return *this; }
    PatcherStateInterface& getSubState(const char*) override { return *this; }
    const PatcherStateInterface& getSubStateAt(const char*, std::uint64_t) const override { return *this; }
    PatcherStateInterface& getSubStateAt(const char*, std::uint64_t) override { return *this; }
    bool isEmpty() const override { return true; }

    void add(const char*, DataBlob&&) override {}
    void add(const char*, const char*) override {}
    void add(const char*, MemoryBlock&&) override {}
    void add(const char*, MemoryRecord&&) override {}
    void add(const char*, DataRef&&) override {}
    void add(const char*, const list&) override {}
    void add(const char*, void*) override {}
    void add(const char*, UniquePatcherPtr&&) override {}
    void add(const char*, bool) override {}
    void add(const char*, std::uint64_t) override {}
    void add(const char*, std::uint32_t) override {}
    void add(const char*, std::int64_t) override {}
    void add(const char*, double) override {}
    void add(const char*, float) override {}

    float getFloat(const char*) override { return 0.0f; }
    double getDouble(const char*) override { return 0.0; }
    std::int64_t getInt64(const char*) override { return 0; }
    std::uint32_t getUInt32(const char*) override { return 0; }
    std::uint64_t getUInt64(const char*) override { return 0; }
    bool getBool(const char*) override { return false; }
    UniquePatcherPtr takePatcher(const char*) override { return UniquePatcherPtr(); }
    void* getPointer(const char*) override { return nullptr; }
    list getList(const char*) override { return _list; }
    DataRef& getDataRef(const char*) override { return _dataRef; }
    MemoryRecord& getRecord(const char*) override { return _record; }
    MemoryBlock takeMemory(const char*) override { return MemoryBlock(); }
    const char* getString(const char*) override { return ""; }
    DataBlob& getDataBlob(const char*) override { return _blob; }

    bool containsValue(const char*) const override { return false; }

private:
    list _list;
    DataRef _dataRef;
    MemoryRecord _record;
    DataBlob _blob;
};

// ---------------------------------------------------------------------------
// What a patcher calls on its engine (times in milliseconds of engine time).
// Implemented by EngineCore (runtime/EngineCore.h).
class EngineInterface {
public:
    virtual ~EngineInterface() = default;

    // Clock events for a target; the value form sets the has-value flag.
    virtual void scheduleClockEvent(EventTarget* target, ClockId clockIndex, MillisecondTime time) = 0;
    virtual void scheduleClockEventWithValue(EventTarget* target, ClockId clockIndex, MillisecondTime time,
                                             ParameterValue value) = 0;
    // Removes every scheduled clock event of the target and clock index (and
    // value, exact equality), delivering each first when execute is set.
    virtual void flushClockEvents(EventTarget* target, ClockId clockIndex, bool execute) = 0;
    virtual void flushClockEventsWithValue(EventTarget* target, ClockId clockIndex, ParameterValue value,
                                           bool execute) = 0;

    virtual void sendMidiEvent(int port, int b1, int b2, int b3, MillisecondTime time) = 0;
    virtual void sendMidiEventList(int port, const list& data, MillisecondTime time) = 0;

    // Delivers an outlet value to the sender's parent: at once outside a block's
    // rendering, one largest block (plus the offset) later from inside process.
    virtual void sendOutlet(EngineLink* sender, OutletIndex index, ParameterValue value,
                            std::uint32_t sampleOffset) = 0;
    virtual void sendDataRefUpdated(DataRefIndex index) = 0;

    virtual void sendTempoEvent(Tempo tempo) = 0;
    virtual void sendTransportEvent(TransportState state) = 0;
    virtual void sendBeatTimeEvent(BeatTime beatTime) = 0;
    virtual void sendTimeSignatureEvent(TimeSignatureValue numerator, TimeSignatureValue denominator) = 0;

    virtual void sendNumMessage(MessageTag tag, MessageTag objectId, number payload, MillisecondTime time) = 0;
    virtual void sendListMessage(MessageTag tag, MessageTag objectId, const list& payload, MillisecondTime time) = 0;
    virtual void sendBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) = 0;

    virtual void notifyParameterValueChanged(ParameterIndex index, ParameterValue value, bool ignoreValue) = 0;
    // A parameter event / parameter bang at current time + offset (ms).
    virtual void scheduleParameterChange(ParameterIndex index, ParameterValue value, MillisecondTime offset) = 0;
    virtual void scheduleParameterBang(ParameterIndex index, MillisecondTime offset) = 0;

    virtual void updatePatcherEventTarget(const EventTarget* oldTarget, PatcherEventTarget* newTarget) = 0;
    virtual void rescheduleEventTarget(const EventTarget* target) = 0;

    virtual MillisecondTime getCurrentTime() = 0;
    virtual void presetTouched() = 0;
};

} // namespace GRAPH
