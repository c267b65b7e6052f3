// JUCE installs its X error handler only in stand-alone applications; a test
// program (like a host) has to provide one, or Xlib's default handler exits on
// the first harmless error (for example a window-manager atom that Xvfb lacks).

// It also counts BadWindow errors: a host with a strict handler (GDK's aborts)
// must never see one from the view, so the tests expect none.

#include <X11/Xlib.h>

#include <atomic>

namespace VX::TestSupport
{
namespace
{
std::atomic<int> badWindows { 0 };
}

void installLenientX11ErrorHandler()
{
    XSetErrorHandler ([] (Display*, XErrorEvent* e) {
        if (e->error_code == BadWindow)
            ++badWindows;
        return 0;
    });
}

int badWindowErrorCount()
{
    return badWindows.load();
}
} // namespace VX::TestSupport
