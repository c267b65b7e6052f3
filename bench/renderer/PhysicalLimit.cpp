#include "bench/renderer/PhysicalLimit.h"

#include "bench/BenchSupport.h"
#include "bench/renderer/BenchScene.h"
#include "renderer/SimdPath.h"

#include <algorithm>
#include <cmath>

namespace rendererbench {

using qvlbench::threadCpu;

double cheapestFlops(int rate, int taps, int sources, int block)
{
    const int latency = block / 2;
    double best = 1e300;
    for (int p = 16; p <= block + latency; p *= 2) {
        const double fft = 2.5 * 2 * p * std::log2(2.0 * p);
        const double parts = std::ceil(static_cast<double>(taps) / p);
        const double perPartition = (sources + outputs) * fft + 2.0 * sources * parts * (p + 1) * 8.0;
        best = std::min(best, perPartition * rate / p);
    }
    return best;
}

// Twelve independent chains of multiply-adds of vectors V, enough to fill the
// pipes through their latency; floating-point operations per CPU second. This file
// is compiled with contraction: a fused multiply-add where the target has one. The
// loops are unrolled whole, so that every chain lives in a register of its own (an
// array indexed in a loop would live on the stack, and the loop would measure its
// loads and stores): `objdump -d renderer_bench`, avx512Flops, shows twelve
// vfmadd...ps on %zmm registers alone in its loop.
template <class V> __attribute__((always_inline)) inline double chains(long rounds)
{
    constexpr int count = 12;
    V acc[count];
    const V m = V{} + 0.999999f, a = V{} + 1e-7f;
#pragma GCC unroll 12
    for (int i = 0; i < count; ++i)
        acc[i] = V{} + (1.0f + 0.001f * static_cast<float>(i));
    const double t0 = threadCpu();
    for (long r = 0; r < rounds; ++r) {
#pragma GCC unroll 12
        for (int i = 0; i < count; ++i) {
            acc[i] = acc[i] * m + a;
            __asm__ volatile("" : "+v"(acc[i]));
        }
    }
    const double used = threadCpu() - t0;
    float sum = 0;
#pragma GCC unroll 12
    for (int i = 0; i < count; ++i)
        sum += acc[i][0];
    __asm__ volatile("" ::"x"(sum));
    return static_cast<double>(rounds) * count * 2 * (sizeof(V) / sizeof(float)) / std::max(used, 1e-9);
}

typedef float F16 __attribute__((vector_size(64)));
typedef float F8 __attribute__((vector_size(32)));
typedef float F4 __attribute__((vector_size(16)));

__attribute__((target("arch=x86-64-v4"), noinline)) double avx512Flops(long rounds) { return chains<F16>(rounds); }
__attribute__((target("arch=x86-64-v3"), noinline)) double avx2Flops(long rounds) { return chains<F8>(rounds); }
// SSE2: multiplies and adds, no fused form
__attribute__((noinline)) double sse2Flops(long rounds) { return chains<F4>(rounds); }

// The best of a few measurements on the renderer's kernel path.
double pathPeak()
{
    double best = 0;
    for (int i = 0; i < 5; ++i) {
        const long rounds = 20'000'000;
        const SimdPath path = simdPath();
        best = std::max(best, path == SimdPath::avx512 ? avx512Flops(rounds)
                              : path != SimdPath::base ? avx2Flops(rounds)
                                                       : sse2Flops(rounds));
    }
    return best;
}

} // namespace rendererbench
