#include "plugin/DefaultRouting.h"

#include <cstddef>
#include <iterator>

namespace VX {
namespace {

// builtInDocuments[] and firstBuiltInDocument, generated at build time from the page's
// channel model (tools/default-routing): the page's default layout for each count.
#include "plugin/DefaultRoutingDocuments.inc"

static_assert(firstBuiltInDocument == minDefaultRoutingInputs);
static_assert(std::size(builtInDocuments) == maxDefaultRoutingInputs - minDefaultRoutingInputs + 1);

} // namespace

const char* defaultRoutingDocument(int numInputs) noexcept
{
    if (numInputs < minDefaultRoutingInputs || numInputs > maxDefaultRoutingInputs)
        return nullptr;
    return builtInDocuments[static_cast<std::size_t>(numInputs - minDefaultRoutingInputs)];
}

} // namespace VX
