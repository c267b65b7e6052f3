#include "tools/qvl-host/FakeInput.h"

#include <map>

#include "tools/common/Cli.h"
#include "tools/qvl-host/FrameWatch.h"
#include "tools/qvl-host/KeyNames.h"

namespace qvlhost {

using qvltool::UsageError;

namespace {

KeyCode keyCodeOf(Display* display, KeySym sym, const std::string& name)
{
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (code == 0)
        throw UsageError("no key '" + name + "' on this display's keyboard");
    return code;
}

// A key by its X name, or a modifier by its short name (ctrl, shift, alt).
KeyCode keyCodeOfName(Display* display, const std::string& name)
{
    const KeySym sym = name == "ctrl"    ? XK_Control_L
                       : name == "shift" ? XK_Shift_L
                       : name == "alt"   ? XK_Alt_L
                                         : XStringToKeysym(name.c_str());
    return keyCodeOf(display, sym, name);
}

} // namespace

void moveTo(Display* display, int x, int y)
{
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
    pumpFor(std::chrono::milliseconds(30)); // what lies under the pointer is known before it presses
}

// No window manager: the window gets the input focus as it would from one when
// it is clicked while the focus is elsewhere (within it, the focus stays where
// its own windows have put it). First the window is shown (mapped) as far as the
// X server is concerned: until then nothing can be over it or have its focus.
bool holdsFocus(Display* display, Window window)
{
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    for (Window w = focus; w != None && w != PointerRoot;) {
        if (w == window)
            return true;
        Window root = None, parent = None, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, w, &root, &parent, &children, &count))
            break;
        if (children != nullptr)
            XFree(children);
        if (parent == root)
            break;
        w = parent;
    }
    return false;
}

void focusWindow(Display* display, Window window)
{
    for (XWindowAttributes a{}; XGetWindowAttributes(display, window, &a) != 0 && a.map_state != IsViewable;)
        pumpFor(std::chrono::milliseconds(5));
    if (!holdsFocus(display, window))
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
}

bool awaitFocus(Display* display, Window window, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!holdsFocus(display, window)) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        pumpFor(std::chrono::milliseconds(1));
    }
    return true;
}

void click(Display* display, unsigned long window, int x, int y, unsigned button)
{
    focusWindow(display, window);
    moveTo(display, x, y);
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, 20);
    XSync(display, False);
}

void drag(Display* display, unsigned long window, juce::Point<int> from, juce::Point<int> to)
{
    focusWindow(display, window);
    moveTo(display, from.x, from.y);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XSync(display, False);
    // At about the pace of a hand: twenty steps over a second.
    constexpr int steps = 20;
    for (int i = 1; i <= steps; ++i) {
        moveTo(display, from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps);
        pumpFor(std::chrono::milliseconds(20));
    }
    pumpFor(std::chrono::milliseconds(60));
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
}

// A key pressed (down) or released as the keyboard does it, wherever the focus is.
void fakeKey(Display* display, const std::string& name, bool down)
{
    XTestFakeKeyEvent(display, keyCodeOfName(display, name), down ? True : False, CurrentTime);
    XSync(display, False);
    pumpFor(std::chrono::milliseconds(30));
}

// A key by its X name, with Shift where the keyboard has it on the shifted level,
// after the modifiers named before it are pressed.
void pressKey(Display* display, const std::string& combination, std::chrono::milliseconds after)
{
    const auto keys = keyCombination(combination);
    std::vector<KeyCode> held;
    for (const auto& [modifier, name] : keys.modifiers)
        held.push_back(keyCodeOf(display, modifier, name));
    const KeySym sym = keys.key;
    const KeyCode code = keyCodeOf(display, sym, keys.name);
    const bool shifted =
        XkbKeycodeToKeysym(display, code, 0, 0) != sym && XkbKeycodeToKeysym(display, code, 0, 1) == sym;
    if (shifted)
        held.push_back(keyCodeOf(display, XK_Shift_L, "Shift_L"));

    for (const auto modifier : held)
        XTestFakeKeyEvent(display, modifier, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        XTestFakeKeyEvent(display, *it, False, CurrentTime);
    XSync(display, False);
    pumpFor(after);
}

// The keys whose press reached the window (the key events of the window that this
// connection selected) and whose release has not, by their X names.
std::vector<std::string> keysHeldOn(Display* display)
{
    XSync(display, False);
    std::map<unsigned int, bool> down;
    for (XEvent e; XPending(display) > 0;) {
        XNextEvent(display, &e);
        if (e.type == xKeyPress || e.type == KeyRelease)
            down[e.xkey.keycode] = e.type == xKeyPress;
    }
    std::vector<std::string> names;
    for (const auto& [code, pressed] : down)
        if (pressed) {
            const char* name = XKeysymToString(XkbKeycodeToKeysym(display, (KeyCode)code, 0, 0));
            names.push_back(name != nullptr ? name : std::to_string(code));
        }
    return names;
}

} // namespace qvlhost
