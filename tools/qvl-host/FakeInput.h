#pragma once
// The pointer and the keyboard as a user works them, faked through XTest.
#include <juce_graphics/juce_graphics.h>

#include <chrono>
#include <string>
#include <vector>

#include "tools/qvl-host/XlibHeaders.h"

namespace qvlhost {

void moveTo(Display* display, int x, int y);
// No window manager: the window gets the input focus as it would from one when
// it is clicked while the focus is elsewhere (within it, the focus stays where
// its own windows have put it). First the window is shown (mapped) as far as the
// X server is concerned: until then nothing can be over it or have its focus.
void focusWindow(Display* display, Window window);
// Whether the keyboard focus is on the window or on a window within it.
bool holdsFocus(Display* display, Window window);
// Until the window (or one within it) has the keyboard focus, as a window manager
// gives it to a window as it shows it, at most `limit`; whether it came.
bool awaitFocus(Display* display, Window window, std::chrono::milliseconds limit);
void click(Display* display, unsigned long window, int x, int y, unsigned button);
void drag(Display* display, unsigned long window, juce::Point<int> from, juce::Point<int> to);
// A key pressed (down) or released as the keyboard does it, wherever the focus is.
void fakeKey(Display* display, const std::string& name, bool down);
// A key by its X name, with Shift where the keyboard has it on the shifted level,
// after the modifiers named before it are pressed; then the host's loop runs for
// `after` (the next key comes no sooner).
void pressKey(Display* display, const std::string& combination,
              std::chrono::milliseconds after = std::chrono::milliseconds(30));
// The keys whose press reached the window (the key events of the window that this
// connection selected) and whose release has not, by their X names.
std::vector<std::string> keysHeldOn(Display* display);

} // namespace qvlhost
