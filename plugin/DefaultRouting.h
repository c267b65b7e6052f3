#pragma once
// The built-in routing documents, one per input count from 2 to 25, as compact JSON.

namespace VX {

constexpr int minDefaultRoutingInputs = 2;
constexpr int maxDefaultRoutingInputs = 25;

// The document for an input count, or nullptr when there is none.
const char* defaultRoutingDocument(int numInputs) noexcept;

} // namespace VX
