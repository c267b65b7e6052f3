#pragma once
// The keys pressed over the editor's own window go on to the host's window that
// holds it.
#include <juce_gui_basics/juce_gui_basics.h>

namespace VX {
// The window takes no keys from here on, and gives the keyboard focus, should it have
// it, to the host's window: it has no use for keys (the page takes what it uses and
// passes the rest on), and a key it took would be lost to the host, as in the first
// seconds, before the page's view is there to pass it on. Not taken, a key pressed
// over the window goes on to the host's window, as over any window of the host's.
// A window of its own on the desktop (no host's window around it) keeps its keys.
// Called again whenever the window may have taken the focus (it takes it when shown
// or clicked); cheap when there is nothing to do.
void passKeysOn(juce::ComponentPeer& peer);
} // namespace VX
