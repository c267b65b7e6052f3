// The module in host processes of its own (qvl-host-probe): one whose static TLS block
// is used up, one whose X server goes away under an instance with an editor, ones that
// show an editor again after that, one with Xlib handlers of its own installed after
// the plug-in's, one started with no DISPLAY at all, one that creates an editor only
// later, one that shows it on a bare X server, one that shows it while blocks play and
// counts the copies of its process made meanwhile. Every X server is one of the test's own,
// at a display number it holds until the test ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/integration/HostRunner.h"
#include "tests/support/DisplayNumbers.h"

extern char** environ;

namespace {

using qvltest::bindAnyDisplayNumber;
using qvltest::HeldDisplayNumber;
using qvltest::listenAsXServer;

std::string moduleBinary()
{
    for (const auto& e :
         std::filesystem::directory_iterator(std::filesystem::path(qvltest::pluginPath()) / "Contents/x86_64-linux"))
        if (e.path().extension() == ".so")
            return e.path().string();
    return {};
}

// A child process with its standard input and output on pipes; the environment is this
// process's with the changes given ("NAME=VALUE" sets, "NAME" removes).
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;

    Child(const std::vector<std::string>& args, const std::vector<std::string>& changes, int keepFd = -1)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const auto& c : changes)
                replaced = replaced || entry.substr(0, entry.find('=')) == c.substr(0, c.find('='));
            if (!replaced)
                env.push_back(entry);
        }
        for (const auto& c : changes)
            if (c.find('=') != std::string::npos)
                env.push_back(c);
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], keepFd >= 0 ? keepFd : 1);
        std::vector<char*> argv, envp;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
    }
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(in);
        close(out);
    }
    // The next line it writes (without its end); empty at its end.
    std::string line()
    {
        std::string s;
        char c;
        while (read(out, &c, 1) == 1 && c != '\n')
            s += c;
        return s;
    }
    void say(const std::string& s) { [[maybe_unused]] const auto n = write(in, s.data(), s.size()); }
    // Its exit code, or -1 when it did not exit normally.
    int wait()
    {
        int status = 0;
        const pid_t p = pid;
        pid = -1;
        if (waitpid(p, &status, 0) != p)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

nlohmann::json json(const std::string& s) { return nlohmann::json::parse(s, nullptr, false); }

// An X server of its own, at a display number it holds for its whole life; ready once
// it has written its number. It listens on the named socket only: a client dials the
// held abstract name first, is refused there and falls back to the named socket.
struct XServer : HeldDisplayNumber, Child {
    XServer()
        : Child({"/usr/bin/Xvfb", ":" + std::to_string(held), "-displayfd", "1", "-nolisten", "tcp", "-nolisten",
                 "local", "-screen", "0", "320x240x24"},
                {})
    {
        number = socketFd >= 0 && pid > 0 ? line() : std::string();
    }
    bool ready() const { return !number.empty(); }
    std::string display() const { return ":" + number; }
    void stop()
    {
        kill(pid, SIGTERM);
        wait();
    }
    std::string number;
};

// Listens as the X server of the first display number free here; -1 when none is.
int listenAsAnyXServer(int& number) { return bindAnyDisplayNumber(number, true); }

} // namespace

// The module needs no room in the static TLS block the C library sets aside at start:
// it loads in a host that has used the block up (many plug-ins loaded, or the block set
// small), here with the block at its smallest and used up by libraries that need it.
TEST(HostProcess, LoadsWhenTheStaticTlsBlockIsUsedUp)
{
    const auto module = moduleBinary();
    ASSERT_FALSE(module.empty());
    std::vector<std::string> args = {"/usr/bin/env", "GLIBC_TUNABLES=glibc.rtld.optional_static_tls=0", QVL_PROBE_EXE,
                                     "tls", module};
    for (const char* filler : QVL_TLS_FILLERS)
        args.emplace_back(filler);
    const auto r = qvltest::runProgram(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::cout << "[figures] " << r.json.dump() << std::endl;
    EXPECT_GT(r.json["fillers"].get<int>(), 0) << "nothing took the static TLS block";
    EXPECT_EQ(r.json["loaded"], true) << r.json["error"];
    EXPECT_GE(r.json["classes"].get<int>(), 2);
}

// When the X server of the plug-in's display goes away (here: one opened for an editor
// view), the plug-in carries on without the display and Xlib does not end the host: the
// host processes, saves and ends normally, and the view it made before, attached with
// no display left, is refused.
TEST(HostProcess, SurvivesItsXServerGoingAway)
{
    std::signal(SIGPIPE, SIG_IGN); // a host that ended is a failure to report, not a crash
    XServer server;
    ASSERT_TRUE(server.ready()) << "Xvfb did not start";
    Child host({QVL_PROBE_EXE, "x", qvltest::pluginPath()}, {"DISPLAY=" + server.display()});
    ASSERT_GT(host.pid, 0);
    ASSERT_EQ(json(host.line())["loaded"], true);
    server.stop();
    host.say("lost\n");
    const auto after = json(host.line());
    ASSERT_TRUE(after.is_object()) << "the host ended with the X server";
    std::cout << "[figures] after the X server went: " << after.dump() << std::endl;
    EXPECT_GE(after["lostXConnections"].get<int>(), 1);
    EXPECT_GT(after["saved"].get<int>(), 0);
    const auto attached = json(host.line());
    ASSERT_TRUE(attached.is_object()) << "the host ended when it attached the view with no display";
    EXPECT_EQ(attached["attachedWithoutADisplay"], false);
    EXPECT_EQ(host.wait(), 0);
}

// An editor asked for after the plug-in's display was lost opens on a new connection,
// with its page, wherever a display works: the same one restarted (an X server reset
// ends every connection, and keeps the number) or another; with the editor open when
// the display went (the host removes the view from its dead window and attaches it
// again; also with another instance's editor left in its dead window meanwhile), closed
// before (the host makes a new view), or only made (the host attaches the view it made
// before the display went).
struct DisplayLoss {
    const char* editor; // "open", "left", "closed" or "made": the editor when the display went
    bool sameDisplay;   // the same display restarted, or another one
};

void PrintTo(const DisplayLoss& row, std::ostream* out)
{
    *out << "editor " << row.editor << ", " << (row.sameDisplay ? "the same display restarted" : "another display");
}

class AnEditorAfterTheDisplayWent : public ::testing::TestWithParam<DisplayLoss> {};

TEST_P(AnEditorAfterTheDisplayWent, OpensWhereADisplayWorks)
{
    std::signal(SIGPIPE, SIG_IGN);
    XServer first;
    ASSERT_TRUE(first.ready()) << "Xvfb did not start";
    Child host({QVL_PROBE_EXE, "again", qvltest::pluginPath(), GetParam().editor}, {"DISPLAY=" + first.display()});
    ASSERT_GT(host.pid, 0);
    ASSERT_EQ(json(host.line())["attached"], std::string(GetParam().editor) != "made")
        << "the first editor did not open";
    std::unique_ptr<XServer> second;
    std::string next = first.display();
    if (GetParam().sameDisplay) {
        kill(first.pid, SIGHUP);
    } else {
        // Started while the first runs: it takes another number.
        second = std::make_unique<XServer>();
        ASSERT_TRUE(second->ready()) << "the second Xvfb did not start";
        next = second->display();
        first.stop();
    }
    host.say("lost\n");
    const auto lost = json(host.line());
    ASSERT_TRUE(lost.is_object()) << "the host ended with the X server";
    EXPECT_GE(lost["lostXConnections"].get<int>(), 1);
    host.say(next + "\n");
    const auto again = json(host.line());
    ASSERT_TRUE(again.is_object()) << "the host ended when it showed the editor again";
    std::cout << "[figures] the editor again on " << next << ": " << again.dump() << std::endl;
    EXPECT_EQ(again["attached"], true);
    EXPECT_EQ(again["embedded"], true) << "the editor's page did not come into its window";
    host.say("\n");
    EXPECT_EQ(host.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(HostProcess, AnEditorAfterTheDisplayWent,
                         ::testing::Values(DisplayLoss{"open", true}, DisplayLoss{"open", false},
                                           DisplayLoss{"left", true}, DisplayLoss{"left", false},
                                           DisplayLoss{"closed", true}, DisplayLoss{"closed", false},
                                           DisplayLoss{"made", true}, DisplayLoss{"made", false}),
                         [](const ::testing::TestParamInfo<DisplayLoss>& row) {
                             return std::string(row.param.editor) +
                                    (row.param.sameDisplay ? "_SameDisplayRestarted" : "_AnotherDisplay");
                         });

// A host that installs Xlib handlers of its own after the plug-in has opened its
// display (as a host's windowing does when it starts) is not called for the plug-in's
// display: its failure reaches none of the host's handlers (one that stops its message
// loop would hang the host), and the host's own display failing still reaches them.
TEST(HostProcess, KeepsItsXServerLossFromTheHostsOwnHandlers)
{
    std::signal(SIGPIPE, SIG_IGN);
    XServer plugins, hosts;
    ASSERT_TRUE(plugins.ready() && hosts.ready()) << "Xvfb did not start";
    Child host({QVL_PROBE_EXE, "handlers", qvltest::pluginPath(), hosts.display()}, {"DISPLAY=" + plugins.display()});
    ASSERT_GT(host.pid, 0);
    ASSERT_EQ(json(host.line())["loaded"], true);
    plugins.stop();
    host.say("lost\n");
    const auto after = json(host.line());
    ASSERT_TRUE(after.is_object()) << "the host ended with the plug-in's X server";
    std::cout << "[figures] after the plug-in's X server went: " << after.dump() << std::endl;
    EXPECT_GE(after["lostXConnections"].get<int>(), 1);
    EXPECT_EQ(after["hostsHandler"]["plugins"], 0) << "the host's handler got the plug-in's display";
    EXPECT_EQ(after["hostsHandler"]["own"], 0);
    hosts.stop();
    host.say("own\n");
    const auto last = json(host.line());
    EXPECT_TRUE(last.is_object() && last["ownDisplayLost"] == true) << "the host's handler never got its own display";
    EXPECT_EQ(host.wait(), 0);
}

// An editor shown on an X server where no window manager ever ran keeps a host that
// kept Xlib's own error handler alive: the window's protocols are set with atoms the
// server has, so no refusal reaches the host's handler.
TEST(HostProcess, ShowsAnEditorOnAnXServerWithoutAWindowManager)
{
    std::signal(SIGPIPE, SIG_IGN);
    XServer server;
    ASSERT_TRUE(server.ready()) << "Xvfb did not start";
    Child host({QVL_PROBE_EXE, "window", qvltest::pluginPath()}, {"DISPLAY=" + server.display()});
    ASSERT_GT(host.pid, 0);
    const auto shown = json(host.line());
    ASSERT_TRUE(shown.is_object()) << "the host ended with the editor shown";
    EXPECT_EQ(shown["attached"], true);
    EXPECT_EQ(shown["protocols"], true) << "the window's protocols were set with no atom";
    host.say("\n");
    EXPECT_EQ(host.wait(), 0);
}

// A host that opens and closes the editor again and again in one process: after
// every closing, the editor's processes (the browser helper and WebKit's) are gone
// within a second, and the helper is reaped by then. (QVL_EDITOR_CYCLES sets how
// many times; the README's 50 on cores shared with a busy build is the same command.)
TEST(HostProcess, EndsTheEditorsProcessesWhenItCloses)
{
    std::signal(SIGPIPE, SIG_IGN);
    XServer server;
    ASSERT_TRUE(server.ready()) << "Xvfb did not start";
    const char* count = std::getenv("QVL_EDITOR_CYCLES");
    Child host({QVL_PROBE_EXE, "cycles", qvltest::pluginPath(), count != nullptr ? count : "10"},
               {"DISPLAY=" + server.display()});
    ASSERT_GT(host.pid, 0);
    const auto answer = json(host.line());
    ASSERT_TRUE(answer.is_object()) << "the host ended before it answered";
    std::cout << "[figures] " << answer.dump() << std::endl;
    EXPECT_EQ(answer["embedded"], answer["cycles"]) << "a page never came into the editor's window";
    EXPECT_EQ(answer["aliveAfter1s"], 0) << "editor processes still ran a second after closing";
    EXPECT_EQ(answer["unreapedAfter1s"], 0) << "a helper was left unreaped a second after closing";
    EXPECT_EQ(host.wait(), 0);
}

// With DISPLAY unset no X server is dialled at all (not ":0", a server the host never
// named, which may go away under it). Listens where
// a client of ":0" connects first (the abstract socket) and counts who came: in a
// network and mount namespace of its own (the test runs itself again there), where ":0"
// is free whatever runs on the machine.
TEST(HostProcess, DialsNoXServerWhenDisplayIsUnset)
{
    if (std::getenv("QVL_IN_PRIVATE_NAMESPACES") == nullptr) {
        std::vector<std::string> args = {"--net", "--mount"};
        if (geteuid() != 0)
            args.insert(args.begin(), "--map-root-user");
        args.insert(args.end(), {"/usr/bin/env", "QVL_IN_PRIVATE_NAMESPACES=1",
                                 std::filesystem::read_symlink("/proc/self/exe").string(),
                                 "--gtest_filter=HostProcess.DialsNoXServerWhenDisplayIsUnset"});
        const auto r = qvltest::runProgram("/usr/bin/unshare", args);
        std::cout << r.out;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << "it did not run in the namespaces";
        return;
    }
    // Nor is the server's named socket of the machine's there.
    if (std::filesystem::is_directory("/tmp/.X11-unix")) {
        ASSERT_EQ(mount("none", "/tmp/.X11-unix", "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    }
    const int listener = listenAsXServer(0);
    ASSERT_GE(listener, 0) << "an X server :0 is there";
    {
        Child host({QVL_PROBE_EXE, "x", qvltest::pluginPath()}, {"DISPLAY"});
        ASSERT_GT(host.pid, 0);
        EXPECT_EQ(json(host.line())["loaded"], true);
        const int caller = accept(listener, nullptr, nullptr);
        EXPECT_LT(caller, 0) << "the plug-in dialled :0";
        if (caller >= 0)
            close(caller);
        host.say("\n");
        host.line();
        EXPECT_EQ(host.wait(), 0);
    }
    close(listener);
}

// No X server is dialled until the host creates the editor's view: a render server or a
// headless host is not tied to an X server it never uses. The "server" here counts who
// dials it, and hangs up on them (the editor then goes on without a display).
TEST(HostProcess, DialsNoXServerUntilAnEditorIsCreated)
{
    int number = 0;
    const int listener = listenAsAnyXServer(number);
    ASSERT_GE(listener, 0) << "no display number is free here";
    std::atomic<int> dialled{0};
    std::atomic<bool> done{false};
    std::thread server([&] {
        while (!done.load()) {
            pollfd waiting{listener, POLLIN, 0};
            if (poll(&waiting, 1, 20) == 1) {
                const int caller = accept(listener, nullptr, nullptr);
                if (caller >= 0) {
                    dialled.fetch_add(1);
                    close(caller);
                }
            }
        }
    });
    {
        Child host({QVL_PROBE_EXE, "editor", qvltest::pluginPath()}, {"DISPLAY=:" + std::to_string(number)});
        ASSERT_GT(host.pid, 0);
        EXPECT_EQ(json(host.line())["loaded"], true);
        EXPECT_EQ(dialled.load(), 0) << "the plug-in dialled the X server with no editor";
        host.say("\n");
        EXPECT_TRUE(json(host.line()).contains("editor"));
        EXPECT_GE(dialled.load(), 1) << "the editor dialled no X server";
        host.say("\n");
        EXPECT_EQ(host.wait(), 0);
    }
    done.store(true);
    server.join();
    close(listener);
}

// Showing the editor while blocks play (12 channels at 48 kHz in blocks of 128, paced as
// a sound card asks for them) makes no copy of the host's process: no fork, vfork or
// shell, at any moment from loading to closing the editor (tests/hosts/ProcessesMade.h
// counts the calls, the module's and those of every library it loads); what the process
// spawns is the plug-in's own browser helper alone, whose spawn copies nothing. A fork
// would leave every page the host writes copy-on-write: the audio thread's next blocks
// would fault on each page they write (some hundreds). So the block thread's faults in
// the 3 s from the showing stay within 16 pages of those in the 3 s before it. On this
// test's X server no XSETTINGS manager answers, and the framework asks the desktop for
// its theme there.
TEST(HostProcess, ShowingTheEditorCopiesNoProcessAndLeavesTheAudioThreadsMemoryAlone)
{
    XServer server;
    ASSERT_TRUE(server.ready()) << "Xvfb did not start";
    Child host({QVL_PROBE_EXE, "opening", qvltest::pluginPath()}, {"DISPLAY=" + server.display()});
    ASSERT_GT(host.pid, 0);
    auto answer = json(host.line());
    ASSERT_TRUE(answer.is_object()) << "the host ended";
    ASSERT_EQ(host.wait(), 0);
    const auto settling = answer["settlingFaults"];
    answer.erase("settlingFaults");
    std::cout << "[figures] " << answer.dump() << std::endl;
    ASSERT_EQ(answer["attached"], true);
    EXPECT_TRUE(answer["copies"].empty()) << "the host's process was copied";
    for (const auto& path : answer["spawned"])
        EXPECT_TRUE(path.get<std::string>().ends_with("/quenvale-webview-helper")) << "spawned " << path;
    EXPECT_FALSE(answer["spawned"].empty()) << "the editor started no browser helper: was it shown?";
    const long without = answer["threadFaults"][0], opening = answer["threadFaults"][1];
    EXPECT_LE(opening, without + 16) << "the block thread's faults in 3 s without the editor: " << without
                                     << ", from its showing: " << opening;
    long settlingFaults = 0;
    for (const auto& f : settling)
        settlingFaults += f.get<long>();
    std::cout << "[figures] faults inside process() from the activation until 3 s before the showing: "
              << settlingFaults << std::endl;
}

// The module links no call that copies the process (the framework's included: the
// module answers those itself, plugin/module/NoChildProcesses.cpp); the one call it
// makes processes with is posix_spawn, for its browser helper.
TEST(HostProcess, TheModuleImportsNoCallThatCopiesTheProcess)
{
    const auto module = moduleBinary();
    ASSERT_FALSE(module.empty());
    const auto r = qvltest::runProgram("/usr/bin/nm", {"-D", "--undefined-only", module});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> imported;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const auto name = line.substr(line.find_last_of(' ') + 1);
        imported.push_back(name.substr(0, name.find('@')));
    }
    ASSERT_FALSE(imported.empty());
    for (const char* call : {"fork", "_Fork", "vfork", "clone", "clone3", "forkpty", "daemon", "system", "popen"})
        EXPECT_EQ(std::count(imported.begin(), imported.end(), call), 0) << "the module imports " << call;
}
