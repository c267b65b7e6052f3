#include "renderer/RealFft.h"

#include "renderer/SimdPath.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <type_traits>
#include <utility>

namespace {

// One value of every lane. Vector types alias their element type: the lane
// buffers are written as floats and transformed as vectors.
typedef float Vec __attribute__((vector_size(RealFft::lanes * sizeof(float))));

// Two values of every lane side by side, for the stages of strides of two or more:
// there the butterflies of q and q + 1 read and write neighbouring values, so that
// a stage of stride s on values is the same stage of stride s / 2 on pairs of them,
// every lane's value going through the same operations (on CPUs with vectors of 64
// bytes, twice the work per instruction; elsewhere the stages stay on values).
typedef float Pair __attribute__((vector_size(2 * RealFft::lanes * sizeof(float)), aligned(32)));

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

// One radix-2 self-sorting stage: m butterflies of stride s (s * m = half), on
// vectors of lanes. y[q + s (2p)] = a + b, y[q + s (2p + 1)] = (a - b) w_p with
// a = x[q + s p], b = x[q + s (p + m)]. `sign` -1 conjugates the twiddles (inverse).
template <class V>
__attribute__((always_inline)) inline void stage2(const V* __restrict xr, const V* __restrict xi, V* __restrict yr,
                                                  V* __restrict yi, const float* __restrict wr,
                                                  const float* __restrict wi, int s, int m, float sign)
{
    for (int p = 0; p < m; ++p) {
        const float c = wr[p], d = sign * wi[p];
        for (int q = 0; q < s; ++q) {
            const V ar = xr[q + s * p], ai = xi[q + s * p], br = xr[q + s * (p + m)], bi = xi[q + s * (p + m)];
            const V dr = ar - br, di = ai - bi;
            yr[q + s * 2 * p] = ar + br;
            yi[q + s * 2 * p] = ai + bi;
            yr[q + s * (2 * p + 1)] = dr * c - di * d;
            yi[q + s * (2 * p + 1)] = dr * d + di * c;
        }
    }
}

template <SimdPath path>
__attribute__((always_inline)) inline void stageLanesBody(const Vec* xr, const Vec* xi, Vec* yr, Vec* yi,
                                                          const float* wr, const float* wi, int s, int m, float sign)
{
    constexpr int n = LaneParts<path>::count;
    stage2(parts<path>(xr), parts<path>(xi), parts<path>(yr), parts<path>(yi), wr, wi, n * s, m, sign);
}
QVL_SIMD_KERNEL(stageLanes,
                (const Vec* xr, const Vec* xi, Vec* yr, Vec* yi, const float* wr, const float* wi, int s, int m,
                 float sign),
                (xr, xi, yr, yi, wr, wi, s, m, sign))

// One radix-4 self-sorting stage: m butterflies of stride s (4 s m = half) on
// vectors of lanes, twiddle tables w1, w2, w3 (re and im) for p < m. `sign` -1
// conjugates (inverse).
template <class V>
__attribute__((always_inline)) inline void stage4(const V* __restrict xr, const V* __restrict xi, V* __restrict yr,
                                                  V* __restrict yi, const float* __restrict w, int s, int m, float sign)
{
    const float* w1r = w;
    const float* w1i = w + m;
    const float* w2r = w + 2 * m;
    const float* w2i = w + 3 * m;
    const float* w3r = w + 4 * m;
    const float* w3i = w + 5 * m;
    const int sm = s * m;
    for (int p = 0; p < m; ++p) {
        const float c1 = w1r[p], d1 = sign * w1i[p], c2 = w2r[p], d2 = sign * w2i[p], c3 = w3r[p], d3 = sign * w3i[p];
        const V* a0r = xr + s * p;
        const V* a0i = xi + s * p;
        V* y0r = yr + s * 4 * p;
        V* y0i = yi + s * 4 * p;
        for (int q = 0; q < s; ++q) {
            const V x0r = a0r[q], x0i = a0i[q], x1r = a0r[q + sm], x1i = a0i[q + sm];
            const V x2r = a0r[q + 2 * sm], x2i = a0i[q + 2 * sm], x3r = a0r[q + 3 * sm], x3i = a0i[q + 3 * sm];
            const V t0r = x0r + x2r, t0i = x0i + x2i;
            const V t1r = x0r - x2r, t1i = x0i - x2i;
            const V t2r = x1r + x3r, t2i = x1i + x3i;
            // (a1 - a3) times -i (forward) or +i (inverse)
            const V ur = x1r - x3r, ui = x1i - x3i;
            const V t3r = sign * ui, t3i = -sign * ur;
            y0r[q] = t0r + t2r;
            y0i[q] = t0i + t2i;
            const V b1r = t1r + t3r, b1i = t1i + t3i;
            const V b2r = t0r - t2r, b2i = t0i - t2i;
            const V b3r = t1r - t3r, b3i = t1i - t3i;
            y0r[q + s] = b1r * c1 - b1i * d1;
            y0i[q + s] = b1r * d1 + b1i * c1;
            y0r[q + 2 * s] = b2r * c2 - b2i * d2;
            y0i[q + 2 * s] = b2r * d2 + b2i * c2;
            y0r[q + 3 * s] = b3r * c3 - b3i * d3;
            y0i[q + 3 * s] = b3r * d3 + b3i * c3;
        }
    }
}

// On the AVX-512 path a stage of an even stride s runs on pairs of values (stride
// s / 2).
template <SimdPath path>
__attribute__((always_inline)) inline void stage4LanesBody(const Vec* __restrict xr, const Vec* __restrict xi,
                                                           Vec* __restrict yr, Vec* __restrict yi,
                                                           const float* __restrict w, int s, int m, float sign)
{
    if constexpr (path == SimdPath::avx512)
        if (s % 2 == 0) {
            stage4(reinterpret_cast<const Pair*>(xr), reinterpret_cast<const Pair*>(xi), reinterpret_cast<Pair*>(yr),
                   reinterpret_cast<Pair*>(yi), w, s / 2, m, sign);
            return;
        }
    constexpr int n = LaneParts<path>::count;
    stage4(parts<path>(xr), parts<path>(xi), parts<path>(yr), parts<path>(yi), w, n * s, m, sign);
}
QVL_SIMD_KERNEL(stage4Lanes, (const Vec* xr, const Vec* xi, Vec* yr, Vec* yi, const float* w, int s, int m, float sign),
                (xr, xi, yr, yi, w, s, m, sign))

// Transforms in at most half the lanes. Once a first stage of stride s has run,
// the values of each q < s (those at q + s k) form a transform of their own, which
// the later stages take through the same operations with the same twiddles as the
// others. The folded form puts those of q >= s / 2 into the upper lanes, empty so
// far: folded value q + (s / 2) k holds value q + s k in the lower lanes and value
// q + s / 2 + s k in the upper ones, and the later stages run on half as many
// vectors with half the stride, every lane's values going through the operations
// they would go through unfolded.
typedef int LaneMask __attribute__((vector_size(RealFft::lanes * sizeof(int))));
static_assert(RealFft::lanes == 8);

__attribute__((always_inline)) inline Half* halves(Vec* v) { return reinterpret_cast<Half*>(v); }
__attribute__((always_inline)) inline const Half* halves(const Vec* v) { return reinterpret_cast<const Half*>(v); }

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

// The folded form back, the upper lanes zero.
template <SimdPath path>
__attribute__((always_inline)) inline void unfoldLanesBody(const Vec* __restrict fr, const Vec* __restrict fi,
                                                           Vec* __restrict yr, Vec* __restrict yi, int s, int half)
{
    const Vec zero = {};
    const LaneMask lower = {0, 1, 2, 3, 8, 9, 10, 11}, upper = {4, 5, 6, 7, 8, 9, 10, 11};
    const int h = s / 2;
    for (int k = 0; k < half / s; ++k)
        for (int q = 0; q < h; ++q) {
            if constexpr (path == SimdPath::base) {
                const Half none = {};
                for (int part = 0; part < 2; ++part) {
                    const Half* f = halves(part == 0 ? fr : fi) + 2 * (q + h * k);
                    Half* y = halves(part == 0 ? yr : yi);
                    y[2 * (q + s * k)] = f[0];
                    y[2 * (q + s * k) + 1] = none;
                    y[2 * (q + h + s * k)] = f[1];
                    y[2 * (q + h + s * k) + 1] = none;
                }
                continue;
            }
            yr[q + s * k] = __builtin_shuffle(fr[q + h * k], zero, lower);
            yi[q + s * k] = __builtin_shuffle(fi[q + h * k], zero, lower);
            yr[q + h + s * k] = __builtin_shuffle(fr[q + h * k], zero, upper);
            yi[q + h + s * k] = __builtin_shuffle(fi[q + h * k], zero, upper);
        }
}
QVL_SIMD_KERNEL(unfoldLanes, (const Vec* fr, const Vec* fi, Vec* yr, Vec* yi, int s, int half),
                (fr, fi, yr, yi, s, half))

// The forward split of every lane: X[k] from Z[k] and Z[half - k], k = 0 ... half.
template <SimdPath path>
__attribute__((always_inline)) inline void splitLanesBody(const Vec* zrLanes, const Vec* ziLanes, Vec* xrLanes,
                                                          Vec* xiLanes, const float* __restrict wr,
                                                          const float* __restrict wi, int half)
{
    typedef typename LaneParts<path>::V V;
    constexpr int n = LaneParts<path>::count;
    const V* __restrict zr = parts<path>(zrLanes);
    const V* __restrict zi = parts<path>(ziLanes);
    V* __restrict xr = parts<path>(xrLanes);
    V* __restrict xi = parts<path>(xiLanes);
    const V zero = {};
    for (int j = 0; j < n; ++j) {
        xr[j] = zr[j] + zi[j];
        xi[j] = zero;
        xr[n * half + j] = zr[j] - zi[j];
        xi[n * half + j] = zero;
    }
    for (int k = 1; k < half; ++k)
        for (int j = 0; j < n; ++j) {
            const V ar = zr[n * k + j], ai = zi[n * k + j], br = zr[n * (half - k) + j], bi = -zi[n * (half - k) + j];
            const V er = 0.5f * (ar + br), ei = 0.5f * (ai + bi);
            const V or_ = 0.5f * (ai - bi), oi = -0.5f * (ar - br);
            xr[n * k + j] = er + or_ * wr[k] - oi * wi[k];
            xi[n * k + j] = ei + or_ * wi[k] + oi * wr[k];
        }
}
QVL_SIMD_KERNEL(splitLanes,
                (const Vec* zr, const Vec* zi, Vec* xr, Vec* xi, const float* wr, const float* wi, int half),
                (zr, zi, xr, xi, wr, wi, half))

// The inverse's merge of every lane: Z[k] from X[k] and X[half - k], k < half.
template <SimdPath path>
__attribute__((always_inline)) inline void mergeLanesBody(const Vec* xrLanes, const Vec* xiLanes, Vec* zrLanes,
                                                          Vec* ziLanes, const float* __restrict wr,
                                                          const float* __restrict wi, int half)
{
    typedef typename LaneParts<path>::V V;
    constexpr int n = LaneParts<path>::count;
    const V* __restrict xr = parts<path>(xrLanes);
    const V* __restrict xi = parts<path>(xiLanes);
    V* __restrict zr = parts<path>(zrLanes);
    V* __restrict zi = parts<path>(ziLanes);
    const V zero = {};
    for (int k = 0; k < half; ++k)
        for (int j = 0; j < n; ++j) {
            const V ar = xr[n * k + j], ai = k == 0 ? zero : xi[n * k + j];
            const V br = xr[n * (half - k) + j], bi = k == 0 ? zero : -xi[n * (half - k) + j];
            const V er = ar + br, ei = ai + bi;
            const V dr = ar - br, di = ai - bi;
            const float c = wr[k], d = -wi[k];
            const V or_ = dr * c - di * d, oi = dr * d + di * c;
            zr[n * k + j] = er - oi;
            zi[n * k + j] = ei + or_;
        }
}
QVL_SIMD_KERNEL(mergeLanes,
                (const Vec* xr, const Vec* xi, Vec* zr, Vec* zi, const float* wr, const float* wi, int half),
                (xr, xi, zr, zi, wr, wi, half))

// Vectors loaded and stored at any float alignment.
typedef float UnalignedVec __attribute__((vector_size(RealFft::lanes * sizeof(float)), aligned(4)));

// (by reference: vectors passed by value would depend on the clone's ABI)
__attribute__((always_inline)) inline void load(Vec& v, const float* p)
{
    v = *reinterpret_cast<const UnalignedVec*>(p);
}

__attribute__((always_inline)) inline void store(float* p, const Vec& v) { *reinterpret_cast<UnalignedVec*>(p) = v; }

// Rows a, b, c, d of four values become the columns.
__attribute__((always_inline)) inline void transpose4(Half& a, Half& b, Half& c, Half& d)
{
    typedef int Mask __attribute__((vector_size(RealFft::lanes / 2 * sizeof(int))));
    const Mask low = {0, 4, 1, 5}, high = {2, 6, 3, 7}, first = {0, 1, 4, 5}, second = {2, 3, 6, 7};
    const Half t0 = __builtin_shuffle(a, b, low), t1 = __builtin_shuffle(a, b, high);
    const Half t2 = __builtin_shuffle(c, d, low), t3 = __builtin_shuffle(c, d, high);
    a = __builtin_shuffle(t0, t2, first);
    b = __builtin_shuffle(t0, t2, second);
    c = __builtin_shuffle(t1, t3, first);
    d = __builtin_shuffle(t1, t3, second);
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
    static_assert(RealFft::lanes == 8);
    const Mask low = {0, 8, 1, 9, 4, 12, 5, 13}, high = {2, 10, 3, 11, 6, 14, 7, 15};
    const Mask even = {0, 1, 8, 9, 4, 5, 12, 13}, odd = {2, 3, 10, 11, 6, 7, 14, 15};
    const Mask first = {0, 1, 2, 3, 8, 9, 10, 11}, second = {4, 5, 6, 7, 12, 13, 14, 15};
    Vec t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = __builtin_shuffle(r[i], r[i + 1], low);
        t[i + 1] = __builtin_shuffle(r[i], r[i + 1], high);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i] = __builtin_shuffle(t[i], t[i + 2], even);
        u[i + 1] = __builtin_shuffle(t[i], t[i + 2], odd);
        u[i + 2] = __builtin_shuffle(t[i + 1], t[i + 3], even);
        u[i + 3] = __builtin_shuffle(t[i + 1], t[i + 3], odd);
    }
    for (int i = 0; i < 4; ++i) {
        r[i] = __builtin_shuffle(u[i], u[i + 4], first);
        r[i + 4] = __builtin_shuffle(u[i], u[i + 4], second);
    }
}

// The forward transform's input: z[j] = x[2j] + i x[2j + 1] of every lane, the
// first `length` samples of time[l] (times window[l] where given), zero beyond.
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
        for (int m = 0; m < lanes / 2; ++m) {
            zr[b * lanes / 2 + m] = r[2 * m];
            zi[b * lanes / 2 + m] = r[2 * m + 1];
        }
    }
    for (int j = blocks * lanes / 2; j < half; ++j) {
        Vec re = zero, im = zero;
        for (int l = 0; l < count; ++l) {
            const float* w = window != nullptr ? window[l] : nullptr;
            if (2 * j < length)
                re[l] = time[l][2 * j] * (w != nullptr ? w[2 * j] : 1.0f);
            if (2 * j + 1 < length)
                im[l] = time[l][2 * j + 1] * (w != nullptr ? w[2 * j + 1] : 1.0f);
        }
        zr[j] = re;
        zi[j] = im;
    }
}
QVL_SIMD_KERNEL(packLanes,
                (const float* const* time, const float* const* window, int count, int length, Vec* zr, Vec* zi,
                 int half),
                (time, window, count, length, zr, zi, half))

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

} // namespace

// Two pairs of vector arrays of half + 1 lanes' values (the transform ping-pongs
// between them).
struct RealFft::LaneBuffers {
    explicit LaneBuffers(int half)
    {
        // whole cache lines, each array too (a vector type may claim less alignment
        // than its loads need; the stages read pairs of vectors)
        const std::size_t stride = static_cast<std::size_t>(half + 2) / 2 * 2 * lanes;
        const std::size_t bytes = 4 * stride * sizeof(float);
        memory = static_cast<float*>(std::aligned_alloc(64, bytes));
        if (memory == nullptr)
            throw std::bad_alloc();
        std::fill_n(memory, bytes / sizeof(float), 0.0f);
        for (int k = 0; k < 4; ++k)
            arrays[k] = memory + static_cast<std::size_t>(k) * stride;
    }
    ~LaneBuffers() { std::free(memory); }
    LaneBuffers(const LaneBuffers&) = delete;
    LaneBuffers& operator=(const LaneBuffers&) = delete;
    Vec* vec(int k) { return reinterpret_cast<Vec*>(arrays[k]); }

    float* memory = nullptr;
    float* arrays[4] = {}; // re, im of the first pair, re, im of the second
};

RealFft::~RealFft() = default;

RealFft::RealFft(int size) : n(size), half(size / 2)
{
    // A radix-2 stage first when half is not a power of four, then radix-4 stages.
    int len = half;
    if (len >= 2 && (__builtin_ctz(static_cast<unsigned>(len)) % 2) == 1) {
        for (int p = 0; p < len / 2; ++p) {
            const double a = -2.0 * std::numbers::pi * p / len;
            stageRe.push_back(static_cast<float>(std::cos(a)));
            stageIm.push_back(static_cast<float>(std::sin(a)));
        }
        len /= 2;
    }
    for (; len >= 4; len /= 4) {
        const int m = len / 4;
        for (int r = 1; r <= 3; ++r) {
            for (int p = 0; p < m; ++p)
                stageRe.push_back(static_cast<float>(std::cos(-2.0 * std::numbers::pi * r * p / len)));
            for (int p = 0; p < m; ++p)
                stageRe.push_back(static_cast<float>(std::sin(-2.0 * std::numbers::pi * r * p / len)));
        }
    }
    for (int k = 0; k < half; ++k) {
        const double a = -2.0 * std::numbers::pi * k / n;
        splitRe.push_back(static_cast<float>(std::cos(a)));
        splitIm.push_back(static_cast<float>(std::sin(a)));
    }
    laneBuffers = std::make_unique<LaneBuffers>(half);
}

void RealFft::forward(const float* time, float* re, float* im) { forwardLanes(1, &time, nullptr, n, &re, &im); }

void RealFft::inverse(const float* re, const float* im, float* time) { inverseLanes(1, &re, &im, &time); }

// The complex transform of `half` points of every lane, from the lane buffers'
// pair `from`; returns the pair that holds the result.
int RealFft::complexLanes(float sign, int from, int count)
{
    LaneBuffers& b = *laneBuffers;
    int at = from;
    int len = half, s = 1;
    if (len >= 2 && (__builtin_ctz(static_cast<unsigned>(len)) % 2) == 1) {
        stageLanes(b.vec(2 * at), b.vec(2 * at + 1), b.vec(2 - 2 * at), b.vec(3 - 2 * at), stageRe.data(),
                   stageIm.data(), 1, len / 2, -sign);
        at = 1 - at;
        len /= 2;
        s = 2;
    }
    const float* w = stageRe.data() + (s == 2 ? half / 2 : 0);
    // At most half the lanes in use, and stages left after the first: fold.
    int foldedAt = 0; // stride at which the values were folded, 0: not folded
    for (; len >= 4; len /= 4, s *= 4) {
        if (foldedAt == 0 && s > 1 && count <= lanes / 2 && half >= minFoldedHalf) {
            foldLanes(b.vec(2 * at), b.vec(2 * at + 1), b.vec(2 - 2 * at), b.vec(3 - 2 * at), s, half);
            at = 1 - at;
            foldedAt = s;
        }
        const int m = len / 4, stride = foldedAt != 0 ? s / 2 : s;
        stage4Lanes(b.vec(2 * at), b.vec(2 * at + 1), b.vec(2 - 2 * at), b.vec(3 - 2 * at), w, stride, m, -sign);
        w += 6 * m;
        at = 1 - at;
    }
    if (foldedAt != 0) {
        unfoldLanes(b.vec(2 * at), b.vec(2 * at + 1), b.vec(2 - 2 * at), b.vec(3 - 2 * at), foldedAt, half);
        at = 1 - at;
    }
    return at;
}

void RealFft::forwardLanes(int count, const float* const* time, const float* const* window, int length,
                           float* const* re, float* const* im)
{
    LaneBuffers& b = *laneBuffers;
    packLanes(time, window, count, std::min(length, n), b.vec(0), b.vec(1), half);
    const int at = complexLanes(-1.0f, 0, count);
    const int out = 1 - at;
    splitLanes(b.vec(2 * at), b.vec(2 * at + 1), b.vec(2 * out), b.vec(2 * out + 1), splitRe.data(), splitIm.data(),
               half);
    unpackLanes(b.vec(2 * out), count, half + 1, re);
    unpackLanes(b.vec(2 * out + 1), count, half + 1, im);
}

void RealFft::inverseLanes(int count, const float* const* re, const float* const* im, float* const* time)
{
    LaneBuffers& b = *laneBuffers;
    gatherLanes(re, count, half + 1, b.vec(0));
    gatherLanes(im, count, half + 1, b.vec(1));
    mergeLanes(b.vec(0), b.vec(1), b.vec(2), b.vec(3), splitRe.data(), splitIm.data(), half);
    const int at = complexLanes(1.0f, 1, count);
    interleaveLanes(b.vec(2 * at), b.vec(2 * at + 1), count, half, time);
}
