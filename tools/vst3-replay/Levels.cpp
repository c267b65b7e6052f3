/*
 * Turns rendered audio into figures: the dB level of a range, linear peak and RMS per channel, and
 * a level curve for the first two channels. The curve is built from repeated calls of the range
 * measurement, while the per-channel figures are summed separately over the whole buffer.
 */
#include "tools/vst3-replay/Levels.h"

#include <algorithm>
#include <cmath>

namespace qvlreplay {

double levelDb(const juce::AudioBuffer<float>& out, int ch, int from, int count)
{
    from = std::clamp(from, 0, out.getNumSamples());
    // The mean covers only frames that exist: from 900 with count 200 in 1000 samples measures
    // 100.
    count = std::clamp(count, 0, out.getNumSamples() - from);
    if (ch >= out.getNumChannels() || count <= 0)
        return -200.0;
    double s = 0.0;
    const float* d = out.getReadPointer(ch);
    for (int i = from; i < from + count; ++i)
        s += double(d[i]) * d[i];
    const double rms = std::sqrt(s / count);
    // The threshold 1e-10 is itself -200 dB, so the scale has no jump there; it also keeps zero
    // away from the logarithm.
    return rms > 1e-10 ? 20.0 * std::log10(rms) : -200.0;
}

nlohmann::json channelLevels(const juce::AudioBuffer<float>& out)
{
    nlohmann::json peak = nlohmann::json::array(), rms = nlohmann::json::array();
    int firstSound = -1;
    bool finite = true;
    for (int c = 0; c < out.getNumChannels(); ++c) {
        double p = 0.0, s = 0.0;
        const float* d = out.getReadPointer(c);
        for (int i = 0; i < out.getNumSamples(); ++i) {
            if (!std::isfinite(d[i]))
                finite = false;
            // A NaN leaves the peak as it was, so it shows in the finite flag and the RMS instead.
            p = std::max(p, (double)std::abs(d[i]));
            s += double(d[i]) * d[i];
            // Keeps the earliest frame over all channels, or -1 if none exceeds the threshold.
            if (std::abs(d[i]) > 1e-4f && (firstSound < 0 || i < firstSound))
                firstSound = i;
        }
        peak.push_back(p);
        rms.push_back(out.getNumSamples() > 0 ? std::sqrt(s / out.getNumSamples()) : 0.0);
    }
    return {{"peak", peak}, {"rms", rms}, {"firstSoundFrame", firstSound}, {"finite", finite}};
}

nlohmann::json envelope(const juce::AudioBuffer<float>& out, double rate)
{
    const int window = std::max(1, (int)std::lround(rate / 100.0));
    nlohmann::json ears = nlohmann::json::array();
    for (int c = 0; c < std::min(2, out.getNumChannels()); ++c) {
        nlohmann::json levels = nlohmann::json::array();
        // Only whole windows count: 1000 frames at 48000 Hz give two of 480, and the last 40 are
        // left out.
        for (int from = 0; from + window <= out.getNumSamples(); from += window)
            levels.push_back(std::round(levelDb(out, c, from, window) * 100.0) / 100.0);
        ears.push_back(levels);
    }
    return {{"windowFrames", window}, {"ears", ears}};
}

} // namespace qvlreplay
