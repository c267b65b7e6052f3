// What the real transform's kernels are built of (RealFftKernels.h): the lanes'
// vectors and their moves, the butterflies, the values of the split and the merge,
// and the folded form's halves. Always-inline bodies, compiled into each kernel on
// each kernel path (QVL_SIMD_KERNEL).
#pragma once

#include "renderer/RealFftKernels.h"
#include "renderer/SimdPath.h"

#ifdef QVL_PATH_TARGETS
#include <immintrin.h>
#endif

#include <cstddef>
#include <cstring>
#include <type_traits>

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
// The values of the split of the forward transform and of the merge of the inverse

// A product held apart (an empty barrier the value passes through): the compiler may
// not fuse it into a sum, so it is rounded on its own. The split and the merge round the same products alike on every
// path and in every order of work (on the paths with fused multiply-adds the other product of each sum is fused; 0.5 x
// is exact).
// `inMemory` where no register holds a V (the AVX-512 path's Pairs on AVX2).
template <bool inMemory, class V> __attribute__((always_inline)) inline void unfused(V& v)
{
    if constexpr (inMemory)
        __asm__("" : "+m"(v));
    else
        __asm__("" : "+v"(v));
}

// X[k] of the forward split from a = Z[k] and b = Z[half - k] with the twiddle
// e^(-2 pi i k / n) = c + i s (floats, or vectors of them).
template <class V, class T, bool inMemory = false>
__attribute__((always_inline)) inline void splitValue(const V& ar, const V& ai, const V& zbr, const V& zbi, T c, T s,
                                                      V& xr, V& xi)
{
    const V br = zbr, bi = -zbi;
    const V er = 0.5f * (ar + br), ei = 0.5f * (ai + bi);
    const V or_ = 0.5f * (ai - bi), oi = -0.5f * (ar - br);
    V p = or_ * c, q = or_ * s;
    unfused<inMemory>(p);
    unfused<inMemory>(q);
    xr = (er + p) - oi * s;
    xi = (ei + q) + oi * c;
}

// Z[k] of the inverse's merge from a = X[k] and b = X[half - k] (0 < k < half) with
// the conjugate twiddle c + i d.
template <class V, class T, bool inMemory = false>
__attribute__((always_inline)) inline void mergeValue(const V& ar, const V& ai, const V& br, const V& xbi, T c, T d,
                                                      V& zr, V& zi)
{
    const V bi = -xbi;
    const V er = ar + br, ei = ai + bi;
    const V dr = ar - br, di = ai - bi;
    V p = di * d, q = di * c;
    unfused<inMemory>(p);
    unfused<inMemory>(q);
    const V or_ = dr * c - p, oi = dr * d + q;
    zr = er - oi;
    zi = ei + or_;
}

// The split's value, or with `merge` the merge's (d: its twiddle's sine, conjugated
// for the merge by the caller).
template <bool merge, bool inMemory = false, class V, class T>
__attribute__((always_inline)) inline void partnerValue(const V& ar, const V& ai, const V& br, const V& bi, T c, T d,
                                                        V& outR, V& outI)
{
    if constexpr (merge)
        mergeValue<V, T, inMemory>(ar, ai, br, bi, c, d, outR, outI);
    else
        splitValue<V, T, inMemory>(ar, ai, br, bi, c, d, outR, outI);
}

// Pairs of neighbouring values on the AVX-512 path: loaded and stored at a vector
// of lanes, with their two values exchanged, and a pair of twiddles (a for the
// first value, b for the second). PairMoves<avx512OnAvx2> holds the same moves in
// plain vector code, which the path's AVX2 build (SimdPath.h) inlines. Always
// inlined or within one path's build, no Pair is passed where the two builds' ABIs
// differ.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
__attribute__((always_inline)) inline Pair exchanged(const Pair& p)
{
    typedef int Mask __attribute__((vector_size(2 * RealFft::lanes * sizeof(int))));
    static_assert(RealFft::lanes == 8);
    const Mask swap = {8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7};
    return __builtin_shuffle(p, swap);
}

template <SimdPath path> struct PairMoves;

template <> struct PairMoves<SimdPath::avx512OnAvx2> {
    __attribute__((always_inline)) static inline Pair load(const Vec* v)
    {
        Pair p;
        std::memcpy(&p, v, sizeof p);
        return p;
    }
    __attribute__((always_inline)) static inline void store(Vec* v, const Pair& p) { std::memcpy(v, &p, sizeof p); }
    __attribute__((always_inline)) static inline Pair twiddles(float a, float b)
    {
        return Pair{a, a, a, a, a, a, a, a, b, b, b, b, b, b, b, b};
    }
};

#ifdef QVL_PATH_TARGETS
// Not always inlined: the body that calls them is inlined first into the path's
// own function (pairedValues), where they are.
template <> struct PairMoves<SimdPath::avx512> {
    QVL_TARGET_AVX512 static inline Pair load(const Vec* v)
    {
        return reinterpret_cast<Pair>(_mm512_loadu_ps(reinterpret_cast<const float*>(v)));
    }
    QVL_TARGET_AVX512 static inline void store(Vec* v, const Pair& p)
    {
        _mm512_storeu_ps(reinterpret_cast<float*>(v), reinterpret_cast<__m512>(p));
    }
    QVL_TARGET_AVX512 static inline Pair twiddles(float a, float b)
    {
        return reinterpret_cast<Pair>(_mm512_mask_blend_ps(0xff00, _mm512_set1_ps(a), _mm512_set1_ps(b)));
    }
};
#else
template <> struct PairMoves<SimdPath::avx512> : PairMoves<SimdPath::avx512OnAvx2> {
};
#endif
#pragma GCC diagnostic pop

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

} // namespace fftkernels
