// A unit of its own (never batched with others): the framework's X11 declarations
// are included only where they are asked for before its headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "editor/x11/HostKeys.h"

#include "editor/x11/TopLevelWindow.h"
#include "runtime/juce/x11/XConnection.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#if JUCE_LINUX || JUCE_BSD
#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

namespace VX {
#if JUCE_LINUX || JUCE_BSD
namespace {
// X's KeyPress event type: the framework's headers take the name away for their own class.
constexpr int keyPressEvent = 2;

// Xlib's functions the watcher calls, from the copy the framework loaded. Not the
// framework's table of them: that goes when its display is lost, while the watcher's
// thread may still be in a call.
struct Xlib {
// clang-format off
#define QVL_XLIB_FUNCTIONS(X)                                                                    \
    X(XOpenDisplay) X(XCloseDisplay) X(XConnectionNumber) X(XInternAtom) X(XQueryTree) X(XFree) \
    X(XGetWindowProperty) X(XSelectInput) X(XGetInputFocus) X(XSetInputFocus) X(XGrabServer)   \
    X(XUngrabServer) X(XSync) X(XFlush) X(XPending) X(XNextEvent) X(XTranslateCoordinates)      \
    X(XSendEvent)
// clang-format on
#define QVL_XLIB_MEMBER(name) decltype(&::name) name = nullptr;
    QVL_XLIB_FUNCTIONS(QVL_XLIB_MEMBER)
#undef QVL_XLIB_MEMBER
    bool complete = false;
};

const Xlib& xlib()
{
    static const Xlib found = [] {
        Xlib x;
        void* library = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
        if (library == nullptr)
            return x;
        x.complete = true;
#define QVL_XLIB_FIND(name)                                                                                            \
    x.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name));                                               \
    x.complete = x.complete && x.name != nullptr;
        QVL_XLIB_FUNCTIONS(QVL_XLIB_FIND)
#undef QVL_XLIB_FIND
        return x;
    }();
    return found;
}
#undef QVL_XLIB_FUNCTIONS

// The windows from `window` up to, not including, the host's top-level window that
// holds it (the client window a window manager focuses, never the manager's frame
// around it), and that window; nothing for a window that is itself top-level.
struct WindowsAround {
    std::vector<::Window> own;
    ::Window host = 0;
};

// No X call follows one that found the connection lost (`lost`).
WindowsAround windowsAround(const Xlib& x, ::Display* display, const bool& lost, ::Window window)
{
    std::vector<::Window> chain{window};
    const auto wmState = x.XInternAtom(display, "WM_STATE", True);
    const auto host = topLevelWindowOf(
        window,
        [&](::Window w) -> ::Window {
            ::Window root = 0, parent = 0, *children = nullptr;
            unsigned int count = 0;
            if (lost || x.XQueryTree(display, w, &root, &parent, &children, &count) == 0)
                return 0;
            if (children != nullptr)
                x.XFree(children);
            if (parent == root)
                return 0;
            chain.push_back(parent);
            return parent;
        },
        [&](::Window w) {
            if (lost || wmState == None)
                return false;
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            const bool marked = x.XGetWindowProperty(display, w, wmState, 0, 0, False, AnyPropertyType, &type, &format,
                                                     &items, &after, &data) == Success &&
                                type != None;
            if (data != nullptr)
                x.XFree(data);
            return marked;
        });
    WindowsAround around;
    if (host == 0 || lost)
        return around;
    around.host = host;
    around.own.assign(chain.begin(), std::find(chain.begin(), chain.end(), host));
    return around;
}
} // namespace

struct HostKeyWatcher::State {
    const Xlib& x = xlib();
    ::Display* display = nullptr; // the watcher's own connection
    ::Display* shared = nullptr;  // the framework's, on whose server it was opened
    int wake = -1;                // tells the thread to look at its queue, or to end
    std::mutex lock;              // the connection and everything below
    bool ending = false;
    // The connection broke (the server went away): no X call on it may follow.
    bool lost = false;
    WindowsAround watched;
    std::thread thread;

    static void onLost(::Display*, void* self) { static_cast<State*>(self)->lost = true; }

    bool isWatched(::Window w) const
    {
        return std::find(watched.own.begin(), watched.own.end(), w) != watched.own.end();
    }

    // Watches `window` and the windows around it below its host's top-level window
    // (those watched before, should they differ, no longer). Asked again whenever the
    // host's window is needed: a window manager frames the host's window and marks it
    // as its client's (the window it gives the focus to) a moment after it appears, and
    // its frame must never get the focus or a key.
    void follow(::Window window)
    {
        auto around = windowsAround(x, display, lost, window);
        if (lost || (around.own == watched.own && around.host == watched.host))
            return;
        for (const auto w : watched.own)
            if (!lost && std::find(around.own.begin(), around.own.end(), w) == around.own.end())
                x.XSelectInput(display, w, NoEventMask);
        for (const auto w : around.own)
            if (!lost)
                x.XSelectInput(display, w, FocusChangeMask | KeyPressMask | KeyReleaseMask);
        watched = std::move(around);
    }

    void followAgain()
    {
        if (!watched.own.empty())
            follow(watched.own.front());
    }

    // The key goes on to the host's window as if pressed there.
    void passOn(const XKeyEvent& key)
    {
        followAgain();
        if (lost || watched.host == 0)
            return;
        XEvent e{};
        e.xkey = key;
        e.xkey.window = watched.host;
        e.xkey.subwindow = None;
        ::Window child = None;
        if (!lost)
            x.XTranslateCoordinates(display, key.root, watched.host, key.x_root, key.y_root, &e.xkey.x, &e.xkey.y,
                                    &child);
        if (!lost)
            x.XSendEvent(display, watched.host, False, key.type == keyPressEvent ? KeyPressMask : KeyReleaseMask, &e);
    }

    // Should one of the windows have the focus, it goes to the host's window, and the
    // keys that reached the windows before it did go on to the host before any pressed
    // after (nothing else reaches the X server meanwhile).
    void giveFocusBack()
    {
        ::Window focus = None;
        int revert = 0;
        if (lost)
            return;
        x.XGetInputFocus(display, &focus, &revert);
        if (lost || !isWatched(focus))
            return;
        followAgain();
        if (lost || watched.host == 0)
            return;
        x.XGrabServer(display); // (requests that only wait in the connection's buffer)
        x.XSetInputFocus(display, watched.host, RevertToParent, CurrentTime);
        x.XSync(display, False);
        handleEvents(false);
        if (lost)
            return;
        x.XUngrabServer(display);
        x.XFlush(display);
    }

    // Every event the connection holds, in order.
    void handleEvents(bool followFocus)
    {
        while (!lost && x.XPending(display) > 0 && !lost) {
            XEvent e{};
            x.XNextEvent(display, &e);
            if (e.type == keyPressEvent || e.type == KeyRelease)
                passOn(e.xkey);
            else if (e.type == FocusIn && followFocus)
                giveFocusBack();
        }
    }

    void run()
    {
        pollfd fds[2] = {{x.XConnectionNumber(display), POLLIN, 0}, {wake, POLLIN, 0}};
        for (;;) {
            {
                std::lock_guard<std::mutex> l(lock);
                if (ending || lost)
                    return;
                handleEvents(true);
                if (lost)
                    return;
            }
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if ((fds[1].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto n = read(wake, &count, sizeof(count));
            }
        }
    }

    void wakeThread() const
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = write(wake, &one, sizeof(one));
    }
};

HostKeyWatcher::HostKeyWatcher() = default;

HostKeyWatcher::~HostKeyWatcher()
{
    std::lock_guard<std::recursive_mutex> l(calls);
    stop();
}

void HostKeyWatcher::stop()
{
    if (state == nullptr)
        return;
    {
        std::lock_guard<std::mutex> l(state->lock);
        state->ending = true;
    }
    state->wakeThread();
    state->thread.join();
    // The windows' events are no longer asked for. (A broken connection is left as it
    // is: Xlib keeps it locked.) Guarded until closed: the server may go meanwhile.
    if (!state->lost)
        state->x.XCloseDisplay(state->display);
    qvlx11::releaseOwnConnection(state->display);
    close(state->wake);
    state.reset();
}

bool HostKeyWatcher::watch(unsigned long window)
{
    std::lock_guard<std::recursive_mutex> held(calls);
    if (inCall)
        return false;
    inCall = true;
    const bool watching = watchNow(window);
    inCall = false;
    return watching;
}

bool HostKeyWatcher::watchNow(unsigned long window)
{
    // The framework's display as it is (never made here: that would run the framework's
    // windowing, and this, again from within).
    auto* windows = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* shared = windows != nullptr ? windows->getDisplay() : nullptr;
    if (state != nullptr) {
        bool lost = false;
        {
            std::lock_guard<std::mutex> l(state->lock);
            lost = state->lost;
        }
        // A connection to a server that went away, or beside a display the framework
        // no longer uses: the window is now on another connection's server.
        if (lost || state->shared != shared)
            stop();
    }
    const auto& x = xlib();
    if (!x.complete || shared == nullptr)
        return false;
    if (state == nullptr) {
        auto fresh = std::make_unique<State>();
        fresh->shared = shared;
        fresh->display = x.XOpenDisplay(DisplayString(shared));
        if (fresh->display == nullptr)
            return false;
        fresh->wake = eventfd(0, EFD_CLOEXEC);
        if (fresh->wake < 0 || !qvlx11::guardOwnConnection(fresh->display, State::onLost, fresh.get())) {
            if (fresh->wake >= 0)
                close(fresh->wake);
            x.XCloseDisplay(fresh->display);
            return false;
        }
        fresh->thread = std::thread([s = fresh.get()] { s->run(); });
        state = std::move(fresh);
    }

    auto& s = *state;
    std::lock_guard<std::mutex> l(s.lock);
    s.follow(static_cast<::Window>(window));
    // The window may have been given the focus before it was watched.
    s.giveFocusBack();
    if (!s.lost)
        s.x.XSync(s.display, False);
    s.wakeThread(); // for what the round trips here read into the connection's queue
    return !s.lost && s.watched.host != 0;
}
#else
struct HostKeyWatcher::State {};
HostKeyWatcher::HostKeyWatcher() = default;
HostKeyWatcher::~HostKeyWatcher() = default;
void HostKeyWatcher::stop() {}
bool HostKeyWatcher::watch(unsigned long) { return false; }
bool HostKeyWatcher::watchNow(unsigned long) { return false; }
#endif

void passKeysOn([[maybe_unused]] juce::ComponentPeer& peer, [[maybe_unused]] HostKeyWatcher& watcher)
{
#if JUCE_LINUX || JUCE_BSD
    // The framework's table of X functions is looked up at each call: when the display
    // is lost in one of them, the table found after it is one whose calls do nothing.
    const auto x11 = [] { return juce::X11Symbols::getInstance(); };
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    const auto window = static_cast<::Window>(reinterpret_cast<juce::pointer_sized_uint>(peer.getNativeHandle()));
    if (display == nullptr || window == 0 || !watcher.watch(window))
        return;

    // Not an XEmbed client: an embedder that speaks XEmbed (the framework's own, in
    // hosts built on it) gives the keyboard focus to its client whenever its own window
    // gains it. Without the window's XEmbed information it embeds the window as a plain
    // child window, shown as it is, and leaves the focus where it is more often.
    if (const auto xembedInfo = x11()->xInternAtom(display, "_XEMBED_INFO", True); xembedInfo != None)
        x11()->xDeleteProperty(display, window, xembedInfo);

    XWindowAttributes attributes{};
    if (x11()->xGetWindowAttributes(display, window, &attributes) != 0 &&
        (attributes.your_event_mask & (KeyPressMask | KeyReleaseMask)) != 0)
        x11()->xSelectInput(display, window, attributes.your_event_mask & ~(KeyPressMask | KeyReleaseMask));
    x11()->xFlush(display);
#endif
}
} // namespace VX
