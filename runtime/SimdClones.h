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
