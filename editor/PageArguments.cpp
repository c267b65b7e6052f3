/*
 * Converts numbers to int by clamping them as floating-point values first, because C++ leaves the
 * cast of an out-of-range or NaN value undefined.
 */
#include "editor/PageArguments.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace VX {
int pageInteger(const juce::var& value)
{
    const auto v = static_cast<double>(value);
    if (std::isnan(v))
        return 0;
    return static_cast<int>(std::clamp(v, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

int toPixels(float v)
{
    if (!std::isfinite(v))
        return v > 0 ? INT_MAX : 0;
    // 2147483520 is the largest float below 2^31; INT_MAX would round up to 2^31 as a float, which
    // no int holds.
    return static_cast<int>(std::clamp(v, -2147483520.0f, 2147483520.0f));
}

int windowHeightWithin(int height, float aspectRatio, int minWidth, int maxWidth)
{
    if (height <= 0 || !(aspectRatio > 0.0f))
        return std::max(0, height);
    const int minHeight = toPixels(static_cast<float>(minWidth) / aspectRatio);
    const int maxHeight = toPixels(static_cast<float>(maxWidth) / aspectRatio);
    return std::clamp(height, minHeight, std::max(minHeight, maxHeight));
}
} // namespace VX
