// What showing the editor costs a host's audio thread, through the built VST3 in the raw
// host of tests/hosts: 12 channels at 48 kHz in blocks of 128 (a period of 2.7 ms), on
// a block thread paced as a sound card asks for blocks, at a real-time priority where
// the system grants it. Each round is a process of its own (the framework asks the
// desktop for its settings as its windowing is first made in a process), on an X
// server of the benchmark's own with no XSETTINGS manager, as on Xvfb, openbox or i3:
// after 2 s of playing, the longest process() call in 3 s without the editor (the
// steady longest, the anchor) and in the 3 s from the editor's showing, side by side,
// with the block thread's minor faults in each and the copies of the process made (the
// module's calls counted by tests/hosts/ProcessesMade.h). The target: the longest after
// the showing within 1.5 times the steady longest.
//   editor_opening_bench [--quick] [--rounds N]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/BenchSupport.h"
#include "tests/hosts/EditorOpening.h"
#include "tests/hosts/ProcessesMade.h"
#include "tests/support/DisplayNumbers.h"
#include "tests/integration/HostRunner.h"

extern char** environ;

namespace {

constexpr int channels = 12, block = 128;
constexpr double rate = 48000.0;

int oneRound()
{
    using namespace std::chrono_literals;
    auto answer = qvltest::measureEditorOpening(qvltest::pluginPath(), channels, rate, block, 2s, 3s);
    answer["copies"] = qvltest::processes::made().copies;
    std::printf("%s\n", answer.dump().c_str());
    std::fflush(stdout);
    // The module's threads may still run: no static destructors.
    std::_Exit(0);
}

// Runs a program and answers what it wrote on its standard output (its errors are let go:
// the framework's complaints about a machine without a MIDI sequencer).
std::string outputOf(std::vector<std::string> args)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; rc == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    if (rc == 0)
        waitpid(pid, nullptr, 0);
    return text;
}

// An X server of the benchmark's own at a display number it holds (no other program's
// server takes it), listening on its named socket only.
struct XServer : qvltest::HeldDisplayNumber {
    pid_t pid = -1;
    std::string number;
    XServer()
    {
        int out[2];
        if (socketFd < 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::string display = std::to_string(held);
        display.insert(0, 1, ':');
        const char* argv[] = {"/usr/bin/Xvfb", display.c_str(), "-displayfd", "1", "-nolisten",   "tcp",
                              "-nolisten",     "local",         "-screen",    "0", "1280x800x24", nullptr};
        if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        char c;
        while (pid > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(out[0]);
    }
    ~XServer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--round") == 0)
            return oneRound();
        if (std::strcmp(argv[i], "--quick") == 0)
            rounds = 1;
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
    }
    XServer server;
    if (server.number.empty()) {
        std::fprintf(stderr, "editor_opening_bench: Xvfb did not start\n");
        return 1;
    }
    setenv("DISPLAY", (":" + server.number).c_str(), 1);

    std::printf("the editor's showing, %d channels at %.0f kHz / %d (period %.2f ms), %d round(s) of a process each\n",
                channels, rate / 1000.0, block, 1000.0 * block / rate, rounds);
    std::printf("%6s %12s %12s %8s %14s %14s %8s %10s\n", "round", "steady ms", "showing ms", "ratio", "faults steady",
                "faults showing", "copies", "real-time");
    std::vector<double> steady, showing, ratios;
    for (int r = 0; r < rounds; ++r) {
        const auto text = outputOf({"/proc/self/exe", "--round"});
        const auto answer = nlohmann::json::parse(text, nullptr, false);
        if (!answer.is_object() || !answer.contains("longestMs")) {
            std::printf("%6d  (no answer: %s)\n", r + 1, text.c_str());
            continue;
        }
        const double s = answer["longestMs"][0], o = answer["longestMs"][1];
        steady.push_back(s);
        showing.push_back(o);
        ratios.push_back(o / s);
        std::printf("%6d %12.3f %12.3f %8.2f %14ld %14ld %8zu %10s\n", r + 1, s, o, o / s,
                    answer["threadFaults"][0].get<long>(), answer["threadFaults"][1].get<long>(),
                    answer["copies"].size(), answer["realTime"].get<bool>() ? "yes" : "no");
    }
    std::printf("median %12.3f %12.3f %8.2f   (ratio: the median of the rounds' own; target at most 1.5)\n",
                qvlbench::median(steady), qvlbench::median(showing), qvlbench::median(ratios));
    std::printf("best   %12.3f %12.3f %8.2f\n", qvlbench::best(steady), qvlbench::best(showing),
                qvlbench::best(ratios));
    return 0;
}
