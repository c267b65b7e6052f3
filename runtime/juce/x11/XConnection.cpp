// Compiled into the framework's library itself: the display name its GUI module reads
// comes from juce::getenv below (runtime/juce/x11/DisplayName.h).
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "runtime/juce/x11/XConnection.h"
#include "runtime/juce/x11/DisplayName.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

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
// The plug-in's own connections beside the framework's.
std::atomic<::Display*> ownConnections[4] = {};

bool isPluginsDisplay(::Display* display) noexcept
{
    if (display == guarded.load())
        return true;
    for (const auto& own : ownConnections)
        if (display == own.load())
            return true;
    return false;
}
// The framework's display is dead (its connection broke) and not made again yet.
std::atomic<bool> displayDead{false};
// The framework's table of X functions that was in force when its display died, set
// aside (see carryOn) until it can be freed.
std::atomic<juce::X11Symbols*> tableSetAside{nullptr};
// The times the framework's windowing was made on a connection of its own.
std::atomic<int> connections{0};
using IOErrorHandler = int (*)(::Display*);
using ErrorHandler = int (*)(::Display*, XErrorEvent*);
using SetIOErrorHandler = IOErrorHandler (*)(IOErrorHandler);
using SetErrorHandler = ErrorHandler (*)(ErrorHandler);
using SetExitHandler = void (*)(::Display*, void (*)(::Display*, void*), void*);

// Xlib's entry points, found once in the copy the framework loaded (which is then kept
// loaded: the handlers below stay installed in it).
struct Xlib {
    SetIOErrorHandler setIOError = nullptr;
    SetErrorHandler setError = nullptr;
    SetExitHandler setExit = nullptr;
};
const Xlib& xlib() noexcept
{
    static const Xlib found = [] {
        Xlib x;
        if (void* library = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD)) {
            x.setIOError = reinterpret_cast<SetIOErrorHandler>(dlsym(library, "XSetIOErrorHandler"));
            x.setError = reinterpret_cast<SetErrorHandler>(dlsym(library, "XSetErrorHandler"));
            x.setExit = reinterpret_cast<SetExitHandler>(dlsym(library, "XSetIOErrorExitHandler"));
        }
        return x;
    }();
    return found;
}

// The host's handlers: the ones found in force in place of ours, newest last (at first
// Xlib's own, which end the process).
std::atomic<IOErrorHandler> hostsIOHandler{nullptr};
std::atomic<ErrorHandler> hostsHandler{nullptr};
// Set on a thread while it is in a host's handler.
thread_local bool inHostsHandler = false;

// Calls the host's handler; a host's handler that calls the one it
// replaced (ours) ends the chain there.
template <typename Handler, typename... Args> int passOn(const std::atomic<Handler>& host, Args... args)
{
    const Handler handler = host.load();
    if (handler == nullptr || inHostsHandler)
        return 0;
    inHostsHandler = true;
    const int result = handler(args...);
    inHostsHandler = false;
    return result;
}

// Xlib's error handlers are one pair for the process: a display of the host's own keeps
// the handling the host gave it; for the plug-in's, the cause is said and, for a lost
// connection, Xlib goes on to the display's exit handler below instead of ending the
// process, and a request the server refused is not the host's to hear of.
int onIOError(::Display* display)
{
    if (!isPluginsDisplay(display))
        return passOn(hostsIOHandler, display);
    std::fprintf(stderr, "[VX] the X connection is broken (the server went away)\n");
    return 0;
}

int onError(::Display* display, XErrorEvent* error)
{
    return !isPluginsDisplay(display) ? passOn(hostsHandler, display, error) : 0;
}

// Puts the handlers above in force again, keeping whichever a host installed meanwhile
// as the one its displays go to. Cheap (one lock of Xlib's).
void holdHandlers() noexcept
{
    const Xlib& x = xlib();
    if (x.setIOError == nullptr || x.setError == nullptr)
        return;
    if (const IOErrorHandler before = x.setIOError(onIOError); before != onIOError)
        hostsIOHandler.store(before);
    if (const ErrorHandler before = x.setError(onError); before != onError)
        hostsHandler.store(before);
}

// When the module is unloaded, Xlib must not call into it any more: the handlers in
// force that are ours go back to the host's.
struct HandlersGivenBack {
    ~HandlersGivenBack()
    {
        const Xlib& x = xlib();
        if (x.setIOError == nullptr || x.setError == nullptr || hostsIOHandler.load() == nullptr)
            return;
        if (const IOErrorHandler inForce = x.setIOError(hostsIOHandler.load()); inForce != onIOError)
            x.setIOError(inForce);
        if (const ErrorHandler inForce = x.setError(hostsHandler.load()); inForce != onError)
            x.setError(inForce);
    }
} givenBack;

// The framework takes its display's lock before each of its X calls: the handlers are
// put back in force there, so that a host that installs its own after the plug-in's
// display opened (as a host's own windowing does when it starts) does not get the
// plug-in's display failures with no editor open.
using LockDisplay = void (*)(::Display*);
std::atomic<LockDisplay> frameworksLock{nullptr};
void lockDisplay(::Display* display)
{
    holdHandlers();
    if (const LockDisplay lock = frameworksLock.load())
        lock(display);
}

// Frees the framework's table of X functions set aside when its display died. On the
// message thread, or holding its lock: the call that met the loss has returned.
void dropFrameworksTable()
{
    juce::X11Symbols* aside = tableSetAside.exchange(nullptr);
    if (aside == nullptr)
        return;
    // Freed as the framework frees its table (its destructor is the singleton's to
    // call), the table in force now (one whose calls do nothing, if any) kept.
    auto& holder = juce::X11Symbols::singletonHolder;
    juce::X11Symbols* inForce = holder.instance.exchange(aside);
    juce::X11Symbols::deleteInstance();
    holder.instance.store(inForce);
}

// Xlib calls this after the I/O-error handler, instead of ending the process. The
// display is dead from here on, and its lock is left taken: any later Xlib call on it
// would wait for ever, whatever makes it: the rest of the framework call that met the
// loss, an X window's deletion the framework or the editor deferred to its message
// thread, the framework closing the display at the end. So the framework's event loop
// stops watching the socket, and the framework's table of X functions is set aside at
// once: the framework looks it up at each call, and the one it finds from now on is a
// new one whose calls do nothing (as when no display opens at all), until its
// windowing is made again. The table set aside is not freed here, as the call that
// met the loss may still hold it: its thread frees it later.
void carryOn(::Display* display, void*)
{
    lost.fetch_add(1);
    displayDead.store(true);
    const int socket = juce::X11Symbols::getInstance()->xConnectionNumber(display);
    juce::LinuxEventLoop::unregisterFdCallback(socket);
    // (None was set aside before: the windowing is made again, freeing it, before a
    // display can be lost again.)
    if (juce::X11Symbols* inForce = juce::X11Symbols::singletonHolder.instance.exchange(nullptr)) {
        tableSetAside.store(inForce);
        juce::MessageManager::callAsync(dropFrameworksTable);
    }
    std::fprintf(stderr, "[VX] the plug-in carries on without a display\n");
}

// The framework looks up the atoms of the window manager's protocols "only if they
// exist": on a server where no window manager ever ran they are None, and the window's
// properties it then sets are refused (BadAtom). They are made on the display instead.
void internWindowAtoms(::Display* display, juce::XWindowSystem& windows)
{
    auto& atoms = const_cast<juce::XWindowSystemUtilities::Atoms&>(windows.getAtoms());
    using A = juce::XWindowSystemUtilities::Atoms;
    const std::pair<Atom*, const char*> wanted[] = {
        {&atoms.protocols, "WM_PROTOCOLS"},
        {&atoms.protocolList[A::TAKE_FOCUS], "WM_TAKE_FOCUS"},
        {&atoms.protocolList[A::DELETE_WINDOW], "WM_DELETE_WINDOW"},
        {&atoms.protocolList[A::PING], "_NET_WM_PING"},
        {&atoms.changeState, "WM_CHANGE_STATE"},
        {&atoms.state, "WM_STATE"},
        {&atoms.windowType, "_NET_WM_WINDOW_TYPE"},
        {&atoms.windowState, "_NET_WM_STATE"},
        {&atoms.windowStateHidden, "_NET_WM_STATE_HIDDEN"},
    };
    const juce::XWindowSystemUtilities::ScopedXLock held;
    for (const auto& [atom, name] : wanted)
        if (*atom == None)
            *atom = juce::X11Symbols::getInstance()->xInternAtom(display, name, False); // (see carryOn)
}

} // namespace

namespace {
// Hands the framework what Xlib has read, on the message thread, for as long as the
// framework runs (it is deleted with the framework's other shared objects).
class EventsAlreadyReadWatch final : public juce::Timer, private juce::DeletedAtShutdown {
public:
    EventsAlreadyReadWatch() { startTimer(50); }
    ~EventsAlreadyReadWatch() override { watched.store(false); }
    void timerCallback() override { dispatchEventsAlreadyRead(); }
    static inline std::atomic<bool> watched{false};
};
} // namespace

void dispatchEventsAlreadyRead() noexcept
{
    auto* windows = juce::XWindowSystem::getInstanceWithoutCreating();
    ::Display* display = windows != nullptr ? windows->getDisplay() : nullptr;
    if (display == nullptr || displayDead.load())
        return;
    auto* symbols = juce::X11Symbols::getInstance();
    int queued = 0;
    {
        const juce::XWindowSystemUtilities::ScopedXLock held;
        queued = symbols->xEventsQueued(display, QueuedAlready); // no request, no read
    }
    if (queued > 0)
        juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(symbols->xConnectionNumber(display));
}

void guardXConnection() noexcept
{
    auto* windows = juce::XWindowSystem::getInstanceWithoutCreating();
    ::Display* display = windows != nullptr ? windows->getDisplay() : nullptr;
    if (display == nullptr)
        return;
    const Xlib& x = xlib();
    if (x.setExit == nullptr || x.setIOError == nullptr || x.setError == nullptr)
        return;
    if (guarded.load() != display) {
        guarded.store(display);
        x.setExit(display, carryOn, nullptr);
    }
    holdHandlers();
    // The framework's table of X functions is its message thread's to change.
    if (juce::MessageManager::existsAndIsLockedByCurrentThread()) {
        auto* symbols = juce::X11Symbols::getInstance();
        if (symbols->xLockDisplay != lockDisplay) {
            frameworksLock.store(symbols->xLockDisplay);
            symbols->xLockDisplay = lockDisplay;
        }
        internWindowAtoms(display, *windows);
        if (!EventsAlreadyReadWatch::watched.exchange(true))
            new EventsAlreadyReadWatch();
    }
}

bool guardOwnConnection(::Display* display, void (*lostHere)(::Display*, void*), void* context) noexcept
{
    const Xlib& x = xlib();
    if (display == nullptr || x.setExit == nullptr || x.setIOError == nullptr || x.setError == nullptr)
        return false;
    for (auto& own : ownConnections) {
        ::Display* none = nullptr;
        if (own.compare_exchange_strong(none, display)) {
            x.setExit(display, lostHere, context);
            holdHandlers();
            return true;
        }
    }
    return false;
}

void releaseOwnConnection(::Display* display) noexcept
{
    for (auto& own : ownConnections) {
        ::Display* held = display;
        own.compare_exchange_strong(held, nullptr);
    }
}

int lostConnections() noexcept { return lost.load(); }

int connectionsMade() noexcept { return connections.load(); }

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

void settleLostDisplay()
{
    // The framework's X calls on a lost display do nothing from the moment it was lost
    // (carryOn): nothing here waits for the message thread, which may be busy for a
    // while. Where the caller may, the table set aside is freed now.
    if (tableSetAside.load() != nullptr && juce::MessageManager::existsAndIsLockedByCurrentThread())
        dropFrameworksTable();
}

namespace {

// The framework's windowing made again, on a new connection to the display DISPLAY
// names (none when no server answers there). On the message thread, or holding its lock.
void remakeWindowing()
{
    if (displayDead.exchange(false)) {
        // The dead display's lock is left taken: every X call on it does nothing
        // (carryOn) while anything is taken down; the table set aside goes now.
        dropFrameworksTable();
        // Windows of the dead display go: their handles would name windows of the new
        // connection, which may well hand out the same numbers.
        for (int i = juce::ComponentPeer::getNumPeers(); --i >= 0;)
            if (auto* peer = juce::ComponentPeer::getPeer(i))
                peer->getComponent().removeFromDesktop();
    }
    guarded.store(nullptr);
    juce::XWindowSystem::deleteInstance();
    if (juce::XWindowSystem::getInstance()->getDisplay() != nullptr)
        connections.fetch_add(1);
    // Screens found before were found on no display, or on the dead one. (The framework
    // gives the desktop's list of them as constant only; it is its own object all the
    // same.)
    const_cast<juce::Displays&>(juce::Desktop::getInstance().getDisplays()).refresh();
}

} // namespace

bool openDisplayForWindows()
{
    const juce::MessageManagerLock held;
    windowsWanted.store(true);
    auto* windows = juce::XWindowSystem::getInstanceWithoutCreating();
    // While no window was wanted the framework's windowing opened no display; one that
    // found no server, or whose server went away, is made again too.
    if (windows == nullptr || windows->getDisplay() == nullptr || displayDead.load()) {
        const PipeSignalHeld pipeHeld;
        remakeWindowing();
    }
    // At each window: a host may have installed handlers of its own since the last.
    guardXConnection();
    const auto* now = juce::XWindowSystem::getInstanceWithoutCreating();
    return now != nullptr && now->getDisplay() != nullptr && !displayDead.load();
}

} // namespace qvlx11
