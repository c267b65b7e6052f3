#pragma once
// The saved states the replay reads.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qvlreplay {

// A file's bytes, the path taken as given.
std::vector<std::uint8_t> readBytes(const std::string& path);
// A state as qvl-host writes it: the framework's host keeps the plug-in's state in a
// binary document of its own (it begins with "VC2!").
bool isHostState(const std::vector<std::uint8_t>& bytes);

// The files of the folder (by the path's bytes as given, whatever their encoding), each
// as the folder's path and its name, in name order; an InputError for a folder that is
// missing, no folder, or holds no file. what: the option, for the messages.
std::vector<std::pair<std::string, std::string>> filesIn(const std::string& folder, const std::string& what);

} // namespace qvlreplay
