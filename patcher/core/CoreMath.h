#pragma once
// Small arithmetic and list helpers shared by the graph's top level.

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

// A number box's display format from a "format" message (0 to 6); a NaN leaves the
// current format as it is.
inline int numberFormatFrom(double v, int current) noexcept
{
    if (v != v)
        return current;
    return static_cast<int>(clampValue(std::trunc(v), 0.0, 6.0));
}

// Number-box rule: format 6 keeps the value, any other format truncates toward zero.
inline double applyNumberFormat(double v, int format) noexcept { return format == 6 ? v : std::trunc(v); }

// `l` as the one-item list [v].
inline void setOneItem(list& l, double v) noexcept
{
    l.length = 1;
    l[0] = v;
}

} // namespace GRAPH::core
