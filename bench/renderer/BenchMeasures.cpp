/*
 * Takes the bench's two kinds of measurement: processor time over a run of blocks, divided by the
 * audio they stand for, and resident memory gained by preparing renderers. The memory is measured
 * in a forked child, which sends its two figures back through a pipe.
 */
#include "bench/renderer/BenchMeasures.h"

#include "bench/BenchSupport.h"
#include "renderer/BinauralRenderer.h"
#include "resources/BinaryData.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace rendererbench {

using qvlbench::processCpu;

__attribute__((noinline)) double timeRun(const std::function<void()>& step, int blocks, double audioSeconds)
{
    const double t0 = processCpu();
    for (int b = 0; b < blocks; ++b)
        step();
    return (processCpu() - t0) / audioSeconds;
}

namespace {

std::size_t residentBytes()
{
    // The second field of statm is the resident size in pages, hence the page size below. If the
    // file can't be read the result is 0.
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

} // namespace

// Resident growth of preparing one renderer, then a second one, in a fresh child
// process (MB each).
std::pair<double, double> prepareMemory(int rate, int block)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {-1, -1};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const std::size_t before = residentBytes();
        BinauralRenderer a(&BinaryData::getNamedResource);
        a.prepare(rate, block, formats);
        const std::size_t first = residentBytes();
        // The first renderer is still alive here, so the second figure is the cost of one more
        // instance beside it.
        BinauralRenderer b(&BinaryData::getNamedResource);
        b.prepare(rate, block, formats);
        const std::size_t second = residentBytes();
        double mb[2] = {static_cast<double>(first - before) / 1e6, static_cast<double>(second - first) / 1e6};
        if (write(fds[1], mb, sizeof mb) != static_cast<ssize_t>(sizeof mb))
            _exit(1);
        // _exit skips the exit handlers and stdio flushing inherited from the parent, whose
        // buffered text would otherwise be printed twice.
        _exit(0);
    }
    // The parent must drop its own write end, or read() would wait forever for a child that died
    // without writing. As it is, read() comes back short and both figures become -1.
    close(fds[1]);
    double mb[2] = {-1, -1};
    if (read(fds[0], mb, sizeof mb) != static_cast<ssize_t>(sizeof mb))
        mb[0] = mb[1] = -1;
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return {mb[0], mb[1]};
}

} // namespace rendererbench
