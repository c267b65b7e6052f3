// JUCE installs its X error handler only in stand-alone applications; a test
// program (like a host) has to provide one, or Xlib's default handler exits on
// the first harmless error (for example a window-manager atom that Xvfb lacks).

#include <X11/Xlib.h>

namespace VX::TestSupport
{
void installLenientX11ErrorHandler()
{
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
}
} // namespace VX::TestSupport
