/*
 * Derives the latency and the accepted sample rates from the rate alone. The generated peak table
 * decides which rates sound and adds the datasets' share of the delay.
 */
#include "plugin/Latency.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "DatasetPeaks.h" // generated with the datasets
#include "plugin/EngineRunner.h"
#include "renderer/BinauralRenderer.h"

namespace VX {

int computeLatencySamples(double fs) noexcept
{
    const int e = EngineRunner::engineBlockFor(fs);
    if (e <= 0)
        return 0;
    // The renderer runs on engine blocks; the limiter looks ahead.
    int latency = EngineRunner::addedDelayFor(fs) + BinauralRenderer::delayFor(e) + outputLookaheadFor(fs);
    // A rate without a row adds nothing here and keeps the other three parts.
    for (const auto& p : qvl::datasets::frontalPeaks)
        if (p.sampleRate == static_cast<int>(fs))
            latency += p.music; // the default Mode's datasets
    return latency;
}

// NaN fails both comparisons and is refused too.
bool isRunnableSampleRate(double fs) noexcept { return fs > 0.0 && fs <= highestSampleRate; }

bool isSupportedSampleRate(double fs) noexcept
{
    for (const auto& p : qvl::datasets::frontalPeaks)
        if (static_cast<double>(p.sampleRate) == fs)
            return true;
    return false;
}

std::string unsupportedRateNotice(double fs)
{
    char text[160];
    // Seven significant digits without trailing zeros: 11025 Hz reads "11.025".
    std::snprintf(text, sizeof text, "No sound at %.7g kHz: Quenvale Zuzuzor sounds at 44.1, 48, 88.2, 96 and 192 kHz.",
                  fs / 1000.0);
    return text;
}

int outputLookaheadFor(double fs) noexcept
{
    // Rounded to whole samples: 44100 Hz gives 44. The cap bounds the result at 10000, so the
    // conversion to int cannot overflow.
    return fs > 0.0 ? static_cast<int>(std::lround(std::min(fs, 1.0e7) * 0.001)) : 0;
}

} // namespace VX
