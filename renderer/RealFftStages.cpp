// The complex stages of the real transform (RealFftKernels.h), and the folded form
// of transforms in at most half the lanes.
#include "renderer/RealFftLanes.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace fftkernels {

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
template <class V, int sign, bool twiddled, bool keep>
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
                if constexpr (keep) {
                    kept(ar[j]);
                    kept(ai[j]);
                }
            }
            butterfly4<V, float, twiddled>(ar, ai, br, bi, c, d, static_cast<float>(sign));
            for (int r = 0; r < 4; ++r) {
                y0r[q + r * s] = br[r];
                y0i[q + r * s] = bi[r];
            }
        }
    }
}
// `keep`: each value read is held in a register (kept), where one register holds a V.
template <class V, bool keep = true>
__attribute__((always_inline)) inline void stage4(const V* __restrict xr, const V* __restrict xi, V* __restrict yr,
                                                  V* __restrict yi, const float* __restrict w, int s, int m, float sign,
                                                  int step = 1)
{
    if (sign > 0) {
        stage4Of<V, 1, false, keep>(xr, xi, yr, yi, w, s, m, step, 0, 1);
        stage4Of<V, 1, true, keep>(xr, xi, yr, yi, w, s, m, step, 1, m);
    } else {
        stage4Of<V, -1, false, keep>(xr, xi, yr, yi, w, s, m, step, 0, 1);
        stage4Of<V, -1, true, keep>(xr, xi, yr, yi, w, s, m, step, 1, m);
    }
}

// On the AVX-512 path a stage of an even stride s runs on pairs of values (stride
// s / 2). `lower` as for stageLanes.
template <SimdPath path>
__attribute__((always_inline)) inline void
stage4LanesBody(const Vec* __restrict xr, const Vec* __restrict xi, Vec* __restrict yr, Vec* __restrict yi,
                const float* __restrict w, int s, int m, float sign, bool lower)
{
    if constexpr (avx512Lanes(path))
        if (s % 2 == 0) {
            stage4<Pair, path == SimdPath::avx512>(reinterpret_cast<const Pair*>(xr), reinterpret_cast<const Pair*>(xi),
                                                   reinterpret_cast<Pair*>(yr), reinterpret_cast<Pair*>(yi), w, s / 2,
                                                   m, sign);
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

bool lowerLanes(int count) { return simdPath() == SimdPath::base && count <= RealFft::lanes / 2; }

} // namespace fftkernels
