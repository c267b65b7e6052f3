// The renderer's grid cells against castor's: every direction, near half degrees
// and near the poles too, gets the same cell (a source must never sound from a
// neighbouring direction because of the shortcut).
#include "renderer/GridCell.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr float degree = castor::grid::degree;

void expectCastorsCell(float azimuth, float elevation)
{
    std::uint64_t want = 7, got = 7;
    const bool had = castor::sph2idx(azimuth, elevation, want);
    ASSERT_EQ(gridCell(azimuth, elevation, got), had) << azimuth << ", " << elevation;
    ASSERT_EQ(got, want) << "azimuth " << azimuth / degree << ", elevation " << elevation / degree;
}

TEST(GridCell, EveryDirectionHasCastorsCell)
{
    const std::vector<float> elevations = {0.0f, 0.5f, -0.5f, 45.0f, -45.3f, 88.49f, 88.9f, -89.5f, 90.0f, -90.0f};
    for (float e : elevations)
        for (int k = 0; k <= 720'000; ++k)
            expectCastorsCell(static_cast<float>(k) * 0.0005f * degree, e * degree);
    for (float a : {0.0f, 0.5f, 10.5f, 179.5f, 180.0f, 359.5f, 359.9f, 360.0f, 725.0f})
        for (int k = -180'000; k <= 180'000; ++k)
            expectCastorsCell(a * degree, static_cast<float>(k) * 0.0005f * degree);
    // whole and half degrees, and the floats next to them
    for (int d = 0; d <= 720; ++d)
        for (int f = -90; f <= 90; f += 15) {
            float a = static_cast<float>(d) * 0.5f * degree, e = static_cast<float>(f) * degree;
            for (int step = 0; step < 4; ++step) {
                expectCastorsCell(a, e);
                expectCastorsCell(a, std::nextafter(e, 2.0f));
                a = std::nextafter(a, step < 2 ? 10.0f : -1.0f);
            }
        }
    std::mt19937 gen(4);
    std::uniform_real_distribution<float> az(0.0f, 7.0f), el(-castor::grid::halfPi, castor::grid::halfPi);
    for (int k = 0; k < 1'000'000; ++k)
        expectCastorsCell(az(gen), el(gen));
}

TEST(GridCell, DirectionsWithoutACellHaveNone)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (auto [a, e] : {std::pair{nan, 0.0f}, {0.0f, nan}, {inf, 0.0f}, {1.0f, -inf}})
        expectCastorsCell(a, e);
}

} // namespace
