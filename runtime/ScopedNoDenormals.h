#pragma once

#include <cstdint>

namespace GRAPH {

// Flushes denormal results and inputs to zero while it lives (restores the
// previous floating-point mode afterwards).
class ScopedNoDenormals {
public:
    ScopedNoDenormals() noexcept;
    ~ScopedNoDenormals();
    ScopedNoDenormals(const ScopedNoDenormals&) = delete;
    ScopedNoDenormals& operator=(const ScopedNoDenormals&) = delete;

private:
    std::uintptr_t _previous = 0;
};

} // namespace GRAPH
