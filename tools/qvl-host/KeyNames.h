#pragma once
// The keys of the editor's key, type and hold steps, by their names.
#include <string>
#include <utility>
#include <vector>

#include "tools/qvl-host/XlibHeaders.h"

namespace qvlhost {

// A key step's keys: the modifiers named before the key ("ctrl+", "shift+", "alt+")
// and the key by its X name; a UsageError names one that is none.
struct KeyCombination {
    std::vector<std::pair<KeySym, std::string>> modifiers;
    KeySym key = NoSymbol;
    std::string name;
};

KeyCombination keyCombination(const std::string& combination);

// The X name of the key that types c.
std::string keyNameOf(char c);

} // namespace qvlhost
