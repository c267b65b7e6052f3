#pragma once
// Work done in a child process forked from the test, so that two runs start from one
// and the same plug-in instance: the random seeds its room and externaliser drew when
// it was created are the same in both, and their outputs agree sample for sample
// unless what the runs do differs.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace qvltest {

// Runs `work` in a forked child and answers the samples it made; `ok` is false when the
// child did not end normally (it crashed, the pipe broke, or it had not ended by the
// deadline: then it is killed). The child only renders and writes: it never reports to
// the test framework. A child that fails is run again, up to three times: the
// framework's own threads (its message thread, its timers) do not live on in a child,
// and one of their locks taken at the moment of the fork can stop it for good, or end
// it: the framework's message queue is guarded by a lock with priority inheritance,
// and a child that posts a message (an activation telling its latency does) while the
// lock was held at the fork is aborted by the C library ("The futex facility returned
// an unexpected error code"). About one fork in ten met it here, two in a row at times.
inline std::vector<float> inChildOnce(const std::function<std::vector<float>()>& work, bool& ok,
                                      std::chrono::seconds deadline = std::chrono::seconds(30))
{
    ok = false;
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return {};
    }
    if (pid == 0) {
        close(fds[0]);
        const std::vector<float> samples = work();
        const std::uint64_t count = samples.size();
        auto writeAll = [&](const void* data, std::size_t bytes) {
            const auto* p = static_cast<const char*>(data);
            while (bytes > 0) {
                const ssize_t n = write(fds[1], p, bytes);
                if (n <= 0)
                    _exit(3);
                p += n;
                bytes -= static_cast<std::size_t>(n);
            }
        };
        writeAll(&count, sizeof count);
        writeAll(samples.data(), samples.size() * sizeof(float));
        close(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    std::vector<char> bytes;
    char chunk[65536];
    const auto end = std::chrono::steady_clock::now() + deadline;
    bool late = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd readable{fds[0], POLLIN, 0};
        const int ready = left.count() > 0 ? poll(&readable, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            late = true;
            break;
        }
        const ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    close(fds[0]);
    if (late) {
        std::fprintf(stderr, "a forked run had not ended after %lld s: killed\n",
                     static_cast<long long>(deadline.count()));
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (late)
        return {};
    std::uint64_t count = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || bytes.size() < sizeof count)
        return {};
    std::memcpy(&count, bytes.data(), sizeof count);
    if (bytes.size() != sizeof count + count * sizeof(float))
        return {};
    std::vector<float> samples(count);
    std::memcpy(samples.data(), bytes.data() + sizeof count, count * sizeof(float));
    ok = true;
    return samples;
}

inline std::vector<float> inChild(const std::function<std::vector<float>()>& work, bool& ok)
{
    auto samples = inChildOnce(work, ok);
    for (int again = 1; !ok && again <= 3; ++again) {
        std::fprintf(stderr, "a forked run did not end normally: again (%d of 3)\n", again);
        samples = inChildOnce(work, ok);
    }
    return samples;
}

} // namespace qvltest
