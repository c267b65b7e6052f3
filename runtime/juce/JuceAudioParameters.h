#pragma once
// Host parameters of the patcher: one JUCE parameter per visible patcher
// parameter. They hold no value of their own: every read and write goes to the
// engine's parameter face (the core object), which also converts between patcher
// values and the host's normalised 0..1 values.

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/PatcherInterface.h"

namespace GRAPH {

// "hashed_0x" + the tag hash of the patcher parameter id as 8 lowercase hex digits.
juce::String parameterIdTextFor(const char* patcherParameterId);
juce::ParameterID parameterIdFor(const ParameterInterface& core, ParameterIndex index, int versionHint);

class FloatParameter : public juce::RangedAudioParameter {
public:
    FloatParameter(ParameterIndex index, const ParameterInfo& info, ParameterInterface& core, int versionHint,
                   bool isAutomatable);

    float getValue() const override;
    // Nothing when v equals getValue(); else the core's normalised set at time 0.
    void setValue(float v) override;
    float getDefaultValue() const override { return _defaultValue; }
    juce::String getName(int maximumStringLength) const override;
    juce::String getLabel() const override { return _label; }
    juce::String getText(float normalisedValue, int maximumStringLength) const override;
    float getValueForText(const juce::String& text) const override;
    bool isAutomatable() const override { return _isAutomatable; }
    // The patcher's own parameter id (the JUCE base keeps the hashed identifier).
    juce::String getParameterID() const override;
    const juce::NormalisableRange<float>& getNormalisableRange() const override { return _range; }

protected:
    ParameterIndex _index;
    ParameterInterface& _graphObject;
    juce::String _label;
    juce::String _name;
    float _defaultValue = 0.0f;
    juce::NormalisableRange<float> _range;
    bool _isAutomatable = true;
};

class EnumParameter : public FloatParameter {
public:
    EnumParameter(ParameterIndex index, const ParameterInfo& info, ParameterInterface& core, int versionHint,
                  bool isAutomatable);

    // Text k of the enum texts, k = the converted value to the nearest integer
    // (halves to even); empty outside the texts.
    juce::String getText(float normalisedValue, int maximumStringLength) const override;
    // The other way: a text (any letter case, surrounding space ignored) or a text's
    // index gives that text's value; anything else leaves the value as it is.
    float getValueForText(const juce::String& text) const override;
    // One of its texts at a time: a host offers its steps, not the values between them.
    bool isDiscrete() const override { return true; }

private:
    std::vector<juce::String> _valueStrings;
};

class JuceAudioParameterFactory {
public:
    // Reads each described parameter's "meta" object; failures print
    // "exception reading parameters json <what>" on stderr and keep what was read.
    explicit JuceAudioParameterFactory(const nlohmann::json& patcherDescription);
    virtual ~JuceAudioParameterFactory() = default;

    // The host parameter for one patcher parameter, or none when it is invisible.
    std::unique_ptr<FloatParameter> parameterFor(ParameterInterface& core, ParameterIndex index);

    virtual std::unique_ptr<FloatParameter> createParameter(ParameterInterface& core, ParameterIndex index,
                                                            const ParameterInfo& info, int versionHint,
                                                            const nlohmann::json& meta);
    virtual std::unique_ptr<FloatParameter> createEnumParameter(ParameterInterface& core, ParameterIndex index,
                                                                const ParameterInfo& info, int versionHint,
                                                                const nlohmann::json& meta);
    virtual std::unique_ptr<FloatParameter> createFloatParameter(ParameterInterface& core, ParameterIndex index,
                                                                 const ParameterInfo& info, int versionHint,
                                                                 const nlohmann::json& meta);

    // True unless meta is an object whose "automate" is a boolean (then that).
    static bool automationFlag(const nlohmann::json& meta);

private:
    const nlohmann::json& _patcherDescription;
    std::unordered_map<std::int64_t, nlohmann::json> _parameterMeta;
};

} // namespace GRAPH
