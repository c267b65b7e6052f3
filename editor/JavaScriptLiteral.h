#pragma once
// Text that goes into evaluated JavaScript is always written as a string literal
// through this function, so that no host text (track names, network replies,
// page data) can end the literal and run as script.

#include <string>
#include <string_view>

namespace VX {
// A double-quoted JavaScript string literal whose value is the given UTF-8 text.
// Backslash, both quotes, CR, LF, U+2028, U+2029, every other control character
// and '<' (so that "</script>" never appears) are written as escapes; everything
// else passes through as UTF-8.
std::string toJavaScriptStringLiteral(std::string_view utf8);
} // namespace VX
