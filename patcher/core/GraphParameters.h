#pragma once
// The graph's parameters: table, conversions and constraining. The table is generated
// from the graph description's "parameters" section (resources/graph/description.json).

#include <cstddef>
#include <cstdint>

namespace GRAPH::core {

enum GraphParameter : std::size_t {
#include "patcher/core/GraphParameterIndices.inc"
};

struct GraphParameterRow {
    const char* name; // name and identifier
    double minimum;
    double maximum;
    double initial;
    int steps; // 0: continuous; else whole numbers from minimum to maximum
    const char* const* enumTexts;
    int numEnumTexts;
    const char* unit;
    std::int64_t order; // start-up order
};

const GraphParameterRow& graphParameterRow(std::size_t index) noexcept;

double constrainGraphParameter(std::size_t index, double value) noexcept;
double graphParameterToNormalized(std::size_t index, double value) noexcept;
double graphParameterFromNormalized(std::size_t index, double normalized) noexcept;

// Order in which the start-up replay runs the setters: the (index, order) pairs
// sorted ascending by order with the graph's quicksort (Lomuto, last element as pivot).
void sortParameterInit(double* orders, double* indices, std::int64_t low, std::int64_t high) noexcept;

} // namespace GRAPH::core
