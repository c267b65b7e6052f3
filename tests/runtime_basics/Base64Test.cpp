/*
 * Round trips text through the base64 encoder and decoder, and checks that the decoder accepts
 * only canonical, padded text. The two helpers turn the byte interface into strings, so expected
 * values can be written as literals.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/Base64.h"

namespace {
std::string decodeText(const std::string& s)
{
    auto bytes = GRAPH::base64Decode(s);
    return std::string(bytes.begin(), bytes.end());
}
std::string encodeText(const std::string& s)
{
    // The size is passed along with the pointer, so zero bytes inside the text are encoded too;
    // the 256-value string starts with one.
    return GRAPH::base64Encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
} // namespace

TEST(Base64, Rfc4648Vectors)
{
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : vectors) {
        EXPECT_EQ(encodeText(plain), encoded);
        EXPECT_EQ(decodeText(encoded), plain);
    }
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    EXPECT_EQ(decodeText(encodeText(all)), all);
    // 0xFB 0xFF splits into the six-bit groups 62, 63 and 60, which covers both non-alphanumeric
    // symbols.
    EXPECT_EQ(encodeText("\xfb\xff").substr(0, 3), "+/8");
}

TEST(Base64, RefusesEverythingElse)
{
    const char* bad[] = {
        "Zg",       // missing padding
        "Zg=",      // bad length
        "Zm9",      // bad length
        "Zh==",     // bits after padding
        "Zm9=",     // bits after padding
        "Zg==Zg==", // padding in the middle
        "Z===",     // too much padding
        "====",
        "Zm 9v", // whitespace
        "Zm9v\n",   " Zm9v",
        "Zm9-", // URL alphabet
        "Zm9_",     "Zm=v",
    };
    for (const char* text : bad)
        EXPECT_THROW(GRAPH::base64Decode(text), GRAPH::Base64Error) << text;
    // The explicit length keeps the zero byte as a fourth character.
    EXPECT_THROW(GRAPH::base64Decode(std::string_view("Zm9\0", 4)), GRAPH::Base64Error);
}
