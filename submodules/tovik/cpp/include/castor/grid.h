// castor: directions as (azimuth, elevation) pairs in radians, their Cartesian
// vectors, and the one-degree direction grid of 360 azimuth columns by 181
// elevation rows (cell = row * 360 + column; the cell stands for azimuth
// `column` degrees and elevation `row - 90` degrees).
//
// The plug-in and the dataset generator both compute grid cells with the
// functions of this header, so a dataset's table and the plug-in's lookups
// agree bit for bit. Every matrix function works element by element through
// the scalar functions below; do not compile this code with -ffast-math or with
// floating-point contraction.
#pragma once

#include "castor/matrix.h"

#include <cmath>
#include <cstdint>
#include <tuple>

namespace castor {

namespace grid {
inline constexpr float twoPi = 6.2831855f;
inline constexpr float halfPi = 1.5707964f;
inline constexpr float degree = 0.017453292f;
inline constexpr std::uint64_t columns = 360;
inline constexpr std::uint64_t rowsCount = 181;
inline constexpr std::uint64_t cells = columns * rowsCount; // 65160
} // namespace grid

// The float trigonometric functions of the grid. Each is evaluated in double and
// rounded once to float, which gives the correctly rounded float result except
// in vanishingly rare cases, whatever math library or processor variant runs
// it; single-precision library functions may differ in their last bit between
// machines, and a grid cell must not.
namespace grid {
inline float sin(float x) noexcept { return static_cast<float>(std::sin(static_cast<double>(x))); }
inline float cos(float x) noexcept { return static_cast<float>(std::cos(static_cast<double>(x))); }
inline float asin(float x) noexcept { return static_cast<float>(std::asin(static_cast<double>(x))); }
inline float atan2(float y, float x) noexcept
{
    return static_cast<float>(std::atan2(static_cast<double>(y), static_cast<double>(x)));
}
} // namespace grid

// x = cos(az) * r * cos(el), y = sin(az) * r * cos(el), z = sin(el) * r, in float.
inline void sph2cart(float az, float el, float r, float& x, float& y, float& z) noexcept
{
    const float ce = grid::cos(el);
    x = grid::cos(az) * r * ce;
    y = grid::sin(az) * r * ce;
    z = grid::sin(el) * r;
}

// The same with a double radius: float sines and cosines, double products.
inline void sph2cart(float az, float el, double r, double& x, double& y, double& z) noexcept
{
    const double ce = static_cast<double>(grid::cos(el));
    x = static_cast<double>(grid::cos(az)) * r * ce;
    y = static_cast<double>(grid::sin(az)) * r * ce;
    z = static_cast<double>(grid::sin(el)) * r;
}

// Radius from squares summed in double; elevation and azimuth in float.
inline void cart2sph(float x, float y, float z, float& az, float& el, float& r) noexcept
{
    const double dx = x, dy = y, dz = z;
    r = static_cast<float>(std::sqrt(dx * dx + dy * dy + dz * dz));
    el = grid::asin(z / r);
    az = grid::atan2(y, x);
}

// The grid cell of one direction. Returns false, leaving `cell` untouched, for
// a direction that has no cell (a NaN or infinite angle).
inline bool sph2idx(float az, float el, std::uint64_t& cell) noexcept
{
    if (!std::isfinite(az) || !std::isfinite(el))
        return false;
    float x, y, z, a, e, r;
    sph2cart(az, el, 1.0f, x, y, z);
    cart2sph(x, y, z, a, e, r);
    const float fd = std::round(std::fmod(a + grid::twoPi, grid::twoPi) / grid::degree);
    const float fe = std::round((e + grid::halfPi) / grid::degree);
    if (!(fd >= 0.0f && fd <= 360.0f && fe >= 0.0f && fe <= 180.0f))
        return false;
    std::int32_t d = static_cast<std::int32_t>(fd);
    const std::int32_t ei = static_cast<std::int32_t>(fe);
    if (d == 360)
        d = 0;
    cell = static_cast<std::uint64_t>(ei) * grid::columns + static_cast<std::uint64_t>(d);
    return true;
}

namespace detail {
// Applies f(a, b, c, x, y, z) element by element to three equal-shaped inputs.
template <class R, class A, class B, class C, class F>
std::tuple<matrix<R>, matrix<R>, matrix<R>> map3(const matrix<A>& a, const matrix<B>& b, const matrix<C>& c, F f,
                                                 const char* function)
{
    if (!a.sameshape(b) || !a.sameshape(c))
        CASTOR_ERROR(function, "Matrix dimensions must agree.");
    matrix<R> x(a.rows, a.cols), y(a.rows, a.cols), z(a.rows, a.cols);
    for (std::size_t k = 0; k < a.values.size(); ++k)
        f(a.values[k], b.values[k], c.values[k], x.values[k], y.values[k], z.values[k]);
    return {std::move(x), std::move(y), std::move(z)};
}
} // namespace detail

// (x, y, z) of directions at a radius, all float.
inline std::tuple<matrix<float>, matrix<float>, matrix<float>> sph2cart(const matrix<float>& az,
                                                                        const matrix<float>& el, const matrix<float>& r)
{
    return detail::map3<float>(
        az, el, r, [](float a, float e, float q, float& x, float& y, float& z) { sph2cart(a, e, q, x, y, z); },
        "castor::sph2cart");
}

// (x, y, z) of float directions at a double radius, in double.
inline std::tuple<matrix<double>, matrix<double>, matrix<double>>
sph2cart(const matrix<float>& az, const matrix<float>& el, const matrix<double>& r)
{
    return detail::map3<double>(
        az, el, r, [](float a, float e, double q, double& x, double& y, double& z) { sph2cart(a, e, q, x, y, z); },
        "castor::sph2cart");
}

// (azimuth, elevation, radius) of Cartesian vectors.
inline std::tuple<matrix<float>, matrix<float>, matrix<float>> cart2sph(const matrix<float>& x, const matrix<float>& y,
                                                                        const matrix<float>& z)
{
    return detail::map3<float>(
        x, y, z, [](float a, float b, float c, float& az, float& el, float& r) { cart2sph(a, b, c, az, el, r); },
        "castor::cart2sph");
}

// Grid cells of matrices of directions. A direction without a cell (a NaN or
// infinite angle) is reported instead of being given an index outside the grid.
inline matrix<std::uint64_t> sph2idx(const matrix<float>& az, const matrix<float>& el)
{
    if (!az.sameshape(el))
        CASTOR_ERROR("castor::sph2idx", "Matrix dimensions must agree.");
    matrix<std::uint64_t> idx(az.rows, az.cols);
    for (std::size_t k = 0; k < az.values.size(); ++k)
        if (!sph2idx(az.values[k], el.values[k], idx.values[k]))
            CASTOR_ERROR("castor::sph2idx", "Directions must be finite angles.");
    return idx;
}

} // namespace castor
