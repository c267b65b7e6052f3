#pragma once
// The files the tools write (WAVs, states, pictures). Paths are the bytes the command
// line gives, never re-encoded. A path may lead through links: what is written is their
// target, and the links stay. A regular file (or none yet) is written under a name of
// its own beside its place, every write and the close checked, and takes the place
// only when whole: a run that fails, or is interrupted, leaves the old file as it was
// and nothing else. A character device or a FIFO is written into as a stream, never
// replaced, and so is an open descriptor of the program's (/dev/stdout, /dev/fd/N, a
// shell's >(...)), whatever it leads to. Anything else (a folder, a socket, a block
// device) is refused.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/common/Cli.h"

namespace qvltool {

// An output that could not be written (a full disk, an I/O error): exit 1, the old
// file kept.
struct OutputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A path as the working folder's child, byte for byte (no re-encoding).
inline std::string absolutePath(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    std::vector<char> here(PATH_MAX);
    while (getcwd(here.data(), here.size()) == nullptr && errno == ERANGE)
        here.resize(here.size() * 2);
    return std::string(here.data()) + "/" + path;
}

inline std::string folderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Where an output path leads, its links followed.
struct Destination {
    std::string path; // what is written: the path itself, or where its links lead
    bool exists = false;
    bool stream = false; // a character device, a FIFO or a descriptor: written in place
    int descriptor = -1; // an open descriptor of this program's that the path names
    mode_t mode = 0;     // an existing file's permissions and owner, which the new one keeps
    uid_t owner = 0;
    gid_t group = 0;
};

namespace outputdetail {
// The descriptor that a path in this process's own descriptor folder names
// (/proc/self/fd/N, /dev/fd/N and /dev/stdout lead there), else -1.
inline int descriptorNamed(const std::string& path)
{
    const std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    char folder[PATH_MAX];
    if (realpath(folderOf(path).c_str(), folder) == nullptr)
        return -1;
    const std::string own = "/proc/" + std::to_string(getpid()) + "/", at(folder);
    const bool descriptors = at.compare(0, own.size(), own) == 0 && at.size() >= 3 &&
                             at.compare(at.size() - 3, 3, "/fd") == 0 &&
                             (at.size() == own.size() + 2 || at.compare(own.size(), 5, "task/") == 0);
    if (!descriptors)
        return -1;
    const int fd = std::atoi(name.c_str());
    // Descriptor 1 carries what the plug-in prints; the program's own stdout is the
    // answer's.
    return fd == STDOUT_FILENO ? answerDescriptor() : fd;
}
} // namespace outputdetail

// Where path (the output of option `what`) leads; an InputError when nothing can be
// written there: an empty path, a folder, a folder missing or closed, a socket, a block
// device, links in a loop, a descriptor not open for writing.
inline Destination resolveDestination(const std::string& path, const std::string& what)
{
    auto fail = [&](const std::string& why) { return InputError("cannot write " + what + " " + path + ": " + why); };
    if (path.empty())
        throw InputError("cannot write " + what + ": the path is empty");
    if (path.back() == '/')
        throw fail("that names a folder, not a file");
    Destination d;
    d.path = path;
    for (int links = 0;; ++links) {
        struct stat st {};
        if (const int fd = outputdetail::descriptorNamed(d.path); fd >= 0) {
            // What the descriptor leads to is what the program was handed (a pipe, a
            // terminal, a file opened for it): written through the descriptor itself.
            const int flags = fcntl(fd, F_GETFL);
            if (flags < 0 || fstat(fd, &st) != 0)
                throw fail("no descriptor " + std::to_string(fd) + " is open");
            if (S_ISDIR(st.st_mode))
                throw fail("it is a folder");
            if (S_ISSOCK(st.st_mode) || S_ISBLK(st.st_mode))
                throw fail(S_ISSOCK(st.st_mode) ? "it is a socket, not a file"
                                                : "it is a block device, which is never written here");
            if ((flags & O_ACCMODE) == O_RDONLY)
                throw fail("descriptor " + std::to_string(fd) + " is open for reading only");
            d.path = "/proc/self/fd/" + std::to_string(fd);
            d.descriptor = fd;
            d.stream = true;
            d.exists = true;
            return d;
        }
        if (lstat(d.path.c_str(), &st) != 0) {
            if (errno != ENOENT)
                throw fail(std::strerror(errno));
            break;
        }
        if (!S_ISLNK(st.st_mode)) {
            if (S_ISDIR(st.st_mode))
                throw fail("it is a folder");
            if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))
                d.stream = true;
            else if (!S_ISREG(st.st_mode))
                throw fail(S_ISSOCK(st.st_mode)  ? "it is a socket, not a file"
                           : S_ISBLK(st.st_mode) ? "it is a block device, which is never written here"
                                                 : "it is not a file");
            d.exists = true;
            d.mode = st.st_mode & 07777;
            d.owner = st.st_uid;
            d.group = st.st_gid;
            break;
        }
        if (links == 40)
            throw fail("its links lead round in a loop");
        std::vector<char> target(static_cast<std::size_t>(std::max<off_t>(st.st_size, 255)) + 1);
        const ssize_t n = readlink(d.path.c_str(), target.data(), target.size() - 1);
        if (n < 0)
            throw fail(std::strerror(errno));
        const std::string to(target.data(), static_cast<std::size_t>(n));
        d.path = to.empty() || to[0] == '/' ? to : folderOf(d.path) + "/" + to;
        if (d.path.empty() || d.path.back() == '/')
            throw fail("it is a link to a folder");
    }
    if (d.stream) {
        if (access(d.path.c_str(), W_OK) != 0)
            throw fail(std::strerror(errno));
        return d;
    }
    const std::string folder = folderOf(d.path);
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw fail("there is no folder " + folder);
    if (access(folder.c_str(), W_OK) != 0 || (d.exists && access(d.path.c_str(), W_OK) != 0))
        throw fail(std::strerror(errno));
    return d;
}

namespace outputdetail {
// The temporaries being written, for the signal handler to remove: fixed slots, so that
// it touches nothing but plain memory and unlink().
struct Slot {
    std::atomic<bool> used{false};
    char path[PATH_MAX + 16] = {};
};
constexpr int slotCount = 8;
inline Slot* slots()
{
    static Slot all[slotCount];
    return all;
}
inline const char*& toolName()
{
    static const char* name = "tool";
    return name;
}

inline void put(const char* text) { (void)!write(STDERR_FILENO, text, std::strlen(text)); }

// The folders of the run's own, for the signal handler to remove with all they hold.
struct FolderSlot {
    std::atomic<bool> used{false};
    char path[PATH_MAX] = {};
};
constexpr int folderSlotCount = 4;
inline FolderSlot* folderSlots()
{
    static FolderSlot all[folderSlotCount];
    return all;
}

// Everything in the folder open as `folder`, through system calls alone (all that a
// signal handler may make). Links are removed, never followed.
inline void emptyFolder(int folder, int depth)
{
    char entries[1024]; // small: a signal handler may run on any thread's stack
    for (bool removed = true; removed;) {
        removed = false;
        lseek(folder, 0, SEEK_SET);
        for (ssize_t n; (n = getdents64(folder, entries, sizeof entries)) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
                at += entry->d_reclen;
                const char* name = entry->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                    continue;
                if (unlinkat(folder, name, 0) == 0) {
                    removed = true;
                    continue;
                }
                if (depth == 0)
                    continue;
                const int inner = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (inner < 0)
                    continue;
                emptyFolder(inner, depth - 1);
                close(inner);
                removed = unlinkat(folder, name, AT_REMOVEDIR) == 0 || removed;
            }
    }
}

inline void removeFolder(const char* path)
{
    if (path[0] == '\0')
        return;
    const int folder = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder >= 0) {
        emptyFolder(folder, 16);
        close(folder);
    }
    rmdir(path);
}

inline std::atomic<bool>& childrenEndWithThis()
{
    static std::atomic<bool> on{false};
    return on;
}

// Every child of this process killed, with its process group (a browser helper's
// WebKit processes are in the helper's), through system calls alone: a signal
// handler calls this. (Its descriptors stay open: one closed under a thread of the
// framework's, its X connection, would end the program with another status.)
inline void killChildren()
{
    const int tasks = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0)
        return;
    char entries[1024];
    for (ssize_t n; (n = getdents64(tasks, entries, sizeof entries)) > 0;)
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
            at += entry->d_reclen;
            if (entry->d_name[0] == '.')
                continue;
            // Each thread's children: "TID/children" holds their numbers.
            char path[64];
            const std::size_t length = std::strlen(entry->d_name);
            if (length + sizeof "/children" > sizeof path)
                continue;
            std::memcpy(path, entry->d_name, length);
            std::memcpy(path + length, "/children", sizeof "/children");
            const int list = openat(tasks, path, O_RDONLY | O_CLOEXEC);
            if (list < 0)
                continue;
            char numbers[512];
            long pid = 0;
            for (ssize_t got; (got = read(list, numbers, sizeof numbers)) > 0;)
                for (ssize_t i = 0; i < got; ++i) {
                    if (numbers[i] >= '0' && numbers[i] <= '9') {
                        pid = pid * 10 + (numbers[i] - '0');
                        continue;
                    }
                    if (pid > 0 && kill(static_cast<pid_t>(-pid), SIGKILL) != 0)
                        kill(static_cast<pid_t>(pid), SIGKILL);
                    pid = 0;
                }
            if (pid > 0 && kill(static_cast<pid_t>(-pid), SIGKILL) != 0)
                kill(static_cast<pid_t>(pid), SIGKILL);
            close(list);
        }
    close(tasks);
}

// Every process left in this one's care reaped as it ends, for at most a few seconds
// (system calls alone: a signal handler calls this).
inline void reapChildren()
{
    timespec now{}, pause{0, 1000000};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const time_t deadline = now.tv_sec + 5;
    for (;;) {
        const pid_t ended = waitpid(-1, nullptr, WNOHANG);
        if (ended < 0 && errno != EINTR)
            return; // none left
        if (ended > 0)
            continue;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline)
            return;
        nanosleep(&pause, nullptr);
    }
}

extern "C" inline void removeTemporariesAndExit(int signal)
{
    for (int i = 0; i < slotCount; ++i)
        if (slots()[i].used.load())
            unlink(slots()[i].path);
    // Before the run's folders go, as one still running could write into them.
    if (childrenEndWithThis().load()) {
        killChildren();
        reapChildren();
    }
    for (int i = 0; i < folderSlotCount; ++i)
        if (folderSlots()[i].used.load())
            removeFolder(folderSlots()[i].path);
    put(toolName());
    put(signal == SIGINT    ? ": interrupted (SIGINT)"
        : signal == SIGTERM ? ": terminated (SIGTERM)"
                            : ": hung up (SIGHUP)");
    put("; no unfinished output is left\n");
    _exit(128 + signal);
}

extern "C" inline void noteBrokenPipe(int) {}

inline std::string reason(int error)
{
    if (error == EPIPE)
        return "its reader stopped reading (" + std::string(std::strerror(error)) + ")";
    if (error == ENOSPC)
        return "the disk is full (" + std::string(std::strerror(error)) + ")";
    if (error == EDQUOT)
        return "the disk quota is used up (" + std::string(std::strerror(error)) + ")";
    return std::strerror(error);
}
} // namespace outputdetail

// SIGINT, SIGTERM and SIGHUP end the program with 128 + the signal's number (130, 143,
// 129) after removing the temporaries being written. A signal the program was started
// with ignored (SIGHUP under nohup) stays ignored. A reader of an output that goes away
// (a pipe into head) ends the run as a failed write does (exit 1, said why), not
// silently by SIGPIPE; the handler does nothing but leave the write its error, and,
// unlike an ignored signal, programs started from here get SIGPIPE as usual.
inline void removeTemporariesOnSignals(const char* tool)
{
    outputdetail::toolName() = tool;
    struct sigaction pipeAction {};
    if (sigaction(SIGPIPE, nullptr, &pipeAction) == 0 && pipeAction.sa_handler != SIG_IGN) {
        pipeAction = {};
        pipeAction.sa_handler = outputdetail::noteBrokenPipe;
        sigaction(SIGPIPE, &pipeAction, nullptr);
    }
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = outputdetail::removeTemporariesAndExit;
        sigfillset(&action.sa_mask);
        sigaction(s, &action, nullptr);
    }
}

// The processes this one starts, and those they start in turn (a browser helper and
// its WebKit processes), end with it: it takes in those whose parent has gone (a child
// subreaper); its signal handler kills its children with their process groups, and it
// reaps every one of them before it exits.
inline void endChildrenWithThisProcess()
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    outputdetail::childrenEndWithThis().store(true);
}

// At the end of a run that ends its children with it: those that are ending (a helper
// killed as its editor closed, its WebKit processes) reaped before the program exits.
inline void reapEndingChildren()
{
    if (outputdetail::childrenEndWithThis().load())
        outputdetail::reapChildren();
}

// A folder of the run's own in the folder for temporary files (TMPDIR, else /tmp),
// under a name no other program can foresee (prefix and six drawn characters), made
// only for this run: removed with all it holds when the run ends, however the program
// handles its end (its signals included). A few at a time.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& prefix)
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            (base != nullptr && *base != '\0' ? std::string(base) : std::string("/tmp")) + "/" + prefix + "XXXXXX";
        for (int i = 0; i < outputdetail::folderSlotCount && slot == nullptr; ++i) {
            bool isFree = false;
            if (outputdetail::folderSlots()[i].used.compare_exchange_strong(isFree, true))
                slot = &outputdetail::folderSlots()[i];
        }
        if (pattern.size() >= PATH_MAX || slot == nullptr) {
            if (slot != nullptr)
                slot->used.store(false);
            throw std::runtime_error("cannot make a folder of this run's own in " + folderOf(pattern));
        }
        slot->path[0] = '\0';
        if (mkdtemp(pattern.data()) == nullptr) {
            const int error = errno;
            slot->used.store(false);
            throw std::runtime_error("cannot make a folder of this run's own in " + folderOf(pattern) + ": " +
                                     std::strerror(error));
        }
        std::memcpy(slot->path, pattern.c_str(), pattern.size() + 1);
        made = pattern;
    }
    ~TemporaryFolder()
    {
        outputdetail::removeFolder(made.c_str());
        slot->used.store(false);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& path() const { return made; }

private:
    outputdetail::FolderSlot* slot = nullptr;
    std::string made;
};

// One output file, written front to back (and, in a file, its head again at the end).
class OutputFile {
public:
    OutputFile(const std::string& path, const std::string& what) : named(path), option(what)
    {
        destination = resolveDestination(path, what);
        if (destination.descriptor >= 0) {
            fd = fcntl(destination.descriptor, F_DUPFD_CLOEXEC, 3);
            if (fd < 0)
                throw failure(errno);
            if (destination.descriptor == answerDescriptor())
                answerOnStderr();
            return;
        }
        if (destination.stream) {
            do
                fd = open(destination.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            while (fd < 0 && errno == EINTR);
            if (fd < 0)
                throw failure(errno);
            return;
        }
        for (int i = 0; i < outputdetail::slotCount && slot < 0; ++i) {
            bool isFree = false;
            if (outputdetail::slots()[i].used.compare_exchange_strong(isFree, true)) {
                slot = i;
                outputdetail::slots()[i].path[0] = '\0';
            }
        }
        std::random_device seed;
        std::mt19937 random(seed());
        const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        // The temporary's name is the file's own and six letters, the name cut short
        // where those would make it longer than the folder allows.
        std::string stem = destination.path;
        const std::size_t nameAt = stem.find_last_of('/') + 1;
        const long longest = pathconf(folderOf(destination.path).c_str(), _PC_NAME_MAX);
        const std::size_t fits = static_cast<std::size_t>(longest > 8 ? longest : NAME_MAX) - 7;
        if (stem.size() - nameAt > fits)
            stem.resize(nameAt + fits);
        for (int attempt = 0; fd < 0; ++attempt) {
            temporary = stem + ".";
            for (int k = 0; k < 6; ++k)
                temporary += letters[random() % (sizeof letters - 1)];
            // Named for the signal handler before it exists, so that there is no moment
            // at which it exists unnamed.
            if (slot >= 0 && temporary.size() < sizeof outputdetail::slots()[slot].path)
                std::memcpy(outputdetail::slots()[slot].path, temporary.c_str(), temporary.size() + 1);
            fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && (errno != EEXIST || attempt == 100)) {
                const int error = errno;
                release();
                temporary.clear();
                throw failure(error);
            }
        }
        if (destination.exists) {
            // (Only root may give a file away: anyone else's new file stays their own.)
            (void)!fchown(fd, destination.owner, destination.group);
            fchmod(fd, destination.mode);
        }
    }
    ~OutputFile()
    {
        if (fd >= 0)
            close(fd);
        if (!temporary.empty())
            unlink(temporary.c_str());
        release();
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Written in place as it comes (no going back to the start).
    bool isStream() const { return destination.stream; }

    void write(const void* data, std::size_t size)
    {
        const auto* bytes = static_cast<const char*>(data);
        if (pending.size() + size > bufferSize)
            flush();
        if (size >= bufferSize)
            writeOut(bytes, size);
        else
            pending.insert(pending.end(), bytes, bytes + size);
    }

    // Bytes over those at offset (of a file, not a stream).
    void writeAt(std::uint64_t offset, const void* data, std::size_t size)
    {
        flush();
        writeOut(static_cast<const char*>(data), size, static_cast<off_t>(offset));
    }

    // Everything written and on the disk, the file in its place; an OutputError when
    // any of it failed (the old file then stays).
    void commit()
    {
        seal();
        place();
    }

    // Everything written and on the disk under the temporary name (a stream: all of it
    // written); an OutputError when any of it failed. Outputs that must take their
    // places together are all sealed first, then placed.
    void seal()
    {
        if (fd < 0)
            return;
        flush();
        if (!destination.stream && fsync(fd) != 0 && errno != EINVAL)
            throw failure(errno);
        const int closing = close(fd);
        fd = -1;
        if (closing != 0 && errno != EINTR)
            throw failure(errno);
    }

    // The sealed file in its place (a stream has nothing left to do).
    void place()
    {
        if (destination.stream || temporary.empty())
            return;
        if (rename(temporary.c_str(), destination.path.c_str()) != 0)
            throw failure(errno);
        temporary.clear();
        release();
    }

private:
    static constexpr std::size_t bufferSize = 1 << 16;

    OutputError failure(int error) const
    {
        return OutputError("cannot write " + option + " " + named + ": " + outputdetail::reason(error) +
                           (destination.stream || !destination.exists ? "" : "; the file there is left as it was"));
    }
    void flush()
    {
        if (!pending.empty())
            writeOut(pending.data(), pending.size());
        pending.clear();
    }
    // At the end, or at offset.
    void writeOut(const char* bytes, std::size_t size, off_t offset = -1)
    {
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = offset < 0 ? ::write(fd, bytes + done, size - done)
                                         : pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw failure(n < 0 ? errno : EIO);
            done += static_cast<std::size_t>(n);
        }
    }
    void release()
    {
        if (slot >= 0)
            outputdetail::slots()[slot].used.store(false);
        slot = -1;
    }

    std::string named, option;
    Destination destination;
    std::string temporary;
    int fd = -1, slot = -1;
    std::vector<char> pending;
};

// A whole file's bytes, written as above.
inline void writeWholeFile(const std::string& path, const std::string& what, const void* data, std::size_t size)
{
    OutputFile file(path, what);
    file.write(data, size);
    file.commit();
}

// A file opened for reading by its path as given; else -1, and why in `why`: "no such
// file", folderText for a folder, or the system's reason.
inline int openForReading(const std::string& path, std::string& why, const std::string& folderText = "it is a folder")
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        why = errno == ENOENT ? "no such file" : std::strerror(errno);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        why = folderText;
        return -1;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        why = std::strerror(errno);
    return fd;
}

// A whole file's bytes, read from the path as given (an InputError, with why, when it
// cannot be).
inline std::vector<std::uint8_t> readFileBytes(const std::string& path)
{
    auto fail = [&](const std::string& why) { return InputError("cannot read " + path + ": " + why); };
    std::string why;
    const int fd = openForReading(path, why);
    if (fd < 0)
        throw fail(why);
    std::vector<std::uint8_t> bytes;
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            close(fd);
            throw fail(std::strerror(error));
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    close(fd);
    return bytes;
}

} // namespace qvltool
