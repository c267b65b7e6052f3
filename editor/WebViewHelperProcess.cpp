#include "editor/WebViewHelperProcess.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <dlfcn.h>
#include <sched.h>
#include <fstream>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace VX {
namespace {
// The socket's number in the helper.
constexpr int helperSocketFd = 3;

// An address inside this module that no other module can interpose (a function
// with external linkage may resolve to a copy in the host or another plug-in).
void moduleAnchor() {}

bool keepVariable(std::string_view name)
{
    // Display, session, locale, scaling and input method (by name; never a path to a module).
    static constexpr std::array<std::string_view, 20> allowed{
        "DISPLAY",
        "XAUTHORITY",
        "HOME",
        "USER",
        "LOGNAME",
        "PATH",
        "LANG",
        "LANGUAGE",
        "TZ",
        "XDG_RUNTIME_DIR",
        "XDG_DATA_DIRS",
        "XDG_CONFIG_DIRS",
        "XDG_DATA_HOME",
        "XDG_CONFIG_HOME",
        "XDG_CACHE_HOME",
        "DBUS_SESSION_BUS_ADDRESS",
        "GDK_SCALE",
        "GDK_DPI_SCALE",
        "XMODIFIERS",
        "GTK_IM_MODULE",
    };
    for (auto a : allowed)
        if (name == a)
            return true;
    if (name.starts_with("LC_"))
        return true;

    // The switches users set to work around WebKitGTK and GL rendering problems
    // (compositing, DMA-BUF, software GL, driver choice), as their documentation
    // gives them. Paths that load code (WEBKIT_EXEC_PATH, WEBKIT_INJECTED_BUNDLE_PATH)
    // and the switch that turns the web process sandbox off are not among them.
    static constexpr std::array<std::string_view, 9> rendering{
        "WEBKIT_DISABLE_COMPOSITING_MODE",
        "WEBKIT_FORCE_COMPOSITING_MODE",
        "WEBKIT_DISABLE_DMABUF_RENDERER",
        "WEBKIT_SKIA_ENABLE_CPU_RENDERING",
        "WEBKIT_SKIA_CPU_PAINTING_THREADS",
        "WEBKIT_SKIA_GPU_PAINTING_THREADS",
        "GALLIUM_DRIVER",
        "__GLX_VENDOR_LIBRARY_NAME",
        "EGL_PLATFORM",
    };
    for (auto a : rendering)
        if (name == a)
            return true;
    return name.starts_with("LIBGL_") || name.starts_with("MESA_");
}
} // namespace

namespace {
// The file mapped at this code's address, from the kernel's list (always absolute).
std::string mappedFileOfAnchor()
{
    const auto address = reinterpret_cast<std::uintptr_t>(&moduleAnchor);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long start = 0, end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) != 2 || address < start || address >= end)
            continue;
        const auto slash = line.find('/');
        return slash == std::string::npos ? std::string() : line.substr(slash);
    }
    return {};
}

std::string findModulePath()
{
    // dladdr names the module as it was loaded, possibly by a relative path,
    // which is resolved here while the working folder is still the loader's.
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&moduleAnchor), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] != 0) {
        char resolved[PATH_MAX];
        if (realpath(info.dli_fname, resolved) != nullptr)
            return resolved;
    }
    return mappedFileOfAnchor();
}

// Taken when the module is loaded: a host may change its working folder later.
const std::string modulePathAtLoad = findModulePath();
} // namespace

std::string pathOfThisModule() { return modulePathAtLoad.empty() ? findModulePath() : modulePathAtLoad; }

std::string defaultWebViewHelperPath()
{
    auto module = pathOfThisModule();
    const auto slash = module.rfind('/');
    if (slash == std::string::npos)
        return {};
    return module.substr(0, slash + 1) + webViewHelperFileName;
}

std::vector<std::string> cleanHelperEnvironment(const char* const* hostEnvironment)
{
    std::vector<std::string> result;
    for (auto e = hostEnvironment; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0)
            continue;
        if (keepVariable(entry.substr(0, eq)))
            result.emplace_back(entry);
    }
    result.emplace_back("GDK_BACKEND=x11");
    // GSettings in memory: the helper writes nothing (dconf's cache included) to disk.
    result.emplace_back("GSETTINGS_BACKEND=memory");
    return result;
}

//==============================================================================
namespace {
// Lets a thread that has narrowed its CPUs run on any of `cpus` again. It is first
// moved off the CPUs it had kept: the kernel moves a thread only when the CPU it is
// queued on leaves its set, and a killed thread waiting for its turn on a busy CPU
// would otherwise stay there.
void unpinThread(pid_t tid, const cpu_set_t& cpus)
{
    cpu_set_t kept;
    if (sched_getaffinity(tid, sizeof(kept), &kept) != 0 || CPU_EQUAL(&kept, &cpus))
        return;
    cpu_set_t differing, elsewhere;
    CPU_XOR(&differing, &cpus, &kept);
    CPU_AND(&elsewhere, &differing, &cpus);
    if (CPU_COUNT(&elsewhere) > 0)
        sched_setaffinity(tid, sizeof(elsewhere), &elsewhere);
    sched_setaffinity(tid, sizeof(cpus), &cpus);
}

// Lets every thread of a killed helper's process group (the helper's and WebKit's
// processes) run on any of `cpus` again. The software GL's start (in the helper and
// in WebKit's web process, even when they paint without the GPU) pins its thread to
// each core in turn to learn the caches it shares; killed meanwhile, that thread
// could end only on the one core it was pinned to, behind everything queued there
// (for up to a second behind a real-time thread).
void unpinGroup(pid_t group, const cpu_set_t& cpus)
{
    DIR* processes = opendir("/proc");
    if (processes == nullptr)
        return;
    while (const auto* entry = readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != 0)
            continue;
        // Asked of the kernel, not read from /proc/PID/stat: that read waits for locks a
        // dying process may hold while it waits for its turn on the held core.
        if (getpgid(static_cast<pid_t>(pid)) != group)
            continue;
        const std::string tasksPath = std::string("/proc/") + entry->d_name + "/task";
        if (DIR* tasks = opendir(tasksPath.c_str())) {
            while (const auto* task = readdir(tasks))
                if (const long tid = std::strtol(task->d_name, &end, 10); tid > 0 && *end == 0)
                    unpinThread(static_cast<pid_t>(tid), cpus);
            closedir(tasks);
        }
    }
    closedir(processes);
}

// Helpers killed but not reaped yet. A thread of their own reaps each as soon as it
// has ended (no zombie is left under the host until the next editor opens), and it
// ends itself when none is left; the rest are reaped when the module is unloaded.
// Taking a process down is mostly giving back its memory, which the dying process does
// itself, a little at a time: on cores that other work keeps busy it waits for a turn
// between each little, and the helper (WebKit's and the software GL's libraries
// mapped, some 140 MB) took up to 3 s to end. The thread first lets the group's
// threads run on every core the helper was started on (unpinGroup), then gives back
// the helper's memory too (process_mrelease, made for this), so that it ends as soon
// as the two have done.
class EndingHelpers {
public:
    ~EndingHelpers()
    {
        reap(std::chrono::milliseconds(500));
        std::unique_lock<std::mutex> l(lock);
        stopping = true;
        woken.notify_all();
        if (reaper.joinable()) {
            l.unlock();
            reaper.join();
        }
        for (auto& helper : helpers)
            if (helper.pidfd >= 0)
                close(helper.pidfd);
    }

    // A helper killed (its pidfd, or -1 when there is none, is the thread's to close),
    // with the CPUs it was started on when they are known.
    void add(pid_t pid, int pidfd, const std::optional<cpu_set_t>& cpus)
    {
        std::lock_guard<std::mutex> l(lock);
        helpers.push_back({pid, pidfd, cpus});
        if (!reaping) {
            if (reaper.joinable())
                reaper.join(); // it has left its loop: nothing is left for it to do
            reaping = true;
            reaper = std::thread([this] { run(); });
        }
        woken.notify_all();
    }

    // Reaps those that have ended, waiting up to `wait` for the rest.
    void reap(std::chrono::milliseconds wait = {})
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::unique_lock<std::mutex> l(lock);
        for (;;) {
            reapEnded();
            if (helpers.empty() || std::chrono::steady_clock::now() >= deadline)
                return;
            woken.wait_for(l, std::chrono::milliseconds(1));
        }
    }

private:
    struct Ending {
        pid_t pid;
        int pidfd;
        std::optional<cpu_set_t> cpus; // until its group has been unpinned
    };

    void reapEnded()
    {
        std::erase_if(helpers, [](const Ending& helper) {
            const auto r = waitpid(helper.pid, nullptr, WNOHANG);
            const bool gone = r == helper.pid || (r < 0 && errno != EINTR); // reaped, or reaped elsewhere
            if (gone && helper.pidfd >= 0)
                close(helper.pidfd);
            return gone;
        });
    }

    // Unpins the groups and gives back the memory of the helpers it has not yet.
    void release(std::unique_lock<std::mutex>& l)
    {
        for (;;) {
            const auto it = std::find_if(helpers.begin(), helpers.end(),
                                         [](const Ending& h) { return h.pidfd >= 0 || h.cpus.has_value(); });
            if (it == helpers.end())
                return;
            const pid_t pid = it->pid;
            const int pidfd = std::exchange(it->pidfd, -1);
            const auto cpus = std::exchange(it->cpus, std::nullopt);
            l.unlock();
            if (cpus)
                unpinGroup(pid, *cpus);
            if (pidfd >= 0) {
                // Fails harmlessly where the kernel lacks it (before Linux 5.15) or the
                // process has already given its memory back.
                syscall(SYS_process_mrelease, pidfd, 0);
                close(pidfd);
            }
            l.lock();
        }
    }

    void run()
    {
        std::unique_lock<std::mutex> l(lock);
        for (;;) {
            release(l);
            reapEnded();
            if (helpers.empty() || stopping) {
                reaping = false;
                return;
            }
            woken.wait_for(l, std::chrono::milliseconds(2));
        }
    }

    std::mutex lock;
    std::condition_variable woken;
    std::vector<Ending> helpers;
    std::thread reaper;
    bool reaping = false, stopping = false;
};

EndingHelpers endingHelpers;

// How often a stop waited for a helper to end by itself (a millisecond each).
std::atomic<std::uint64_t> waitsForHelpers{0};

// Reaps the helper if it has ended; its exit status as getExitStatus() gives it.
std::optional<int> reapIfEnded(pid_t pid)
{
    int status = 0;
    const auto r = waitpid(pid, &status, WNOHANG);
    if (r == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    if (r < 0 && errno != EINTR) // reaped elsewhere (SIGCHLD ignored)
        return -1;
    return std::nullopt;
}
// Whether the helper has ended (it is not reaped: its process group stays known).
bool hasEnded(pid_t pid)
{
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR; // reaped elsewhere (SIGCHLD ignored)
    return info.si_pid == pid;
}
} // namespace

WebViewHelperProcess::~WebViewHelperProcess() { stop(); }

int WebViewHelperProcess::start(const std::string& helperPath, const std::vector<std::string>& extraArguments,
                                std::string& error)
{
    endingHelpers.reap();
    if (helperPath.empty() || access(helperPath.c_str(), X_OK) != 0) {
        error = "browser helper not found: " + helperPath;
        return -1;
    }

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return -1;
    }

    // dup2 onto the same number would keep close-on-exec, so move the child's end away from 3 first.
    if (sv[1] == helperSocketFd) {
        const int moved = fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
        close(sv[1]);
        sv[1] = moved;
    }

    std::vector<std::string> args{helperPath, "--socket-fd=" + std::to_string(helperSocketFd)};
    args.insert(args.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    auto env = cleanHelperEnvironment(environ);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], helperSocketFd);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    // The host may block or ignore signals; the helper starts with defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A process group of its own, which WebKit's processes join: ending the group ends
    // everything the helper started, at once.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    // The CPUs the helper starts on: this thread's.
    cpu_set_t startCpus;
    if (sched_getaffinity(0, sizeof(startCpus), &startCpus) == 0)
        cpus = startCpus;
    else
        cpus.reset();

    const int rc = posix_spawn(&pid, helperPath.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(sv[1]);

    if (rc != 0) {
        pid = -1;
        close(sv[0]);
        error = std::string("posix_spawn: ") + std::strerror(rc);
        return -1;
    }
    return sv[0];
}

void WebViewHelperProcess::stop(std::chrono::milliseconds grace)
{
    endingHelpers.reap();
    if (pid <= 0)
        return;

    using namespace std::chrono;
    const auto deadline = steady_clock::now() + grace;
    bool ended = false;
    while (!(ended = hasEnded(pid)) && steady_clock::now() < deadline) {
        waitsForHelpers.fetch_add(1, std::memory_order_relaxed);
        usleep(1000);
    }

    // The helper's process group (WebKit's processes too, which would otherwise stay
    // until each noticed that its connection had closed) ends at once; a helper that
    // has ended by itself keeps its exit status.
    const int pidfd = ended ? -1 : static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    kill(-pid, SIGKILL);
    if (ended) {
        if (const auto status = reapIfEnded(pid))
            exitStatus = *status;
    } else {
        // Reaped by the module's thread as soon as the kernel has taken it down.
        endingHelpers.add(pid, pidfd, cpus);
    }
    pid = -1;
}

std::uint64_t WebViewHelperProcess::waitsForHelpersToEnd() noexcept
{
    return waitsForHelpers.load(std::memory_order_relaxed);
}

//==============================================================================
WebViewChannel::WebViewChannel(int socketFd, MessageHandler messageHandler, ClosedHandler closedHandler)
    : fd(socketFd), onMessage(std::move(messageHandler)), onClosed(std::move(closedHandler))
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread = std::thread([this] { run(); });
}

WebViewChannel::~WebViewChannel()
{
    stopThread();
    close(fd);
    close(wakeFd);
}

void WebViewChannel::stopThread()
{
    stopping = true;
    wake();
    if (thread.joinable())
        thread.join();
}

void WebViewChannel::stopAfterReadingWhatIsThere()
{
    stopThread();
    if (!open.exchange(false))
        return; // the peer closed or broke the protocol: everything it sent was read

    int available = 0;
    if (ioctl(fd, FIONREAD, &available) != 0)
        return;
    char buffer[65536];
    for (auto left = static_cast<std::size_t>(std::max(available, 0)); left > 0 && !decoder.failed();) {
        const auto n = recv(fd, buffer, std::min(left, sizeof(buffer)), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        left -= static_cast<std::size_t>(n);
        decoder.feed(buffer, static_cast<std::size_t>(n));
        while (auto m = decoder.next())
            onMessage(std::move(*m));
    }
}

void WebViewChannel::send(const WebViewProtocol::Message& message)
{
    {
        std::lock_guard<std::mutex> l(outgoingLock);
        outgoing += WebViewProtocol::encode(message);
    }
    wake();
}

void WebViewChannel::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] auto r = write(wakeFd, &one, sizeof(one));
}

void WebViewChannel::run()
{
    std::string writing;
    std::size_t written = 0;
    char buffer[65536];

    auto finish = [this] {
        open = false;
        if (onClosed)
            onClosed();
    };

    while (!stopping) {
        if (written == writing.size()) {
            std::lock_guard<std::mutex> l(outgoingLock);
            writing.swap(outgoing);
            outgoing.clear();
            written = 0;
        }

        pollfd fds[2] = {{fd, short(POLLIN | (written < writing.size() ? POLLOUT : 0)), 0}, {wakeFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return finish();
        }

        if (fds[1].revents & POLLIN) {
            std::uint64_t v;
            [[maybe_unused]] auto r = read(wakeFd, &v, sizeof(v));
        }
        if (stopping)
            break;

        if (fds[0].revents & POLLOUT) {
            const auto n = ::send(fd, writing.data() + written, writing.size() - written, MSG_NOSIGNAL);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return finish();
        }

        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const auto n = recv(fd, buffer, sizeof(buffer), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return finish();
            if (n > 0) {
                decoder.feed(buffer, static_cast<std::size_t>(n));
                while (auto m = decoder.next())
                    onMessage(std::move(*m));
                if (decoder.failed())
                    return finish();
            }
        }
    }
}
} // namespace VX
