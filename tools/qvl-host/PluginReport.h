#pragma once
// A hosted plug-in's buses and parameters, as the answers list them.
#include <juce_audio_processors/juce_audio_processors.h>

#include <nlohmann/json.hpp>

namespace qvlhost {

nlohmann::json describeBuses(juce::AudioProcessor& p);
nlohmann::json describeParameters(juce::AudioProcessor& p);

} // namespace qvlhost
