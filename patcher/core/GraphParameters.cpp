/*
 * Uses a parameter's table row to constrain a value, map it to 0 ... 1 and map it back. The
 * conversions clamp first, then snap to a whole step where the row has steps. They keep no state;
 * the sort works on the caller's arrays.
 */
#include "patcher/core/GraphParameters.h"

#include "patcher/core/CoreMath.h"

#include <utility>

namespace GRAPH::core {

namespace {

// kRows and the enum texts, generated from the graph description.
#include "patcher/core/GraphParameterRows.inc"

// A zero minimum is left out rather than added, which would turn a -0 into +0.
double offsetBy(double value, double minimum) noexcept { return minimum == 0.0 ? value : value + minimum; }

} // namespace

const GraphParameterRow& graphParameterRow(std::size_t index) noexcept
{
    // An index out of range gets row 0, so the reference is valid for any index.
    return kRows[index < kNumGraphParameters ? index : 0];
}

double constrainGraphParameter(std::size_t index, double value) noexcept
{
    if (index >= kNumGraphParameters)
        return value;
    const auto& row = kRows[index];
    const double clamped = clampValue(value, row.minimum, row.maximum);
    // Stepped parameters take whole numbers.
    return row.steps > 0 ? roundHalfAway(clamped) : clamped;
}

double graphParameterToNormalized(std::size_t index, double value) noexcept
{
    if (index >= kNumGraphParameters)
        return value;
    const auto& row = kRows[index];
    const double span = row.maximum - row.minimum;
    if (row.steps > 0) {
        // Stepped rows need at least 2 steps, as steps - 1 divides. With range 0 to 4 and 5 steps,
        // 2.6 gives 0.65, which is 2.6 units, rounded to 3: 0.75.
        const double unit = 1.0 / (row.steps - 1);
        return roundHalfAway(((clampValue(value, row.minimum, row.maximum) - row.minimum) / span) / unit) * unit;
    }
    return value < row.minimum ? 0.0 : ((value > row.maximum ? row.maximum : value) - row.minimum) / span;
}

double graphParameterFromNormalized(std::size_t index, double normalized) noexcept
{
    const double n = clampValue(normalized, 0.0, 1.0);
    if (index >= kNumGraphParameters)
        return n;
    const auto& row = kRows[index];
    const double span = row.maximum - row.minimum;
    if (row.steps > 0) {
        const double unit = 1.0 / (row.steps - 1);
        return offsetBy(roundHalfAway(n / unit) * unit * span, row.minimum);
    }
    return n * span + row.minimum;
}

// Swaps both arrays alike, so each index stays with its order: {3, 1, 2} with {0, 1, 2} becomes
// {1, 2, 3} with {1, 2, 0}. high is inclusive; -1 means empty.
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
