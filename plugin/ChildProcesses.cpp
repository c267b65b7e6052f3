/*
 * Tallies refusals in one atomic that any thread may raise or read.
 */
#include "plugin/ChildProcesses.h"

#include <atomic>

namespace VX {

namespace {
std::atomic<std::uint64_t> refused{0};
}

// Relaxed suffices: the count publishes no other data.
void noteChildProcessRefused() noexcept { refused.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t childProcessesRefused() noexcept { return refused.load(std::memory_order_relaxed); }

} // namespace VX
