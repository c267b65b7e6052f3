/*
 * Builds the parameters a host sees from the core's parameter records and the patcher
 * description's JSON. The factory first copies each parameter's "meta" object into a map keyed by
 * parameter index. parameterFor() then fetches the record from the core, drops invisible
 * parameters, takes the version hint and automation flag from the meta, and makes an enum or a
 * plain float parameter. Each parameter keeps its index and a reference to the core, so the core
 * must outlive it.
 */
#include "runtime/juce/JuceAudioParameters.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "runtime/RuntimeBasics.h"

namespace GRAPH {

namespace {

// The integer value of a JSON number, refusing values no int64 can hold.
bool jsonIntegerValue(const nlohmann::json& v, std::int64_t& out)
{
    // Tested first because the library's is_number_integer() is also true for unsigned numbers;
    // read as int64, one above the maximum would turn negative.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
        out = static_cast<std::int64_t>(u);
        return true;
    }
    if (v.is_number_integer()) {
        out = v.get<std::int64_t>();
        return true;
    }
    if (v.is_number_float()) {
        // The upper bound is exclusive because 2^63 is an exact double but one more than int64
        // holds. NaN fails both comparisons and is refused too.
        const double d = v.get<double>();
        // -2^63 <= d < 2^63
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
            return false;
        // The fraction is dropped: 2.9 becomes 2.
        out = static_cast<std::int64_t>(d);
        return true;
    }
    return false;
}

ParameterInfo defaultInfo()
{
    return ParameterInfo{}; // the record's defaults are the query's defaults
}

} // namespace

juce::String parameterIdTextFor(const char* patcherParameterId)
{
    // The hash is padded with zeros, so 0x1a2b gives "hashed_0x00001a2b". That is 17 characters
    // and a terminator, well within the buffer.
    char text[32];
    std::snprintf(text, sizeof(text), "hashed_0x%08x", static_cast<unsigned>(hashString(patcherParameterId)));
    return juce::String(text);
}

juce::ParameterID parameterIdFor(const ParameterInterface& core, ParameterIndex index, int versionHint)
{
    return juce::ParameterID(parameterIdTextFor(core.getParameterId(index)), versionHint);
}

// ---------------------------------------------------------------------------

FloatParameter::FloatParameter(ParameterIndex index, const ParameterInfo& info, ParameterInterface& core,
                               int versionHint, bool isAutomatable)
    : juce::RangedAudioParameter(parameterIdFor(core, index, versionHint),
                                 juce::String::fromUTF8(core.getParameterName(index))),
      _index(index), _graphObject(core)
{
    if (info.unit != nullptr)
        _label = juce::String::fromUTF8(info.unit);
    // A missing or empty display name falls back to the patcher's parameter id, so the host has
    // something to show.
    _name = juce::String::fromUTF8(info.displayName != nullptr ? info.displayName : "");
    if (_name.isEmpty())
        _name = juce::String::fromUTF8(core.getParameterId(index));
    // Stored normalised, because JUCE expects getDefaultValue() in 0..1 while the record holds
    // patcher units.
    _defaultValue = static_cast<float>(core.convertToNormalizedParameterValue(index, info.initialValue));
    // The range is in patcher units. A stepped parameter gets interval 1, from which JUCE derives
    // its step count: 0..3 makes 4 steps. Interval 0 means continuous, and skew 1 keeps the
    // mapping linear.
    _range = juce::NormalisableRange<float>(static_cast<float>(info.min), static_cast<float>(info.max),
                                            info.steps != 0 ? 1.0f : 0.0f, 1.0f, false);
    _isAutomatable = isAutomatable;
}

float FloatParameter::getValue() const { return static_cast<float>(_graphObject.getNormalizedParameterValue(_index)); }

void FloatParameter::setValue(float v)
{
    // The core's value is narrowed to float before the comparison, so a host that writes back what
    // it has just read causes no set in the core.
    if (v == getValue())
        return;
    _graphObject.setNormalizedParameterValue(_index, v, 0.0);
}

juce::String FloatParameter::getName(int maximumStringLength) const
{
    return _name.substring(0, juce::jmax(0, maximumStringLength));
}

// Shows two decimals in patcher units, so 0.5 reads "0.50"; the length limit is not applied, and
// the unit is left to getLabel().
juce::String FloatParameter::getText(float normalisedValue, int) const
{
    const auto value = static_cast<float>(_graphObject.convertFromNormalizedParameterValue(_index, normalisedValue));
    return juce::String(value, 2);
}

float FloatParameter::getValueForText(const juce::String& text) const
{
    // Reads the number at the start of the text, so "12.5 Hz" gives 12.5; text without a number
    // counts as 0.
    return static_cast<float>(_graphObject.convertToNormalizedParameterValue(_index, text.getDoubleValue()));
}

juce::String FloatParameter::getParameterID() const
{
    return juce::String::fromUTF8(_graphObject.getParameterId(_index));
}

EnumParameter::EnumParameter(ParameterIndex index, const ParameterInfo& info, ParameterInterface& core, int versionHint,
                             bool isAutomatable)
    : FloatParameter(index, info, core, versionHint, isAutomatable)
{
    // A null entry becomes an empty text instead of being skipped, so that positions still equal
    // the enum values.
    if (info.enumValues != nullptr)
        for (std::int32_t i = 0; i < info.steps; ++i)
            _valueStrings.push_back(juce::String::fromUTF8(info.enumValues[i] != nullptr ? info.enumValues[i] : ""));
}

juce::String EnumParameter::getText(float normalisedValue, int maximumStringLength) const
{
    const auto value = static_cast<float>(_graphObject.convertFromNormalizedParameterValue(_index, normalisedValue));
    // With 4 texts, 2.4 picks text 2, while 3.5 rounds to 4, which has no text and gives an empty
    // string.
    const double nearest = std::nearbyint(static_cast<double>(value)); // halves to even
    // NaN and values outside the texts never reach an integer conversion.
    if (!(nearest >= 0.0 && nearest < static_cast<double>(_valueStrings.size())))
        return {};
    const auto k = static_cast<std::size_t>(nearest);
    return _valueStrings[k].substring(0, juce::jmax(0, maximumStringLength));
}

float EnumParameter::getValueForText(const juce::String& text) const
{
    const auto wanted = text.trim();
    int index = -1;
    // Texts are tried before indices and the first match wins. With the texts "10" and "20",
    // typing "10" finds text 0, while "1" matches no text and is then taken as index 1.
    for (std::size_t k = 0; k < _valueStrings.size() && index < 0; ++k)
        if (_valueStrings[k].equalsIgnoreCase(wanted))
            index = static_cast<int>(k);
    // Nine digits at most keep the number below the int maximum, so getIntValue() cannot overflow
    // before the range check.
    if (index < 0 && wanted.isNotEmpty() && wanted.containsOnly("0123456789") && wanted.length() <= 9 &&
        wanted.getIntValue() < static_cast<int>(_valueStrings.size()))
        index = wanted.getIntValue();
    if (index < 0)
        return getValue();
    return static_cast<float>(_graphObject.convertToNormalizedParameterValue(_index, static_cast<double>(index)));
}

// ---------------------------------------------------------------------------

JuceAudioParameterFactory::JuceAudioParameterFactory(const nlohmann::json& patcherDescription)
    : _patcherDescription(patcherDescription)
{
    try {
        // A description of another shape leaves the map empty; parameters are then made with
        // version hint 1 and automation on.
        if (!_patcherDescription.is_object())
            return;
        auto params = _patcherDescription.find("parameters");
        if (params == _patcherDescription.end() || !params->is_array())
            return;
        for (const auto& element : *params) {
            if (!element.is_object())
                continue;
            auto index = element.find("index");
            auto meta = element.find("meta");
            if (index == element.end() || !index->is_number() || meta == element.end() || !meta->is_object())
                continue;
            std::int64_t i = 0;
            // Entries of the wrong shape are skipped one by one, but an index outside int64 ends
            // the whole reading, so the entries after it get no meta.
            if (!jsonIntegerValue(*index, i))
                throw std::out_of_range("parameter index out of range");
            // For a repeated index the last entry wins.
            _parameterMeta[i] = *meta;
        }
    } catch (const std::exception& e) {
        std::cerr << "exception reading parameters json " << e.what() << std::endl;
    }
}

bool JuceAudioParameterFactory::automationFlag(const nlohmann::json& meta)
{
    if (meta.is_object()) {
        auto it = meta.find("automate");
        if (it != meta.end() && it->is_boolean())
            return it->get<bool>();
    }
    return true;
}

std::unique_ptr<FloatParameter> JuceAudioParameterFactory::parameterFor(ParameterInterface& core, ParameterIndex index)
{
    ParameterInfo info = defaultInfo();
    // The record starts from its defaults, so a field the core does not write still has a defined
    // value.
    core.getParameterInfo(index, &info);
    if (!info.visible)
        return nullptr;

    // Stands in for a parameter without meta. Being static, it stays valid for as long as the
    // reference handed to createParameter() is used.
    static const nlohmann::json null;
    const nlohmann::json* meta = &null;
    int versionHint = 1;
    // Larger indices cannot be in the map, since jsonIntegerValue() refuses them, and the cast
    // below would turn them negative.
    if (index <= static_cast<ParameterIndex>(std::numeric_limits<std::int64_t>::max())) {
        auto it = _parameterMeta.find(static_cast<std::int64_t>(index));
        if (it != _parameterMeta.end()) {
            meta = &it->second;
            if (meta->is_object()) {
                auto hint = meta->find("versionhint");
                std::int64_t h = 0;
                // A hint that is missing, not a number or outside int leaves the default of 1.
                if (hint != meta->end() && hint->is_number() && jsonIntegerValue(*hint, h) &&
                    h >= std::numeric_limits<int>::min() && h <= std::numeric_limits<int>::max())
                    versionHint = static_cast<int>(h);
            }
        }
    }
    return createParameter(core, index, info, versionHint, *meta);
}

std::unique_ptr<FloatParameter> JuceAudioParameterFactory::createParameter(ParameterInterface& core,
                                                                           ParameterIndex index,
                                                                           const ParameterInfo& info, int versionHint,
                                                                           const nlohmann::json& meta)
{
    // Both texts and a positive step count are needed; a stepped parameter without texts becomes a
    // float parameter with interval 1.
    if (info.enumValues != nullptr && info.steps > 0)
        return createEnumParameter(core, index, info, versionHint, meta);
    return createFloatParameter(core, index, info, versionHint, meta);
}

std::unique_ptr<FloatParameter>
JuceAudioParameterFactory::createEnumParameter(ParameterInterface& core, ParameterIndex index,
                                               const ParameterInfo& info, int versionHint, const nlohmann::json& meta)
{
    // By now the version hint has been taken out of the meta, so only the automation flag is read
    // from it.
    return std::make_unique<EnumParameter>(index, info, core, versionHint, automationFlag(meta));
}

std::unique_ptr<FloatParameter>
JuceAudioParameterFactory::createFloatParameter(ParameterInterface& core, ParameterIndex index,
                                                const ParameterInfo& info, int versionHint, const nlohmann::json& meta)
{
    return std::make_unique<FloatParameter>(index, info, core, versionHint, automationFlag(meta));
}

} // namespace GRAPH
