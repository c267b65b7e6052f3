#pragma once
#include <juce_audio_basics/juce_audio_basics.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

#include "tools/common/WavFile.h"
#include "tools/qvl-host/Levels.h"

namespace qvlhost {

// The plug-in's output, its latency compensated: the first `latency` frames it gives
// are dropped. What comes after the input's length is the tail (the room's reverberation,
// the renderer's impulse responses): written until it has stayed below -120 dB for a
// fifth of a second (at most a minute), then cut after its last sample above -120 dB.
// keepLength cuts the output at the input's length.
class CompensatedOutput {
public:
    CompensatedOutput(qvltool::WavWriter& w, int channels, std::int64_t inputFrames, int latency, double rate,
                      bool keepLength)
        : writer(w), levels(channels), quiet(channels, 0), inFrames(inputFrames), skip(latency),
          quietSpan((int)std::lround(0.2 * rate)), longestTail((std::int64_t)(60.0 * rate)), keep(keepLength)
    {
    }

    // count frames of the plug-in's output.
    void add(const juce::AudioBuffer<float>& block, int count)
    {
        int from = (int)std::min<std::int64_t>(skip, count);
        skip -= from;
        // Up to the input's length, everything.
        const int body = (int)std::min<std::int64_t>(count - from, std::max<std::int64_t>(0, inFrames - written));
        write(block, from, body);
        from += body;
        if (keep)
            return;
        // The tail: quiet frames wait until a louder one follows them.
        for (; from < count && !finished(); ++from) {
            bool loud = false;
            for (int c = 0; c < block.getNumChannels() && c < quiet.getNumChannels(); ++c)
                loud = loud || !(std::abs(block.getSample(c, from)) < quietLevel);
            if (loud) {
                flushQuiet();
                write(block, from, 1);
            } else {
                if (quietFrames == quiet.getNumSamples())
                    quiet.setSize(quiet.getNumChannels(), std::max(1024, quietFrames * 2), true, true);
                for (int c = 0; c < quiet.getNumChannels(); ++c)
                    quiet.setSample(c, quietFrames, block.getSample(c, from));
                ++quietFrames;
            }
        }
    }

    bool finished() const
    {
        return written + quietFrames >= inFrames &&
               (keep || quietFrames >= quietSpan || written + quietFrames - inFrames >= longestTail);
    }
    std::int64_t frames() const { return written; }
    nlohmann::json levelsJson() const { return levels.json(); }

private:
    static constexpr float quietLevel = 1.0e-6f; // -120 dB

    void write(const juce::AudioBuffer<float>& block, int from, int count)
    {
        if (count <= 0)
            return;
        std::vector<const float*> at;
        for (int c = 0; c < quiet.getNumChannels(); ++c)
            at.push_back(block.getReadPointer(c, from));
        writer.write([&](int c) { return at[(std::size_t)c]; }, (std::size_t)count);
        levels.add(at.data(), count);
        written += count;
    }
    void flushQuiet()
    {
        write(quiet, 0, quietFrames);
        quietFrames = 0;
    }

    qvltool::WavWriter& writer;
    Levels levels;
    juce::AudioBuffer<float> quiet;
    int quietFrames = 0;
    std::int64_t inFrames, skip, written = 0;
    int quietSpan;
    std::int64_t longestTail;
    bool keep;
};

} // namespace qvlhost
