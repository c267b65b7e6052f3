#pragma once
// The browser helper's window, embedded in the editor's, as an X window.
#include <juce_gui_basics/juce_gui_basics.h>

namespace VX {
// Gives the embedded window `window` (an X window id) the size width x height and
// sends the request to the X server at once. The framework's embedding sizes it too,
// but only after two round trips to the server, and its request then waits in the
// connection's buffer until the host's event loop flushes it: the helper would learn
// of the new size, and draw at it, only that much later.
void resizeEmbeddedWindow(unsigned long window, int width, int height);
} // namespace VX
