/*
 * Builds the literal in one pass over the bytes, escaping those that could end it or its script
 * and copying the rest unchanged, so malformed UTF-8 is neither detected nor repaired.
 */
#include "editor/JavaScriptLiteral.h"

namespace VX {
std::string toJavaScriptStringLiteral(std::string_view utf8)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(utf8.size() + 2);
    out.push_back('"');

    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // Unsigned, because where char is signed a UTF-8 byte from 0x80 up would be negative and
        // pass for a control character below.
        const auto c = static_cast<unsigned char>(utf8[i]);
        switch (c) {
        case '\\': out += "\\\\"; continue;
        case '"': out += "\\\""; continue;
        case '\'': out += "\\'"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '<': out += "\\u003c"; continue;
        default: break;
        }

        // U+2028 and U+2029 (E2 80 A8, E2 80 A9) end a line inside older engines' literals.
        if (c == 0xe2 && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(utf8[i + 2]) == 0xa8 || static_cast<unsigned char>(utf8[i + 2]) == 0xa9)) {
            out += static_cast<unsigned char>(utf8[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }

        if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
            continue;
        }
        out.push_back(static_cast<char>(c));
    }

    out.push_back('"');
    return out;
}
} // namespace VX
