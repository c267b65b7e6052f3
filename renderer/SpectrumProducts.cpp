#include "renderer/SpectrumProducts.h"

#include "renderer/SimdPath.h"

namespace spectra {
namespace {

// Sixteen floats, eight and four, loaded and stored at any float alignment (inside
// structs: a template argument would lose the alignment).
struct Widest {
    typedef float V __attribute__((vector_size(64), aligned(4)));
};
struct Wide {
    typedef float V __attribute__((vector_size(32), aligned(4)));
};
struct Narrow {
    typedef float V __attribute__((vector_size(16), aligned(4)));
};

// (by reference: vectors returned by value would depend on the clone's ABI)
template <class W> __attribute__((always_inline)) inline const typename W::V& loadAt(const float* p)
{
    return *reinterpret_cast<const typename W::V*>(p);
}

// The products of the terms from value k on, `blocks` vectors of W::V side by side
// (independent sums: more of them in flight, the terms' pointers read once). With
// `fresh` the sums start from zero, else from the outputs. With `pinned` each
// response part is loaded once (see below): only where a W::V fits one register
// of the path that runs it. `edge`: k is 0, where the halves' neighbour below bin 0
// is the conjugate of bin 1.
template <class W, std::size_t blocks = 1, bool pinned = true, bool edge = false>
__attribute__((always_inline)) inline void
multiplyAccumulateAt(const Term* __restrict terms, int count, const HalvesTerm* __restrict halves, int halvesCount,
                     float* __restrict o1, float* __restrict o2, std::size_t stride, std::size_t hStride, std::size_t k,
                     bool fresh)
{
    using V = typename W::V;
    constexpr std::size_t width = sizeof(V) / sizeof(float);
    V r1[blocks], i1[blocks], r2[blocks], i2[blocks];
    for (std::size_t j = 0; j < blocks; ++j) {
        const std::size_t x = k + j * width;
        const V zero = {};
        r1[j] = fresh ? zero : loadAt<W>(o1 + x);
        i1[j] = fresh ? zero : loadAt<W>(o1 + stride + x);
        r2[j] = fresh ? zero : loadAt<W>(o2 + x);
        i2[j] = fresh ? zero : loadAt<W>(o2 + stride + x);
    }
    // acc (r, i) += (a + i b) (c + i d) for the halves terms, each product fused into
    // the sum (two multiply-adds per part: their own rounding)
    auto product = [](V & r, V & i, const V& a, const V& b, const V& c, const V& d) __attribute__((always_inline))
    {
        r += a * c;
        r -= b * d;
        i += a * d;
        i += b * c;
    };
    for (int t = 0; t < count; ++t) {
        const Term& e = terms[t];
        for (std::size_t j = 0; j < blocks; ++j) {
            const std::size_t x = k + j * width;
            const V a = loadAt<W>(e.s + x), b = loadAt<W>(e.s + stride + x);
            V c1 = loadAt<W>(e.h1 + x), d1 = loadAt<W>(e.h1 + hStride + x);
            V c2 = loadAt<W>(e.h2 + x), d2 = loadAt<W>(e.h2 + hStride + x);
            // Each part loaded once: the compiler would fold it into both of its products
            // and read it twice, and the loads are what bounds this loop (the same bytes
            // per cycle at every width).
            if constexpr (pinned)
                __asm__("" : "+v"(c1), "+v"(d1), "+v"(c2), "+v"(d2));
            r1[j] += a * c1 - b * d1;
            i1[j] += a * d1 + b * c1;
            r2[j] += a * c2 - b * d2;
            i2[j] += a * d2 + b * c2;
        }
    }
    for (int t = 0; t < halvesCount; ++t) {
        const HalvesTerm& e = halves[t];
        for (std::size_t j = 0; j < blocks; ++j) {
            const std::size_t x = k + j * width;
            const V xr = loadAt<W>(e.s + x), xi = loadAt<W>(e.s + stride + x);
            V lr, li; // the neighbours below
            if (edge && j == 0) {
                float left[2][width];
                left[0][0] = e.s[1];
                left[1][0] = -e.s[stride + 1];
                for (std::size_t m = 1; m < width; ++m) {
                    left[0][m] = e.s[m - 1];
                    left[1][m] = e.s[stride + m - 1];
                }
                lr = loadAt<W>(left[0]);
                li = loadAt<W>(left[1]);
            } else {
                lr = loadAt<W>(e.s + x - 1);
                li = loadAt<W>(e.s + stride + x - 1);
            }
            const V sr = 0.25f * (lr + loadAt<W>(e.s + x + 1)), si = 0.25f * (li + loadAt<W>(e.s + stride + x + 1));
            const V cr = 0.5f * xr, ci = 0.5f * xi;
            // products by powers of two are exact: the halves are the same fused or not
            const V riseR = cr - sr, riseI = ci - si, fallR = cr + sr, fallI = ci + si;
            V c1 = loadAt<W>(e.rise1 + x), d1 = loadAt<W>(e.rise1 + hStride + x);
            V c2 = loadAt<W>(e.rise2 + x), d2 = loadAt<W>(e.rise2 + hStride + x);
            if constexpr (pinned)
                __asm__("" : "+v"(c1), "+v"(d1), "+v"(c2), "+v"(d2));
            product(r1[j], i1[j], riseR, riseI, c1, d1);
            product(r2[j], i2[j], riseR, riseI, c2, d2);
            c1 = loadAt<W>(e.fall1 + x), d1 = loadAt<W>(e.fall1 + hStride + x);
            c2 = loadAt<W>(e.fall2 + x), d2 = loadAt<W>(e.fall2 + hStride + x);
            if constexpr (pinned)
                __asm__("" : "+v"(c1), "+v"(d1), "+v"(c2), "+v"(d2));
            product(r1[j], i1[j], fallR, fallI, c1, d1);
            product(r2[j], i2[j], fallR, fallI, c2, d2);
        }
    }
    for (std::size_t j = 0; j < blocks; ++j) {
        const std::size_t x = k + j * width;
        *reinterpret_cast<V*>(o1 + x) = r1[j];
        *reinterpret_cast<V*>(o1 + stride + x) = i1[j];
        *reinterpret_cast<V*>(o2 + x) = r2[j];
        *reinterpret_cast<V*>(o2 + stride + x) = i2[j];
    }
}

// The vectors of bins [0, vectorBins) of the terms, or with `halvesPass` of the
// halves terms: these take more registers, and run one vector at a time where the
// path has sixteen.
template <SimdPath path, bool halvesPass>
__attribute__((always_inline)) inline void vectorsBody(const Term* __restrict terms, int count,
                                                       const HalvesTerm* __restrict halves, int halvesCount,
                                                       float* __restrict o1, float* __restrict o2, std::size_t stride,
                                                       std::size_t hStride, std::size_t vectorBins, bool fresh)
{
    constexpr std::size_t most = sizeof(Widest::V) / sizeof(float), wide = sizeof(Wide::V) / sizeof(float),
                          narrow = sizeof(Narrow::V) / sizeof(float), blocks = halvesPass && !avx512Lanes(path) ? 1 : 2;
    std::size_t k = 0;
    // the vectors from k on; in the halves pass the first (k = 0) with the edge
#define QVL_PRODUCTS_AT(...)                                                                                           \
    (halvesPass && k == 0 ? multiplyAccumulateAt<__VA_ARGS__, true>(terms, count, halves, halvesCount, o1, o2, stride, \
                                                                    hStride, k, fresh)                                 \
                          : multiplyAccumulateAt<__VA_ARGS__, false>(terms, count, halves, halvesCount, o1, o2,        \
                                                                     stride, hStride, k, fresh))
    if constexpr (avx512Lanes(path)) { // pinned where a register holds a Widest vector
        for (; k + blocks * most <= vectorBins; k += blocks * most)
            QVL_PRODUCTS_AT(Widest, blocks, path == SimdPath::avx512);
        for (; k + most <= vectorBins; k += most)
            QVL_PRODUCTS_AT(Widest, 1, path == SimdPath::avx512);
    } else if constexpr (path == SimdPath::avx2) {
        for (; k + blocks * wide <= vectorBins; k += blocks * wide)
            QVL_PRODUCTS_AT(Wide, blocks, true);
    } else { // SSE2: sixteen registers, each of four values
        for (; k + blocks * narrow <= vectorBins; k += blocks * narrow)
            QVL_PRODUCTS_AT(Narrow, blocks, true);
    }
    // On the SSE2 path a Wide vector is two registers.
    for (; k + wide <= vectorBins; k += wide)
        QVL_PRODUCTS_AT(Wide, 1, path != SimdPath::base);
    for (; k < vectorBins; k += narrow)
        QVL_PRODUCTS_AT(Narrow, 1, true);
#undef QVL_PRODUCTS_AT
}

template <SimdPath path>
__attribute__((always_inline)) inline void
multiplyAccumulateBody(const Term* __restrict terms, int count, const HalvesTerm* __restrict halves, int halvesCount,
                       float* __restrict o1, float* __restrict o2, std::size_t stride, std::size_t hStride,
                       std::size_t n, bool fresh)
{
    constexpr std::size_t narrow = sizeof(Narrow::V) / sizeof(float);
    // The last bin of a transform's spectrum (n - 1) is real: alone past whole
    // vectors, it goes on its own (see below).
    const std::size_t vectorBins = (n - 1) % narrow == 0 ? n - 1 : n;
    // the terms, then the halves terms on their sums
    if (count > 0 || halvesCount == 0)
        vectorsBody<path, false>(terms, count, nullptr, 0, o1, o2, stride, hStride, vectorBins, fresh);
    if (halvesCount > 0)
        vectorsBody<path, true>(nullptr, 0, halves, halvesCount, o1, o2, stride, hStride, vectorBins,
                                fresh && count == 0);
    const std::size_t k = vectorBins;
    if (vectorBins == n)
        return;
    // The real bin: every kept spectrum's imaginary part is zero there, so its
    // products are the real parts' alone, each rounded before it is added as the
    // complex form above rounds it (a - b d with b = 0): the same sums. The
    // imaginary parts of the outputs' real bin are never read.
    float r1 = fresh ? 0.0f : o1[k], r2 = fresh ? 0.0f : o2[k];
    auto add = [&](float s, const float* h1, const float* h2) __attribute__((always_inline))
    {
        float p1 = s * h1[k], p2 = s * h2[k];
        __asm__("" : "+x"(p1), "+x"(p2)); // each product rounded on its own, not fused into the sum
        r1 += p1;
        r2 += p2;
    };
    for (int t = 0; t < count; ++t)
        add(terms[t].s[k], terms[t].h1, terms[t].h2);
    for (int t = 0; t < halvesCount; ++t) {
        // both neighbours are the conjugate of bin k - 1: their real parts add
        const HalvesTerm& e = halves[t];
        const float centre = 0.5f * e.s[k], side = 0.25f * (e.s[k - 1] + e.s[k - 1]);
        add(centre - side, e.rise1, e.rise2);
        add(centre + side, e.fall1, e.fall2);
    }
    o1[k] = r1;
    o2[k] = r2;
}

} // namespace

QVL_SIMD_KERNEL(multiplyAccumulate,
                (const Term* terms, int count, const HalvesTerm* halves, int halvesCount, float* o1, float* o2,
                 std::size_t stride, std::size_t hStride, std::size_t n, bool fresh),
                (terms, count, halves, halvesCount, o1, o2, stride, hStride, n, fresh))

} // namespace spectra
