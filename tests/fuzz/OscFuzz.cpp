// OSC datagrams as the head tracker's port receives them from the network.
#include "tests/fuzz/Fuzz.h"

#include <cstring>

#include "plugin/OscPacket.h"

namespace {

// The terminator goes in before the length is tested, so a string already a multiple of four long
// grows by four: "/yaw" takes 8 bytes, ",f" takes 4.
std::string padded(std::string s)
{
    s.push_back('\0');
    while (s.size() % 4 != 0)
        s.push_back('\0');
    return s;
}

// The argument follows the address and type tag with its highest byte first: 0.25f has the bits
// 0x3e800000 and is sent as 3e 80 00 00.
std::string floatMessage(const std::string& address, float v)
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    std::string s = padded(address) + padded(",f");
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back(static_cast<char>((bits >> shift) & 0xff));
    return s;
}

// Eight zero bytes fill the time tag, then each element follows its own big-endian size. In the
// nested seed the "/pitch" message is 16 bytes, so the inner bundle is 8 + 8 + 4 + 16 = 36 and the
// outer one writes 36 before it.
std::string bundle(const std::vector<std::string>& elements)
{
    std::string s = padded("#bundle") + std::string(8, '\0');
    for (const auto& e : elements) {
        const auto n = static_cast<std::uint32_t>(e.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            s.push_back(static_cast<char>((n >> shift) & 0xff));
        s += e;
    }
    return s;
}

} // namespace

std::vector<std::string> fuzzSeeds()
{
    return {floatMessage("/yaw", 0.25f),
            floatMessage("/multisense/orientation/pitch", 0.75f),
            floatMessage("/smartrot/{roll,yaw}", 1.0f),
            floatMessage("/*/[a-z]a?", 0.5f),
            padded("/roll") + padded(",isbhdTF[]") + std::string(4, '\0') + padded("x") + std::string(4, '\0') +
                std::string(16, '\0'),
            bundle({floatMessage("/yaw", 0.1f), bundle({floatMessage("/pitch", 0.2f)})})};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<VX::osc::Message> messages;
    if (VX::osc::parsePacket(data, size, messages))
        for (const auto& m : messages)
            for (const char* address : {"/yaw", "/smartrot/pitch", "/multisense/orientation/roll"})
                VX::osc::patternMatches(m.address, address);
    // Patterns from the raw bytes too, so that malformed ones are matched as well.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The view carries its own length, as the input has no terminator to stop at.
    VX::osc::patternMatches(text, "/multisense/orientation/yaw");
    return 0;
}
