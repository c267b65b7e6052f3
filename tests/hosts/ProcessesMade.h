#pragma once
// The processes a host process makes, as the C library's calls for them see it: a program
// that links ProcessesMade.cpp (with its calls exported: qvl_count_processes_made in
// tests/hosts/CMakeLists.txt) stands in for them, in its own code and in every library
// and module it loads (a library's calls inside itself, and the C library's own, do not
// come this way), and hands each call on to the C library.
#include <string>
#include <vector>

namespace qvltest::processes {

struct Made {
    // Copies of the process, each named by its call: fork, _Fork, vfork, forkpty,
    // daemon, clone without CLONE_VM, and the shells (system, popen: with their command).
    std::vector<std::string> copies;
    // The programs posix_spawn and posix_spawnp started (their paths). The C library
    // makes these with clone(CLONE_VM | CLONE_VFORK): the child runs in the parent's
    // memory until its exec, and nothing of the parent is copied.
    std::vector<std::string> spawned;
};

// Since the program started.
Made made();

} // namespace qvltest::processes
