#pragma once
// --set NAME=VALUE: a parameter set from a value in its own units.
#include <juce_audio_processors/juce_audio_processors.h>

#include <string>

namespace qvlhost {

// Sets a parameter from a value in its own units ("Volume=-6", "Mode=Movie"). A value
// the parameter does not have is an error, never clamped or ignored: a stepped
// parameter takes one of its texts (in any case) or a step's index, a continuous one a
// number within the range its texts span.
void applySetting(juce::AudioProcessor& p, const std::string& setting);

} // namespace qvlhost
