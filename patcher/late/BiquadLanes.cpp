#include "patcher/late/BiquadLanes.h"

#include "patcher/common/PathLanes.h"

#include <algorithm>
#include <cmath>

namespace GRAPH::late {

namespace {

using contour::Biquad;

// The lanes x lanes transpose that turns the runs of `lanes` samples of `lanes`
// channels into `lanes` samples of those channels (its own inverse): exchanges of
// halves, then quarters, then eighths of neighbouring rows.
template <SimdPath Path> struct Transpose;

template <> struct Transpose<SimdPath::avx512> {
    using V = PathLanes<SimdPath::avx512>::Doubles;
    [[gnu::always_inline]] static inline void swap(V& a, V& b, int s) noexcept
    {
        V lo, hi;
        if (s == 1) {
            lo = __builtin_shufflevector(a, b, 0, 8, 2, 10, 4, 12, 6, 14);
            hi = __builtin_shufflevector(a, b, 1, 9, 3, 11, 5, 13, 7, 15);
        } else if (s == 2) {
            lo = __builtin_shufflevector(a, b, 0, 1, 8, 9, 4, 5, 12, 13);
            hi = __builtin_shufflevector(a, b, 2, 3, 10, 11, 6, 7, 14, 15);
        } else {
            lo = __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11);
            hi = __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
        }
        a = lo;
        b = hi;
    }
};

template <> struct Transpose<SimdPath::avx2> {
    using V = PathLanes<SimdPath::avx2>::Doubles;
    [[gnu::always_inline]] static inline void swap(V& a, V& b, int s) noexcept
    {
        V lo, hi;
        if (s == 1) {
            lo = __builtin_shufflevector(a, b, 0, 4, 2, 6);
            hi = __builtin_shufflevector(a, b, 1, 5, 3, 7);
        } else {
            lo = __builtin_shufflevector(a, b, 0, 1, 4, 5);
            hi = __builtin_shufflevector(a, b, 2, 3, 6, 7);
        }
        a = lo;
        b = hi;
    }
};

template <> struct Transpose<SimdPath::base> {
    using V = PathLanes<SimdPath::base>::Doubles;
    [[gnu::always_inline]] static inline void swap(V& a, V& b, int) noexcept
    {
        const V lo = __builtin_shufflevector(a, b, 0, 2);
        const V hi = __builtin_shufflevector(a, b, 1, 3);
        a = lo;
        b = hi;
    }
};

template <SimdPath Path, typename V> [[gnu::always_inline]] inline void transpose(V (&r)[8]) noexcept
{
    using T = Transpose<Path>;
    for (int i : {0, 2, 4, 6})
        T::swap(r[i], r[i + 1], 1);
    for (int i : {0, 1, 4, 5})
        T::swap(r[i], r[i + 2], 2);
    for (int i : {0, 1, 2, 3})
        T::swap(r[i], r[i + 4], 4);
}

template <SimdPath Path, typename V> [[gnu::always_inline]] inline void transpose(V (&r)[4]) noexcept
{
    using T = Transpose<Path>;
    T::swap(r[0], r[1], 1);
    T::swap(r[2], r[3], 1);
    T::swap(r[0], r[2], 2);
    T::swap(r[1], r[3], 2);
}

template <SimdPath Path, typename V> [[gnu::always_inline]] inline void transpose(V (&r)[2]) noexcept
{
    Transpose<Path>::swap(r[0], r[1], 1);
}

// Groups vectors of sections for all samples: `lanes` samples at a time turned to
// lanes and back in registers, a group reading its samples before it writes them.
template <SimdPath Path, std::size_t Groups>
[[gnu::always_inline]] inline void lanesPass(const double* const* in, double* const* out, Biquad* const* sections,
                                             Index frames)
{
    using V = typename PathLanes<Path>::Doubles;
    constexpr std::size_t lanes = PathLanes<Path>::count;
    V a0[Groups], a1[Groups], a2[Groups], b1[Groups], b2[Groups];
    V x1[Groups], x2[Groups], y1[Groups], y2[Groups];
    for (std::size_t g = 0; g < Groups; ++g) {
        double c[9][lanes];
        for (std::size_t l = 0; l < lanes; ++l) {
            const Biquad& s = *sections[lanes * g + l];
            c[0][l] = s.a0, c[1][l] = s.a1, c[2][l] = s.a2, c[3][l] = s.b1, c[4][l] = s.b2;
            c[5][l] = s.x1, c[6][l] = s.x2, c[7][l] = s.y1, c[8][l] = s.y2;
        }
        V* to[9] = {&a0[g], &a1[g], &a2[g], &b1[g], &b2[g], &x1[g], &x2[g], &y1[g], &y2[g]};
        for (std::size_t j = 0; j < 9; ++j)
            __builtin_memcpy(to[j], c[j], sizeof(V));
    }
    Index i = 0;
    for (; i + static_cast<Index>(lanes) <= frames; i += static_cast<Index>(lanes)) {
        V r[Groups][lanes];
#pragma GCC unroll 4
        for (std::size_t g = 0; g < Groups; ++g) {
#pragma GCC unroll 8
            for (std::size_t l = 0; l < lanes; ++l)
                __builtin_memcpy(&r[g][l], in[lanes * g + l] + i, sizeof(V));
            transpose<Path>(r[g]);
        }
        // Sample by sample, the groups' recursions side by side in the order of the
        // program, so that each one's wait for its last output overlaps the others'.
#pragma GCC unroll 8
        for (std::size_t j = 0; j < lanes; ++j)
#pragma GCC unroll 4
            for (std::size_t g = 0; g < Groups; ++g) {
                const V y = a0[g] * r[g][j] + a1[g] * x1[g] + a2[g] * x2[g] - (b1[g] * y1[g] + b2[g] * y2[g]);
                x2[g] = x1[g];
                x1[g] = r[g][j];
                y2[g] = y1[g];
                y1[g] = y;
                r[g][j] = y;
            }
#pragma GCC unroll 4
        for (std::size_t g = 0; g < Groups; ++g) {
            transpose<Path>(r[g]);
#pragma GCC unroll 8
            for (std::size_t l = 0; l < lanes; ++l)
                __builtin_memcpy(out[lanes * g + l] + i, &r[g][l], sizeof(V));
        }
    }
    for (; i < frames; ++i) // the last samples one at a time
        for (std::size_t g = 0; g < Groups; ++g) {
            V x;
            for (std::size_t l = 0; l < lanes; ++l)
                x[l] = in[lanes * g + l][i];
            const V y = a0[g] * x + a1[g] * x1[g] + a2[g] * x2[g] - (b1[g] * y1[g] + b2[g] * y2[g]);
            x2[g] = x1[g];
            x1[g] = x;
            y2[g] = y1[g];
            y1[g] = y;
            for (std::size_t l = 0; l < lanes; ++l)
                out[lanes * g + l][i] = y[l];
        }
    for (std::size_t k = 0; k < lanes * Groups; ++k) {
        Biquad& s = *sections[k];
        const std::size_t g = k / lanes, l = k % lanes;
        s.x1 = x1[g][l], s.x2 = x2[g][l], s.y1 = y1[g][l], s.y2 = y2[g][l];
    }
}

// The groups in passes of at most four (the most whose histories stay in registers
// on the widest path).
template <SimdPath Path>
[[gnu::always_inline]] inline void lanesBody(const double* const* in, double* const* out, Biquad* const* sections,
                                             int groups, Index frames)
{
    constexpr int lanes = PathLanes<Path>::count;
    constexpr int most = 2;
    for (int g = 0; g < groups;) {
        const int take = std::min(most, groups - g);
        const int at = lanes * g;
        switch (take) {
        case 1: lanesPass<Path, 1>(in + at, out + at, sections + at, frames); break;
        case 2: lanesPass<Path, 2>(in + at, out + at, sections + at, frames); break;
        case 3:
            if constexpr (most >= 3)
                lanesPass<Path, 3>(in + at, out + at, sections + at, frames);
            break;
        default:
            if constexpr (most >= 4)
                lanesPass<Path, 4>(in + at, out + at, sections + at, frames);
            break;
        }
        g += take;
    }
}

QVL_SIMD_KERNEL(lanes, (const double* const* in, double* const* out, Biquad* const* sections, int groups, Index frames),
                (in, out, sections, groups, frames))

} // namespace

void biquad_lanes_perform(const double* const* inputs, double* const* outputs, Biquad* const* sections, int count,
                          Index frames, const double* zero, double* discard) noexcept
{
    count = std::clamp(count, 0, kMostLaneSections);
    const int width = simdPath() == SimdPath::avx512 ? 8 : simdPath() == SimdPath::avx2 ? 4 : 2;
    const int groups = (count + width - 1) / width;
    // The lanes past the last section: silence in, nothing kept.
    const double* in[kMostLaneSections];
    double* out[kMostLaneSections];
    Biquad* s[kMostLaneSections];
    Biquad spare;
    for (int k = 0; k < groups * width; ++k) {
        const bool taken = k < count;
        in[k] = taken ? inputs[k] : zero;
        out[k] = taken ? outputs[k] : discard;
        s[k] = taken ? sections[k] : &spare;
    }
    lanes(in, out, s, groups, frames);
    for (int k = 0; k < count; ++k) {
        Biquad& b = *sections[k];
        if (!std::isfinite(b.x1 + b.x2 + b.y1 + b.y2))
            b.x1 = b.x2 = b.y1 = b.y2 = 0.0;
    }
}

} // namespace GRAPH::late
