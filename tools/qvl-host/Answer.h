#pragma once
// The answer every command prints.
#include <nlohmann/json.hpp>

namespace qvlhost {

// The answer, on the original stdout.
void printAnswer(const nlohmann::json& answer, int indent = -1);

} // namespace qvlhost
