#pragma once
#include <nlohmann/json.hpp>

#include "tools/vst3-replay/Session.h"

namespace qvlreplay {

// Prepare and release cycles that vary the rate, the channel count and the block size
// (a host whose project or device settings change), a few blocks each. Every
// probeEvery-th cycle prepares one fixed configuration (the first); the resident size
// after those tells whether repeated prepares come back to one footprint. The others
// draw their configuration at random (seeded). freshThreads: each cycle on a new thread.
nlohmann::json runPrepareCycles(Session& session, int cycles, int probeChannels, int probeEvery, unsigned seed,
                                int maxBlock, bool freshThreads);

} // namespace qvlreplay
