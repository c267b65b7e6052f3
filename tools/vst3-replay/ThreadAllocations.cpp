/*
 * Puts counting versions of the C allocator's functions in front of the C library's and passes the
 * real work on to its __libc_ entry points. The per-thread tallies rise only while that thread's
 * counting flag is set, which a CountAllocations object does for its lifetime. The process-wide
 * live count moves whether or not the flag is set. Under an address or thread sanitizer the
 * replacements are left out and the counts stay at zero.
 */
#include "tools/vst3-replay/ThreadAllocations.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QVL_REPLAY_COUNTS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QVL_REPLAY_COUNTS 0
#endif
#endif
#ifndef QVL_REPLAY_COUNTS
#define QVL_REPLAY_COUNTS 1
#endif

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {
// Plain thread-locals in the executable: reading them allocates nothing.
thread_local bool counting = false;
// Never reset: a CountAllocations object remembers where it began and subtracts, so nested ones do
// not disturb each other.
thread_local std::size_t allocations = 0;
thread_local std::size_t frees = 0;
// Blocks allocated and not yet freed, by every thread of the process.
std::atomic<long long> live{0};

void* counted(void* p) noexcept
{
    // A failed allocation must not raise the count, since no free would lower it again. Relaxed
    // order is enough because no other data depends on this number.
    if (p != nullptr)
        live.fetch_add(1, std::memory_order_relaxed);
    return p;
}
} // namespace

#if QVL_REPLAY_COUNTS
#define QVL_EXPORT __attribute__((visibility("default")))
extern "C" {
// Calling plain malloc from its own replacement would recurse without end, hence these names.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

QVL_EXPORT void* malloc(std::size_t size) noexcept
{
    if (counting) {
        ++allocations;
        // Under a debugger, QVL_REPLAY_TRAP_ALLOCATION=1 stops at the allocation.
        if (getenv("QVL_REPLAY_TRAP_ALLOCATION") != nullptr)
            __builtin_trap();
    }
    return counted(__libc_malloc(size));
}

QVL_EXPORT void free(void* p) noexcept
{
    if (counting && p != nullptr)
        ++frees;
    if (p != nullptr)
        live.fetch_sub(1, std::memory_order_relaxed);
    __libc_free(p);
}

QVL_EXPORT void* calloc(std::size_t n, std::size_t size) noexcept
{
    if (counting)
        ++allocations;
    return counted(__libc_calloc(n, size));
}

QVL_EXPORT void* realloc(void* p, std::size_t size) noexcept
{
    if (counting) {
        if (p == nullptr)
            ++allocations;
        else if (size == 0)
            ++frees;
        else {
            ++allocations; // a moved block is one allocation and one free
            ++frees;
        }
    }
    void* moved = __libc_realloc(p, size);
    // Resizing leaves the live count alone, as one block replaces another, and so does a failed
    // resize, which keeps the old block.
    if (p == nullptr)
        counted(moved);
    else if (size == 0)
        live.fetch_sub(1, std::memory_order_relaxed);
    return moved;
}

QVL_EXPORT void* memalign(std::size_t alignment, std::size_t size) noexcept
{
    if (counting)
        ++allocations;
    return counted(__libc_memalign(alignment, size));
}

QVL_EXPORT void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept { return memalign(alignment, size); }

QVL_EXPORT int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept
{
    // The alignment must be a power of two: 24 & 23 is 16, so 24 is refused, while 32 & 31 is 0.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    // memalign does the counting; a tally here as well would count the block twice.
    void* p = memalign(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

QVL_EXPORT void* valloc(std::size_t size) noexcept { return memalign(4096, size); }
// Rounds up to whole 4096-byte pages: 5000 becomes 9095, masked to 8192, while 4096 stays 4096.
QVL_EXPORT void* pvalloc(std::size_t size) noexcept { return memalign(4096, (size + 4095) & ~std::size_t{4095}); }
}
#endif

namespace qvlreplay {

bool allocationCountingAvailable() noexcept { return QVL_REPLAY_COUNTS != 0; }

long long liveAllocations() noexcept { return live.load(std::memory_order_relaxed); }

CountAllocations::CountAllocations() noexcept : start{allocations, frees}, wasCounting(counting) { counting = true; }

// Restores the flag it found, so the end of an inner count does not stop an outer one. The flag is
// per thread, so the object must end on the thread that made it.
CountAllocations::~CountAllocations() { counting = wasCounting; }

AllocationCount CountAllocations::sinceStart() const noexcept
{
    return {allocations - start.allocations, frees - start.frees};
}

} // namespace qvlreplay
