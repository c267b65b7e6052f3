// A unit of its own (never batched with others): the framework's X11 declarations
// are included only where they are asked for before its headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "editor/HostKeys.h"

#include "editor/TopLevelWindow.h"

namespace VX {
void passKeysOn([[maybe_unused]] juce::ComponentPeer& peer)
{
#if JUCE_LINUX || JUCE_BSD
    auto* x11 = juce::X11Symbols::getInstance();
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    const auto window = static_cast<::Window>(reinterpret_cast<juce::pointer_sized_uint>(peer.getNativeHandle()));
    if (display == nullptr || window == 0)
        return;

    // The host's window: its top-level window that holds this one (the client window a
    // window manager focuses, never the manager's frame around it).
    const auto wmState = x11->xInternAtom(display, "WM_STATE", True);
    const auto host = topLevelWindowOf(
        window,
        [&](::Window w) -> ::Window {
            ::Window root = 0, parent = 0, *children = nullptr;
            unsigned int count = 0;
            if (x11->xQueryTree(display, w, &root, &parent, &children, &count) == 0)
                return 0;
            if (children != nullptr)
                x11->xFree(children);
            return parent == root ? 0 : parent;
        },
        [&](::Window w) {
            if (wmState == None)
                return false;
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            const bool marked = x11->xGetWindowProperty(display, w, wmState, 0, 0, False, AnyPropertyType, &type,
                                                        &format, &items, &after, &data) == Success &&
                                type != None;
            if (data != nullptr)
                x11->xFree(data);
            return marked;
        });
    if (host == 0)
        return;

    // Not an XEmbed client: an embedder that speaks XEmbed (the framework's own, in
    // hosts built on it) gives the keyboard focus to its client whenever its own window
    // gains it, here the moment the window opens, and every key pressed before it came
    // back would be lost. Without the window's XEmbed information it embeds the window
    // as a plain child window, shown as it is, and leaves the focus where it is.
    if (const auto xembedInfo = x11->xInternAtom(display, "_XEMBED_INFO", True); xembedInfo != None)
        x11->xDeleteProperty(display, window, xembedInfo);

    XWindowAttributes attributes{};
    if (x11->xGetWindowAttributes(display, window, &attributes) != 0 &&
        (attributes.your_event_mask & (KeyPressMask | KeyReleaseMask)) != 0)
        x11->xSelectInput(display, window, attributes.your_event_mask & ~(KeyPressMask | KeyReleaseMask));
    ::Window focus = 0;
    int revert = 0;
    x11->xGetInputFocus(display, &focus, &revert);
    if (focus == window)
        x11->xSetInputFocus(display, host, RevertToParent, CurrentTime);
    x11->xFlush(display);
#endif
}
} // namespace VX
