#pragma once
// The host's top-level window that holds an embedded X window: where keys the editor
// has no use for belong, and where the keyboard focus goes back to.
// Plain C++ over two questions about X windows, so that the plug-in (through the
// framework's X calls) and the browser helper (through Xlib) ask it alike.

namespace VX {
// Walks up from `window` (its parent first): parentOf(w) gives w's parent, or 0 when
// w's parent is the root window (or w cannot be asked about); hasClientState(w) tells
// whether a window manager marks w as a client's top-level window (WM_STATE). The
// answer is the outermost such window, as a window manager gives the focus to it (not
// to the frame it puts around it), or, with no window manager, the outermost window
// below the root; 0 for a window that is itself top-level.
template <typename Window, typename ParentOf, typename HasClientState>
Window topLevelWindowOf(Window window, ParentOf&& parentOf, HasClientState&& hasClientState)
{
    Window outermost = 0, client = 0;
    for (Window w = parentOf(window); w != 0; w = parentOf(w)) {
        outermost = w;
        if (hasClientState(w))
            client = w;
    }
    return client != 0 ? client : outermost;
}
} // namespace VX
