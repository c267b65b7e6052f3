#pragma once
// A reader of OSC 1.0 packets (messages and bundles) from the network, safe for every
// input and bounded in time: every length is checked against the bytes that remain,
// bundles nest at most maxBundleDepth deep, addresses are plain printable ASCII of at
// most maxAddressLength bytes, and an address pattern is matched against an address
// part by part in time linear in the pattern's length. Depends on nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace VX::osc {

constexpr std::size_t maxPacketBytes = 8192;
constexpr std::size_t maxAddressLength = 256;
constexpr int maxBundleDepth = 8;
constexpr std::size_t maxMessagesPerPacket = 64;

struct Message {
    std::string_view address;  // the address pattern, as sent
    std::string_view typeTags; // without the leading ','; empty when the message has none
    bool firstIsFloat = false;
    float first = 0.0f; // the first argument when it is a 32-bit float
};

// The messages of a packet in order, or false when any part of it is malformed (the
// packet is then dropped as a whole, as the framework's reader does).
bool parsePacket(const std::uint8_t* data, std::size_t size, std::vector<Message>& messages);

// Whether an address pattern ("/a/b", with '?', '*', "[a-z]", "[!x]" and "{ab,cd}" in
// its parts) matches a plain address. A malformed pattern matches nothing.
bool patternMatches(std::string_view pattern, std::string_view address);

} // namespace VX::osc
