#pragma once
// Counts the heap allocations and frees made by one thread while it is counting: the
// replay host's C allocator entry points (malloc, free and their relatives) stand in
// front of the C library's, so every allocation in the process passes here, the
// loaded plug-in's and the C++ runtime's included. Only the counting thread's own
// calls are counted; other threads run at full speed.
//
// Not available under a sanitizer, which brings an allocator of its own.
#include <cstddef>

namespace qvlreplay {

struct AllocationCount {
    std::size_t allocations = 0;
    std::size_t frees = 0;
};

// True when this build counts (no sanitizer).
bool allocationCountingAvailable() noexcept;

// Blocks the whole process has allocated and not freed (0 without counting).
long long liveAllocations() noexcept;

// Counts the calling thread's allocations and frees while it lives.
class CountAllocations {
public:
    CountAllocations() noexcept;
    ~CountAllocations();
    CountAllocations(const CountAllocations&) = delete;
    CountAllocations& operator=(const CountAllocations&) = delete;
    AllocationCount sinceStart() const noexcept;

private:
    AllocationCount start;
    bool wasCounting;
};

} // namespace qvlreplay
