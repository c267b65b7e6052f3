#pragma once
// QVL_SIMD_CLONES(targets...): a hot loop compiled once per target (for example
// "avx2", "default"), the best one chosen when the program loads. Nothing under a
// sanitizer: the choice runs while the program is being loaded, before the
// sanitizer's runtime has started, and crashes when instrumented.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) &&                \
    !defined(__SANITIZE_ADDRESS__)
#define QVL_SIMD_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#else
#define QVL_SIMD_CLONES(...)
#endif

// QVL_SIMD_WIDEST: a hot loop compiled for CPUs with AVX-512 (x86-64-v4), for vectors
// of 64 bytes, to be called only where qvlSimdWidest() holds; the other CPUs keep
// the loop's clones above (where such vectors would be split, and slower).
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
