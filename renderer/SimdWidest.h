// QVL_SIMD_WIDEST: a hot loop of the renderer compiled for CPUs with AVX-512
// (x86-64-v4), for vectors of 64 bytes, to be called only where qvlSimdWidest()
// holds; the other CPUs keep the loop's clones (QVL_SIMD_CLONES), where such vectors
// would be split, and slower. Nothing under a sanitizer, as the clones.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) &&                \
    !defined(__SANITIZE_ADDRESS__)
#define QVL_SIMD_WIDEST __attribute__((target("arch=x86-64-v4")))
inline bool qvlSimdWidest()
{
    static const bool has = __builtin_cpu_supports("x86-64-v4") != 0;
    return has;
}
#else
#define QVL_SIMD_WIDEST
inline bool qvlSimdWidest() { return false; }
#endif
