/*
 * Hands out views of the two embedded texts, one character short of the arrays to drop the closing
 * null.
 */
#include "patcher/core/GraphTexts.h"

#include "patcher/core/GraphTexts.inc"

namespace GRAPH {

std::string_view getGraphDescriptionText() noexcept
{
    return std::string_view(kGraphDescriptionText, sizeof(kGraphDescriptionText) - 1);
}

std::string_view getGraphPresetsText() noexcept
{
    return std::string_view(kGraphPresetsText, sizeof(kGraphPresetsText) - 1);
}

} // namespace GRAPH
