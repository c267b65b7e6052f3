/*
 * Spreads a fixed number of directions over elevation rings and builds a lookup from one-degree
 * grid cells to the nearest direction. Ring elevations feed makeLayout, which lays the directions
 * out ring by ring from the lowest; fillTable relies on that order to turn a ring and a position
 * into an index. The table must be filled before firstUnreachableDirection reads it.
 */
#include "tools/binogen/DirectionLayout.h"

#include "castor/grid.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>

namespace binogen {

namespace {
constexpr double pi = std::numbers::pi;

struct Unit {
    double x, y, z;
};

Unit unitOf(double az, double el) { return {std::cos(az) * std::cos(el), std::sin(az) * std::cos(el), std::sin(el)}; }
} // namespace

std::vector<double> ringElevations(double lowest, int below, double step)
{
    std::vector<double> out;
    // Dividing by below - 1 makes both ends exact: lowest -45 with 4 rings gives -45, -30, -15 and
    // 0.
    for (int k = 0; k < below; ++k)
        out.push_back(lowest - lowest * k / (below - 1));
    // Starts at 1 because the horizon is already in the list; the small tolerance keeps the 90
    // degree ring when k * step rounds slightly above it.
    for (int k = 1; k * step <= 90.0 + 1e-9; ++k)
        out.push_back(k * step);
    return out;
}

DirectionLayout makeLayout(int count, const std::vector<double>& ringsDegrees)
{
    const int rings = static_cast<int>(ringsDegrees.size());
    // The last ring must be exactly 90, as it is left out of the sharing below and appended as a
    // single direction.
    if (rings < 2 || count < rings || ringsDegrees.back() != 90.0)
        throw std::invalid_argument("unsuitable rings");
    DirectionLayout layout;
    std::vector<double> ringElevation(static_cast<size_t>(rings));
    for (size_t k = 0; k < ringElevation.size(); ++k)
        ringElevation[k] = ringsDegrees[k] * pi / 180.0;

    // Directions per ring in proportion to the ring's circumference, rounded by
    // largest remainder so that they add up exactly; the top ring holds one.
    const int spread = count - 1;
    double total = 0.0;
    for (size_t k = 0; k + 1 < ringElevation.size(); ++k)
        total += std::cos(ringElevation[k]);
    std::vector<double> ideal(static_cast<size_t>(rings - 1));
    std::vector<int> size(static_cast<size_t>(rings - 1));
    int assigned = 0;
    // For rings 0, 60 and 90 with count 8, spread is 7 and the cosines 1 and 0.5 sum to 1.5. The
    // ideals 4.67 and 2.33 round down to 4 and 2, and the one left over goes to the larger
    // remainder, giving 5, 2 and 1. The minimum of one keeps a ring near the top from being empty.
    for (size_t k = 0; k < size.size(); ++k) {
        ideal[k] = spread * std::cos(ringElevation[k]) / total;
        size[k] = std::max(1, static_cast<int>(std::floor(ideal[k])));
        assigned += size[k];
    }
    std::vector<size_t> order(size.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Stable, so rings with equal remainders are served lowest first and the layout is repeatable.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return ideal[a] - size[a] > ideal[b] - size[b]; });
    for (size_t i = 0; assigned < spread; i = (i + 1) % order.size(), ++assigned)
        ++size[order[i]];

    for (size_t k = 0; k < size.size(); ++k) {
        layout.ringSize.push_back(size[k]);
        for (int j = 0; j < size[k]; ++j) {
            layout.azimuth.push_back(static_cast<float>(2.0 * pi * j / size[k]));
            layout.elevation.push_back(static_cast<float>(ringElevation[k]));
        }
    }
    layout.ringSize.push_back(1);
    layout.azimuth.push_back(0.0f);
    layout.elevation.push_back(static_cast<float>(pi / 2.0));
    return layout;
}

void fillTable(DirectionLayout& layout)
{
    const size_t n = layout.azimuth.size();
    std::vector<Unit> unit(n);
    for (size_t i = 0; i < n; ++i)
        unit[i] = unitOf(layout.azimuth[i], layout.elevation[i]);
    // Index of each ring's first direction, a running sum: sizes 5, 2 and 1 start at 0, 5 and 7.
    std::vector<size_t> ringStart;
    size_t start = 0;
    for (int s : layout.ringSize) {
        ringStart.push_back(start);
        start += static_cast<size_t>(s);
    }

    layout.table.assign(castor::grid::cells, 0);
    for (std::uint64_t row = 0; row < castor::grid::rowsCount; ++row) {
        for (std::uint64_t col = 0; col < castor::grid::columns; ++col) {
            const double az = static_cast<double>(col) * pi / 180.0;
            // Row 0 is straight down, row 90 the horizon and row 180 straight up.
            const double el = (static_cast<double>(row) - 90.0) * pi / 180.0;
            const Unit c = unitOf(az, el);
            // Below any possible cosine, so the first candidate is always taken.
            double best = -2.0;
            size_t bestIndex = 0;
            // Along a ring the cosine falls with the azimuth difference, so only the
            // ring's directions next to the cell's azimuth can be the nearest.
            for (size_t r = 0; r < layout.ringSize.size(); ++r) {
                const long size = layout.ringSize[r];
                const long centre = std::lround(az / (2.0 * pi) * static_cast<double>(size));
                for (long j = centre - 1; j <= centre + 1; ++j) {
                    // The double modulo wraps both ends of the ring, including j = -1. With 8
                    // directions and azimuth 350 degrees, centre is 8 and the candidates are 7, 0
                    // and 1.
                    const size_t i = ringStart[r] + static_cast<size_t>(((j % size) + size) % size);
                    const double cosine = c.x * unit[i].x + c.y * unit[i].y + c.z * unit[i].z;
                    // Wrapping can visit a ring's last index before its first, so the lower index
                    // has to be chosen explicitly on a tie.
                    if (cosine > best || (cosine == best && i < bestIndex)) {
                        best = cosine;
                        bestIndex = i;
                    }
                }
            }
            layout.table[row * castor::grid::columns + col] = static_cast<std::int32_t>(bestIndex);
        }
    }
}

int firstUnreachableDirection(const DirectionLayout& layout)
{
    for (size_t i = 0; i < layout.azimuth.size(); ++i) {
        std::uint64_t cell = 0;
        if (!castor::sph2idx(layout.azimuth[i], layout.elevation[i], cell))
            return static_cast<int>(i);
        const size_t j = static_cast<size_t>(layout.table[cell]);
        if (j == i)
            continue;
        float x1, y1, z1, x2, y2, z2;
        castor::sph2cart(layout.azimuth[i], layout.elevation[i], 1.0f, x1, y1, z1);
        castor::sph2cart(layout.azimuth[j], layout.elevation[j], 1.0f, x2, y2, z2);
        // Another index still counts as found when its point agrees within 1e-6 on each axis, so
        // directions that coincide are not reported.
        if (std::abs(x2 - x1) > 1e-6f || std::abs(y2 - y1) > 1e-6f || std::abs(z2 - z1) > 1e-6f)
            return static_cast<int>(i);
    }
    return -1;
}

} // namespace binogen
