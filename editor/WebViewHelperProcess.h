#pragma once
// Starting the browser helper process and talking to it over a socket pair.
// Plain POSIX C++: no GUI toolkit is loaded into the host's process.

#include "editor/WebViewProtocol.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>
#include <sys/types.h>

namespace VX {
// File name of the helper executable; it is installed next to the plug-in module.
inline constexpr const char* webViewHelperFileName = "quenvale-webview-helper";

// Absolute path of the shared object (or executable) that contains this code,
// found with dladdr when the module is loaded (the kernel's map of the process
// when dladdr's name cannot be resolved); empty when it cannot be found.
std::string pathOfThisModule();

// The helper's path inside the plug-in bundle: next to this module.
std::string defaultWebViewHelperPath();

// The environment the helper is started with: only the variables a GTK program
// needs to reach the display, the session bus and the user's locale are taken
// from the host (no LD_PRELOAD, LD_LIBRARY_PATH, GTK_MODULES, GIO modules, ...),
// GDK_BACKEND is forced to x11, which the embedding needs, and GSettings is kept
// in memory.
std::vector<std::string> cleanHelperEnvironment(const char* const* hostEnvironment);

// One running helper process. start() makes a socket pair (close-on-exec on both
// ends), starts the helper with posix_spawn (never a bare fork) in a process group
// of its own and keeps the parent's end. The helper ends when that end is closed.
class WebViewHelperProcess {
public:
    WebViewHelperProcess() = default;
    ~WebViewHelperProcess();

    WebViewHelperProcess(const WebViewHelperProcess&) = delete;
    WebViewHelperProcess& operator=(const WebViewHelperProcess&) = delete;

    // Returns the parent's socket end (owned by the caller) or -1 with an error text.
    int start(const std::string& helperPath, const std::vector<std::string>& extraArguments, std::string& error);

    // Waits up to `grace` for the helper to exit after its socket was closed, then
    // ends it and every process it started (its process group: WebKit's processes)
    // with SIGKILL. A helper that has ended is reaped at once; one that was killed
    // is left, without waiting, to a thread of the module's, which lets its group
    // run on every CPU it was started on, gives back its memory and reaps it as soon
    // as it has ended (or at the module's unloading). With no grace (the view's
    // destruction, which must not wait) the helper is killed at once: it holds
    // nothing to save, and would end by itself anyway as soon as its socket closes,
    // at any stage of its start. One that is ending by itself (it closed its end) is
    // given a grace, for its exit status.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

    // How many times, in this process so far, a stop waited a moment for its helper
    // to end by itself (before it was killed or ended): a stop with no grace never does.
    static std::uint64_t waitsForHelpersToEnd() noexcept;

    pid_t getPid() const noexcept { return pid; }
    // How the helper ended, once stop() has reaped it: its exit status, 128 + the
    // signal that ended it, or -1 when that is not known (never started, killed by stop()).
    int getExitStatus() const noexcept { return exitStatus; }

private:
    pid_t pid = -1;
    int exitStatus = -1;
    std::optional<cpu_set_t> cpus; // those it was started on, when known
};

// The socket's reader and writer: one I/O thread that reads frames and hands
// every message to onMessage (on that thread), and writes queued frames without
// ever blocking the caller. onClosed runs once, on the I/O thread, when the peer
// closes the socket or breaks the protocol.
class WebViewChannel {
public:
    using MessageHandler = std::function<void(WebViewProtocol::Message&&)>;
    using ClosedHandler = std::function<void()>;

    // Takes ownership of the socket.
    WebViewChannel(int socketFd, MessageHandler onMessage, ClosedHandler onClosed);
    ~WebViewChannel(); // closes the socket and joins the I/O thread

    WebViewChannel(const WebViewChannel&) = delete;
    WebViewChannel& operator=(const WebViewChannel&) = delete;

    // Thread-safe; the frame is queued and written by the I/O thread.
    void send(const WebViewProtocol::Message& message);

    // Ends the I/O thread, then hands onMessage, on the calling thread, the messages
    // the socket already holds: only the bytes that are there at this moment are read,
    // without waiting for more (a frame not complete by then is dropped). Nothing is
    // sent or read after this; onClosed is not called for it.
    void stopAfterReadingWhatIsThere();

    bool isOpen() const noexcept { return open.load(); }

private:
    void run();
    void wake();

    void stopThread();

    int fd = -1;
    int wakeFd = -1;
    WebViewProtocol::FrameDecoder decoder; // the I/O thread's, then the stopper's
    MessageHandler onMessage;
    ClosedHandler onClosed;
    std::mutex outgoingLock;
    std::string outgoing;
    std::atomic<bool> stopping{false}, open{true};
    std::thread thread;
};
} // namespace VX
