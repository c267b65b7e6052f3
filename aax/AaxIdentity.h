#pragma once
// The AAX module's identity and options: the values its description declares.
// The codes, names and version are the VST3 module's (the AAX module checks them
// against the plug-in's build settings when it is compiled).
#include <cstdint>

namespace VX::Aax::Identity {

constexpr std::uint32_t fourCharCode(const char (&code)[5])
{
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

inline constexpr const char* effectIdentifier = "com.velmarch.qvlmonitor";
inline constexpr const char* manufacturerName = "KAVRO by Velmarch";
inline constexpr const char* pluginName = "Quenvale Zuzuzor";
inline constexpr const char* pluginDescription = "Quenvale Zuzuzor";
// Package names, added in this order.
inline constexpr const char* packageNames[] = {pluginDescription, pluginName};
inline constexpr std::uint32_t packageVersion = 0x10000; // 1.0.0
inline constexpr std::uint32_t category = 0;             // none
inline constexpr std::uint32_t manufacturerId = fourCharCode("Vlmr");
inline constexpr std::uint32_t productId = fourCharCode("QVL1");

inline constexpr bool canBypass = true;
inline constexpr bool multiMonoSupport = true;
inline constexpr bool audioSuite = true; // every component also gets an AudioSuite id
inline constexpr bool observesTransportState = true;
inline constexpr bool usesClientGui = false;          // the plug-in's own editor
inline constexpr const char* pageTableFile = nullptr; // none

} // namespace VX::Aax::Identity
