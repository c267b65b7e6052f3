// The dataset's directions (rings of nearly equal spacing from -45 to 90 degrees)
// and the one-degree grid table that names, for every cell, the nearest of them.
#pragma once

#include <cstdint>
#include <vector>

namespace binogen {

struct DirectionLayout {
    std::vector<float> azimuth;      // radians, 0 ... just under 2 pi
    std::vector<float> elevation;    // radians
    std::vector<int> ringSize;       // directions per ring, lowest ring first
    std::vector<std::int32_t> table; // 65160 cells -> direction index
};

// Ring elevations in degrees: `below` rings evenly from `lowest` up to the horizon
// (both included), then rings every `step` degrees above it up to 90.
std::vector<double> ringElevations(double lowest, int below, double step);

// `count` directions on rings at the given elevations (degrees, ascending, the last
// one 90): each ring holds directions evenly spaced in azimuth from 0, in proportion
// to its circumference; the top ring is the single direction straight up.
DirectionLayout makeLayout(int count, const std::vector<double>& ringsDegrees);

// Fills layout.table: every cell gets the direction with the largest cosine to
// the cell's own direction (ties: the lower index).
void fillTable(DirectionLayout& layout);

// Index of the first direction whose own grid cell leads to another direction,
// or -1 when every direction finds itself.
int firstUnreachableDirection(const DirectionLayout& layout);

} // namespace binogen
