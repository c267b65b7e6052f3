/*
 * Starts a child program with its standard output and error sent to two files, waits for it to
 * end, then returns its exit code, both texts, the parsed JSON and its peak memory. runHost only
 * fixes the program; runProgram does the work. The captures live in one scratch folder, made on
 * first use and removed at normal exit.
 */
#include "tests/integration/HostRunner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qvltest {

namespace {
std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
} // namespace

std::string pluginPath() { return QVL_VST3_PATH; }

// Renders run to tens of megabytes per test: the folder goes when the test ends.
struct ScratchFolder {
    std::string path;
    ScratchFolder()
    {
        char tmpl[] = "/tmp/qvl-integration-XXXXXX";
        const char* d = mkdtemp(tmpl);
        if (d == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path = d;
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

std::string scratchDir()
{
    // Built on the first call and destroyed at normal process exit, so a killed test run leaves
    // its folder behind.
    static const ScratchFolder folder;
    return folder.path;
}

HostResult runHost(const std::vector<std::string>& args) { return runProgram(QVL_HOST_EXE, args); }

HostResult runProgram(const std::string& exe, const std::vector<std::string>& args)
{
    static int counter = 0;
    const std::string base = scratchDir() + "/run" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    const std::string outPath = base + ".out", errPath = base + ".err";

    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers lead into the strings of argv, which must stay unchanged until the spawn.
    std::vector<char*> cargv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    HostResult r;
    // posix_spawn does not search PATH, so exe must be a path. On failure exitCode keeps its -1.
    if (posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        r.err = "cannot start " + exe;
        return r;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.peakResidentMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    // Death by a signal becomes 128 plus its number, e.g. 139 for signal 11, so tests can tell a
    // crash from an error exit.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    // With exceptions off, bad JSON gives a discarded value, turned into null below.
    r.json = nlohmann::json::parse(r.out, nullptr, false);
    if (r.json.is_discarded())
        r.json = nullptr;
    return r;
}

} // namespace qvltest
