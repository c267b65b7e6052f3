#pragma once
// The test signal the replay generates (--signal).
#include <juce_audio_basics/juce_audio_basics.h>

#include <string>

namespace qvlreplay {

struct Signal {
    std::string kind = "burst";
    int channel = 0; // -1 = every channel
    int at = 0;
    int burstFrames = 0;
};

void fillSignal(juce::AudioBuffer<float>& audio, const Signal& s);

} // namespace qvlreplay
