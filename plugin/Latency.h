#pragma once
// The plug-in's latency in samples.
#include <cmath>
#include <cstdint>

namespace VX {

// Delay of the signal path for an engine block of b samples at fs: half the engine
// block in the renderer plus the delay inside the impulse responses (one sample less
// at 96 kHz, whose datasets start one sample earlier).
inline int computeLatencySamples(double fs, int b) noexcept
{
    const double v = 0.5 * b + 0.0009398242055442867 * fs + 130.553752535497;
    const double r = v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5);
    int latency = static_cast<int>(r + 11.0);
    if (static_cast<std::int32_t>(fs) == 96000)
        latency -= 1;
    return latency;
}

} // namespace VX
