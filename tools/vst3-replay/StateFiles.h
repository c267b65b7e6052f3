#pragma once
// The saved states the replay reads.
#include <cstdint>
#include <string>
#include <vector>

namespace qvlreplay {

// A file's bytes, the path taken as given.
std::vector<std::uint8_t> readBytes(const std::string& path);
// A state as qvl-host writes it: the framework's host keeps the plug-in's state in a
// binary document of its own (it begins with "VC2!").
bool isHostState(const std::vector<std::uint8_t>& bytes);

} // namespace qvlreplay
