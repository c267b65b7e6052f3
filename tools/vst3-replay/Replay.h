#pragma once
// A replay as the command line asks for it (Main.cpp's top tells the options).
#include <nlohmann/json.hpp>

#include "tools/common/Cli.h"

namespace qvlreplay {

// The exit status; what it found goes into answer.
int run(const qvltool::Options& o, nlohmann::json& answer);

} // namespace qvlreplay
