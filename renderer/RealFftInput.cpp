// The transforms' inputs (RealFftKernels.h): the forward transform's, alone or with
// its first stage; the inverse's, gathered by lane or, for at most half the lanes on
// the paths that fold, paired with its merge and first stage.
#include "renderer/RealFftLanes.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace fftkernels {

// ---------------------------------------------------------------------------
// The forward transform's input, alone or with its first stage

// The forward transform's input: z[j] = x[2j] + i x[2j + 1] of every lane, the
// first `length` samples of time[l] (times window[l] where given), zero beyond.
// Block b: samples 8 b ... 8 b + 7 of every lane, in r as z[4 b + m] = r[2 m] +
// i r[2 m + 1].
template <SimdPath path>
__attribute__((always_inline)) inline void packBlock(const float* const* time, const float* const* window, int count,
                                                     int b, Vec (&r)[RealFft::lanes])
{
    constexpr int lanes = RealFft::lanes;
    const Vec zero = {};
    for (int l = 0; l < lanes; ++l) {
        r[l] = zero;
        if (l < count)
            load(r[l], time[l] + b * lanes);
        if (l < count && window != nullptr && window[l] != nullptr) {
            Vec w;
            load(w, window[l] + b * lanes);
            r[l] *= w;
        }
    }
    transpose<path>(r);
}

// z[j] past the whole blocks of samples, one value at a time.
__attribute__((always_inline)) inline void packValue(const float* const* time, const float* const* window, int count,
                                                     int length, int j, Vec& re, Vec& im)
{
    const Vec zero = {};
    re = im = zero;
    for (int l = 0; l < count; ++l) {
        const float* w = window != nullptr ? window[l] : nullptr;
        if (2 * j < length)
            re[l] = time[l][2 * j] * (w != nullptr ? w[2 * j] : 1.0f);
        if (2 * j + 1 < length)
            im[l] = time[l][2 * j + 1] * (w != nullptr ? w[2 * j + 1] : 1.0f);
    }
}

template <SimdPath path>
__attribute__((always_inline)) inline void packLanesBody(const float* const* time, const float* const* window,
                                                         int count, int length, Vec* __restrict zr, Vec* __restrict zi,
                                                         int half)
{
    constexpr int lanes = RealFft::lanes;
    const Vec zero = {};
    const int blocks = length / lanes; // whole rows of eight samples: four values of z
    for (int b = 0; b < blocks; ++b) {
        Vec r[lanes];
        packBlock<path>(time, window, count, b, r);
        for (int m = 0; m < lanes / 2; ++m) {
            zr[b * lanes / 2 + m] = r[2 * m];
            zi[b * lanes / 2 + m] = r[2 * m + 1];
        }
    }
    // the values past the signal: zero
    const int valued = std::min(half, (length + 1) / 2);
    for (int j = valued; j < half; ++j)
        zr[j] = zi[j] = zero;
    for (int j = blocks * lanes / 2; j < valued; ++j)
        packValue(time, window, count, length, j, zr[j], zi[j]);
}
QVL_SIMD_KERNEL(packLanes,
                (const float* const* time, const float* const* window, int count, int length, Vec* zr, Vec* zi,
                 int half),
                (time, window, count, length, zr, zi, half))

// Butterfly p of a first stage whose inputs from half / 2 on are zero: radix 2 (a
// = z[p]; twiddle c[0] + i d[0]; results at y[2p + r]) or radix 4 (a = z[p], b =
// z[p + half / 4]; twiddles c, d; results at y[4p + r]). With `fold` the results
// are written folded at the stride after the stage (2 or 4): y[2p] in the lower
// lanes of value p and y[2p + 1] in its upper ones; y[4p + r] in the lower lanes of
// value 2p + r and y[4p + 2 + r] in its upper ones (r < 2). `lower` as for
// stageLanes.
template <SimdPath path, std::size_t radix, bool lower>
__attribute__((always_inline)) inline void firstButterfly(const Vec& ar, const Vec& ai, const Vec& br, const Vec& bi,
                                                          const float (&c)[3], const float (&d)[3], int p,
                                                          Vec* __restrict yr, Vec* __restrict yi, bool fold)
{
    typedef typename LaneParts<path>::V V;
    constexpr std::size_t n = LaneParts<path>::count;
    constexpr std::size_t used = path == SimdPath::base && lower ? 1 : n; // parts that count
    const V zero = {};
    V outR[radix][n], outI[radix][n];
    for (std::size_t k = 0; k < used; ++k) {
        const V& a0 = parts<path>(&ar)[k];
        const V& a1 = parts<path>(&ai)[k];
        if constexpr (radix == 2) {
            butterfly2<V, float, true>(a0, a1, zero, zero, c[0], d[0], outR[0][k], outI[0][k], outR[1][k], outI[1][k]);
        } else {
            const V xr[4] = {a0, parts<path>(&br)[k], zero, zero}, xi[4] = {a1, parts<path>(&bi)[k], zero, zero};
            V yr4[4], yi4[4];
            butterfly4<V, float, true, true>(xr, xi, yr4, yi4, c, d, 1.0f);
            for (std::size_t r = 0; r < 4; ++r) {
                outR[r][k] = yr4[r];
                outI[r][k] = yi4[r];
            }
        }
    }
    if (fold) {
        constexpr std::size_t h = radix / 2;
        for (std::size_t r = 0; r < h; ++r) {
            Vec* fr = yr + h * static_cast<std::size_t>(p) + r;
            Vec* fi = yi + h * static_cast<std::size_t>(p) + r;
            if constexpr (path == SimdPath::base) {
                halves(fr)[0] = outR[r][0];
                halves(fr)[1] = outR[r + h][0];
                halves(fi)[0] = outI[r][0];
                halves(fi)[1] = outI[r + h][0];
            } else {
                const LaneMask lowers = {0, 1, 2, 3, 8, 9, 10, 11};
                *fr = __builtin_shuffle(outR[r][0], outR[r + h][0], lowers);
                *fi = __builtin_shuffle(outI[r][0], outI[r + h][0], lowers);
            }
        }
        return;
    }
    for (std::size_t r = 0; r < radix; ++r)
        for (std::size_t k = 0; k < used; ++k) {
            parts<path>(yr + radix * static_cast<std::size_t>(p) + r)[k] = outR[r][k];
            parts<path>(yi + radix * static_cast<std::size_t>(p) + r)[k] = outI[r][k];
        }
}

// z[4 b ... 4 b + 3] as packBlock gives them, past the whole blocks of samples
// value by value (zero past the signal).
template <SimdPath path>
__attribute__((always_inline)) inline void packValues(const float* const* time, const float* const* window, int count,
                                                      int length, int b, Vec (&r)[RealFft::lanes])
{
    constexpr int lanes = RealFft::lanes;
    if (b < length / lanes) {
        packBlock<path>(time, window, count, b, r);
        return;
    }
    const Vec zero = {};
    for (int m = 0; m < lanes / 2; ++m) {
        const int j = b * lanes / 2 + m;
        r[2 * m] = r[2 * m + 1] = zero;
        if (2 * j < length)
            packValue(time, window, count, length, j, r[2 * m], r[2 * m + 1]);
    }
}

// The input and the first stage in one pass, for signals of at most n / 2 samples:
// there z[j] is zero from j = half / 2 on, and the first stage's butterflies take
// the others alone (a radix-2 butterfly p takes z[p] and a zero, a radix-4 one z[p]
// and z[p + half / 4] and two zeros), through the stage's own operations: the same
// bits. wr, wi: the radix-2 stage's twiddles, or in wr the radix-4 stage's table.
// half at least 8 (radix 2) or 16 (radix 4). With `fold` (at most half the lanes in
// use) the result is written folded, as firstButterfly says; `lower` as for
// stageLanes.
template <SimdPath path, bool lower, bool fold>
__attribute__((always_inline)) inline void
packFirst(const float* const* time, const float* const* window, int count, int length, Vec* __restrict yr,
          Vec* __restrict yi, const float* __restrict wr, const float* __restrict wi, int half, bool radix4)
{
    constexpr int lanes = RealFft::lanes, values = lanes / 2; // values of z per block
    if (!radix4) {
        for (int b = 0; b < half / 2 / values; ++b) {
            Vec r[lanes];
            packValues<path>(time, window, count, length, b, r);
            for (int k = 0; k < values; ++k) {
                const int p = b * values + k;
                const float c[3] = {wr[p]}, d[3] = {wi[p]};
                firstButterfly<path, 2, lower>(r[2 * k], r[2 * k + 1], r[2 * k], r[2 * k + 1], c, d, p, yr, yi, fold);
            }
        }
        return;
    }
    const int m = half / 4, apart = m / values; // blocks between the two inputs of a butterfly
    for (int b = 0; b < apart; ++b) {
        Vec r[lanes], u[lanes];
        packValues<path>(time, window, count, length, b, r);
        packValues<path>(time, window, count, length, b + apart, u);
        for (int k = 0; k < values; ++k) {
            const int p = b * values + k;
            float c[3], d[3];
            twiddles4(wr, m, p, 1.0f, c, d);
            firstButterfly<path, 4, lower>(r[2 * k], r[2 * k + 1], u[2 * k], u[2 * k + 1], c, d, p, yr, yi, fold);
        }
    }
}
template <SimdPath path>
__attribute__((always_inline)) inline void
packFirstLanesBody(const float* const* time, const float* const* window, int count, int length, Vec* __restrict yr,
                   Vec* __restrict yi, const float* __restrict wr, const float* __restrict wi, int half, bool radix4,
                   bool fold, bool lower)
{
    // (lower and fold constants of the loops)
    if (lower)
        fold ? packFirst<path, true, true>(time, window, count, length, yr, yi, wr, wi, half, radix4)
             : packFirst<path, true, false>(time, window, count, length, yr, yi, wr, wi, half, radix4);
    else
        fold ? packFirst<path, false, true>(time, window, count, length, yr, yi, wr, wi, half, radix4)
             : packFirst<path, false, false>(time, window, count, length, yr, yi, wr, wi, half, radix4);
}
QVL_SIMD_KERNEL(packFirstLanes,
                (const float* const* time, const float* const* window, int count, int length, Vec* yr, Vec* yi,
                 const float* wr, const float* wi, int half, bool radix4, bool fold, bool lower),
                (time, window, count, length, yr, yi, wr, wi, half, radix4, fold, lower))

// ---------------------------------------------------------------------------
// The inverse transform's input

// in[l][0 ... bins) to lane l of x[0 ... bins); lanes from count on are zero.
template <SimdPath path>
__attribute__((always_inline)) inline void gatherLanesBody(const float* const* in, int count, int bins,
                                                           Vec* __restrict x)
{
    constexpr int lanes = RealFft::lanes;
    const Vec zero = {};
    int k = 0;
    for (; k + lanes <= bins; k += lanes) {
        Vec r[lanes];
        for (int l = 0; l < lanes; ++l) {
            r[l] = zero;
            if (l < count)
                load(r[l], in[l] + k);
        }
        transpose<path>(r);
        for (int m = 0; m < lanes; ++m)
            x[k + m] = r[m];
    }
    for (; k < bins; ++k) {
        Vec v = zero;
        for (int l = 0; l < count; ++l)
            v[l] = in[l][k];
        x[k] = v;
    }
}
QVL_SIMD_KERNEL(gatherLanes, (const float* const* in, int count, int bins, Vec* x), (in, count, bins, x))

// The inverse of at most half the lanes, on the paths that fold: its input, the
// merge and the first stage at the width of all the lanes, in two passes. The first
// gathers bin k into the lower lanes of value k and its partner half - k into the
// upper ones (k <= half / 2) and merges both: paired value k = (Z[k] | Z[half - k]).
// The second runs the first stage's butterflies two by two, p in the lower lanes and
// its partner p' (half / 2 - p, radix 2; half / 4 - p, radix 4) in the upper ones,
// whose inputs the paired values hold, and writes the results folded (foldLanes'
// form at the stage's stride). Every value goes through the operations the merge
// and the stage give it. half at least minPairedHalf.
typedef int PairMask __attribute__((vector_size(RealFft::lanes * sizeof(int))));

// The lower (0) or upper (1) lanes of a, then those of b (by reference: see load).
template <int fromA, int fromB> __attribute__((always_inline)) inline void join(const Vec& a, const Vec& b, Vec& out)
{
    const PairMask mask = {4 * fromA,     4 * fromA + 1, 4 * fromA + 2,  4 * fromA + 3,
                           8 + 4 * fromB, 9 + 4 * fromB, 10 + 4 * fromB, 11 + 4 * fromB};
    out = __builtin_shuffle(a, b, mask);
}

// Paired value k from bins k and half - k in the lower and upper lanes of x.
__attribute__((always_inline)) inline void mergePaired(int k, const Vec& xr, const Vec& xi, const float* __restrict wr,
                                                       const float* __restrict wi, int half, Vec* __restrict zr,
                                                       Vec* __restrict zi)
{
    const int b = k == 0 ? 0 : half - k; // (k = 0: the upper lanes, Z[half], are never read)
    const Vec c = {wr[k], wr[k], wr[k], wr[k], wr[b], wr[b], wr[b], wr[b]};
    const Vec d = {-wi[k], -wi[k], -wi[k], -wi[k], -wi[b], -wi[b], -wi[b], -wi[b]};
    const Vec ai = k == 0 ? Vec{} : xi; // the imaginary parts of bins 0 and half are not read
    Vec br, bi;
    join<1, 0>(xr, xr, br);
    join<1, 0>(ai, ai, bi);
    mergeValue(xr, ai, br, bi, c, d, zr[k], zi[k]);
}

template <SimdPath path>
__attribute__((always_inline)) inline void
gatherMergePairedBody(const float* const* re, const float* const* im, int count, const float* __restrict wr,
                      const float* __restrict wi, int half, Vec* __restrict zr, Vec* __restrict zi)
{
    if constexpr (path == SimdPath::base)
        return; // (the default path keeps to the lower lanes instead)
    constexpr int lanes = RealFft::lanes;
    const Vec zero = {};
    const PairMask reversed = {7, 6, 5, 4, 3, 2, 1, 0};
    for (int first = 0; 2 * first < half; first += lanes) {
        Vec r[lanes], i[lanes];
        for (int l = 0; l < lanes / 2; ++l) {
            r[l] = i[l] = r[l + 4] = i[l + 4] = zero;
            if (l >= count)
                continue;
            load(r[l], re[l] + first);
            load(i[l], im[l] + first);
            load(r[l + 4], re[l] + half - first - (lanes - 1));
            load(i[l + 4], im[l] + half - first - (lanes - 1));
            r[l + 4] = __builtin_shuffle(r[l + 4], reversed);
            i[l + 4] = __builtin_shuffle(i[l + 4], reversed);
        }
        transpose<path>(r);
        transpose<path>(i);
        for (int m = 0; m < lanes; ++m)
            mergePaired(first + m, r[m], i[m], wr, wi, half, zr, zi);
    }
    Vec r = zero, i = zero;
    for (int l = 0; l < count; ++l) {
        r[l] = r[l + 4] = re[l][half / 2];
        i[l] = i[l + 4] = im[l][half / 2];
    }
    mergePaired(half / 2, r, i, wr, wi, half, zr, zi);
}
QVL_SIMD_KERNEL(gatherMergePaired,
                (const float* const* re, const float* const* im, int count, const float* wr, const float* wi, int half,
                 Vec* zr, Vec* zi),
                (re, im, count, wr, wi, half, zr, zi))

// The twiddle of butterfly p (lower lanes) and of q (upper ones), conjugated. (GCC
// 12 takes the vectors built here for partly uninitialised once inlined.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((always_inline)) inline void pairedTwiddle(const float* __restrict wr, const float* __restrict wi, int p,
                                                         int q, Vec& c, Vec& d)
{
    const PairMask spread = {0, 0, 0, 0, 1, 1, 1, 1};
    c = __builtin_shuffle(Vec{wr[p], wr[q]}, spread);
    d = __builtin_shuffle(Vec{-wi[p], -wi[q]}, spread);
}
#pragma GCC diagnostic pop

// Result r of butterflies p and q (o[r], lower and upper lanes) folded at stride
// radix (firstButterfly's form), r < radix / 2; q == p or an invalid q (0) written
// once.
template <std::size_t radix>
__attribute__((always_inline)) inline void storePairedFolded(const Vec (&o)[radix], std::size_t r, int p, int q,
                                                             bool both, Vec* __restrict y)
{
    constexpr std::size_t h = radix / 2;
    join<0, 0>(o[r], o[r + h], y[h * static_cast<std::size_t>(p) + r]);
    if (both)
        join<1, 1>(o[r], o[r + h], y[h * static_cast<std::size_t>(q) + r]);
}

template <SimdPath path>
__attribute__((always_inline)) inline void
firstPairedBody(const Vec* __restrict zr, const Vec* __restrict zi, const float* __restrict wr,
                const float* __restrict wi, int half, bool radix4, Vec* __restrict yr, Vec* __restrict yi)
{
    if constexpr (path == SimdPath::base)
        return; // (as gatherMergePaired)
    if (!radix4) {
        for (int p = 0; 4 * p <= half; ++p) {
            const int q = half / 2 - p; // its partner
            Vec ar, ai, br, bi, c = {}, d = {}, outR[2], outI[2];
            join<0, 0>(zr[p], zr[q], ar);
            join<0, 0>(zi[p], zi[q], ai);
            join<1, 1>(zr[q], zr[p], br);
            join<1, 1>(zi[q], zi[p], bi);
            const bool both = p != 0 && q != p; // (p = 0 has no partner: half / 2 is no butterfly)
            pairedTwiddle(wr, wi, p, both ? q : p, c, d);
            butterfly2(ar, ai, br, bi, c, d, outR[0], outI[0], outR[1], outI[1]);
            storePairedFolded<2>(outR, 0, p, q, both, yr);
            storePairedFolded<2>(outI, 0, p, q, both, yi);
        }
        return;
    }
    const int m = half / 4;
    for (int p = 0; 8 * p <= half; ++p) {
        const int q = m - p;
        Vec xr[4], xi[4], outR[4], outI[4], c[3] = {}, d[3] = {};
        join<0, 0>(zr[p], zr[q], xr[0]);
        join<0, 0>(zi[p], zi[q], xi[0]);
        join<0, 0>(zr[p + m], zr[q + m], xr[1]);
        join<0, 0>(zi[p + m], zi[q + m], xi[1]);
        join<1, 1>(zr[q + m], zr[p + m], xr[2]);
        join<1, 1>(zi[q + m], zi[p + m], xi[2]);
        join<1, 1>(zr[q], zr[p], xr[3]);
        join<1, 1>(zi[q], zi[p], xi[3]);
        const bool both = p != 0 && q != p; // (p = 0 has no partner: m is no butterfly)
        for (int r = 0; r < 3; ++r)
            pairedTwiddle(wr + 2 * r * m, wr + (2 * r + 1) * m, p, both ? q : p, c[r], d[r]);
        butterfly4(xr, xi, outR, outI, c, d, -1.0f);
        for (std::size_t r = 0; r < 2; ++r) {
            storePairedFolded<4>(outR, r, p, q, both, yr);
            storePairedFolded<4>(outI, r, p, q, both, yi);
        }
    }
}
QVL_SIMD_KERNEL(firstPaired,
                (const Vec* zr, const Vec* zi, const float* wr, const float* wi, int half, bool radix4, Vec* yr,
                 Vec* yi),
                (zr, zi, wr, wi, half, radix4, yr, yi))

} // namespace fftkernels
