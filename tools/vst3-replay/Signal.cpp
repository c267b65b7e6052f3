/*
 * Clears the buffer, then writes the chosen test signal into one channel, or into every channel
 * when the channel number is negative.
 */
#include "tools/vst3-replay/Signal.h"

#include <algorithm>
#include <random>

#include "tools/common/Cli.h"

namespace qvlreplay {

using qvltool::UsageError;

void fillSignal(juce::AudioBuffer<float>& audio, const Signal& s)
{
    audio.clear();
    // The fixed seed makes runs repeatable; the generator carries on from channel to channel, so
    // their noise differs.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (int c = 0; c < audio.getNumChannels(); ++c) {
        if (s.channel >= 0 && c != s.channel)
            continue;
        auto* d = audio.getWritePointer(c);
        const int n = audio.getNumSamples();
        if (s.kind == "impulse") {
            if (s.at < n)
                d[s.at] = 1.0f;
        } else if (s.kind == "burst") {
            // The end is clipped to the buffer: at 900, 200 frames in 1000 samples fill 900 to
            // 999.
            for (int i = s.at; i < std::min(n, s.at + s.burstFrames); ++i)
                d[i] = noise(rng);
        } else if (s.kind == "noise") {
            for (int i = 0; i < n; ++i)
                d[i] = noise(rng);
        } else if (s.kind != "silence") {
            throw UsageError("--signal must be burst, impulse, noise or silence");
        }
    }
}

} // namespace qvlreplay
