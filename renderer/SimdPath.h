// The renderer's kernel paths: each hot loop is compiled once for CPUs with AVX-512
// (x86-64-v4, vectors of 64 bytes), once for AVX2 with fused multiply-adds
// (x86-64-v3) and once for any x86-64 CPU (SSE2), and simdPath() chooses one for the
// whole process: the widest the CPU has, or less where the environment variable
// QVL_SIMD names a narrower one ("avx512", "avx2" or "default"; read once, on the
// first call). Tests run every path on one machine that way.
//
// The AVX-512 and AVX2 paths give the same bits (the same operations on every value,
// only more of them per instruction); the default path has no fused multiply-add,
// so its results differ from theirs by rounding.
#pragma once

enum class SimdPath { base = 0, avx2 = 1, avx512 = 2 };

// The widest path this CPU can run, and the name of a path as QVL_SIMD spells it.
SimdPath widestSimdPath() noexcept;
const char* simdPathName(SimdPath path) noexcept;
// The widest path allowed by QVL_SIMD.
SimdPath chosenSimdPath() noexcept;

// The path this process runs (chosen on the first call).
inline SimdPath simdPath() noexcept
{
    static const SimdPath path = chosenSimdPath();
    return path;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QVL_TARGET_AVX512 __attribute__((target("arch=x86-64-v4")))
#define QVL_TARGET_AVX2 __attribute__((target("arch=x86-64-v3")))
#else
#define QVL_TARGET_AVX512
#define QVL_TARGET_AVX2
#endif

// QVL_SIMD_KERNEL(name, (parameters), (arguments)): the function `name` calling the
// kernel `name##Body<SimdPath>` (an always-inline template) compiled for each path,
// on the path this process runs.
#define QVL_SIMD_KERNEL(name, params, args)                                                                            \
    QVL_TARGET_AVX512 void name##Avx512 params { name##Body<SimdPath::avx512> args; }                                  \
    QVL_TARGET_AVX2 void name##Avx2 params { name##Body<SimdPath::avx2> args; }                                        \
    void name##Base params { name##Body<SimdPath::base> args; }                                                        \
    void name params                                                                                                   \
    {                                                                                                                  \
        switch (simdPath()) {                                                                                          \
        case SimdPath::avx512: name##Avx512 args; return;                                                              \
        case SimdPath::avx2: name##Avx2 args; return;                                                                  \
        case SimdPath::base: name##Base args; return;                                                                  \
        }                                                                                                              \
    }
