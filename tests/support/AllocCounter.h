#pragma once
#include <cstddef>

namespace qvltest {

// Counts heap allocations made by the calling thread while a scope is alive.
// Linked into a test through qvl_add_test(... ALLOC_COUNTER), which replaces the
// global operator new.
class AllocationScope {
public:
    AllocationScope();
    ~AllocationScope();
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;
    std::size_t count() const;

private:
    std::size_t start_;
    bool wasCounting_;
};

}  // namespace qvltest
