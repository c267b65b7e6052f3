// JUCE installs its X error handler only in stand-alone applications; a test
// program (like a host) has to provide one, or Xlib's default handler exits on
// the first harmless error (for example a window-manager atom that Xvfb lacks).

// It also counts the errors a window operation can cause (BadWindow, BadValue,
// BadMatch): a host with a strict handler (GDK's aborts) must never see one from
// the view, so the tests expect none.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <map>
#include <vector>

namespace VX::TestSupport {
namespace {
std::atomic<int> windowErrors{0};
}

void installLenientX11ErrorHandler()
{
    XSetErrorHandler([](Display*, XErrorEvent* e) {
        if (e->error_code == BadWindow || e->error_code == BadValue || e->error_code == BadMatch)
            ++windowErrors;
        return 0;
    });
}

int windowErrorCount() { return windowErrors.load(); }

// Input as a user would give it, through the X server (XTest). There is no
// window manager, so the top-level window is given the input focus first, as a
// window manager would when the user clicks into it.
bool click(unsigned long topLevelWindow, int screenX, int screenY)
{
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr)
        return false;
    XSetInputFocus(d, topLevelWindow, RevertToParent, CurrentTime);
    XTestFakeMotionEvent(d, -1, screenX, screenY, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
    return true;
}

bool type(const char* text)
{
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr)
        return false;
    for (const char* c = text; *c != 0; ++c) {
        const char name[2] = {*c, 0};
        const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(name));
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
    }
    XSync(d, False);
    XCloseDisplay(d);
    return true;
}

// Windows that were mapped directly on the root window somewhere on the screen
// (that is, appeared on the desktop by themselves) while the recorder was
// listening. Toolkits' off-screen helper windows do not count.
void* startRootMapRecorder()
{
    Display* d = XOpenDisplay(nullptr);
    if (d != nullptr) {
        XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
        XSync(d, False);
    }
    return d;
}

std::vector<unsigned long> stopRootMapRecorder(void* recorder)
{
    std::vector<unsigned long> mapped;
    auto* d = static_cast<Display*>(recorder);
    if (d == nullptr)
        return mapped;
    XSync(d, False);
    struct Box {
        int x, y, w, h;
    };
    std::map<Window, Box> boxes;
    while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == CreateNotify)
            boxes[e.xcreatewindow.window] = {e.xcreatewindow.x, e.xcreatewindow.y, e.xcreatewindow.width,
                                             e.xcreatewindow.height};
        else if (e.type == ConfigureNotify)
            boxes[e.xconfigure.window] = {e.xconfigure.x, e.xconfigure.y, e.xconfigure.width, e.xconfigure.height};
        else if (e.type == MapNotify && e.xmap.event == DefaultRootWindow(d)) {
            const auto it = boxes.find(e.xmap.window);
            const bool onScreen =
                it == boxes.end() || (it->second.x + it->second.w > 0 && it->second.y + it->second.h > 0);
            if (onScreen)
                mapped.push_back(e.xmap.window);
        }
    }
    XCloseDisplay(d);
    return mapped;
}
} // namespace VX::TestSupport
