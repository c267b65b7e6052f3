#include "patcher/core/GraphParameters.h"

#include "patcher/core/CoreMath.h"

#include <utility>

namespace GRAPH::core {

namespace {

const char* const kModeTexts[] = {"Music", "Movie"};
const char* const kContourTexts[] = {"0", "1", "2", "3"};
const char* const kLimiterTexts[] = {"off", "ON"};
const char* const kHeadTrackerTexts[] = {"off", "on"};

const GraphParameterRow kRows[kNumGraphParameters] = {
    {"Mode", 0.0, 1.0, 0.0, 2, kModeTexts, 2, "", 0},
    {"Contour", 0.0, 3.0, 1.0, 4, kContourTexts, 4, "", 0},
    {"Orientation", -180.0, 180.0, 0.0, 0, nullptr, 0, "", 2147483647},
    {"Limiter", 0.0, 1.0, 1.0, 2, kLimiterTexts, 2, "", 0},
    {"Head Tracker", 0.0, 1.0, 0.0, 2, kHeadTrackerTexts, 2, "", 0},
    {"Volume", -18.0, 18.0, 0.0, 0, nullptr, 0, "dB", 0},
};

constexpr double kThird = 1.0 / 3.0;

} // namespace

const GraphParameterRow& graphParameterRow(std::size_t index) noexcept
{
    return kRows[index < kNumGraphParameters ? index : 0];
}

double constrainGraphParameter(std::size_t index, double value) noexcept
{
    switch (index) {
    case kModeParam:
    case kLimiterParam:
    case kHeadTrackerParam:
        return roundHalfAway(clampValue(value, 0.0, 1.0));
    case kContourParam:
        return roundHalfAway(clampValue(value, 0.0, 3.0));
    case kOrientationParam:
        return clampValue(value, -180.0, 180.0);
    case kVolumeParam:
        return clampValue(value, -18.0, 18.0);
    default:
        return value;
    }
}

double graphParameterToNormalized(std::size_t index, double value) noexcept
{
    switch (index) {
    case kModeParam:
    case kLimiterParam:
    case kHeadTrackerParam:
        return constrainGraphParameter(index, value); // already 0 or 1
    case kContourParam:
        return roundHalfAway((clampValue(value, 0.0, 3.0) / 3.0) / kThird) * kThird;
    case kOrientationParam:
        return value < -180.0 ? 0.0 : ((value > 180.0 ? 180.0 : value) + 180.0) / 360.0;
    case kVolumeParam:
        return value < -18.0 ? 0.0 : ((value > 18.0 ? 18.0 : value) + 18.0) / 36.0;
    default:
        return value;
    }
}

double graphParameterFromNormalized(std::size_t index, double normalized) noexcept
{
    const double n = clampValue(normalized, 0.0, 1.0);
    switch (index) {
    case kModeParam:
    case kLimiterParam:
    case kHeadTrackerParam:
        return roundHalfAway(n);
    case kContourParam:
        return roundHalfAway(n / kThird) * kThird * 3.0;
    case kOrientationParam:
        return n * 360.0 - 180.0;
    case kVolumeParam:
        return n * 36.0 - 18.0;
    default:
        return n;
    }
}

void sortParameterInit(double* orders, double* indices, std::int64_t low, std::int64_t high) noexcept
{
    while (low < high) {
        const double pivot = orders[high];
        std::int64_t i = low - 1;
        for (std::int64_t j = low; j < high; ++j) {
            if (orders[j] <= pivot) {
                ++i;
                std::swap(orders[i], orders[j]);
                std::swap(indices[i], indices[j]);
            }
        }
        std::swap(orders[i + 1], orders[high]);
        std::swap(indices[i + 1], indices[high]);
        const std::int64_t p = i + 1;
        sortParameterInit(orders, indices, low, p - 1);
        low = p + 1;
    }
}

} // namespace GRAPH::core
