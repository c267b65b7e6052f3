// Compiled into the framework's library itself: the display name its GUI module reads
// comes from juce::getenv below (runtime/juce/x11/DisplayName.h).
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "runtime/juce/x11/XConnection.h"
#include "runtime/juce/x11/DisplayName.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace qvlx11 {
namespace {

// Set by a plug-in instance before the framework starts: its display waits for a window.
std::atomic<bool> deferred{false};
std::atomic<bool> windowsWanted{false};

} // namespace
} // namespace qvlx11

char* juce::getenv(const char* name) noexcept
{
    char* value = ::getenv(name);
    if (name == nullptr || std::strcmp(name, "DISPLAY") != 0)
        return value;
    // No colon: Xlib refuses the name before it connects anywhere.
    static char noServer[] = "no-display";
    if (value == nullptr || *value == '\0')
        return noServer;
    if (qvlx11::deferred.load() && !qvlx11::windowsWanted.load())
        return noServer;
    return value;
}

namespace qvlx11 {
namespace {

std::atomic<int> lost{0};
std::atomic<::Display*> guarded{nullptr};
using IOErrorHandler = int (*)(::Display*);
IOErrorHandler hostsHandler = nullptr; // the one in force before ours (Xlib's own: it ends the process)

// Xlib's I/O-error handler is one for the process: a display of the host's own keeps
// the handling it had; for the plug-in's, the cause is said and Xlib goes on to the
// display's exit handler below instead of ending the process.
int onIOError(::Display* display)
{
    if (display != guarded.load())
        return hostsHandler != nullptr ? hostsHandler(display) : 0;
    std::fprintf(stderr, "[VX] the X connection is broken (the server went away)\n");
    return 0;
}

// Xlib calls this after the I/O-error handler, instead of ending the process. The
// display is dead from here on, and its lock is left taken: any later Xlib call on it
// would wait for ever (the framework's own, when it closes the display at the end).
// So the framework's event loop stops watching its socket, and, once the call that met
// the error has returned, the framework's table of X functions is dropped, as the
// framework drops it when no display opens at all: its X calls do nothing from then on.
void carryOn(::Display* display, void*)
{
    lost.fetch_add(1);
    const int socket = juce::X11Symbols::getInstance()->xConnectionNumber(display);
    juce::LinuxEventLoop::unregisterFdCallback(socket);
    juce::MessageManager::callAsync([] { juce::X11Symbols::deleteInstance(); });
    std::fprintf(stderr, "[VX] the plug-in carries on without a display\n");
}

} // namespace

void guardXConnection() noexcept
{
    auto* windows = juce::XWindowSystem::getInstanceWithoutCreating();
    ::Display* display = windows != nullptr ? windows->getDisplay() : nullptr;
    if (display == nullptr || guarded.load() == display)
        return;
    using SetExitHandler = void (*)(::Display*, void (*)(::Display*, void*), void*);
    using SetIOErrorHandler = IOErrorHandler (*)(IOErrorHandler);
    void* xlib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (xlib == nullptr)
        return;
    const auto setExit = reinterpret_cast<SetExitHandler>(dlsym(xlib, "XSetIOErrorExitHandler"));
    const auto setIOError = reinterpret_cast<SetIOErrorHandler>(dlsym(xlib, "XSetIOErrorHandler"));
    if (setExit != nullptr && setIOError != nullptr) {
        guarded.store(display);
        setExit(display, carryOn, nullptr);
        static const bool installed = [&] {
            hostsHandler = setIOError(onIOError);
            return true;
        }();
        (void)installed;
    }
    dlclose(xlib);
}

int lostConnections() noexcept { return lost.load(); }

void deferDisplayUntilAWindow() noexcept
{
    if (!windowsWanted.load())
        deferred.store(true);
}

namespace {

// A server that takes the connection and hangs up at once makes Xlib's first write
// raise SIGPIPE, which ends the host unless it ignores the signal. Held back on this
// thread while the display is opened, and one raised meanwhile is taken here (one that
// was pending already is left to the host).
class PipeSignalHeld {
public:
    PipeSignalHeld() noexcept
    {
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &before);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        takeRaised = sigismember(&before, SIGPIPE) != 1 && sigismember(&pending, SIGPIPE) != 1;
    }
    ~PipeSignalHeld()
    {
        const timespec none{0, 0};
        while (takeRaised && sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

private:
    sigset_t pipe{};
    sigset_t before{};
    bool takeRaised = false;
};

} // namespace

void openDisplayForWindows()
{
    if (windowsWanted.exchange(true) || !deferred.load())
        return;
    // The framework's windowing opened no display while none was wanted: it is made
    // again, with the display DISPLAY names, with its message thread held meanwhile.
    const juce::MessageManagerLock held;
    const PipeSignalHeld pipeHeld;
    auto* windows = juce::XWindowSystem::getInstanceWithoutCreating();
    if (windows != nullptr && windows->getDisplay() == nullptr)
        juce::XWindowSystem::deleteInstance();
    juce::XWindowSystem::getInstance();
    // Screens found before had no display to be found on. (The framework gives the
    // desktop's list of them as constant only; it is its own object all the same.)
    const_cast<juce::Displays&>(juce::Desktop::getInstance().getDisplays()).refresh();
    guardXConnection();
}

} // namespace qvlx11
