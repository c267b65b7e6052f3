#include "tests/hosts/ProcessesMade.h"

#include <dlfcn.h>
#include <pty.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <mutex>

namespace qvltest::processes {

namespace {

std::mutex lock;
Made record;

// The member pointer chooses the list, copies or spawned. The lock is given up on return, so the
// calling thread does not hold it when it goes on to fork.
void note(std::vector<std::string> Made::*list, std::string what)
{
    const std::lock_guard<std::mutex> hold(lock);
    (record.*list).push_back(std::move(what));
}

// The C library's own definition of a call this program stands in for.
template <class F> F cLibrarys(const char* name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

} // namespace

Made made()
{
    const std::lock_guard<std::mutex> hold(lock);
    return record;
}

} // namespace qvltest::processes

using qvltest::processes::cLibrarys;
using qvltest::processes::Made;
using qvltest::processes::note;

extern "C" {

pid_t fork() noexcept
{
    // Noted before the call, since code after it would run in both parent and child; an attempt
    // that fails is therefore noted too.
    note(&Made::copies, "fork");
    return cLibrarys<pid_t (*)()>("fork")();
}

pid_t _Fork() noexcept
{
    note(&Made::copies, "_Fork");
    return cLibrarys<pid_t (*)()>("_Fork")();
}

// A vfork's child may only exec or _exit, which a fork's child may too; vfork itself
// cannot be handed on (its child would return through this frame).
pid_t vfork() noexcept
{
    note(&Made::copies, "vfork");
    return cLibrarys<pid_t (*)()>("fork")();
}

int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) noexcept
{
    va_list more;
    va_start(more, arg);
    void* parentTid = va_arg(more, void*);
    void* tls = va_arg(more, void*);
    void* childTid = va_arg(more, void*);
    va_end(more);
    // With CLONE_VM the child shares the caller's memory, as a thread does, so nothing is copied:
    // CLONE_VM | CLONE_VFORK adds no entry, SIGCHLD alone adds "clone".
    if ((flags & CLONE_VM) == 0)
        note(&Made::copies, "clone");
    return cLibrarys<int (*)(int (*)(void*), void*, int, void*, ...)>("clone")(fn, stack, flags, arg, parentTid, tls,
                                                                               childTid);
}

int forkpty(int* master, char* name, const struct termios* settings, const struct winsize* size) noexcept
{
    note(&Made::copies, "forkpty");
    return cLibrarys<int (*)(int*, char*, const struct termios*, const struct winsize*)>("forkpty")(master, name,
                                                                                                    settings, size);
}

int daemon(int noChdir, int noClose) noexcept
{
    // On success the calling process exits inside daemon() and its child carries on, with this
    // entry in its copy of the record.
    note(&Made::copies, "daemon");
    return cLibrarys<int (*)(int, int)>("daemon")(noChdir, noClose);
}

int system(const char* command)
{
    // A null command is a valid question to system() but must not be appended to a std::string,
    // hence the fixed text; "ls" is noted as "system: ls".
    note(&Made::copies, std::string("system: ") + (command != nullptr ? command : "(is there a shell?)"));
    return cLibrarys<int (*)(const char*)>("system")(command);
}

FILE* popen(const char* command, const char* mode)
{
    note(&Made::copies, std::string("popen: ") + command);
    return cLibrarys<FILE* (*)(const char*, const char*)>("popen")(command, mode);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[])
{
    note(&Made::spawned, path);
    return cLibrarys<decltype(&posix_spawn)>("posix_spawn")(pid, path, actions, attributes, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[])
{
    note(&Made::spawned, file);
    return cLibrarys<decltype(&posix_spawnp)>("posix_spawnp")(pid, file, actions, attributes, argv, envp);
}

} // extern "C"
