/*
 * Picks the transform with the fewest estimated operations per hop, doubling the size until one
 * part holds the whole response.
 */
#include "bench/renderer/FramesConvolver.h"

#include <cmath>

namespace rendererbench {

FramesLayout framesLayoutFor(int block, int taps, int sources)
{
    FramesLayout best;
    double cheapest = 1e300;
    // Starts at 1: k = 0 would make length zero, the divisor of parts.
    for (int k = 1;; ++k) {
        const int m = block << k, length = m - block, parts = (taps + length - 1) / length;
        const double cost = (sources + outputs) * 2.5 * m * std::log2(m) + sources * parts * (m / 2 + 1) * 2 * 8.0;
        if (cost < cheapest) {
            cheapest = cost;
            best = FramesLayout{m, length, parts};
        }
        if (parts == 1)
            return best;
    }
}

} // namespace rendererbench
