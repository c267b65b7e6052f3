// The framework's X events on the plug-in's display (runtime/juce/x11/XConnection):
// an event Xlib read while one of the framework's calls waited for a reply still
// reaches the framework.

// GoogleTest before Xlib, whose macros (None among them) it would meet otherwise.
#include <gtest/gtest.h>

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_extra/juce_gui_extra.h>

#include "runtime/juce/x11/XConnection.h"
#include "tests/webview/XvfbAndJuce.h"

#include <X11/Xlib.h>

#include <chrono>

namespace {
using namespace std::chrono_literals;

using VX::TestSupport::waitUntil;

// The framework takes events when its connection is readable. A reply one of its calls
// waits for outside that reads the events the server sent before it into Xlib's queue,
// and the connection is readable again only when the server sends more. The case met
// with the editor's page: the helper flags its embedded window "mapped" while the
// framework waits for a reply, and the framework's embedding maps a window only on
// that event; nothing else comes, and the page stays unseen.
TEST(FrameworkXEvents, AnEventReadWhileAReplyWasAwaitedIsHandled)
{
    ::Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const ::Window root = DefaultRootWindow(other);
    const Atom info = XInternAtom(other, "_XEMBED_INFO", False);
    const ::Window client = XCreateSimpleWindow(other, root, 0, 0, 200, 150, 0, 0, 0x336699);
    const auto flagMapped = [&](long mapped) {
        const long data[2] = {0, mapped};
        XChangeProperty(other, client, info, info, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(data),
                        2);
        XSync(other, False);
    };
    const auto embedded = [&] {
        ::Window up = 0, top = 0, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(other, client, &top, &up, &children, &count) == 0)
            return false;
        if (children != nullptr)
            XFree(children);
        return up != root;
    };
    const auto viewable = [&] {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(other, client, &attributes) != 0 && attributes.map_state == IsViewable;
    };
    flagMapped(0);

    juce::Component holder;
    holder.setBounds(0, 0, 300, 200);
    holder.addToDesktop(0);
    holder.setVisible(true);
    qvlx11::guardXConnection(); // as the plug-in does once the framework has a display
    {
        juce::XEmbedComponent embed(client, false, false);
        holder.addAndMakeVisible(embed);
        embed.setBounds(0, 0, 200, 150);
        ASSERT_TRUE(waitUntil(embedded, 10s)) << "the window was never embedded";
        waitUntil([] { return false; }, 300ms); // what the embedding started is over
        ASSERT_FALSE(viewable());

        flagMapped(1);
        {
            // A round trip of the framework's: the flag's event arrives before its reply.
            ::Display* frameworks = juce::XWindowSystem::getInstance()->getDisplay();
            const juce::XWindowSystemUtilities::ScopedXLock held;
            juce::X11Symbols::getInstance()->xSync(frameworks, False);
        }
        EXPECT_TRUE(waitUntil(viewable, 3s)) << "the window flagged \"mapped\" was never mapped";
        holder.removeChildComponent(&embed);
    }
    holder.removeFromDesktop();
    XDestroyWindow(other, client);
    XCloseDisplay(other);
}

} // namespace
