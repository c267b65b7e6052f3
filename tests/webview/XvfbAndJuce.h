/*
 * Gives a whole test run its own X server and a live JUCE GUI, and lets tests wait while the
 * message loop runs. SetUp spawns Xvfb on the held display number, blocks until the server reports
 * that number over a pipe, and sets DISPLAY before JUCE starts. TearDown goes in reverse, JUCE
 * first.
 */
#pragma once
// Test-program set-up for the browser tests: a private Xvfb server (started
// before JUCE opens the display, stopped at the end) at a display number the program
// holds for its whole run, and JUCE's GUI.

#include <juce_gui_extra/juce_gui_extra.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/DisplayNumbers.h"

namespace VX::TestSupport {
void installLenientX11ErrorHandler();
int windowErrorCount();
bool click(unsigned long topLevelWindow, int screenX, int screenY);
bool type(const char* text);
void* startRootMapRecorder();
std::vector<unsigned long> stopRootMapRecorder(void* recorder);

// Runs the message loop until `pred` holds (true) or `timeout` has passed (false).
template <typename Pred> bool waitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The predicate is tested before the clock, so a condition that already holds succeeds even
    // with a zero timeout.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    }
    return true;
}

class XvfbAndJuce : public ::testing::Environment {
public:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Xvfb writes its display number to descriptor 3 once it is ready; the duplicate does not
        // inherit O_CLOEXEC, so it survives the exec.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        ASSERT_TRUE(number.holds()) << "no free X display number";
        const std::string display = ":" + std::to_string(number.held);
        const char* argv[] = {"Xvfb",        display.c_str(), "-displayfd", "3",         "-screen", "0",
                              "1280x800x24", "-nolisten",     "tcp",        "-nolisten", "local",   nullptr};
        const int rc = posix_spawnp(&server, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write end, or the read below would never reach end of file if
        // Xvfb died early.
        close(fds[1]);
        ASSERT_EQ(rc, 0) << "cannot start Xvfb";

        std::string ready;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            ready.push_back(c);
        close(fds[0]);
        ASSERT_EQ(ready, std::to_string(number.held)) << "Xvfb did not start at " << display;
        setenv("DISPLAY", display.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");

        installLenientX11ErrorHandler();
        juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }

    void TearDown() override
    {
        // JUCE has to close its X connection while the server still runs, since Xlib ends the
        // process when a connection is lost.
        juce.reset();
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
    }

private:
    qvltest::HeldDisplayNumber number;
    // Stays -1 until a spawn, and TearDown tests for a positive value because kill(-1) would
    // signal every process it is permitted to.
    pid_t server = -1;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};
} // namespace VX::TestSupport
