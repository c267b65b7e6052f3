// The module in host processes of its own (qvl-host-probe): one whose static TLS block
// is used up, one whose X server goes away under an instance with an editor, ones that
// show an editor again after that, one with Xlib handlers of its own installed after
// the plug-in's, one started with no DISPLAY at all, one that creates an editor only
// later, one that shows it on a bare X server, one that shows it while blocks play and
// counts the copies of its process made meanwhile, one with two editors side by side,
// ones that close the editor as the X server dies. Every X server is one of the test's
// own, at a display number it holds until the test ends.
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
    explicit XServer(const std::string& screen = "320x240x24")
        : Child({"/usr/bin/Xvfb", ":" + std::to_string(held), "-displayfd", "1", "-nolisten", "tcp", "-nolisten",
                 "local", "-screen", "0", screen},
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
    EXPECT_EQ(again["drawn"], true) << "the editor's page never showed in its window";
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

namespace {

// A window manager on a display, from the moment it has started (it runs its start-up
// command then) until this ends; none where openbox is not installed.
struct WindowManager {
    std::unique_ptr<Child> openbox;
    explicit WindowManager(const std::string& display)
    {
        if (access("/usr/bin/openbox", X_OK) != 0)
            return;
        const auto started =
            std::filesystem::temp_directory_path() / ("qvl-openbox-" + std::to_string(getpid()) + display.substr(1));
        std::filesystem::remove(started);
        openbox = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/openbox", "--startup", "touch " + started.string()},
            std::vector<std::string>{"DISPLAY=" + display});
        for (int i = 0; i < 1000 && !std::filesystem::exists(started); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!std::filesystem::exists(started))
            openbox.reset();
        std::filesystem::remove(started);
    }
    bool running() const { return openbox != nullptr; }
};

struct SideBySideRow {
    bool sharedLoop;
    bool openbox;
};

void PrintTo(const SideBySideRow& row, std::ostream* out)
{
    *out << (row.sharedLoop ? "one run loop for both views" : "a run loop per view")
         << (row.openbox ? ", openbox" : ", no window manager");
}

class EditorsSideBySide : public ::testing::TestWithParam<SideBySideRow> {};

} // namespace

// Two instances' editors in one host process, the host's run loop on its main thread
// (one loop object handed to every view, as Ardour hands it, or one per view): each
// editor in turn is closed while the other is used, and shown again. Clicks on the
// other's page still reach the host (performEdit) and its controller, its meters
// follow the sound, keys pressed over it reach the host's window, and after a resize
// the same. The page's places are those of its default size, 1100 x 679.
TEST_P(EditorsSideBySide, EachEditorKeepsWorkingWhateverTheOtherDoes)
{
    std::signal(SIGPIPE, SIG_IGN);
    XServer server("2260x760x24");
    ASSERT_TRUE(server.ready()) << "Xvfb did not start";
    std::unique_ptr<WindowManager> manager;
    if (GetParam().openbox) {
        manager = std::make_unique<WindowManager>(server.display());
        if (!manager->running())
            GTEST_SKIP() << "openbox is not installed (or did not start)";
    }
    // The page's Music and Movie buttons (which set Mode), a place on its dark screen,
    // and its output meters.
    Child host({QVL_PROBE_EXE, "side-by-side", qvltest::pluginPath(), GetParam().sharedLoop ? "shared" : "apart", "0",
                "304,633,360,633", "714,500", "960,155,40,80"},
               {"DISPLAY=" + server.display()});
    ASSERT_GT(host.pid, 0);
    const auto answer = json(host.line());
    ASSERT_TRUE(answer.is_object()) << "the host ended before it answered";
    std::cout << "[figures] " << answer.dump() << std::endl;
    ASSERT_EQ(answer["opened"], true);
    ASSERT_EQ(answer["answering"], nlohmann::json({true, true})) << "a page never answered a click";
    ASSERT_EQ(answer["rounds"].size(), 2u);
    for (const auto& round : answer["rounds"]) {
        const auto other = 1 - round["closed"].get<int>();
        SCOPED_TRACE("editor " + std::to_string(round["closed"].get<int>()) + " closed");
        EXPECT_EQ(round["edits"], round["clicks"]) << "clicks on editor " << other << " that never reached the host";
        EXPECT_EQ(round["controller"], round["clicks"]) << "edits the controller does not hold";
        EXPECT_GE(round["meterPictures"].get<int>(), 3) << "editor " << other << "'s meters stood still";
        EXPECT_EQ(round["keys"], 3) << "keys over editor " << other << " that never reached the host";
        EXPECT_EQ(round["reopened"], true) << "the closed editor, shown again, never answered a click";
    }
    EXPECT_EQ(host.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(HostProcess, EditorsSideBySide,
                         ::testing::Values(SideBySideRow{true, false}, SideBySideRow{false, false},
                                           SideBySideRow{true, true}, SideBySideRow{false, true}),
                         [](const ::testing::TestParamInfo<SideBySideRow>& row) {
                             return std::string(row.param.sharedLoop ? "OneRunLoop" : "RunLoopPerView") +
                                    (row.param.openbox ? "_Openbox" : "_Bare");
                         });

namespace {

// The next line a child writes within `ms` milliseconds (without its end); empty when
// none came whole by then.
std::string lineWithin(Child& child, int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string s;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd readable{child.out, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0)
            return {};
        char c;
        if (read(child.out, &c, 1) != 1)
            return {};
        if (c == '\n')
            return s;
        s += c;
    }
}

struct ClosingRow {
    int offsetMs; // when the editor is closed, from the moment its X server is killed
    bool runLoop; // the host serves the framework's events from its run loop
};

void PrintTo(const ClosingRow& row, std::ostream* out)
{
    *out << "closed " << row.offsetMs << " ms from the server's death, " << (row.runLoop ? "" : "no ")
         << "host run loop";
}

class ClosingAsTheServerDies : public ::testing::TestWithParam<ClosingRow> {};

} // namespace

// A host closes its editor (removed(), release()) around the moment its X server dies
// (killed): before it, as it dies, after it. Ten times each: the closing returns
// within two seconds (a bound on a hang, not a measure of speed), the instance ends
// and the host carries on, with the host's run loop serving the framework's events or
// the framework's own message thread.
TEST_P(ClosingAsTheServerDies, ReturnsAndTheHostCarriesOn)
{
    std::signal(SIGPIPE, SIG_IGN);
    const auto [offsetMs, runLoop] = GetParam();
    std::vector<double> closeMs;
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        XServer server;
        ASSERT_TRUE(server.ready()) << "Xvfb did not start";
        Child host({QVL_PROBE_EXE, "close", qvltest::pluginPath(), runLoop ? "loop" : "no-loop"},
                   {"DISPLAY=" + server.display()});
        ASSERT_GT(host.pid, 0);
        const auto shown = json(lineWithin(host, 150000));
        ASSERT_TRUE(shown.is_object()) << "the host never showed the editor";
        ASSERT_EQ(shown["embedded"], true) << "the page never came into the editor's window";
        const auto pause = std::chrono::milliseconds(std::abs(offsetMs));
        if (offsetMs < 0) {
            host.say("close\n");
            std::this_thread::sleep_for(pause);
            kill(server.pid, SIGKILL);
        } else {
            kill(server.pid, SIGKILL);
            std::this_thread::sleep_for(pause);
            host.say("close\n");
        }
        const auto closed = json(lineWithin(host, 2000 + std::abs(offsetMs)));
        ASSERT_TRUE(closed.is_object()) << "the closing never returned (a hang)";
        closeMs.push_back(closed["closeMs"].get<double>());
        EXPECT_LT(closeMs.back(), 2000.0);
        const auto ended = json(lineWithin(host, 60000));
        EXPECT_TRUE(ended.is_object()) << "the instance never ended after its editor closed";
        EXPECT_EQ(host.wait(), 0) << "the host did not end well (a crash)";
        server.wait();
    }
    std::cout << "[figures] closing took (ms):";
    for (const double ms : closeMs)
        std::cout << " " << ms;
    std::cout << std::endl;
}

INSTANTIATE_TEST_SUITE_P(HostProcess, ClosingAsTheServerDies,
                         ::testing::Values(ClosingRow{-50, false}, ClosingRow{-10, false}, ClosingRow{0, false},
                                           ClosingRow{10, false}, ClosingRow{50, false}, ClosingRow{200, false},
                                           ClosingRow{-50, true}, ClosingRow{-10, true}, ClosingRow{0, true},
                                           ClosingRow{10, true}, ClosingRow{50, true}, ClosingRow{200, true}),
                         [](const ::testing::TestParamInfo<ClosingRow>& row) {
                             const int at = row.param.offsetMs;
                             return (at < 0 ? "Before" + std::to_string(-at) : "After" + std::to_string(at)) +
                                    std::string(row.param.runLoop ? "ms_HostRunLoop" : "ms_NoRunLoop");
                         });
