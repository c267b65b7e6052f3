/*
 * Checks direction lists, rotates them against the listener's head and shapes the lists that go
 * with them. Directions travel as (azimuth, elevation) pairs in degrees and become unit vectors
 * only inside the rotation. The functions share no state: results go into a list owned by the
 * caller, whose storage is reused.
 */
#include "patcher/core/SourceDirections.h"

#include "patcher/core/CoreMath.h"

#include <algorithm>
#include <cmath>

namespace GRAPH::core {

const double kRoomDirections[16] = {-45, 45, 45, 45, 135, 45, -135, 45, -45, -35, 45, -35, 135, -35, -135, -35};

namespace {
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kMinElevation = -1.5533430342749532; // -89 degrees
constexpr double kMaxElevation = 1.5707963267948966;  // +90 degrees

double itemOrZero(const list& l, std::uint64_t i) noexcept { return i < l.size() ? l.data()[i] : 0.0; }
} // namespace

bool isFiniteList(const list& values) noexcept
{
    for (double v : values)
        if (!std::isfinite(v))
            return false;
    return true;
}

bool isValidPositionsList(const list& positions) noexcept
{
    const std::uint64_t n = positions.size();
    // Directions come in pairs, so 3 values are refused, as are an empty list and one of 66
    // values.
    if (n == 0 || (n % 2) != 0 || n > kMaxPositionValues)
        return false;
    return isFiniteList(positions);
}

void rotateSources(const list& combined, const list& angles, double orientation, list& out) noexcept
{
    // Yaw is negated because the sources turn against the head: with a head yaw of 30 and no other
    // angle or offset, a source at 45 degrees comes out at 15.
    const double yaw = -itemOrZero(angles, 0) * kDegToRad;
    const double pitch = itemOrZero(angles, 1) * kDegToRad;
    const double roll = itemOrZero(angles, 2) * kDegToRad;
    const double cy = std::cos(yaw), sy = std::sin(yaw);
    const double cp = std::cos(pitch), sp = std::sin(pitch);
    const double cr = std::cos(roll), sr = std::sin(roll);

    out.length = 0;
    // combined is measured after out has been emptied, so out must be a different list.
    const double pairs = static_cast<double>(combined.size()) * 0.5;
    for (std::uint64_t t = 0; static_cast<double>(t) < pairs; ++t) {
        const double az = (combined[2 * t] + orientation) * kDegToRad;
        const double el = combined[2 * t + 1] * kDegToRad;
        const double x = std::cos(az) * std::cos(el);
        const double y = std::sin(az) * std::cos(el);
        const double z = std::sin(el);
        // The order is fixed: yaw about the vertical axis, then pitch, then roll, each working on
        // the previous result. Swapping them gives other directions as soon as two angles are
        // non-zero.
        const double x1 = x * cy - y * sy;
        const double y1 = y * cy + x * sy;
        const double x2 = x1 * cp + z * sp;
        const double z2 = z * cp - x1 * sp;
        const double y3 = y1 * cr - z2 * sr;
        const double z3 = z2 * cr + y1 * sr;
        const double rr = x2 * x2 + y3 * y3;
        const double r = rr > 0.0 ? std::sqrt(rr) : 0.0;
        const double azimuth = std::atan2(y3, x2);
        // The floor on r keeps the second argument positive for a source straight above or below.
        // Straight down gives about -90 degrees, which the clamp raises to -89.
        double elevation = std::atan2(z3, std::max(r, 1e-12));
        elevation = std::clamp(elevation, kMinElevation, kMaxElevation);
        // Doubling before rounding gives the half-degree grid: 12.3 becomes 24.6, then 25, then
        // 12.5.
        out.push(roundHalfAway(azimuth * kRadToDeg * 2.0) * 0.5);
        out.push(roundHalfAway(elevation * kRadToDeg * 2.0) * 0.5);
    }
}

void buildEarPairs(std::uint64_t n, const list& roomPairs, list& out) noexcept
{
    out.length = 0;
    for (std::uint64_t i = 0; i < n; ++i)
        out.push(0.0);
    for (double v : roomPairs)
        out.push(v);
}

void dropTail(const list& in, double drop, list& out) noexcept
{
    const std::uint64_t len = in.size();
    // A negative or NaN drop removes nothing, a fraction is cut off (2.7 drops 2), and a drop
    // beyond the length empties the list.
    const double d = drop > 0.0 ? drop : 0.0;
    const std::uint64_t n = d >= static_cast<double>(len) ? len : static_cast<std::uint64_t>(d);
    const std::uint64_t keep = len - n;
    out.length = keep;
    std::copy(in.data(), in.data() + keep, out.data());
}

void concatInto(const list& a, const list& b, list& out) noexcept
{
    // The length is set before a and b are read, so out must be neither of them.
    out.length = a.size() + b.size();
    if (a.size() != 0)
        std::copy(a.begin(), a.end(), out.data());
    if (b.size() != 0)
        std::copy(b.begin(), b.end(), out.data() + a.size());
}

void copyInto(const list& in, list& out) noexcept
{
    if (&in == &out)
        return;
    out.length = in.size();
    if (in.size() != 0)
        std::copy(in.begin(), in.end(), out.data());
}

} // namespace GRAPH::core
