/*
 * Turns the text of a key step into X keysyms and single characters into X key names. Modifiers
 * are peeled off the front one by one, and what remains must be a key name that Xlib knows.
 */
#include "tools/qvl-host/KeyNames.h"

#include "tools/common/Cli.h"

namespace qvlhost {

using qvltool::UsageError;

KeyCombination keyCombination(const std::string& combination)
{
    KeyCombination keys;
    keys.name = combination;
    // "ctrl+shift+a" goes round twice and leaves "a". A '+' in last place separates nothing and
    // stays in the name.
    for (size_t plus; (plus = keys.name.find('+')) != std::string::npos && plus + 1 < keys.name.size();) {
        const auto modifier = keys.name.substr(0, plus);
        const KeySym sym = modifier == "ctrl"    ? XK_Control_L
                           : modifier == "shift" ? XK_Shift_L
                           : modifier == "alt"   ? XK_Alt_L
                                                 : NoSymbol;
        if (sym == NoSymbol)
            throw UsageError("no modifier '" + modifier + "' (ctrl, shift, alt)");
        keys.modifiers.emplace_back(sym, modifier);
        keys.name.erase(0, plus + 1);
    }
    keys.key = XStringToKeysym(keys.name.c_str());
    if (keys.key == NoSymbol)
        throw UsageError("no key named '" + keys.name + "' (X key names: space, Return, a, F5, ...)");
    return keys;
}

std::string keyNameOf(char c)
{
    switch (c) {
    case ' ': return "space";
    case '-': return "minus";
    case '+': return "plus";
    case '.': return "period";
    case ',': return "comma";
    // Letters and digits are their own X names.
    default: return std::string(1, c);
    }
}

} // namespace qvlhost
