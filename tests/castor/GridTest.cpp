/*
 * Checks the mapping of directions in radians onto a grid of one-degree cells, and the conversion
 * between spherical and Cartesian coordinates. A cell is row * 360 + column, with rows counting
 * elevation up from -90 degrees and columns counting azimuth. Two forms of sph2idx are compared:
 * the matrix form prints a report and throws on bad input, while the scalar form returns false.
 */
#include "castor/grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using castor::matrix;

// Goes through the matrix form with single-element matrices, so a direction without a cell throws
// here.
std::uint64_t cellOf(float az, float el)
{
    return static_cast<std::uint64_t>(castor::sph2idx(matrix<float>(az), matrix<float>(el)));
}

constexpr float deg = castor::grid::degree;

TEST(DirectionGrid, CellsOfKnownDirections)
{
    struct Case {
        float az, el;
        std::uint64_t cell;
    };
    const float pi = 3.14159265358979f;
    // Worked through the formula: 90 * 360 + 90 = 32490 for a quarter turn, and row 170, column
    // 180 gives 61380 for the direction past the pole. Whole turns drop out, so the last case must
    // share the cell of 0.1.
    const Case cases[] = {
        {0.0f, 0.0f, 32400},         // row 90, column 0
        {pi / 2, 0.0f, 32490},       // column 90
        {-pi / 2, 0.0f, 32670},      // column 270
        {0.0f, pi / 2, 64980},       // upper pole: row 180; cos(pi/2) < 0 in float turns
        {0.0f, -pi / 2, 180},        // the azimuth to column 180 at both poles
        {359.6f * deg, 0.0f, 32400}, // rounds to column 360 -> column 0
        {359.4f * deg, 0.0f, 32759}, // column 359
        {0.0f, 100.0f * deg, 61380}, // over the pole: azimuth 180, elevation 80
        {4 * pi + 0.1f, 0.0f, cellOf(0.1f, 0.0f)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cellOf(c.az, c.el), c.cell) << c.az << " " << c.el;
}

TEST(DirectionGrid, MatrixFormMatchesScalarFormAndKeepsShape)
{
    matrix<float> az(2, 3), el(2, 3);
    for (std::uint64_t k = 0; k < 6; ++k) {
        // The azimuths run from negative to beyond pi, and the elevations stay just inside both
        // poles.
        az(k) = -3.0f + 1.37f * float(k);
        el(k) = -1.5f + 0.61f * float(k);
    }
    const matrix<std::uint64_t> idx = castor::sph2idx(az, el);
    ASSERT_EQ(idx.rows, 2u);
    ASSERT_EQ(idx.cols, 3u);
    for (std::uint64_t k = 0; k < 6; ++k) {
        std::uint64_t c = 0;
        ASSERT_TRUE(castor::sph2idx(az(k), el(k), c));
        EXPECT_EQ(idx(k), c);
        EXPECT_LT(c, castor::grid::cells);
    }
}

TEST(DirectionGrid, EveryFiniteDirectionStaysInsideTheGrid)
{
    // A dense sweep, including angles far outside one turn.
    for (float az = -40.0f; az <= 40.0f; az += 0.0731f)
        for (float el = -7.0f; el <= 7.0f; el += 0.0917f) {
            // The bound is exclusive: 181 rows of 360 columns make 65160 cells, so 65159 is the
            // last valid index. Rounding up at the end of a row or at a pole is where an index
            // could slip past it.
            std::uint64_t c = 0;
            ASSERT_TRUE(castor::sph2idx(az, el, c));
            ASSERT_LT(c, castor::grid::cells);
        }
}

TEST(DirectionGrid, DirectionsWithoutCellAreReported)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Starts at a recognizable value to show that a failed lookup leaves the output alone.
    std::uint64_t c = 7;
    EXPECT_FALSE(castor::sph2idx(nan, 0.0f, c));
    EXPECT_FALSE(castor::sph2idx(0.0f, inf, c));
    EXPECT_EQ(c, 7u);
    // The report goes to standard output before the exception leaves the function, so capture has
    // to begin first.
    testing::internal::CaptureStdout();
    EXPECT_THROW(castor::sph2idx(matrix<float>(nan), matrix<float>(0.0f)), castor::error);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("with function 'castor::sph2idx'"), std::string::npos);
}

TEST(DirectionGrid, ShapeMismatchIsReported)
{
    testing::internal::CaptureStdout();
    // Both matrices have two elements, so comparing counts would not be enough; the shapes must
    // agree.
    EXPECT_THROW(castor::sph2idx(matrix<float>(1, 2), matrix<float>(2, 1)), castor::error);
    EXPECT_THROW(castor::sph2cart(matrix<float>(1, 2), matrix<float>(1, 2), matrix<float>(1, 3)), castor::error);
    EXPECT_THROW(castor::cart2sph(matrix<float>(1, 2), matrix<float>(2, 1), matrix<float>(1, 2)), castor::error);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("castor::cart2sph':\nMatrix dimensions must agree.\n\n"), std::string::npos);
}

TEST(DirectionGrid, CartesianRoundTrip)
{
    const auto [x, y, z] = castor::sph2cart(matrix<float>(0.5f), matrix<float>(0.25f), matrix<float>(2.0f));
    const auto [a, e, r] = castor::cart2sph(x, y, z);
    EXPECT_NEAR(static_cast<float>(a), 0.5f, 1e-6f);
    EXPECT_NEAR(static_cast<float>(e), 0.25f, 1e-6f);
    EXPECT_NEAR(static_cast<float>(r), 2.0f, 1e-6f);

    // Float angles with a double radius must give results readable as double.
    const auto [xd, yd, zd] = castor::sph2cart(matrix<float>(0.0f), matrix<float>(0.0f), matrix<double>(3.0));
    EXPECT_EQ(static_cast<double>(xd), 3.0);
    EXPECT_EQ(static_cast<double>(zd), 0.0);

    const auto [a0, e0, r0] = castor::cart2sph(matrix<float>(0.0f), matrix<float>(0.0f), matrix<float>(0.0f));
    EXPECT_EQ(static_cast<float>(r0), 0.0f);
    // At the origin the radius is 0 and no elevation is defined, so callers have to look at the
    // radius before using the angles.
    EXPECT_TRUE(std::isnan(static_cast<float>(e0)));
}

} // namespace
