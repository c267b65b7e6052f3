#pragma once
// Command-line plumbing shared by the project's tools: options, number parsing and an
// answer stream that nothing else can write to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvltool {

// A bad argument (exit 2).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A bad input file: missing, unreadable or not what it should be (exit 2, as for a bad
// argument).
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where the one answer goes: the original stdout. Everything else written to fd 1
// (a plug-in's own prints among it) lands on stderr.
inline FILE*& answerStream()
{
    static FILE* stream = stdout;
    return stream;
}

// What a plug-in prints on fd 1 goes on to stderr line by line, except the head
// tracker's console diagnostics ("[VX::HT] ..."): the plug-in prints those on its
// standard output while its log is on, and they are no message of the tool's.
inline bool isPluginConsoleDiagnostic(const std::string& line) { return line.rfind("[VX::HT]", 0) == 0; }

namespace clidetail {
struct Forwarding {
    std::mutex lock;
    std::condition_variable ended;
    bool running = false;
};
inline Forwarding& forwarding()
{
    static Forwarding* f = new Forwarding; // never destroyed: the thread may outlive main
    return *f;
}

inline void forwardPluginOutput(int from)
{
    std::string pending;
    char chunk[4096];
    auto pass = [](const std::string& line) {
        if (!isPluginConsoleDiagnostic(line))
            for (std::size_t done = 0; done < line.size();) {
                const ssize_t w = write(STDERR_FILENO, line.data() + done, line.size() - done);
                if (w <= 0 && errno != EINTR)
                    return;
                done += w > 0 ? static_cast<std::size_t>(w) : 0;
            }
    };
    for (;;) {
        const ssize_t n = read(from, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            pass(pending.substr(0, end + 1));
            pending.erase(0, end + 1);
        }
    }
    pass(pending);
    close(from);
    std::lock_guard<std::mutex> hold(forwarding().lock);
    forwarding().running = false;
    forwarding().ended.notify_all();
}
} // namespace clidetail

// The answer keeps the original stdout; fd 1 (where a plug-in prints) becomes a pipe
// whose lines a thread passes on to stderr, the head tracker's diagnostics left out.
inline void redirectStdoutToStderr()
{
    std::fflush(stdout);
    const int answerFd = dup(STDOUT_FILENO);
    if (answerFd < 0)
        return;
    FILE* f = fdopen(answerFd, "w");
    if (f == nullptr) {
        close(answerFd);
        return;
    }
    answerStream() = f;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        return;
    }
    dup2(ends[1], STDOUT_FILENO); // fd 1 itself is inherited by child processes, as before
    close(ends[1]);
    clidetail::forwarding().running = true;
    std::thread(clidetail::forwardPluginOutput, ends[0]).detach();
}

// Before the process ends: what the plug-in printed so far reaches stderr. (A child
// process still holding fd 1, a browser helper, is waited for a moment only.)
inline void finishPluginOutput()
{
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    auto& f = clidetail::forwarding();
    std::unique_lock<std::mutex> hold(f.lock);
    f.ended.wait_for(hold, std::chrono::milliseconds(500), [&] { return !f.running; });
}

// The descriptor the answer goes to (the original stdout).
inline int answerDescriptor() { return fileno(answerStream()); }

// An output written to the answer's own stream (--out /dev/stdout) takes it: the answer
// then goes to stderr, after it, instead of into its bytes.
inline void answerOnStderr()
{
    std::fflush(answerStream());
    answerStream() = stderr;
}

// The answer, all of it, or a failure (exit 1) that says why: a reader of the answer
// that stopped reading ends the run as a failed output does.
inline void printAnswerText(const std::string& text)
{
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), answerStream()) == text.size();
    if (std::fflush(answerStream()) == 0 && written)
        return;
    const int error = errno;
    std::clearerr(answerStream());
    throw std::runtime_error("cannot write the answer: " +
                             (error == EPIPE ? "its reader stopped reading (" + std::string(std::strerror(error)) + ")"
                                             : std::string(std::strerror(error != 0 ? error : EIO))));
}

// "--name value" pairs (repeated names kept in order), "--flag" for the named flags,
// and positional arguments.
struct Options {
    std::vector<std::string> positional;
    std::multimap<std::string, std::string> named;
    std::vector<std::string> flags;

    std::optional<std::string> get(const std::string& name) const
    {
        auto it = named.find(name);
        if (it == named.end())
            return std::nullopt;
        return it->second;
    }
    std::vector<std::string> all(const std::string& name) const
    {
        std::vector<std::string> out;
        auto range = named.equal_range(name);
        for (auto it = range.first; it != range.second; ++it)
            out.push_back(it->second);
        return out;
    }
    bool has(const std::string& flag) const { return std::find(flags.begin(), flags.end(), flag) != flags.end(); }
};

inline Options parseOptions(int argc, char** argv, int first, const std::vector<std::string>& flagNames = {})
{
    Options o;
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) == 0) {
            const auto name = a.substr(2);
            if (std::find(flagNames.begin(), flagNames.end(), name) != flagNames.end()) {
                o.flags.push_back(name);
                continue;
            }
            if (i + 1 >= argc)
                throw UsageError("option " + a + " needs a value");
            o.named.emplace(name, argv[++i]);
        } else {
            o.positional.push_back(a);
        }
    }
    return o;
}

inline long parseInteger(const std::string& text, const std::string& what, long lo, long hi)
{
    try {
        size_t used = 0;
        long v = std::stol(text, &used);
        if (used != text.size() || v < lo || v > hi)
            throw std::out_of_range(what);
        return v;
    } catch (const std::exception&) {
        throw UsageError(what + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                         ", not '" + text + "'");
    }
}

inline double parseNumber(const std::string& text, const std::string& what)
{
    try {
        size_t used = 0;
        double v = std::stod(text, &used);
        if (used != text.size() || !std::isfinite(v))
            throw std::invalid_argument(what);
        return v;
    } catch (const std::exception&) {
        throw UsageError(what + " must be a number, not '" + text + "'");
    }
}

// A sample rate: a whole number of Hz (a WAV header holds no other).
inline double parseRate(const std::string& text, const std::string& what)
{
    const double v = parseNumber(text, what);
    if (v != std::floor(v) || v <= 0.0)
        throw UsageError(what + " must be a whole number of Hz, not '" + text + "'");
    return v;
}

// Inside a catch block: the exit status of the failure being handled (2 for a bad
// argument or input file, 1 for any other) and its message.
inline std::pair<int, std::string> describeFailure()
{
    try {
        throw;
    } catch (const UsageError& e) {
        return {2, e.what()};
    } catch (const InputError& e) {
        return {2, e.what()};
    } catch (const std::bad_alloc&) {
        return {1, "not enough memory for this run: the input or the options ask for more than this machine has"};
    } catch (const std::exception& e) {
        return {1, e.what()};
    }
}

} // namespace qvltool
