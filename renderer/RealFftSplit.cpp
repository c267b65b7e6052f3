// The split of the forward transform into the real transform's bins and the merge
// of the inverse (RealFftKernels.h), unfolded and, for the forward split, in the
// folded form.
#include "renderer/RealFftLanes.h"

// The Pairs of the AVX-512 path's AVX2 build are vectors wider than its registers;
// always inlined or within one build, none passes where the builds' ABIs differ.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace fftkernels {

// The split (or with `merge` the merge, its twiddles conjugated) on the AVX-512 path,
// two neighbouring k at once and their partners (half - k - 1 and half - k, read as
// a pair with its two values exchanged), from k = 1 while the pairs do not meet;
// returns the first k left.
template <SimdPath path, bool merge>
__attribute__((always_inline)) inline int pairedValuesBody(const Vec* inR, const Vec* inI, Vec* outR, Vec* outI,
                                                           const float* wr, const float* wi, int half)
{
    typedef PairMoves<path> M;
    // on AVX2 a Pair is held in memory across the split's barriers (unfused)
    constexpr bool inMemory = path != SimdPath::avx512;
    const float sign = merge ? -1.0f : 1.0f;
    int k = 1;
    for (; 2 * k + 2 < half; k += 2) {
        const int b = half - k - 1;
        const Pair ar = M::load(inR + k), ai = M::load(inI + k);
        const Pair br = exchanged(M::load(inR + b)), bi = exchanged(M::load(inI + b));
        const Pair c = M::twiddles(wr[k], wr[k + 1]), d = M::twiddles(sign * wi[k], sign * wi[k + 1]);
        const Pair cb = M::twiddles(wr[b + 1], wr[b]), db = M::twiddles(sign * wi[b + 1], sign * wi[b]);
        Pair ur, ui, vr, vi;
        partnerValue<merge, inMemory>(ar, ai, br, bi, c, d, ur, ui);
        partnerValue<merge, inMemory>(br, bi, ar, ai, cb, db, vr, vi);
        M::store(outR + k, ur);
        M::store(outI + k, ui);
        M::store(outR + b, exchanged(vr));
        M::store(outI + b, exchanged(vi));
    }
    return k;
}
template <bool merge>
QVL_TARGET_AVX512 int pairedValues(const Vec* inR, const Vec* inI, Vec* outR, Vec* outI, const float* wr,
                                   const float* wi, int half)
{
    return pairedValuesBody<SimdPath::avx512, merge>(inR, inI, outR, outI, wr, wi, half);
}
template <bool merge>
QVL_TARGET_AVX2 int pairedValuesOnAvx2(const Vec* inR, const Vec* inI, Vec* outR, Vec* outI, const float* wr,
                                       const float* wi, int half)
{
    return pairedValuesBody<SimdPath::avx512OnAvx2, merge>(inR, inI, outR, outI, wr, wi, half);
}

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
    if constexpr (path == SimdPath::avx512)
        k = pairedValues<merge>(inLanesR, inLanesI, outLanesR, outLanesI, wr, wi, half);
    else if constexpr (path == SimdPath::avx512OnAvx2)
        k = pairedValuesOnAvx2<merge>(inLanesR, inLanesI, outLanesR, outLanesI, wr, wi, half);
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

} // namespace fftkernels
