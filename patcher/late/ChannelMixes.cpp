/*
 * Mixes eight channels through one of three kernels, each written once as a template on the vector
 * path and called by a thin public function. Samples go from the input blocks into eight local
 * values, through hadamardValues or reflectValues, and out to the output blocks, first a vector at
 * a time and then singly for the rest. Nothing is kept between calls, and a block of zero samples
 * touches no memory of the channels.
 */
#include "patcher/late/ChannelMixes.h"

#include "patcher/late/MixValues.h"

#include "patcher/common/PathLanes.h"

namespace GRAPH::late {

namespace {

// The eight factors as vectors of the path and as numbers.
template <SimdPath Path> struct Factors {
    using V = typename PathLanes<Path>::Doubles;
    V lanes[8] = {};
    double one[8] = {};
    explicit Factors(const double* factors) noexcept
    {
        // Null factors leave both tables at zero, which is the reflection's case: its branch does
        // not read them. Each factor is repeated in all lanes because a vector holds consecutive
        // samples of one channel, not one sample of several channels.
        for (int k = 0; factors != nullptr && k < 8; ++k) {
            one[k] = factors[k];
            for (int l = 0; l < PathLanes<Path>::count; ++l)
                lanes[k][l] = factors[k];
        }
    }
};

template <SimdPath Path, bool Hadamard>
[[gnu::always_inline]] inline void mixBody(const double* const* in, double* const* out, const double* factors, Index n,
                                           bool apart)
{
    using V = typename PathLanes<Path>::Doubles;
    constexpr Index lanes = PathLanes<Path>::count;
    const Factors<Path> f(factors);
    Index i = 0;
    // With four lanes and n = 10, vectors start at samples 0 and 4 and the loop below takes
    // samples 8 and 9. When apart is false the vector loop is skipped altogether, because a vector
    // store could overwrite later samples of an overlapping input before they are read.
    for (; apart && i + lanes <= n; i += lanes) {
        V x[8], y[8];
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k)
            __builtin_memcpy(&x[k], in[k] + i, sizeof(V));
        if constexpr (Hadamard)
            hadamardValues(x, y, f.lanes);
        else
            reflectValues(x, y);
#pragma GCC unroll 8
        // Stores wait until all eight channels are loaded and mixed, so an output may be the very
        // block of any input.
        for (int k = 0; k < 8; ++k)
            __builtin_memcpy(out[k] + i, &y[k], sizeof(V));
    }
    for (; i < n; ++i) {
        double x[8], y[8];
        for (int k = 0; k < 8; ++k)
            x[k] = in[k][i];
        if constexpr (Hadamard)
            hadamardValues(x, y, f.one);
        else
            reflectValues(x, y);
        for (int k = 0; k < 8; ++k)
            out[k][i] = y[k];
    }
}

template <SimdPath Path>
[[gnu::always_inline]] inline void hadamardBody(const double* const* in, double* const* out, const double* factors,
                                                Index n, bool apart)
{
    mixBody<Path, true>(in, out, factors, n, apart);
}
QVL_SIMD_KERNEL(hadamard, (const double* const* in, double* const* out, const double* factors, Index n, bool apart),
                (in, out, factors, n, apart))

template <SimdPath Path>
[[gnu::always_inline]] inline void reflectionBody(const double* const* in, double* const* out, Index n, bool apart)
{
    mixBody<Path, false>(in, out, nullptr, n, apart);
}
QVL_SIMD_KERNEL(reflection, (const double* const* in, double* const* out, Index n, bool apart), (in, out, n, apart))

template <SimdPath Path>
[[gnu::always_inline]] inline void reentryBody(const double* const* stored, const double* const* added,
                                               const double* const* forward, double* const* feedback,
                                               double* const* out, const double* factors, Index n)
{
    using V = typename PathLanes<Path>::Doubles;
    constexpr Index lanes = PathLanes<Path>::count;
    const Factors<Path> f(factors);
    Index i = 0;
    for (; i + lanes <= n; i += lanes) {
        V g[8], u[8], y[8];
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            V x, a;
            __builtin_memcpy(&g[k], stored[k] + i, sizeof(V));
            __builtin_memcpy(&x, added[k] + i, sizeof(V));
            __builtin_memcpy(&a, forward[k] + i, sizeof(V));
            // The grouping is part of the result: 1e16 + (1 + 1) gives 1e16 + 2, but (1e16 + 1) +
            // 1 rounds back to 1e16. The single-sample loop below adds in the same order, so a
            // sample's bits do not depend on which loop takes it.
            u[k] = a + (g[k] + x);
        }
#pragma GCC unroll 8
        // Feedback is written only after this step's added samples are loaded, since feedback[k]
        // and added[k] may be one block. The values in g are the stored ones, unchanged by the
        // sum.
        for (int k = 0; k < 8; ++k)
            __builtin_memcpy(feedback[k] + i, &g[k], sizeof(V));
        hadamardValues(u, y, f.lanes);
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k)
            __builtin_memcpy(out[k] + i, &y[k], sizeof(V));
    }
    for (; i < n; ++i) {
        double g[8], u[8], y[8];
        for (int k = 0; k < 8; ++k) {
            g[k] = stored[k][i];
            u[k] = forward[k][i] + (g[k] + added[k][i]);
        }
        for (int k = 0; k < 8; ++k)
            feedback[k][i] = g[k];
        hadamardValues(u, y, f.one);
        for (int k = 0; k < 8; ++k)
            out[k][i] = y[k];
    }
}
QVL_SIMD_KERNEL(reentry,
                (const double* const* stored, const double* const* added, const double* const* forward,
                 double* const* feedback, double* const* out, const double* factors, Index n),
                (stored, added, forward, feedback, out, factors, n))

} // namespace

void hadamard_perform(const double* const* in, double* const* out, const double* factors, Index n, bool apart) noexcept
{
    hadamard(in, out, factors, n, apart);
}

void reflection_perform(const double* const* in, double* const* out, Index n, bool apart) noexcept
{
    reflection(in, out, n, apart);
}

void reentry_perform(const double* const* stored, const double* const* added, const double* const* forward,
                     double* const* feedback, double* const* out, const double* factors, Index n) noexcept
{
    reentry(stored, added, forward, feedback, out, factors, n);
}

} // namespace GRAPH::late
