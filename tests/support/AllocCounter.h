#pragma once
#include <cstddef>

namespace qvltest {

// Counts heap allocations and frees made by the calling thread while a scope is
// alive (a free counts whichever thread allocated the memory).
// Linked into a test through qvl_add_test(... ALLOC_COUNTER), which replaces the
// global operator new.
class AllocationScope {
public:
    AllocationScope();
    ~AllocationScope();
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;
    std::size_t count() const;
    std::size_t freeCount() const;

private:
    std::size_t start_;
    std::size_t freesStart_;
    bool wasCounting_;
};

} // namespace qvltest
