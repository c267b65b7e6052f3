#pragma once
// Zeroed blocks of memory for the engine's buffers, kept out of the C library's heap
// when they are large.
//
// A plug-in lives in the host's process and shares its allocator. Large blocks taken
// from that heap fill the room the host keeps there for its own next allocations (a
// host that grows its processing buffers while it holds its process lock then has to
// grow the heap and fault in fresh pages meanwhile), and large blocks the C library
// maps for us move its thresholds when they are freed (later allocations of the host
// of up to that size come from the heap instead of fresh pages). A large block here
// is a mapping of its own, with its pages present from the start so that the audio
// thread never faults one in; small ones come from the heap as before.
#include <cstddef>
#include <new>

namespace GRAPH {

// Blocks of this many bytes and more are mappings of their own (where the system
// has them).
inline constexpr std::size_t mappedBlockMinimum = 64 * 1024;

// bytes zeroed bytes (bytes > 0). Throws std::bad_alloc when the memory cannot be had.
char* allocateZeroedBlock(std::size_t bytes);
// Frees a block from allocateZeroedBlock; bytes must be the size it was taken with.
void freeZeroedBlock(char* block, std::size_t bytes) noexcept;

// The same blocks for standard containers sized once (their elements start zeroed).
template <typename T> struct ZeroedBlockAllocator {
    using value_type = T;
    static_assert(alignof(T) <= alignof(std::max_align_t));

    ZeroedBlockAllocator() noexcept = default;
    template <typename U> ZeroedBlockAllocator(const ZeroedBlockAllocator<U>&) noexcept {}

    T* allocate(std::size_t n)
    {
        if (n > std::size_t(-1) / sizeof(T))
            throw std::bad_alloc();
        return reinterpret_cast<T*>(allocateZeroedBlock(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { freeZeroedBlock(reinterpret_cast<char*>(p), n * sizeof(T)); }

    template <typename U> bool operator==(const ZeroedBlockAllocator<U>&) const noexcept { return true; }
};

} // namespace GRAPH
