// The direction grid's cell of a source, as castor::sph2idx gives it, without its
// trigonometry where that cannot change the cell. castor's cell comes from the
// angles' round trip through Cartesian coordinates (float sines and cosines, then
// asin and atan2), which moves them by well under a thousandth of a degree away
// from the poles; its rounding to whole degrees then gives what the angles' own
// rounding gives, unless an angle lies within that distance of a half degree. A
// head tracker turns every source every block: the round trip was most of a
// block's direction look-ups.
#pragma once

#include "castor/grid.h"

#include <cmath>
#include <cstdint>

// azimuth >= 0 and elevation in [-pi/2, pi/2], radians; false for a direction
// without a cell.
inline bool gridCell(float azimuth, float elevation, std::uint64_t& cell) noexcept
{
    using namespace castor::grid;
    constexpr float margin = 0.01f; // degrees from a half degree
    const float a = azimuth / degree, e = (elevation + halfPi) / degree;
    if (a >= 0.0f && a < 360.0f && e > 1.0f && e < 179.0f) {
        const float ra = std::round(a), re = std::round(e);
        if (std::abs(std::abs(a - ra) - 0.5f) > margin && std::abs(std::abs(e - re) - 0.5f) > margin) {
            cell = static_cast<std::uint64_t>(re) * columns + (ra == 360.0f ? 0 : static_cast<std::uint64_t>(ra));
            return true;
        }
    }
    return castor::sph2idx(azimuth, elevation, cell);
}
