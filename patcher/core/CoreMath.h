#pragma once
// Small arithmetic shared by the graph's top level.

#include "runtime/PatcherHelpers.h"

#include <cmath>

namespace GRAPH::core {

using GRAPH::roundHalfAway;

inline double clampValue(double v, double lo, double hi) noexcept
{
    // Written so that a NaN falls through both tests unchanged.
    if (v < lo)
        return lo;
    if (v > hi)
        return hi;
    return v;
}

// Number-box rule: format 6 keeps the value, any other format truncates toward zero.
inline double applyNumberFormat(double v, int format) noexcept
{
    return format == 6 ? v : std::trunc(v);
}

} // namespace GRAPH::core
