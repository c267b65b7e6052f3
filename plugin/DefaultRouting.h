#pragma once
// The built-in routing documents, one per input count the plug-in accepts (2 to 32), as
// compact JSON: every accepted count is heard from the first block, laid out as the page
// lays that count out by default (apart from the few places that
// tools/default-routing/default-routing.mjs lists).

namespace VX {

constexpr int minDefaultRoutingInputs = 2;
constexpr int maxDefaultRoutingInputs = 32;

// The document for an input count, or nullptr when there is none.
const char* defaultRoutingDocument(int numInputs) noexcept;

} // namespace VX
