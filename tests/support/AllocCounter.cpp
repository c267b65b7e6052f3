/*
 * Replaces the program's heap calls with versions that count, per thread, while that thread has an
 * AllocationScope open. A scope notes the running totals when it opens and reports how far they
 * have moved since. The totals are never reset, which lets scopes nest: if an inner one opens at 5
 * and 3 allocations follow, it reports 3 and an outer one opened at 0 reports 8.
 */
#include "tests/support/AllocCounter.h"

#include <cerrno>
#include <cstdlib>
#include <new>

// The C library's own allocator, under the names it keeps beside the public ones.
extern "C" {
// Calling malloc from the malloc below would recurse without end, so the replacements go straight
// to these.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t align, std::size_t size);
void __libc_free(void* p);
}

namespace {
// Constant initial values need no start-up code, so a heap call made before any constructor has
// run can read these.
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
thread_local std::size_t frees = 0;

void release(void* p) noexcept
{
    if (p != nullptr && counting)
        ++frees;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    std::free(p); // the sanitizer's heap, which serves every C heap call under it
#else
    __libc_free(p);
#endif
}

void* allocate(std::size_t size, std::size_t align)
{
    if (counting)
        ++allocations;
    // malloc(0) may return null, which would be taken below for a lack of memory; operator new has
    // to return a real pointer.
    if (size == 0)
        size = 1;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    void* p = nullptr;
    if (align <= alignof(std::max_align_t))
        p = std::malloc(size);
    else if (posix_memalign(&p, align, size) != 0)
        p = nullptr;
#else
    // Where max_align_t is 16-aligned, an alignment of 16 takes plain malloc and 64 takes
    // memalign; __libc_free takes back both.
    void* p = align > alignof(std::max_align_t) ? __libc_memalign(align, size) : __libc_malloc(size);
#endif
    if (!p)
        throw std::bad_alloc();
    return p;
}
} // namespace

// The C heap calls count as well (a library that takes its memory with malloc, as the
// engine's concurrent queue does for its blocks). A sanitizer keeps these names for its
// own checks: under one, only operator new and delete are counted.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* malloc(std::size_t size)
{
    if (counting)
        ++allocations;
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size)
{
    if (counting)
        ++allocations;
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size)
{
    // One allocation and no free, even when the block moves.
    if (counting)
        ++allocations;
    return __libc_realloc(p, size);
}
void* memalign(std::size_t align, std::size_t size)
{
    if (counting)
        ++allocations;
    return __libc_memalign(align, size);
}
void* aligned_alloc(std::size_t align, std::size_t size)
{
    if (counting)
        ++allocations;
    return __libc_memalign(align, size);
}
int posix_memalign(void** out, std::size_t align, std::size_t size)
{
    // The alignment must be a power of two no smaller than a pointer: 24 fails as 24 & 23 is 16,
    // while 64 & 63 is 0. A refused call is not counted.
    if (align < sizeof(void*) || (align & (align - 1)) != 0)
        return EINVAL;
    if (counting)
        ++allocations;
    void* p = __libc_memalign(align, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}
void free(void* p)
{
    if (p != nullptr && counting)
        ++frees;
    __libc_free(p);
}
}
#endif

void* operator new(std::size_t n) { return allocate(n, alignof(std::max_align_t)); }
void* operator new[](std::size_t n) { return allocate(n, alignof(std::max_align_t)); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    // An exception leaving a noexcept function would end the program, so a failure becomes null
    // here.
    try {
        return allocate(n, alignof(std::max_align_t));
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    try {
        return allocate(n, alignof(std::max_align_t));
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace qvltest {
AllocationScope::AllocationScope() : start_(allocations), freesStart_(frees), wasCounting_(counting)
{
    // The flag and the totals belong to this thread, so the scope must be read and closed on the
    // thread that opened it.
    counting = true;
}
// Restoring the old value, not false, leaves an enclosing scope still counting.
AllocationScope::~AllocationScope() { counting = wasCounting_; }
std::size_t AllocationScope::count() const { return allocations - start_; }
std::size_t AllocationScope::freeCount() const { return frees - freesStart_; }
} // namespace qvltest
