/*
 * Implements the patcher interface over plain arrays, so that tests can count and read what
 * reaches the patcher. A value set by the engine, a preset or a poke takes one route:
 * setParameterValue counts it, constrains it, stores it and notifies the engine. Ranges, steps and
 * texts come from parallel tables indexed by parameter number. Start-up, notifications and
 * processing go through getEngine(), so an engine has to be attached before any of them runs.
 */
#pragma once
// A small patcher with the product's six parameters (same ranges, initial values,
// texts and conversions as the graph's top level), one external data ref
// "sample" and a few test hooks:
//   - start-up: every parameter is replayed once through a parameter bang;
//   - each block sends the latency message (tag "setlatency") with 511.9;
//   - a number message "poke" with object id = parameter index sets that
//     parameter from inside the engine (an engine-side change).

#include <algorithm>
#include <cmath>

#include "runtime/EngineCore.h"
#include "runtime/PatcherInterface.h"

namespace qvltest {

class SixParameterPatcher final : public GRAPH::PatcherInterfaceImpl {
public:
    // Hashed at compile time, so recognizing the message is a plain comparison of tags.
    static constexpr GRAPH::MessageTag kPokeTag = GRAPH::hashString("poke");

    SixParameterPatcher()
    {
        // Writes the array directly instead of calling setParameterValue: the counters stay at
        // zero and no engine is needed during construction.
        for (int i = 0; i < 6; ++i)
            _values[i] = kInitial[i];
        _sample.setName("sample");
        _sample.setTag("buffer~");
        _sample.setInternal(false);
        GRAPH::DataType type;
        type.type = GRAPH::DataType::Float32AudioBuffer;
        _sample.setType(type);
    }

    // Returns a newly allocated patcher that the caller has to own.
    static GRAPH::PatcherInterface* create() { return new SixParameterPatcher(); }

    // ---- parameters
    GRAPH::ParameterIndex getNumParameters() const override { return 6; }
    const char* getParameterName(GRAPH::ParameterIndex i) const override { return i < 6 ? kNames[i] : "bogus"; }
    // Names double as identifiers, and "bogus" is the answer to both questions for an index of 6
    // or more.
    const char* getParameterId(GRAPH::ParameterIndex i) const override { return getParameterName(i); }
    void getParameterInfo(GRAPH::ParameterIndex i, GRAPH::ParameterInfo* info) const override
    {
        // An index out of range leaves the caller's structure untouched.
        if (i >= 6)
            return;
        info->type = GRAPH::ParameterTypeNumber;
        info->ioType = GRAPH::IOTypeUndefined;
        info->min = kMin[i];
        info->max = kMax[i];
        info->initialValue = kInitial[i];
        info->exponent = 1.0;
        // Zero steps marks a continuous parameter, and such a parameter has a null text list in
        // the next field.
        info->steps = kSteps[i];
        info->enumValues = kEnums[i];
        info->displayName = "";
        info->unit = i == 5 ? "dB" : "";
        info->saveable = info->transmittable = info->initialized = info->visible = true;
    }
    GRAPH::ParameterValue getParameterValue(GRAPH::ParameterIndex i) override { return i < 6 ? _values[i] : 0.0; }
    void setParameterValue(GRAPH::ParameterIndex i, GRAPH::ParameterValue v, GRAPH::MillisecondTime) override
    {
        if (i >= 6)
            return;
        // Counts calls, not changes: setting the value already held still adds one. Calls with a
        // bad index have returned before this point.
        ++valueSets[i];
        // The stored value may differ from the one passed in; 20 for Volume becomes 18, and the
        // notification that follows carries the 18.
        _values[i] = constrainParameterValue(i, v);
        sendParameter(i, false);
    }
    // Needs an index below 6, because _values is read without a range check. With ignoreValue set,
    // the engine receives 0.0 and the flag instead of the stored value.
    void sendParameter(GRAPH::ParameterIndex i, bool ignoreValue) override
    {
        getEngine()->notifyParameterValueChanged(i, ignoreValue ? 0.0 : _values[i], ignoreValue);
    }
    GRAPH::ParameterValue constrainParameterValue(GRAPH::ParameterIndex i, GRAPH::ParameterValue v) const override
    {
        if (i >= 6)
            return v;
        // Clamping comes before rounding. The limits are whole numbers, so rounding cannot push a
        // value out of range again: 2.6 for Contour gives 3, and 9 gives 3 as well.
        v = std::clamp(v, kMin[i], kMax[i]);
        return kSteps[i] ? std::round(v) : v;
    }
    GRAPH::ParameterValue convertToNormalizedParameterValue(GRAPH::ParameterIndex i,
                                                            GRAPH::ParameterValue v) const override
    {
        if (i >= 6)
            return v;
        v = std::clamp(v, kMin[i], kMax[i]);
        // The divisor is never zero, as each maximum in the tables exceeds its minimum. Clamping
        // first keeps the result in 0..1; Volume -12 gives 6 / 36 = 1/6.
        return (v - kMin[i]) / (kMax[i] - kMin[i]);
    }
    GRAPH::ParameterValue convertFromNormalizedParameterValue(GRAPH::ParameterIndex i,
                                                              GRAPH::ParameterValue n) const override
    {
        if (i >= 6)
            return n;
        n = std::clamp(n, 0.0, 1.0);
        const double v = kMin[i] + n * (kMax[i] - kMin[i]);
        // Stepped parameters snap to a whole value, so a round trip can move the normalized
        // number: 0.5 for Contour is 1.5, rounds to 2 and converts back to 2/3.
        return kSteps[i] ? std::round(v) : v;
    }

    // ---- presets
    void getPreset(GRAPH::PatcherStateInterface& state) override
    {
        state.add("__presetid", "graph");
        // One sub-state per parameter, keyed by name; setPreset looks up the same keys, so the two
        // must change together.
        for (int i = 0; i < 6; ++i)
            state.getSubState(kNames[i]).add("value", _values[i]);
    }
    void setPreset(GRAPH::MillisecondTime time, GRAPH::PatcherStateInterface& state) override
    {
        for (int i = 0; i < 6; ++i) {
            auto& sub = state.getSubState(kNames[i]);
            // A parameter missing from the preset keeps its present value.
            if (!sub.isEmpty())
                setParameterValue(static_cast<GRAPH::ParameterIndex>(i), sub.getDouble("value"), time);
        }
    }

    // ---- start-up replay, as the graph does it
    using GRAPH::PatcherInterfaceImpl::initialize;
    // Overriding one initialize would hide the base class's overloads, which the using declaration
    // above keeps reachable.
    void initialize() override
    {
        for (GRAPH::ParameterIndex i = 0; i < 6; ++i)
            getEngine()->scheduleParameterBang(i, 0.0);
    }

    // ---- audio
    GRAPH::Index getNumInputChannels() const override { return 32; }
    GRAPH::Index getNumOutputChannels() const override { return 3; }
    void prepareToProcess(double sampleRate, GRAPH::Index maxBlockSize, bool) override
    {
        _sampleRate = sampleRate;
        _maxBlockSize = maxBlockSize;
    }
    double getSampleRate() const override { return _sampleRate; }
    GRAPH::Index getMaxBlockSize() const override { return _maxBlockSize; }
    // Ignores the inputs and overwrites each output it is given with silence, so nothing from an
    // earlier block remains in the buffers.
    void process(const GRAPH::SampleValue* const*, GRAPH::Index, GRAPH::SampleValue* const* outputs,
                 GRAPH::Index numOutputs, GRAPH::Index frames) override
    {
        for (GRAPH::Index c = 0; c < numOutputs; ++c)
            std::fill(outputs[c], outputs[c] + frames, 0.0);
        getEngine()->sendNumMessage(GRAPH::hashString("setlatency"), 0, 511.9, getEngine()->getCurrentTime());
    }

    // ---- messages
    void processNumMessage(GRAPH::MessageTag tag, GRAPH::MessageTag objectId, GRAPH::MillisecondTime time,
                           GRAPH::number value) override
    {
        // The object id is used as the parameter index without a check here, since
        // setParameterValue drops an index of 6 or more. Messages with other tags have no effect.
        if (tag == kPokeTag)
            setParameterValue(objectId, value, time);
    }

    // ---- data refs
    GRAPH::Index getNumDataRefs() const override { return 1; }
    // The pointer refers to a member, so it is valid only while the patcher lives.
    GRAPH::DataRef* getDataRef(GRAPH::Index i) override { return i == 0 ? &_sample : nullptr; }
    void processDataViewUpdate(GRAPH::DataRefIndex, GRAPH::MillisecondTime) override { ++dataViewUpdates; }

    GRAPH::DataRef& sample() noexcept { return _sample; }
    int dataViewUpdates = 0;
    int valueSets[6] = {}; // values set through the engine, per parameter

private:
    // The tables below share one index order. For a stepped parameter the step count equals both
    // kMax - kMin + 1 and the length of its text list, and its minimum is 0, so a value is also
    // the index of its text: Contour has 0..3, 4 steps and 4 texts.
    static constexpr const char* kNames[6] = {"Mode", "Contour", "Orientation", "Limiter", "Head Tracker", "Volume"};
    static constexpr double kMin[6] = {0, 0, -180, 0, 0, -18};
    static constexpr double kMax[6] = {1, 3, 180, 1, 1, 18};
    static constexpr double kInitial[6] = {0, 1, 0, 1, 0, 0};
    static constexpr int kSteps[6] = {2, 4, 0, 2, 2, 0};
    static constexpr const char* kMode[2] = {"Music", "Movie"};
    static constexpr const char* kContour[4] = {"0", "1", "2", "3"};
    static constexpr const char* kLimiter[2] = {"off", "ON"};
    static constexpr const char* kHeadTracker[2] = {"off", "on"};
    static constexpr const char* const* kEnums[6] = {kMode, kContour, nullptr, kLimiter, kHeadTracker, nullptr};

    double _values[6] = {};
    double _sampleRate = 0.0;
    GRAPH::Index _maxBlockSize = 0;
    GRAPH::DataRef _sample;
};

} // namespace qvltest
