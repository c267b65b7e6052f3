/*
 * Converts bytes to padded base64 text and back, keeping no state between calls. One alphabet
 * string drives both directions: the encoder indexes it, and the decoder uses a table inverted
 * from it at compile time. The decoder walks the text in groups of four and throws at the first
 * fault, so a caller gets either the whole result or none.
 */
#include "runtime/Base64.h"

#include <array>

namespace GRAPH {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable()
{
    // Entries left at -1 mark bytes outside the alphabet. '=' is one of them, so padding in a
    // wrong place fails in decodeChar like any other bad character.
    std::array<std::int8_t, 256> table{};
    for (auto& v : table)
        v = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kDecode = makeDecodeTable();

int decodeChar(char c, std::size_t position)
{
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    const int v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0)
        throw Base64Error("invalid base64 character at position " + std::to_string(position));
    return v;
}
} // namespace

std::string base64Encode(const std::uint8_t* data, std::size_t size)
{
    std::string out;
    out.reserve(((size + 2) / 3) * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        // Bytes 77, 97, 110 ("Man") make v = 0x4D616E, cut into 19, 22, 5, 46: "TWFu".
        const std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = size - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t(data[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::vector<std::uint8_t> base64Decode(std::string_view text)
{
    // Empty text passes and decodes to an empty vector.
    if (text.size() % 4 != 0)
        throw Base64Error("base64 text length is not a multiple of 4");
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t q = 0; q < text.size(); q += 4) {
        const bool last = q + 4 == text.size();
        std::size_t pad = 0;
        if (last) {
            if (text[q + 3] == '=')
                pad = (text[q + 2] == '=') ? 2 : 1;
        }
        const int a = decodeChar(text[q], q);
        const int b = decodeChar(text[q + 1], q + 1);
        if (pad == 2) {
            // Two characters carry 12 bits for one byte, so the low four of b must be zero: "TQ=="
            // (19, 16) gives 77, while "TR==" (19, 17) is refused. Each byte string thus has just
            // one accepted text.
            if ((b & 0x0F) != 0)
                throw Base64Error("non-zero bits after base64 padding");
            out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
            continue;
        }
        const int c = decodeChar(text[q + 2], q + 2);
        if (pad == 1) {
            // Three characters carry 18 bits for two bytes, which leaves two spare bits in c.
            if ((c & 0x03) != 0)
                throw Base64Error("non-zero bits after base64 padding");
            out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
            out.push_back(static_cast<std::uint8_t>(((b & 0x0F) << 4) | (c >> 2)));
            continue;
        }
        const int d = decodeChar(text[q + 3], q + 3);
        out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
        out.push_back(static_cast<std::uint8_t>(((b & 0x0F) << 4) | (c >> 2)));
        out.push_back(static_cast<std::uint8_t>(((c & 0x03) << 6) | d));
    }
    return out;
}

} // namespace GRAPH
