/*
 * Saves the thread's floating-point control register on construction, sets denormal-flushing bits
 * in it and writes the saved value back on destruction; on other processors both do nothing.
 */
#include "runtime/ScopedNoDenormals.h"

#if defined(__x86_64__) || defined(__SSE2__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace GRAPH {

#if defined(__x86_64__) || defined(__SSE2__) || defined(_M_X64)
ScopedNoDenormals::ScopedNoDenormals() noexcept : _previous(_mm_getcsr())
{
    _mm_setcsr(static_cast<unsigned>(_previous) | 0x8040u); // flush-to-zero | denormals-are-zero
}
ScopedNoDenormals::~ScopedNoDenormals() { _mm_setcsr(static_cast<unsigned>(_previous)); }
#elif defined(__aarch64__)
ScopedNoDenormals::ScopedNoDenormals() noexcept
{
    std::uintptr_t fpcr;
    asm volatile("mrs %0, fpcr" : "=r"(fpcr));
    _previous = fpcr;
    // Bit 24 is flush-to-zero; or-ing it in leaves the rounding mode and the other settings as
    // they were.
    asm volatile("msr fpcr, %0" : : "r"(fpcr | (std::uintptr_t(1) << 24)));
}
ScopedNoDenormals::~ScopedNoDenormals() { asm volatile("msr fpcr, %0" : : "r"(_previous)); }
#else
ScopedNoDenormals::ScopedNoDenormals() noexcept = default;
ScopedNoDenormals::~ScopedNoDenormals() = default;
#endif

} // namespace GRAPH
