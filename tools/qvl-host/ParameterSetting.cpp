/*
 * Sets one parameter from NAME=VALUE by asking the plug-in for its own texts. If the texts at both
 * ends of the range are numbers, the value is taken as a number between them; otherwise the range
 * is sampled for named choices. Both ways end in a normalised value from 0 to 1, sent to the
 * plug-in as one change gesture.
 */
#include "tools/qvl-host/ParameterSetting.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/Cli.h"

namespace qvlhost {

using qvltool::UsageError;

namespace {

// The name must match exactly, case included; of parameters with the same name the first is taken.
juce::AudioProcessorParameter* findParameter(juce::AudioProcessor& p, const juce::String& name)
{
    for (auto* param : p.getParameters())
        if (param->getName(256) == name)
            return param;
    return nullptr;
}

// A parameter's value as a number in its own units, when its text is one ("-6.00").
std::optional<double> unitValue(const juce::String& text)
{
    const auto t = text.trim();
    // Keeps out "inf", "nan" and hexadecimal, which std::stod would accept, and texts with a unit
    // such as "-6 dB".
    if (t.isEmpty() || !t.containsOnly("+-.0123456789eE"))
        return std::nullopt;
    try {
        size_t used = 0;
        const double v = std::stod(t.toStdString(), &used);
        // std::stod stops at the first character it cannot use, so "1-2" would otherwise pass as
        // 1.
        if (used == (size_t)t.length() && std::isfinite(v))
            return v;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

} // namespace

void applySetting(juce::AudioProcessor& p, const std::string& setting)
{
    // Split at the first '=', so the value may hold further ones.
    auto eq = setting.find('=');
    if (eq == std::string::npos || eq == 0)
        throw UsageError("--set takes NAME=VALUE, not '" + setting + "'");
    juce::String name(setting.substr(0, eq)), value(juce::String(setting.substr(eq + 1)).trim());
    auto* param = findParameter(p, name);
    if (param == nullptr)
        throw UsageError("unknown parameter '" + name.toStdString() + "'");
    auto notAValue = [&](const std::string& takes) {
        return UsageError("'" + value.toStdString() + "' is not a value of " + name.toStdString() + " (it takes " +
                          takes + ")");
    };

    float normalised = 0.0f;
    const auto low = unitValue(param->getText(0.0f, 1024)), high = unitValue(param->getText(1.0f, 1024));
    if (low && high) {
        // A number within the range, which the plug-in's own reading of the text gives back.
        const auto wanted = unitValue(value);
        // The range may run downwards, with the larger number at 0.
        const double lo = std::min(*low, *high), hi = std::max(*low, *high);
        const std::string range = juce::String(lo).toStdString() + " to " + juce::String(hi).toStdString();
        if (!wanted || *wanted < lo || *wanted > hi)
            throw notAValue(range);
        normalised = param->getValueForText(value);
        const auto back = std::isfinite(normalised) && normalised >= 0.0f && normalised <= 1.0f
                              ? unitValue(param->getText(normalised, 1024))
                              : std::nullopt;
        // The margin allows for rounding in the texts: for a range of -60 to 0 it is 0.065, so -6
        // may come back as -6.05 but not as -6.1.
        if (!back || std::abs(*back - *wanted) > 0.001 * (hi - lo) + 0.005)
            throw notAValue(range);
    } else {
        // Named choices (the texts along the range, in order): one of them, in any
        // case, or its index.
        const int samples = param->isDiscrete() && param->getNumSteps() >= 2 && param->getNumSteps() <= 1000
                                ? param->getNumSteps()
                                : 201;
        juce::StringArray choices;
        std::vector<float> at;
        for (int k = 0; k < samples; ++k) {
            const float v = float(k) / float(samples - 1);
            const auto text = param->getText(v, 1024).trim();
            // Equal neighbouring texts count as one choice, and its first position is kept under
            // the same index in both lists.
            if (choices.isEmpty() || choices[choices.size() - 1] != text) {
                choices.add(text);
                at.push_back(v);
            }
        }
        int index = choices.indexOf(value, true);
        // A text match wins over an index, so a choice named "2" is found by name first. Five
        // digits at most keep the number within an int.
        if (index < 0 && value.isNotEmpty() && value.containsOnly("0123456789") && value.length() < 6)
            index = value.getIntValue();
        if (index < 0 || index >= choices.size())
            throw notAValue(choices.joinIntoString(", ").toStdString() + ", or 0 to " +
                            std::to_string(choices.size() - 1));
        // The plug-in's own value for the choice's text, else where the choice begins.
        const float named = param->getValueForText(choices[index]);
        // The plug-in's value is used only if it reads back as the same text.
        normalised = std::isfinite(named) && param->getText(named, 1024).trim() == choices[index]
                         ? named
                         : at[static_cast<size_t>(index)];
    }
    param->beginChangeGesture();
    param->setValueNotifyingHost(normalised);
    param->endChangeGesture();
}

} // namespace qvlhost
