#pragma once
// Where a stereo signal is loudest: the sample index of the largest |left| + |right|.
#include <cmath>

#include <juce_audio_basics/juce_audio_basics.h>

namespace qvltest {

inline int peakIndex(const juce::AudioBuffer<float>& b)
{
    int best = -1;
    float peak = 0.0f;
    for (int i = 0; i < b.getNumSamples(); ++i) {
        const float v = std::abs(b.getSample(0, i)) + std::abs(b.getSample(1, i));
        if (v > peak) {
            peak = v;
            best = i;
        }
    }
    return best;
}

} // namespace qvltest
