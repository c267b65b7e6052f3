/*
 * Keeps a running peak and sum of squares for each channel, so levels of any length need no stored
 * audio; the JSON is worked out from these on request.
 */
#pragma once
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qvlhost {

// Peak and RMS per channel of what is written, gathered block by block.
class Levels {
public:
    explicit Levels(int channels) : peak((std::size_t)channels), sum((std::size_t)channels) {}
    void add(const float* const* audio, int count)
    {
        for (std::size_t c = 0; c < peak.size(); ++c)
            for (int i = 0; i < count; ++i) {
                const double v = audio[c][i];
                // Once false it stays false: a single NaN or infinity in one channel marks the
                // levels of all channels.
                finite = finite && std::isfinite(v);
                peak[c] = std::max(peak[c], std::abs(v));
                sum[c] += v * v;
            }
        frames += count;
    }
    nlohmann::json json() const
    {
        nlohmann::json p = nlohmann::json::array(), r = nlohmann::json::array();
        for (std::size_t c = 0; c < peak.size(); ++c) {
            p.push_back(finite ? nlohmann::json(peak[c]) : nlohmann::json("non-finite"));
            // The samples 0.5 and -0.5 sum to 0.5 over 2 frames, giving an RMS of 0.5. No frames
            // give 0, non-finite audio -1.
            r.push_back(finite && frames > 0 ? nlohmann::json(std::sqrt(sum[c] / (double)frames))
                                             : nlohmann::json(finite ? 0.0 : -1.0));
        }
        return {{"peak", p}, {"rms", r}};
    }

private:
    std::vector<double> peak, sum;
    std::int64_t frames = 0;
    bool finite = true;
};

} // namespace qvlhost
