/*
 * Hands unused heap memory back to the system through glibc's malloc_trim; with another C library
 * only the call count advances.
 */
#include "plugin/FreedMemory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>

namespace VX {

namespace {
std::atomic<std::uint64_t> returns{0};
}

void returnFreedMemory() noexcept
{
    returns.fetch_add(1, std::memory_order_relaxed);
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

std::uint64_t freedMemoryReturnCount() noexcept { return returns.load(std::memory_order_relaxed); }

} // namespace VX
