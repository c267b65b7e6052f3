// The real transform's kernels (RealFftKernels.h), each written once for every
// kernel path: always-inline bodies templated on the path, compiled for each one by
// QVL_SIMD_KERNEL. In the order RealFft.cpp runs them: the lanes' vectors and their
// moves, the butterflies, the forward transform's input (and its first stage), the
// complex stages with the folded form, the split and the merge, then the rest of
// the inverse's input and the outputs.
#include "renderer/RealFftKernels.h"

#include "renderer/SimdPath.h"

#ifdef QVL_PATH_TARGETS
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace fftkernels {

// ---------------------------------------------------------------------------
// The lanes' vectors

// Two values of every lane side by side, for the stages of strides of two or more:
// there the butterflies of q and q + 1 read and write neighbouring values, so that
// a stage of stride s on values is the same stage of stride s / 2 on pairs of them,
// every lane's value going through the same operations (on CPUs with vectors of 64
// bytes, twice the work per instruction; elsewhere the stages stay on values).
// At its natural alignment (64 bytes): templates deduce a vector type without its
// attributes, so a Pair of less alignment would be bound to references that claim
// more. Pairs in the lane buffers start on their arrays' cache lines; pairs between
// them are loaded and stored through loadPair and storePair.
typedef float Pair __attribute__((vector_size(2 * RealFft::lanes * sizeof(float))));

// Half a vector of lanes: without AVX a vector of lanes is two SSE registers. The
// default path runs on halves (a stage of stride s on vectors is the same stage of
// stride 2s on halves): moves, shuffles and scalar factors of whole halves keep the
// values in registers, where the compiler would build vectors of eight through
// memory or lower shuffles across the halves to single values.
typedef float Half __attribute__((vector_size(RealFft::lanes / 2 * sizeof(float))));

// The vectors a path's loops run on, and how many of them make a vector of lanes.
template <SimdPath path> struct LaneParts {
    typedef Vec V;
    static constexpr int count = 1;
};
template <> struct LaneParts<SimdPath::base> {
    typedef Half V;
    static constexpr int count = 2;
};

template <SimdPath path, class T> __attribute__((always_inline)) inline auto parts(T* v)
{
    typedef typename LaneParts<path>::V V;
    if constexpr (std::is_const_v<T>)
        return reinterpret_cast<const V*>(v);
    else
        return reinterpret_cast<V*>(v);
}

typedef int LaneMask __attribute__((vector_size(RealFft::lanes * sizeof(int))));
static_assert(RealFft::lanes == 8);

__attribute__((always_inline)) inline Half* halves(Vec* v) { return reinterpret_cast<Half*>(v); }
__attribute__((always_inline)) inline const Half* halves(const Vec* v) { return reinterpret_cast<const Half*>(v); }

// Vectors loaded and stored at any float alignment.
typedef float UnalignedVec __attribute__((vector_size(RealFft::lanes * sizeof(float)), aligned(4)));

// (by reference: vectors passed by value would depend on the clone's ABI)
__attribute__((always_inline)) inline void load(Vec& v, const float* p)
{
    v = *reinterpret_cast<const UnalignedVec*>(p);
}

__attribute__((always_inline)) inline void store(float* p, const Vec& v) { *reinterpret_cast<UnalignedVec*>(p) = v; }

// A value read once: an empty barrier keeps it in a register, where the compiler
// would fold its load into each operation that reads it (the loads bound the
// stages).
template <class V> __attribute__((always_inline)) inline void kept(V& v) { __asm__("" : "+v"(v)); }

// Rows a, b, c, d of four values become the columns, within every four lanes of a
// vector: shuffles by the masks low, high (pairs of rows interleaved) and even, odd
// (pairs of pairs).
template <class V, class Mask>
__attribute__((always_inline)) inline void transposeFours(V& a, V& b, V& c, V& d, const Mask& low, const Mask& high,
                                                          const Mask& even, const Mask& odd)
{
    const V t0 = __builtin_shuffle(a, b, low), t1 = __builtin_shuffle(a, b, high);
    const V t2 = __builtin_shuffle(c, d, low), t3 = __builtin_shuffle(c, d, high);
    a = __builtin_shuffle(t0, t2, even);
    b = __builtin_shuffle(t0, t2, odd);
    c = __builtin_shuffle(t1, t3, even);
    d = __builtin_shuffle(t1, t3, odd);
}

// Rows a, b, c, d of four values become the columns.
__attribute__((always_inline)) inline void transpose4(Half& a, Half& b, Half& c, Half& d)
{
    typedef int Mask __attribute__((vector_size(RealFft::lanes / 2 * sizeof(int))));
    transposeFours(a, b, c, d, Mask{0, 4, 1, 5}, Mask{2, 6, 3, 7}, Mask{0, 1, 4, 5}, Mask{2, 3, 6, 7});
}

// The same within each half of the lanes: value j of a (j < 4) moves to value 0 of
// row j, value 4 + j to value 4 of row j, and so on.
__attribute__((always_inline)) inline void transposeHalves(Vec& a, Vec& b, Vec& c, Vec& d)
{
    typedef int Mask __attribute__((vector_size(RealFft::lanes * sizeof(int))));
    static_assert(RealFft::lanes == 8);
    transposeFours(a, b, c, d, Mask{0, 8, 1, 9, 4, 12, 5, 13}, Mask{2, 10, 3, 11, 6, 14, 7, 15},
                   Mask{0, 1, 8, 9, 4, 5, 12, 13}, Mask{2, 3, 10, 11, 6, 7, 14, 15});
}

// Rows r[0 ... 8) become the columns: r[i][j] moves to r[j][i]. Without AVX as four
// blocks of four by four: the upper right and lower left blocks change places.
template <SimdPath path> __attribute__((always_inline)) inline void transpose(Vec* r)
{
    if constexpr (path == SimdPath::base) {
        Half* h = halves(r);
        for (int row = 0; row < 8; row += 4)
            for (int column = 0; column < 2; ++column)
                transpose4(h[2 * row + column], h[2 * row + 2 + column], h[2 * row + 4 + column],
                           h[2 * row + 6 + column]);
        for (int i = 0; i < 4; ++i)
            std::swap(h[2 * i + 1], h[2 * (i + 4)]);
        return;
    }
    typedef int Mask __attribute__((vector_size(RealFft::lanes * sizeof(int))));
    const Mask first = {0, 1, 2, 3, 8, 9, 10, 11}, second = {4, 5, 6, 7, 12, 13, 14, 15};
    Vec u[8] = {r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]};
    for (int i = 0; i < 8; i += 4)
        transposeHalves(u[i], u[i + 1], u[i + 2], u[i + 3]);
    for (int i = 0; i < 4; ++i) {
        r[i] = __builtin_shuffle(u[i], u[i + 4], first);
        r[i + 4] = __builtin_shuffle(u[i], u[i + 4], second);
    }
}

// ---------------------------------------------------------------------------
// Butterflies

// One radix-2 butterfly: sum y0 = a + b, difference y1 = (a - b) (c + i d). With
// `zeroB` b is zero and not added (the same values, the sign of a zero aside).
template <class V, class T, bool zeroB = false>
__attribute__((always_inline)) inline void butterfly2(const V& ar, const V& ai, const V& br, const V& bi, T c, T d,
                                                      V& y0r, V& y0i, V& y1r, V& y1i)
{
    const V dr = zeroB ? ar : ar - br, di = zeroB ? ai : ai - bi;
    y0r = zeroB ? ar : ar + br;
    y0i = zeroB ? ai : ai + bi;
    y1r = dr * c - di * d;
    y1i = dr * d + di * c;
}

// One radix-4 butterfly: x[0 ... 4) (re and im) to y[0 ... 4), y[r] times the
// twiddle c[r - 1] + i d[r - 1] (d signed already) for r > 0. `sign` -1: inverse.
// Without `twiddled` every twiddle is 1 and the products are left out: the same
// values (b 1 - b' 0 is b, the sign of a zero aside). With `upperZero` x[2] and x[3]
// are zero and not added (the same values too).
template <class V, class T, bool twiddled = true, bool upperZero = false>
__attribute__((always_inline)) inline void butterfly4(const V (&xr)[4], const V (&xi)[4], V (&yr)[4], V (&yi)[4],
                                                      const T (&c)[3], const T (&d)[3], float sign)
{
    const V t0r = upperZero ? xr[0] : xr[0] + xr[2], t0i = upperZero ? xi[0] : xi[0] + xi[2];
    const V t1r = upperZero ? xr[0] : xr[0] - xr[2], t1i = upperZero ? xi[0] : xi[0] - xi[2];
    const V t2r = upperZero ? xr[1] : xr[1] + xr[3], t2i = upperZero ? xi[1] : xi[1] + xi[3];
    // (a1 - a3) times -i (forward) or +i (inverse)
    const V ur = upperZero ? xr[1] : xr[1] - xr[3], ui = upperZero ? xi[1] : xi[1] - xi[3];
    const V t3r = sign * ui, t3i = -sign * ur;
    yr[0] = t0r + t2r;
    yi[0] = t0i + t2i;
    const V b1r = t1r + t3r, b1i = t1i + t3i;
    const V b2r = t0r - t2r, b2i = t0i - t2i;
    const V b3r = t1r - t3r, b3i = t1i - t3i;
    if constexpr (!twiddled) {
        yr[1] = b1r;
        yi[1] = b1i;
        yr[2] = b2r;
        yi[2] = b2i;
        yr[3] = b3r;
        yi[3] = b3i;
        return;
    }
    yr[1] = b1r * c[0] - b1i * d[0];
    yi[1] = b1r * d[0] + b1i * c[0];
    yr[2] = b2r * c[1] - b2i * d[1];
    yi[2] = b2r * d[1] + b2i * c[1];
    yr[3] = b3r * c[2] - b3i * d[2];
    yi[3] = b3r * d[2] + b3i * c[2];
}

// The twiddles of butterfly p of a radix-4 stage of m butterflies from its table w
// (w1, w2, w3, re and im, each m long), the imaginary parts times `sign`.
__attribute__((always_inline)) inline void twiddles4(const float* __restrict w, int m, int p, float sign, float (&c)[3],
                                                     float (&d)[3])
{
    for (int r = 0; r < 3; ++r) {
        c[r] = w[2 * r * m + p];
        d[r] = sign * w[(2 * r + 1) * m + p];
    }
}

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
// The complex stages, and the folded form of transforms in at most half the lanes

// One radix-2 self-sorting stage: m butterflies of stride s (s * m = half), on
// vectors of lanes. y[q + s (2p)] = a + b, y[q + s (2p + 1)] = (a - b) w_p with
// a = x[q + s p], b = x[q + s (p + m)]. `sign` -1 conjugates the twiddles (inverse).
// With a `step` of 2 only the even q.
template <class V>
__attribute__((always_inline)) inline void stage2(const V* __restrict xr, const V* __restrict xi, V* __restrict yr,
                                                  V* __restrict yi, const float* __restrict wr,
                                                  const float* __restrict wi, int s, int m, float sign, int step = 1)
{
    for (int p = 0; p < m; ++p) {
        const float c = wr[p], d = sign * wi[p];
        for (int q = 0; q < s; q += step)
            butterfly2(xr[q + s * p], xi[q + s * p], xr[q + s * (p + m)], xi[q + s * (p + m)], c, d, yr[q + s * 2 * p],
                       yi[q + s * 2 * p], yr[q + s * (2 * p + 1)], yi[q + s * (2 * p + 1)]);
    }
}

// With `lower` only the lower half of every vector of lanes counts (the default path
// leaves the upper one alone).
template <SimdPath path>
__attribute__((always_inline)) inline void stageLanesBody(const Vec* xr, const Vec* xi, Vec* yr, Vec* yi,
                                                          const float* wr, const float* wi, int s, int m, float sign,
                                                          bool lower)
{
    constexpr int n = LaneParts<path>::count;
    stage2(parts<path>(xr), parts<path>(xi), parts<path>(yr), parts<path>(yi), wr, wi, n * s, m, sign,
           path == SimdPath::base && lower ? n : 1);
}
QVL_SIMD_KERNEL(stageLanes,
                (const Vec* xr, const Vec* xi, Vec* yr, Vec* yi, const float* wr, const float* wi, int s, int m,
                 float sign, bool lower),
                (xr, xi, yr, yi, wr, wi, s, m, sign, lower))

// One radix-4 self-sorting stage: m butterflies of stride s (4 s m = half) on
// vectors of lanes, twiddle tables w1, w2, w3 (re and im) for p < m. `sign` -1
// conjugates (inverse). With a `step` of 2 only the even q. The sign is a constant
// of each loop (its products by 1 and -1 become moves and negations), and the
// butterflies of p = 0 (all of the last stage's, m = 1) have no twiddles but 1.
// Butterflies first ... last - 1 here.
template <class V, int sign, bool twiddled>
__attribute__((always_inline)) inline void stage4Of(const V* __restrict xr, const V* __restrict xi, V* __restrict yr,
                                                    V* __restrict yi, const float* __restrict w, int s, int m, int step,
                                                    int first, int last)
{
    const int sm = s * m;
    for (int p = first; p < last; ++p) {
        float c[3], d[3];
        twiddles4(w, m, p, sign, c, d);
        const V* a0r = xr + s * p;
        const V* a0i = xi + s * p;
        V* y0r = yr + s * 4 * p;
        V* y0i = yi + s * 4 * p;
        for (int q = 0; q < s; q += step) {
            V ar[4], ai[4], br[4], bi[4];
            for (int j = 0; j < 4; ++j) {
                ar[j] = a0r[q + j * sm];
                ai[j] = a0i[q + j * sm];
                kept(ar[j]);
                kept(ai[j]);
            }
            butterfly4<V, float, twiddled>(ar, ai, br, bi, c, d, static_cast<float>(sign));
            for (int r = 0; r < 4; ++r) {
                y0r[q + r * s] = br[r];
                y0i[q + r * s] = bi[r];
            }
        }
    }
}
template <class V>
__attribute__((always_inline)) inline void stage4(const V* __restrict xr, const V* __restrict xi, V* __restrict yr,
                                                  V* __restrict yi, const float* __restrict w, int s, int m, float sign,
                                                  int step = 1)
{
    if (sign > 0) {
        stage4Of<V, 1, false>(xr, xi, yr, yi, w, s, m, step, 0, 1);
        stage4Of<V, 1, true>(xr, xi, yr, yi, w, s, m, step, 1, m);
    } else {
        stage4Of<V, -1, false>(xr, xi, yr, yi, w, s, m, step, 0, 1);
        stage4Of<V, -1, true>(xr, xi, yr, yi, w, s, m, step, 1, m);
    }
}

// On the AVX-512 path a stage of an even stride s runs on pairs of values (stride
// s / 2). `lower` as for stageLanes.
template <SimdPath path>
__attribute__((always_inline)) inline void
stage4LanesBody(const Vec* __restrict xr, const Vec* __restrict xi, Vec* __restrict yr, Vec* __restrict yi,
                const float* __restrict w, int s, int m, float sign, bool lower)
{
    if constexpr (path == SimdPath::avx512)
        if (s % 2 == 0) {
            stage4(reinterpret_cast<const Pair*>(xr), reinterpret_cast<const Pair*>(xi), reinterpret_cast<Pair*>(yr),
                   reinterpret_cast<Pair*>(yi), w, s / 2, m, sign);
            return;
        }
    constexpr int n = LaneParts<path>::count;
    stage4(parts<path>(xr), parts<path>(xi), parts<path>(yr), parts<path>(yi), w, n * s, m, sign,
           path == SimdPath::base && lower ? n : 1);
}
QVL_SIMD_KERNEL(stage4Lanes,
                (const Vec* xr, const Vec* xi, Vec* yr, Vec* yi, const float* w, int s, int m, float sign, bool lower),
                (xr, xi, yr, yi, w, s, m, sign, lower))

// Transforms in at most half the lanes. Once a first stage of stride s has run,
// the values of each q < s (those at q + s k) form a transform of their own, which
// the later stages take through the same operations with the same twiddles as the
// others. The folded form puts those of q >= s / 2 into the upper lanes, empty so
// far: folded value q + (s / 2) k holds value q + s k in the lower lanes and value
// q + s / 2 + s k in the upper ones, and the later stages run on half as many
// vectors with half the stride, every lane's values going through the operations
// they would go through unfolded.

template <SimdPath path>
__attribute__((always_inline)) inline void foldLanesBody(const Vec* __restrict yr, const Vec* __restrict yi,
                                                         Vec* __restrict fr, Vec* __restrict fi, int s, int half)
{
    const LaneMask lowers = {0, 1, 2, 3, 8, 9, 10, 11};
    const int h = s / 2;
    for (int k = 0; k < half / s; ++k)
        for (int q = 0; q < h; ++q) {
            if constexpr (path == SimdPath::base) {
                for (int part = 0; part < 2; ++part) {
                    const Vec* y = part == 0 ? yr : yi;
                    Half* f = halves(part == 0 ? fr : fi) + 2 * (q + h * k);
                    f[0] = halves(y)[2 * (q + s * k)];
                    f[1] = halves(y)[2 * (q + h + s * k)];
                }
                continue;
            }
            fr[q + h * k] = __builtin_shuffle(yr[q + s * k], yr[q + h + s * k], lowers);
            fi[q + h * k] = __builtin_shuffle(yi[q + s * k], yi[q + h + s * k], lowers);
        }
}
QVL_SIMD_KERNEL(foldLanes, (const Vec* yr, const Vec* yi, Vec* fr, Vec* fi, int s, int half), (yr, yi, fr, fi, s, half))

// ---------------------------------------------------------------------------
// The split of the forward transform and the merge of the inverse

// A product held apart (an empty barrier the value passes through): the compiler may
// not fuse it into a sum, so it is rounded on its own. The split and the merge round the same products alike on every
// path and in every order of work (on the paths with fused multiply-adds the other product of each sum is fused; 0.5 x
// is exact).
template <class V> __attribute__((always_inline)) inline void unfused(V& v) { __asm__("" : "+v"(v)); }

// X[k] of the forward split from a = Z[k] and b = Z[half - k] with the twiddle
// e^(-2 pi i k / n) = c + i s (floats, or vectors of them).
template <class V, class T>
__attribute__((always_inline)) inline void splitValue(const V& ar, const V& ai, const V& zbr, const V& zbi, T c, T s,
                                                      V& xr, V& xi)
{
    const V br = zbr, bi = -zbi;
    const V er = 0.5f * (ar + br), ei = 0.5f * (ai + bi);
    const V or_ = 0.5f * (ai - bi), oi = -0.5f * (ar - br);
    V p = or_ * c, q = or_ * s;
    unfused(p);
    unfused(q);
    xr = (er + p) - oi * s;
    xi = (ei + q) + oi * c;
}

// Z[k] of the inverse's merge from a = X[k] and b = X[half - k] (0 < k < half) with
// the conjugate twiddle c + i d.
template <class V, class T>
__attribute__((always_inline)) inline void mergeValue(const V& ar, const V& ai, const V& br, const V& xbi, T c, T d,
                                                      V& zr, V& zi)
{
    const V bi = -xbi;
    const V er = ar + br, ei = ai + bi;
    const V dr = ar - br, di = ai - bi;
    V p = di * d, q = di * c;
    unfused(p);
    unfused(q);
    const V or_ = dr * c - p, oi = dr * d + q;
    zr = er - oi;
    zi = ei + or_;
}

// The split's value, or with `merge` the merge's (d: its twiddle's sine, conjugated
// for the merge by the caller).
template <bool merge, class V, class T>
__attribute__((always_inline)) inline void partnerValue(const V& ar, const V& ai, const V& br, const V& bi, T c, T d,
                                                        V& outR, V& outI)
{
    if constexpr (merge)
        mergeValue(ar, ai, br, bi, c, d, outR, outI);
    else
        splitValue(ar, ai, br, bi, c, d, outR, outI);
}

#ifdef QVL_PATH_TARGETS
// Pairs of neighbouring values on the AVX-512 path: loaded and stored at a vector
// of lanes, with their two values exchanged, and a pair of twiddles (a for the
// first value, b for the second).
QVL_TARGET_AVX512 __attribute__((always_inline)) inline Pair loadPair(const Vec* v)
{
    return reinterpret_cast<Pair>(_mm512_loadu_ps(reinterpret_cast<const float*>(v)));
}
QVL_TARGET_AVX512 __attribute__((always_inline)) inline void storePair(Vec* v, const Pair& p)
{
    _mm512_storeu_ps(reinterpret_cast<float*>(v), reinterpret_cast<__m512>(p));
}
QVL_TARGET_AVX512 __attribute__((always_inline)) inline Pair exchanged(const Pair& p)
{
    typedef int Mask __attribute__((vector_size(2 * RealFft::lanes * sizeof(int))));
    static_assert(RealFft::lanes == 8);
    const Mask swap = {8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7};
    return __builtin_shuffle(p, swap);
}
QVL_TARGET_AVX512 __attribute__((always_inline)) inline Pair twiddles(float a, float b)
{
    return reinterpret_cast<Pair>(_mm512_mask_blend_ps(0xff00, _mm512_set1_ps(a), _mm512_set1_ps(b)));
}

// The split (or with `merge` the merge, its twiddles conjugated) on the AVX-512 path,
// two neighbouring k at once and their partners (half - k - 1 and half - k, read as
// a pair with its two values exchanged), from k = 1 while the pairs do not meet;
// returns the first k left.
template <bool merge>
QVL_TARGET_AVX512 int pairedValues(const Vec* inR, const Vec* inI, Vec* outR, Vec* outI, const float* wr,
                                   const float* wi, int half)
{
    const float sign = merge ? -1.0f : 1.0f;
    int k = 1;
    for (; 2 * k + 2 < half; k += 2) {
        const int b = half - k - 1;
        const Pair ar = loadPair(inR + k), ai = loadPair(inI + k);
        const Pair br = exchanged(loadPair(inR + b)), bi = exchanged(loadPair(inI + b));
        const Pair c = twiddles(wr[k], wr[k + 1]), d = twiddles(sign * wi[k], sign * wi[k + 1]);
        const Pair cb = twiddles(wr[b + 1], wr[b]), db = twiddles(sign * wi[b + 1], sign * wi[b]);
        Pair ur, ui, vr, vi;
        partnerValue<merge>(ar, ai, br, bi, c, d, ur, ui);
        partnerValue<merge>(br, bi, ar, ai, cb, db, vr, vi);
        storePair(outR + k, ur);
        storePair(outI + k, ui);
        storePair(outR + b, exchanged(vr));
        storePair(outI + b, exchanged(vi));
    }
    return k;
}

#endif

// The forward split (X[k] from Z[k] and Z[half - k], k = 0 ... half) or with `merge`
// the inverse's merge (Z[k] from X[k] and X[half - k], k < half, its twiddles
// conjugated) of every lane: first bin 0 (and half), then from k = 1 to half / 2
// each k with its partner half - k from the same two values; on the AVX-512 path
// two neighbouring k at once first, their partners exchanged.
template <SimdPath path, bool merge>
__attribute__((always_inline)) inline void splitOrMerge(const Vec* inLanesR, const Vec* inLanesI, Vec* outLanesR,
                                                        Vec* outLanesI, const float* __restrict wr,
                                                        const float* __restrict wi, int half, bool lower)
{
    typedef typename LaneParts<path>::V V;
    constexpr int n = LaneParts<path>::count;
    const int used = path == SimdPath::base && lower ? 1 : n; // parts of a vector of lanes that count
    const float sign = merge ? -1.0f : 1.0f;
    const V* __restrict inR = parts<path>(inLanesR);
    const V* __restrict inI = parts<path>(inLanesI);
    V* __restrict outR = parts<path>(outLanesR);
    V* __restrict outI = parts<path>(outLanesI);
    const V zero = {};
    for (int j = 0; j < used; ++j) {
        if constexpr (merge) { // the imaginary parts of bins 0 and half are not read
            mergeValue(inR[j], zero, inR[n * half + j], zero, wr[0], -wi[0], outR[j], outI[j]);
        } else { // bins 0 and half are real
            outR[j] = inR[j] + inI[j];
            outI[j] = zero;
            outR[n * half + j] = inR[j] - inI[j];
            outI[n * half + j] = zero;
        }
    }
    int k = 1;
#ifdef QVL_PATH_TARGETS
    if constexpr (path == SimdPath::avx512)
        k = pairedValues<merge>(inLanesR, inLanesI, outLanesR, outLanesI, wr, wi, half);
#endif
    for (; 2 * k <= half; ++k)
        for (int j = 0; j < used; ++j) {
            const int b = half - k;
            const V ar = inR[n * k + j], ai = inI[n * k + j], br = inR[n * b + j], bi = inI[n * b + j];
            partnerValue<merge>(ar, ai, br, bi, wr[k], sign * wi[k], outR[n * k + j], outI[n * k + j]);
            if (b != k)
                partnerValue<merge>(br, bi, ar, ai, wr[b], sign * wi[b], outR[n * b + j], outI[n * b + j]);
        }
}
template <SimdPath path>
__attribute__((always_inline)) inline void splitOrMergeLanesBody(bool merge, const Vec* inR, const Vec* inI, Vec* outR,
                                                                 Vec* outI, const float* __restrict wr,
                                                                 const float* __restrict wi, int half, bool lower)
{
    if (merge)
        splitOrMerge<path, true>(inR, inI, outR, outI, wr, wi, half, lower);
    else
        splitOrMerge<path, false>(inR, inI, outR, outI, wr, wi, half, lower);
}
QVL_SIMD_KERNEL(splitOrMergeLanes,
                (bool merge, const Vec* inR, const Vec* inI, Vec* outR, Vec* outI, const float* wr, const float* wi,
                 int half, bool lower),
                (merge, inR, inI, outR, outI, wr, wi, half, lower))

// ---------------------------------------------------------------------------
// The outputs and the inverse's input

// Lane l of x[0 ... bins) to out[l][0 ... bins), l < count.
template <SimdPath path>
__attribute__((always_inline)) inline void unpackLanesBody(const Vec* __restrict x, int count, int bins,
                                                           float* const* out)
{
    constexpr int lanes = RealFft::lanes;
    int k = 0;
    for (; k + lanes <= bins; k += lanes) {
        Vec r[lanes];
        for (int m = 0; m < lanes; ++m)
            r[m] = x[k + m];
        transpose<path>(r);
        for (int l = 0; l < count; ++l)
            store(out[l] + k, r[l]);
    }
    for (; k < bins; ++k)
        for (int l = 0; l < count; ++l)
            out[l][k] = x[k][l];
}
QVL_SIMD_KERNEL(unpackLanes, (const Vec* x, int count, int bins, float* const* out), (x, count, bins, out))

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

// The inverse transform's output: time[l][2j] = lane l of zr[j], time[l][2j + 1]
// = lane l of zi[j], l < count.
template <SimdPath path>
__attribute__((always_inline)) inline void interleaveLanesBody(const Vec* __restrict zr, const Vec* __restrict zi,
                                                               int count, int half, float* const* time)
{
    constexpr int lanes = RealFft::lanes;
    int j = 0;
    for (; j + lanes / 2 <= half; j += lanes / 2) {
        Vec r[lanes];
        for (int m = 0; m < lanes / 2; ++m) {
            r[2 * m] = zr[j + m];
            r[2 * m + 1] = zi[j + m];
        }
        transpose<path>(r);
        for (int l = 0; l < count; ++l)
            store(time[l] + 2 * j, r[l]);
    }
    for (; j < half; ++j)
        for (int l = 0; l < count; ++l) {
            time[l][2 * j] = zr[j][l];
            time[l][2 * j + 1] = zi[j][l];
        }
}
QVL_SIMD_KERNEL(interleaveLanes, (const Vec* zr, const Vec* zi, int count, int half, float* const* time),
                (zr, zi, count, half, time))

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

// ---------------------------------------------------------------------------
// Folded transforms read in the folded form: the forward split and the outputs of
// both directions take every half of a vector where the folded form holds it,
// instead of unfolding first (the values go through the same operations; only the
// moves differ).

// The half vector (halves(v)[...]) that holds value j in the folded form of stride
// s: value q + s k (q < s / 2) in the lower lanes of folded value q + (s / 2) k,
// value q + s / 2 + s k in its upper ones. s is 2 or 4 (the stride after a first
// stage), so that value j + m lies m' half vectors from j wherever s divides j.
__attribute__((always_inline)) inline int foldedHalf(int j, int s)
{
    const int h = s / 2, r = j & (s - 1);
    return 2 * ((r & (h - 1)) + h * (j >> __builtin_ctz(static_cast<unsigned>(s)))) + (r >= h ? 1 : 0);
}

// A vector of lanes from two half vectors: a in the lower lanes, b in the upper
// (by reference: see load).
__attribute__((always_inline)) inline void joined(const Half& a, const Half& b, Vec& out)
{
    out = __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
}

// The forward split of transforms folded at stride s, written in the same folded
// form: X[j] (0 < j < half) from Z[j] and Z[half - j] as splitOrMerge gives it,
// every folded value with its partners gathered from their halves; bin 0 in the
// lower lanes of value 0 and bin half in the lower lanes of value half / 2.
template <SimdPath path>
__attribute__((always_inline)) inline void
splitFoldedLanesBody(const Vec* __restrict zr, const Vec* __restrict zi, Vec* __restrict xr, Vec* __restrict xi,
                     const float* __restrict wr, const float* __restrict wi, int half, int s)
{
    if constexpr (path == SimdPath::base)
        return; // (the default path never folds)
    const int h = s / 2;
    const LaneMask lowerThenUpper = {0, 1, 2, 3, 12, 13, 14, 15}, exchanged = {4, 5, 6, 7, 0, 1, 2, 3};
    for (int k = 0; k < half / s; ++k) {
        // The partners half - j of the values j of block k (q + s k and q + h + s k,
        // q < h) lie in block K, those of q = 0 in the lower lanes of block K + 1
        // and the upper ones of block K, the others in one value of block K with its
        // halves exchanged.
        const int K = half / s - k - 1;
        for (int q = 0; q < h; ++q) {
            const int v = q + h * k, lower = q + s * k, upper = lower + h; // the values v holds
            Vec br, bi;
            if (q == 0) {
                const int a = k == 0 ? 0 : h * (K + 1), b = h * K; // (bin 0's partner: below)
                br = __builtin_shuffle(zr[a], zr[b], lowerThenUpper);
                bi = __builtin_shuffle(zi[a], zi[b], lowerThenUpper);
            } else {
                br = __builtin_shuffle(zr[h * K + h - q], exchanged);
                bi = __builtin_shuffle(zi[h * K + h - q], exchanged);
            }
            const Vec c = {wr[lower], wr[lower], wr[lower], wr[lower], wr[upper], wr[upper], wr[upper], wr[upper]};
            const Vec d = {wi[lower], wi[lower], wi[lower], wi[lower], wi[upper], wi[upper], wi[upper], wi[upper]};
            splitValue(zr[v], zi[v], br, bi, c, d, xr[v], xi[v]);
        }
    }
    const Half* inR = halves(zr);
    const Half* inI = halves(zi);
    // bins 0 and half are real
    const Half zero = {}, r0 = inR[0], i0 = inI[0];
    halves(xr)[0] = r0 + i0;
    halves(xi)[0] = zero;
    halves(xr)[half] = r0 - i0;
    halves(xi)[half] = zero;
}
QVL_SIMD_KERNEL(splitFoldedLanes,
                (const Vec* zr, const Vec* zi, Vec* xr, Vec* xi, const float* wr, const float* wi, int half, int s),
                (zr, zi, xr, xi, wr, wi, half, s))

// Lane l of the bins in splitFoldedLanes' form to out[l][0 ... half], l < count:
// eight bins of four lanes from two transposes within the halves.
template <SimdPath path>
__attribute__((always_inline)) inline void unpackFoldedLanesBody(const Vec* __restrict x, int count, int half, int s,
                                                                 float* const* out)
{
    if constexpr (path == SimdPath::base)
        return; // (the default path never folds)
    const Half* v = halves(x);
    int at[8]; // value j + m at half vector j + at[m] (j a multiple of s)
    for (int m = 0; m < 8; ++m)
        at[m] = foldedHalf(m, s);
    for (int j = 0; j < half; j += 8) {
        Vec r[4];
        for (int m = 0; m < 4; ++m)
            joined(v[j + at[m]], v[j + at[4 + m]], r[m]);
        transposeHalves(r[0], r[1], r[2], r[3]);
        for (int l = 0; l < count; ++l)
            store(out[l] + j, r[l]);
    }
    for (int l = 0; l < count; ++l)
        out[l][half] = v[half][l];
}
QVL_SIMD_KERNEL(unpackFoldedLanes, (const Vec* x, int count, int half, int s, float* const* out),
                (x, count, half, s, out))

// The inverse's output from transforms folded at stride s: time[l][2j] = lane l of
// z[j] re, time[l][2j + 1] of its im, four values of z to a row of eight samples.
template <SimdPath path>
__attribute__((always_inline)) inline void interleaveFoldedLanesBody(const Vec* __restrict zr, const Vec* __restrict zi,
                                                                     int count, int half, int s, float* const* time)
{
    if constexpr (path == SimdPath::base)
        return; // (the default path never folds)
    const Half* vr = halves(zr);
    const Half* vi = halves(zi);
    const int at[4] = {foldedHalf(0, s), foldedHalf(1, s), foldedHalf(2, s), foldedHalf(3, s)};
    for (int j = 0; j < half; j += 4) {
        const int a = j + at[0], b = j + at[1], c = j + at[2], d = j + at[3];
        Vec r[4];
        joined(vr[a], vr[c], r[0]);
        joined(vi[a], vi[c], r[1]);
        joined(vr[b], vr[d], r[2]);
        joined(vi[b], vi[d], r[3]);
        transposeHalves(r[0], r[1], r[2], r[3]);
        for (int l = 0; l < count; ++l)
            store(time[l] + 2 * j, r[l]);
    }
}
QVL_SIMD_KERNEL(interleaveFoldedLanes, (const Vec* zr, const Vec* zi, int count, int half, int s, float* const* time),
                (zr, zi, count, half, s, time))

bool lowerLanes(int count) { return simdPath() == SimdPath::base && count <= RealFft::lanes / 2; }

} // namespace fftkernels
