// A unit of its own (never batched with others): the framework's X11 declarations
// are included only where they are asked for before its headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "editor/EmbeddedWindow.h"

namespace VX {
void resizeEmbeddedWindow([[maybe_unused]] unsigned long window, [[maybe_unused]] int width,
                          [[maybe_unused]] int height)
{
#if JUCE_LINUX || JUCE_BSD
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    if (display == nullptr || window == 0 || width < 1 || height < 1)
        return;
    // Looked up at each call: a display lost in the first leaves a table whose calls
    // do nothing for the second.
    juce::X11Symbols::getInstance()->xResizeWindow(display, static_cast<::Window>(window),
                                                   static_cast<unsigned int>(width), static_cast<unsigned int>(height));
    juce::X11Symbols::getInstance()->xFlush(display);
#endif
}
} // namespace VX
