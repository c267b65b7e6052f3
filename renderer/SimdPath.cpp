/*
 * Picks the kernel path from what the CPU supports, then lets QVL_SIMD narrow it or swap AVX2 for
 * the AVX-512 kernels built for AVX2.
 */
#include "renderer/SimdPath.h"

#include <cstdlib>
#include <cstring>

SimdPath widestSimdPath() noexcept
{
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    __builtin_cpu_init();
    // Widest first, since a v4 CPU also passes the v3 test.
    if (__builtin_cpu_supports("x86-64-v4"))
        return SimdPath::avx512;
    if (__builtin_cpu_supports("x86-64-v3"))
        return SimdPath::avx2;
#endif
    return SimdPath::base;
}

const char* simdPathName(SimdPath path) noexcept
{
    switch (path) {
    case SimdPath::avx512: return "avx512";
    case SimdPath::avx512OnAvx2: return "avx512-on-avx2";
    case SimdPath::avx2: return "avx2";
    case SimdPath::base: return "default";
    }
    return "default";
}

SimdPath chosenSimdPath() noexcept
{
    SimdPath path = widestSimdPath();
    const char* wanted = std::getenv("QVL_SIMD");
    if (wanted == nullptr)
        return path;
    if (std::strcmp(wanted, simdPathName(SimdPath::avx512)) == 0 && path == SimdPath::avx2)
        return SimdPath::avx512OnAvx2;
    // The enum's order makes this only ever narrow: "avx2" on an AVX-512 CPU gives 1 < 2 and is
    // taken, on a base CPU 1 < 0 fails. Unknown text changes nothing.
    for (SimdPath narrower : {SimdPath::avx2, SimdPath::base})
        if (std::strcmp(wanted, simdPathName(narrower)) == 0 && narrower < path)
            path = narrower;
    return path;
}
