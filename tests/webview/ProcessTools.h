#pragma once
// Process-tree helpers for the tests: descendants, memory, liveness.

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace VX::TestSupport {
// A small file of /proc/<pid>/, or what could be read of it before the process ended
// (a read there fails with ESRCH once it has gone, which a stream reports by throwing).
inline std::string procFile(int pid, const char* name)
{
    std::string text;
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

inline int parentOf(int pid)
{
    const std::string s = procFile(pid, "stat");
    const auto close = s.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(s.substr(close + 2));
    char state;
    int ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

inline std::vector<int> descendantsOf(int root)
{
    std::vector<int> all;
    if (DIR* d = opendir("/proc")) {
        while (auto* e = readdir(d))
            if (const int pid = std::atoi(e->d_name); pid > 0)
                all.push_back(pid);
        closedir(d);
    }
    std::set<int> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (int pid : all)
            if (tree.count(pid) == 0 && tree.count(parentOf(pid)) != 0)
                grew = tree.insert(pid).second || grew;
    }
    tree.erase(root);
    return {tree.begin(), tree.end()};
}

inline bool isAlive(int pid)
{
    if (kill(pid, 0) != 0)
        return false;
    const std::string s = procFile(pid, "stat");
    const auto close = s.rfind(')');
    return close != std::string::npos && s.size() > close + 2 && s[close + 2] != 'Z';
}

// Proportional set size in KiB (shared pages split between their users).
inline long pssKiB(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "Pss:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

// Resident set size in KiB (shared pages counted in full).
inline long rssKiB(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

inline std::string commandOf(int pid)
{
    std::string s = procFile(pid, "comm");
    if (const auto end = s.find('\n'); end != std::string::npos)
        s.erase(end);
    return s;
}
} // namespace VX::TestSupport
