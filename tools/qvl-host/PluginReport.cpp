/*
 * Turns a plug-in's buses and parameters into JSON arrays by asking the plug-in for its present
 * state, without changing it.
 */
#include "tools/qvl-host/PluginReport.h"

namespace qvlhost {

nlohmann::json describeBuses(juce::AudioProcessor& p)
{
    nlohmann::json buses = nlohmann::json::array();
    // Inputs are listed before outputs, and each direction counts its buses from 0.
    for (bool isInput : {true, false}) {
        for (int i = 0; i < p.getBusCount(isInput); ++i) {
            auto* bus = p.getBus(isInput, i);
            buses.push_back({{"name", bus->getName().toStdString()},
                             {"direction", isInput ? "input" : "output"},
                             {"channels", bus->getNumberOfChannels()},
                             {"layout", bus->getCurrentLayout().getDescription().toStdString()}});
        }
    }
    return buses;
}

nlohmann::json describeParameters(juce::AudioProcessor& p)
{
    nlohmann::json params = nlohmann::json::array();
    for (auto* param : p.getParameters()) {
        // The default and the value are normalised, from 0 to 1; only the text shows the
        // parameter's own units.
        params.push_back({{"name", param->getName(256).toStdString()},
                          {"default", param->getDefaultValue()},
                          {"value", param->getValue()},
                          {"text", param->getCurrentValueAsText().toStdString()}});
    }
    return params;
}

} // namespace qvlhost
