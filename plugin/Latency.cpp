#include "plugin/Latency.h"

#include <cmath>

#include "DatasetPeaks.h" // generated with the datasets
#include "plugin/EngineRunner.h"
#include "renderer/BinauralRenderer.h"

namespace VX {

int computeLatencySamples(double fs) noexcept
{
    const int e = EngineRunner::engineBlockFor(fs);
    if (e <= 0)
        return 0;
    // The renderer runs on engine blocks; the limiter looks 1 ms ahead.
    int latency =
        EngineRunner::addedDelayFor(fs) + BinauralRenderer::delayFor(e) + static_cast<int>(std::lround(fs * 0.001));
    for (const auto& p : qvl::datasets::frontalPeaks)
        if (p.sampleRate == static_cast<int>(fs))
            latency += p.music; // the default Mode's datasets
    return latency;
}

} // namespace VX
