/*
 * Finds the build folder from the running program's own path, then the source folder from the
 * CMake cache inside it. Each is looked up once, on first use, and kept in a static string, so the
 * pointers handed out stay good until statics are destroyed. A failed search prints the reason and
 * aborts.
 */
#include "tests/support/BuildPaths.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>

namespace qvltest {
namespace {

std::string folderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    // "/a/b" gives "/a" and "/a" gives "/", where the upward search stops.
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

[[noreturn]] void cannotFind(const std::string& what)
{
    std::fprintf(stderr, "cannot find %s\n", what.c_str());
    std::abort();
}

const std::string& buildFolder()
{
    static const std::string folder = [] {
        char exe[PATH_MAX] = {};
        // readlink writes no terminating zero; the zeroed array and the byte held back supply it.
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0)
            cannotFind("this program's file (/proc/self/exe)");
        for (std::string at = folderOf(std::string(exe, static_cast<std::size_t>(n))); at != "/"; at = folderOf(at))
            if (access((at + "/CMakeCache.txt").c_str(), F_OK) == 0)
                return at;
        cannotFind("the build folder (no CMakeCache.txt above " + std::string(exe) + ")");
    }();
    return folder;
}

const std::string& sourceFolder()
{
    static const std::string folder = [] {
        std::ifstream cache(buildFolder() + "/CMakeCache.txt");
        const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
        // Searching back from position 0 matches only a line that starts with the key.
        for (std::string line; std::getline(cache, line);)
            if (line.rfind(key, 0) == 0)
                return line.substr(key.size());
        cannotFind("the source folder in " + buildFolder() + "/CMakeCache.txt");
    }();
    return folder;
}

} // namespace

const char* sourceDir() { return sourceFolder().c_str(); }

const char* binaryDir() { return buildFolder().c_str(); }

const char* builtPath(const char* inBuildFolder)
{
    static std::mutex lock;
    static std::deque<std::string> paths; // their texts stay where they are
    // Lets several threads add paths; a deque's push_back moves no earlier element, so pointers
    // already returned stay good.
    const std::lock_guard<std::mutex> hold(lock);
    paths.push_back(buildFolder() + "/" + inBuildFolder);
    return paths.back().c_str();
}

} // namespace qvltest
