/*
 * Plays the graph's part on one side of the engine and the listener's part on the other. Calls
 * from the engine arrive in ScriptPatcher, where a timed event typically moves the patcher's time,
 * is logged and then reaches its hook, so a hook sees the state the log describes. Parameter
 * changes go back out through the engine, and RecordingHandler collects what is delivered to it.
 * Buffers supplies the channel pointers for a block. The log and the recorded events are plain
 * vectors, so read them only while no other thread is adding to them.
 */
#pragma once
// A small scriptable patcher for driving the engine in tests: parameters with
// ranges, a log of every event it receives (time, sample offset inside the
// block), hooks for clocks, messages and process, an optional child section
// for outlet values, and a preset of {"<name>": {"value": v}} entries.
// Reusable by any test that needs a patcher the engine can run.

#include "runtime/EngineCore.h"
#include "runtime/Events.h"
#include "runtime/PatcherHelpers.h"
#include "runtime/PatcherInterface.h"
#include "runtime/PatcherState.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qvltest {

// What index and value hold depends on the kind: a Process entry has the frame count and the
// number of outputs, a Midi entry the message length and its first byte, a ListMessage entry the
// tag and the first element.
struct LogEntry {
    enum Kind {
        Clock,
        Parameter,
        ParameterBang,
        NumMessage,
        ListMessage,
        BangMessage,
        Outlet,
        OutletNow,
        Midi,
        DataView,
        Process
    };
    Kind kind;
    GRAPH::MillisecondTime time; // as delivered
    GRAPH::SampleIndex offset;   // sample offset inside the block
    std::uint64_t index;         // clock, parameter, outlet or data-ref index; message tag
    double value;
};

class ScriptPatcher : public GRAPH::PatcherInterfaceImpl {
public:
    struct Param {
        std::string name;
        double min = 0.0;
        double max = 1.0;
        double initial = 0.0;
    };

    explicit ScriptPatcher(std::vector<Param> params = {{"Gain", 0.0, 1.0, 0.5}, {"Mode", 0.0, 1.0, 0.0}},
                           GRAPH::Index numInputs = 2, GRAPH::Index numOutputs = 2)
        : _params(std::move(params)), _numInputs(numInputs), _numOutputs(numOutputs)
    {
        // _lastReported starts at 0.0 and not at the initial value, so a first set of "Gain" to
        // its initial 0.5 still counts as a change and touches the preset.
        for (const auto& p : _params) {
            values.push_back(p.initial);
            _lastReported.push_back(0.0);
        }
        // Room for 16384 entries up front, so that logging inside a block does not allocate and
        // upset tests that count allocations.
        log.reserve(1 << 14);
    }

    ~ScriptPatcher() override
    {
        // Tells a test that the patcher is gone; the flag is not owned and has to outlive the
        // patcher.
        if (destroyedFlag != nullptr)
            destroyedFlag->store(true);
    }

    // ---- hooks
    std::function<void(ScriptPatcher&)> onInitialize;
    std::function<void(ScriptPatcher&)> onRestart;
    std::function<void(ScriptPatcher&, GRAPH::MillisecondTime, GRAPH::ClockId, bool, double)> onClock;
    std::function<void(ScriptPatcher&, GRAPH::ParameterIndex, double)> onParameterSet;
    std::function<void(ScriptPatcher&, GRAPH::MessageTag, GRAPH::MillisecondTime, const GRAPH::list&)> onListMessage;
    // Replaces the default rendering (output c = input c x 0.5 + 0.25 x c).
    std::function<void(ScriptPatcher&, const GRAPH::SampleValue* const*, GRAPH::Index, GRAPH::SampleValue* const*,
                       GRAPH::Index, GRAPH::Index)>
        onProcess;
    // Runs before the values are read, so a change it makes to them ends up in the preset.
    std::function<void(ScriptPatcher&)> onGetPreset;

    std::vector<LogEntry> log;
    std::vector<double> values;
    std::atomic<bool>* destroyedFlag = nullptr;
    // Set this before the patcher is installed: initialize links the child to the engine and
    // prepareToProcess passes the rate on, and neither is repeated for a child added later.
    std::unique_ptr<ScriptPatcher> child; // a section whose outlets reach this patcher
    GRAPH::EventTiming timing;
    GRAPH::Index processCount = 0;

    GRAPH::EngineInterface* engine() const { return getEngine(); }
    // The address to put into a ClockEvent so that the clock comes back to this patcher's
    // processClockEvent.
    GRAPH::EventTarget* target() { return static_cast<GRAPH::EventTarget*>(this); }
    std::size_t count(LogEntry::Kind kind) const
    {
        return static_cast<std::size_t>(
            std::count_if(log.begin(), log.end(), [kind](const LogEntry& e) { return e.kind == kind; }));
    }
    std::vector<LogEntry> entries(LogEntry::Kind kind) const
    {
        std::vector<LogEntry> out;
        for (const auto& e : log)
            if (e.kind == kind)
                out.push_back(e);
        return out;
    }

    // ---- parameters
    GRAPH::ParameterIndex getNumParameters() const override { return _params.size(); }
    GRAPH::ConstCharPointer getParameterName(GRAPH::ParameterIndex i) const override
    {
        // An index out of range gets a real string, so callers never receive null.
        return i < _params.size() ? _params[i].name.c_str() : "bogus";
    }
    GRAPH::ConstCharPointer getParameterId(GRAPH::ParameterIndex i) const override { return getParameterName(i); }
    void getParameterInfo(GRAPH::ParameterIndex i, GRAPH::ParameterInfo* info) const override
    {
        // A bad index leaves the caller's struct as it was.
        if (i >= _params.size() || info == nullptr)
            return;
        info->min = _params[i].min;
        info->max = _params[i].max;
        info->initialValue = _params[i].initial;
        info->visible = true;
    }
    GRAPH::ParameterValue getParameterValue(GRAPH::ParameterIndex i) override
    {
        return i < values.size() ? values[i] : 0.0;
    }
    GRAPH::ParameterValue constrainParameterValue(GRAPH::ParameterIndex i, GRAPH::ParameterValue v) const override
    {
        // Without a range for the index there is nothing to clamp to, so the value passes through.
        if (i >= _params.size())
            return v;
        return std::clamp(v, _params[i].min, _params[i].max);
    }
    GRAPH::ParameterValue convertToNormalizedParameterValue(GRAPH::ParameterIndex i,
                                                            GRAPH::ParameterValue v) const override
    {
        if (i >= _params.size())
            return v;
        const auto& p = _params[i];
        // With a range of -10 to 10, 5 gives (5 + 10) / 20 = 0.75, and 30 is first clamped to 10
        // and gives 1. max has to differ from min, or this divides by zero.
        return (constrainParameterValue(i, v) - p.min) / (p.max - p.min);
    }
    GRAPH::ParameterValue convertFromNormalizedParameterValue(GRAPH::ParameterIndex i,
                                                              GRAPH::ParameterValue n) const override
    {
        // Clamped before the index check, so even a bad index gives a result from 0 to 1.
        n = std::clamp(n, 0.0, 1.0);
        if (i >= _params.size())
            return n;
        // The way back from the normalized value: for -10 to 10, 0.75 gives -10 + 0.75 x 20 = 5.
        return _params[i].min + n * (_params[i].max - _params[i].min);
    }
    void setParameterValue(GRAPH::ParameterIndex i, GRAPH::ParameterValue v, GRAPH::MillisecondTime time) override
    {
        // The time moves on even when the index turns out to be bad and the set is dropped.
        updateTime(time);
        if (i >= values.size())
            return;
        v = constrainParameterValue(i, v);
        // Stored before sendParameter, which reads the value from here; the log and the listeners
        // therefore see the clamped value, not the one asked for.
        values[i] = v;
        record(LogEntry::Parameter, time, i, v);
        sendParameter(i, false);
        // Every set is notified, but only one that differs from the last touches the preset: 0.25
        // twice in a row touches it once.
        if (v != _lastReported[i]) {
            if (auto* e = getEngine())
                e->presetTouched();
            _lastReported[i] = v;
        }
        // Last, so that the hook finds the value stored, logged and reported, and may set
        // parameters itself.
        if (onParameterSet)
            onParameterSet(*this, i, v);
    }
    void sendParameter(GRAPH::ParameterIndex i, bool ignoreValue) override
    {
        // Silent while no engine is attached. The index is not checked here, so it must be valid
        // unless ignoreValue is true.
        if (auto* e = getEngine())
            e->notifyParameterValueChanged(i, ignoreValue ? 0.0 : values[i], ignoreValue);
    }
    void processParameterBangEvent(GRAPH::ParameterIndex i, GRAPH::MillisecondTime time) override
    {
        // A bang leaves two entries, this one and the Parameter entry from setting the current
        // value again. That second step notifies listeners although the value stays the same.
        record(LogEntry::ParameterBang, time, i, 0.0);
        setParameterValue(i, getParameterValue(i), time);
    }

    // ---- set-up and audio
    using GRAPH::PatcherInterfaceImpl::initialize;
    // The using-declaration above keeps the base class's other initialize overloads visible, which
    // this override would hide.
    void initialize() override
    {
        // The child is linked before the hook runs, so onInitialize can already send through its
        // outlets. This patcher is passed as the one its outlet events reach.
        if (child)
            child->setEngineAndPatcher(getEngine(), this);
        if (onInitialize)
            onInitialize(*this);
    }
    void restart() override
    {
        if (onRestart)
            onRestart(*this);
    }
    GRAPH::Index getNumInputChannels() const override { return _numInputs; }
    GRAPH::Index getNumOutputChannels() const override { return _numOutputs; }
    void prepareToProcess(double sampleRate, GRAPH::Index maxBlockSize, bool) override
    {
        timing.sampleRate = sampleRate;
        _maxBlockSize = maxBlockSize;
        // Only a starting value; process replaces it with the real frame count of each block.
        timing.blockSize = maxBlockSize;
        if (child)
            child->prepareToProcess(sampleRate, maxBlockSize, false);
    }
    double getSampleRate() const override { return timing.sampleRate; }
    GRAPH::Index getMaxBlockSize() const override { return _maxBlockSize; }
    GRAPH::MillisecondTime getPatcherTime() const override { return timing.currentTime; }

    void process(const GRAPH::SampleValue* const* inputs, GRAPH::Index numInputs, GRAPH::SampleValue* const* outputs,
                 GRAPH::Index numOutputs, GRAPH::Index frames) override
    {
        timing.blockSize = frames;
        // The block's own time comes from the engine, or is 0 when there is none, and is set
        // before the Process entry is logged.
        updateTime(getEngine() ? getEngine()->getCurrentTime() : 0.0);
        ++processCount;
        record(LogEntry::Process, timing.currentTime, frames, static_cast<double>(numOutputs));
        // A hook takes over the rendering completely: outputs it does not write keep what the
        // caller's buffers held.
        if (onProcess) {
            onProcess(*this, inputs, numInputs, outputs, numOutputs, frames);
            return;
        }
        for (GRAPH::Index c = 0; c < numOutputs; ++c)
            for (GRAPH::Index i = 0; i < frames; ++i) {
                // A null or absent input counts as silence. An input of 1.0 gives 0.5 on channel 0
                // and 0.75 on channel 1, so swapped channels show. Each sample is read before the
                // same channel's output is written, so input and output may share a buffer.
                const double in = (c < numInputs && inputs[c] != nullptr) ? inputs[c][i] : 0.0;
                outputs[c][i] = in * 0.5 + 0.25 * static_cast<double>(c);
            }
    }

    // ---- events
    void processClockEvent(GRAPH::MillisecondTime time, GRAPH::ClockId index, bool hasValue,
                           GRAPH::ParameterValue value) override
    {
        updateTime(time);
        record(LogEntry::Clock, time, index, value);
        // The hook comes after the time update and the log entry, so whatever it sets or schedules
        // is logged behind the clock that caused it.
        if (onClock)
            onClock(*this, time, index, hasValue, value);
    }
    void processNumMessage(GRAPH::MessageTag tag, GRAPH::MessageTag, GRAPH::MillisecondTime time,
                           GRAPH::number value) override
    {
        updateTime(time);
        record(LogEntry::NumMessage, time, tag, value);
    }
    void processListMessage(GRAPH::MessageTag tag, GRAPH::MessageTag, GRAPH::MillisecondTime time,
                            const GRAPH::list& payload) override
    {
        updateTime(time);
        // Only the first element is logged, 30 for {30.0, 0.0}, and an empty list gives 0.0; a
        // test that needs the rest uses onListMessage.
        record(LogEntry::ListMessage, time, tag, payload.size() > 0 ? payload[0] : 0.0);
        if (onListMessage)
            onListMessage(*this, tag, time, payload);
    }
    void processBangMessage(GRAPH::MessageTag tag, GRAPH::MessageTag, GRAPH::MillisecondTime time) override
    {
        updateTime(time);
        record(LogEntry::BangMessage, time, tag, 0.0);
    }
    void processOutletEvent(GRAPH::EngineLink*, GRAPH::OutletIndex index, GRAPH::ParameterValue value,
                            GRAPH::MillisecondTime time) override
    {
        updateTime(time);
        record(LogEntry::Outlet, time, index, value);
    }
    void processOutletAtCurrentTime(GRAPH::EngineLink*, GRAPH::OutletIndex index, GRAPH::ParameterValue value) override
    {
        // No time is passed in, so the entry takes the time of the last update, that of the block
        // or of the latest event.
        record(LogEntry::OutletNow, timing.currentTime, index, value);
    }
    void processMidiEvent(GRAPH::MillisecondTime time, int port, const std::uint8_t* data, GRAPH::Index length) override
    {
        updateTime(time);
        // Reads the first byte without looking at length, so a message needs at least one byte.
        record(LogEntry::Midi, time, length, data[0]);
    }
    void processDataViewUpdate(GRAPH::DataRefIndex index, GRAPH::MillisecondTime time) override
    {
        // Does not move the patcher's time: the entry has the time delivered, but the sample
        // offset left by the last update.
        record(LogEntry::DataView, time, index, 0.0);
    }

    // ---- presets: "__presetid" and one sub-state per parameter
    void getPreset(GRAPH::PatcherStateInterface& preset) override
    {
        if (onGetPreset)
            onGetPreset(*this);
        preset.add("__presetid", "graph");
        for (std::size_t i = 0; i < _params.size(); ++i)
            preset.getSubState(_params[i].name.c_str()).add("value", values[i]);
    }
    void setPreset(GRAPH::MillisecondTime time, GRAPH::PatcherStateInterface& preset) override
    {
        updateTime(time);
        for (std::size_t i = 0; i < _params.size(); ++i) {
            const char* name = _params[i].name.c_str();
            // A parameter the preset does not name keeps its value.
            if (!preset.containsValue(name))
                continue;
            auto& sub = preset.getSubState(name);
            // An empty sub-state changes nothing either. A value found goes through
            // setParameterValue, so it is clamped, logged and notified like any other set: 2.0 for
            // a range of 0 to 1 becomes 1.0.
            if (!sub.isEmpty())
                setParameterValue(i, sub.getDouble("value"), time);
        }
    }

private:
    void updateTime(GRAPH::MillisecondTime time)
    {
        timing.updateTime(time, getEngine() ? getEngine()->getCurrentTime() : 0.0);
    }
    void record(LogEntry::Kind kind, GRAPH::MillisecondTime time, std::uint64_t index, double value)
    {
        // The offset is whatever the last updateTime left, so callers update the time first when
        // the entry should carry its own offset.
        log.push_back(LogEntry{kind, time, timing.sampleOffset, index, value});
    }

    std::vector<Param> _params;
    std::vector<double> _lastReported;
    GRAPH::Index _numInputs;
    GRAPH::Index _numOutputs;
    GRAPH::Index _maxBlockSize = 0;
};

// An event handler that records what reaches it.
class RecordingHandler : public GRAPH::EventHandler {
public:
    void eventsAvailable() override
    {
        // Counted atomically so that another thread may watch the number; the vectors below have
        // no such protection.
        available.fetch_add(1);
        if (onAvailable)
            onAvailable();
    }
    void handleParameterEvent(const GRAPH::ParameterEvent& e) override { parameters.push_back(e); }
    void handleMessageEvent(const GRAPH::MessageEvent& e) override { messages.push_back(e); }
    // Presets and start-ups keep only their type, while the other events are stored whole.
    void handlePresetEvent(const GRAPH::PresetEvent& e) override { presets.push_back(e.type); }
    void handleStartupEvent(const GRAPH::StartupEvent& e) override { startups.push_back(e.type); }
    void handleMidiEvent(const GRAPH::MidiEvent& e) override { midi.push_back(e); }

    std::atomic<int> available{0};
    std::function<void()> onAvailable;
    std::vector<GRAPH::ParameterEvent> parameters;
    std::vector<GRAPH::MessageEvent> messages;
    std::vector<std::int32_t> presets;
    std::vector<std::int32_t> startups;
    std::vector<GRAPH::MidiEvent> midi;
};

// Channel buffers for driving process.
struct Buffers {
    Buffers(GRAPH::Index channels, GRAPH::Index frames, double fill = 0.0)
        : data(channels, std::vector<double>(frames, fill)), pointers(channels)
    {
        // The pointers aim into data, so a copied Buffers still points at the original's samples,
        // and resizing a channel can leave its pointer dangling; set them again after either.
        for (GRAPH::Index c = 0; c < channels; ++c)
            pointers[c] = data[c].data();
    }
    GRAPH::SampleValue* const* out() { return pointers.data(); }
    const GRAPH::SampleValue* const* in() const { return pointers.data(); }
    std::vector<std::vector<double>> data;
    std::vector<GRAPH::SampleValue*> pointers;
};

} // namespace qvltest
