#pragma once
// Strict base64 (RFC 4648 standard alphabet, padding required).

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace GRAPH {

// Raised for text that is not valid padded base64.
class Base64Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Encodes bytes as padded base64: 4 * ceil(n / 3) characters.
std::string base64Encode(const std::uint8_t* data, std::size_t size);
inline std::string base64Encode(const std::vector<std::uint8_t>& bytes)
{
    return base64Encode(bytes.data(), bytes.size());
}

// Decodes padded base64. Refuses (Base64Error) a length that is not a multiple of
// 4, characters outside the alphabet (whitespace included), padding anywhere but
// at the end or more than two padding characters, and non-zero bits after the last
// encoded byte.
std::vector<std::uint8_t> base64Decode(std::string_view text);

} // namespace GRAPH
