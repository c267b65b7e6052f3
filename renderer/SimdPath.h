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
//
// On a CPU with AVX2 but without AVX-512, QVL_SIMD=avx512 chooses avx512OnAvx2: the
// AVX-512 path's kernels compiled a second time for AVX2, the same operations on the
// same eight lanes, each vector held in two registers. Its results are the AVX-512
// path's (not its speed), so that machines without AVX-512 test that path's kernels.
#pragma once

enum class SimdPath { base = 0, avx2 = 1, avx512 = 2, avx512OnAvx2 = 3 };

// Whether a path works in the AVX-512 path's lanes (eight doubles, sixteen floats).
constexpr bool avx512Lanes(SimdPath path) noexcept
{
    return path == SimdPath::avx512 || path == SimdPath::avx512OnAvx2;
}

// The widest path this CPU can run, and the name of a path as QVL_SIMD spells it
// ("avx512-on-avx2" is spelled "avx512").
SimdPath widestSimdPath() noexcept;
const char* simdPathName(SimdPath path) noexcept;
// The widest path allowed by QVL_SIMD, or avx512OnAvx2 (above).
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
// Functions of a path's own may use its intrinsics.
#define QVL_PATH_TARGETS 1
#else
#define QVL_TARGET_AVX512
#define QVL_TARGET_AVX2
#endif

// QVL_SIMD_KERNEL(name, (parameters), (arguments)): the function `name` calling the
// kernel `name##Body<SimdPath>` (an always-inline template) compiled for each path,
// on the path this process runs.
#define QVL_SIMD_KERNEL(name, params, args)                                                                            \
    QVL_TARGET_AVX512 void name##Avx512 params { name##Body<SimdPath::avx512> args; }                                  \
    QVL_TARGET_AVX2 void name##Avx512OnAvx2 params { name##Body<SimdPath::avx512OnAvx2> args; }                        \
    QVL_TARGET_AVX2 void name##Avx2 params { name##Body<SimdPath::avx2> args; }                                        \
    void name##Base params { name##Body<SimdPath::base> args; }                                                        \
    void name params                                                                                                   \
    {                                                                                                                  \
        switch (simdPath()) {                                                                                          \
        case SimdPath::avx512: name##Avx512 args; return;                                                              \
        case SimdPath::avx512OnAvx2: name##Avx512OnAvx2 args; return;                                                  \
        case SimdPath::avx2: name##Avx2 args; return;                                                                  \
        case SimdPath::base: name##Base args; return;                                                                  \
        }                                                                                                              \
    }
