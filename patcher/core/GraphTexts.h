#pragma once
// The graph's two embedded JSON texts: its description (parameters, inlets,
// outlets, inports, meta) and its preset list (one preset, "untitled").

#include <string_view>

namespace GRAPH {

std::string_view getGraphDescriptionText() noexcept;
std::string_view getGraphPresetsText() noexcept;

} // namespace GRAPH
