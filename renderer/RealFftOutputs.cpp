// The transforms' outputs (RealFftKernels.h): every lane's bins of the forward
// transform and the samples of the inverse, unfolded and in the folded form.
#include "renderer/RealFftLanes.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace fftkernels {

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

} // namespace fftkernels
