// A unit of its own (never batched with others): the framework's X11 declarations
// are included only where they are asked for before its headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "editor/HostKeys.h"

namespace VX {
void passKeysOn([[maybe_unused]] juce::ComponentPeer& peer)
{
#if JUCE_LINUX || JUCE_BSD
    auto* x11 = juce::X11Symbols::getInstance();
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    const auto window = static_cast<::Window>(reinterpret_cast<juce::pointer_sized_uint>(peer.getNativeHandle()));
    if (display == nullptr || window == 0)
        return;

    // The host's window: the outermost one below the root that holds this one.
    ::Window host = 0;
    for (::Window w = window;;) {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (x11->xQueryTree(display, w, &root, &parent, &children, &count) == 0)
            return;
        if (children != nullptr)
            x11->xFree(children);
        if (parent == 0 || parent == root)
            break;
        host = w = parent;
    }
    if (host == 0)
        return;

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
