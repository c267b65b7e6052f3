#include "renderer/RealFft.h"

#include "runtime/SimdClones.h"

#include <cmath>
#include <numbers>
#include <utility>

namespace {

// One radix-2 self-sorting stage: m butterflies of stride s (s * m = half).
// y[q + s (2p)] = a + b, y[q + s (2p + 1)] = (a - b) w_p with a = x[q + s p],
// b = x[q + s (p + m)]. `sign` -1 conjugates the twiddles (inverse).
QVL_SIMD_CLONES("arch=haswell", "default")
void stage(const float* __restrict xr, const float* __restrict xi, float* __restrict yr, float* __restrict yi,
           const float* __restrict wr, const float* __restrict wi, int s, int m, float sign)
{
    if (s == 1) {
        for (int p = 0; p < m; ++p) {
            const float ar = xr[p], ai = xi[p], br = xr[p + m], bi = xi[p + m];
            const float dr = ar - br, di = ai - bi, c = wr[p], d = sign * wi[p];
            yr[2 * p] = ar + br;
            yi[2 * p] = ai + bi;
            yr[2 * p + 1] = dr * c - di * d;
            yi[2 * p + 1] = dr * d + di * c;
        }
        return;
    }
    for (int p = 0; p < m; ++p) {
        const float c = wr[p], d = sign * wi[p];
        const float* ar = xr + s * p;
        const float* ai = xi + s * p;
        const float* br = xr + s * (p + m);
        const float* bi = xi + s * (p + m);
        float* y0r = yr + s * 2 * p;
        float* y0i = yi + s * 2 * p;
        float* y1r = y0r + s;
        float* y1i = y0i + s;
        for (int q = 0; q < s; ++q) {
            const float dr = ar[q] - br[q], di = ai[q] - bi[q];
            y0r[q] = ar[q] + br[q];
            y0i[q] = ai[q] + bi[q];
            y1r[q] = dr * c - di * d;
            y1i[q] = dr * d + di * c;
        }
    }
}

// One radix-4 self-sorting stage: m butterflies of stride s (4 s m = half), twiddle
// tables w1, w2, w3 (re and im) for p < m. `sign` -1 conjugates (inverse).
QVL_SIMD_CLONES("arch=haswell", "default")
void stage4(const float* __restrict xr, const float* __restrict xi, float* __restrict yr, float* __restrict yi,
            const float* __restrict w, int s, int m, float sign)
{
    const float* w1r = w;
    const float* w1i = w + m;
    const float* w2r = w + 2 * m;
    const float* w2i = w + 3 * m;
    const float* w3r = w + 4 * m;
    const float* w3i = w + 5 * m;
    for (int p = 0; p < m; ++p) {
        const float c1 = w1r[p], d1 = sign * w1i[p], c2 = w2r[p], d2 = sign * w2i[p], c3 = w3r[p],
                    d3 = sign * w3i[p];
        const float* a0r = xr + s * p;
        const float* a0i = xi + s * p;
        const float* a1r = a0r + s * m;
        const float* a1i = a0i + s * m;
        const float* a2r = a1r + s * m;
        const float* a2i = a1i + s * m;
        const float* a3r = a2r + s * m;
        const float* a3i = a2i + s * m;
        float* y0r = yr + s * 4 * p;
        float* y0i = yi + s * 4 * p;
        float* y1r = y0r + s;
        float* y1i = y0i + s;
        float* y2r = y1r + s;
        float* y2i = y1i + s;
        float* y3r = y2r + s;
        float* y3i = y2i + s;
        for (int q = 0; q < s; ++q) {
            const float t0r = a0r[q] + a2r[q], t0i = a0i[q] + a2i[q];
            const float t1r = a0r[q] - a2r[q], t1i = a0i[q] - a2i[q];
            const float t2r = a1r[q] + a3r[q], t2i = a1i[q] + a3i[q];
            // (a1 - a3) times -i (forward) or +i (inverse)
            const float ur = a1r[q] - a3r[q], ui = a1i[q] - a3i[q];
            const float t3r = sign * ui, t3i = -sign * ur;
            y0r[q] = t0r + t2r;
            y0i[q] = t0i + t2i;
            const float b1r = t1r + t3r, b1i = t1i + t3i;
            const float b2r = t0r - t2r, b2i = t0i - t2i;
            const float b3r = t1r - t3r, b3i = t1i - t3i;
            y1r[q] = b1r * c1 - b1i * d1;
            y1i[q] = b1r * d1 + b1i * c1;
            y2r[q] = b2r * c2 - b2i * d2;
            y2i[q] = b2r * d2 + b2i * c2;
            y3r[q] = b3r * c3 - b3i * d3;
            y3i[q] = b3r * d3 + b3i * c3;
        }
    }
}

} // namespace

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
    aRe.assign(static_cast<std::size_t>(half), 0.0f);
    aIm = bRe = bIm = aRe;
}

// The complex transform of `half` points in place; sign -1 forward, +1 inverse.
void RealFft::complexTransform(float* re, float* im, float sign)
{
    float *xr = re, *xi = im, *yr = bRe.data(), *yi = bIm.data();
    int len = half, s = 1;
    if (len >= 2 && (__builtin_ctz(static_cast<unsigned>(len)) % 2) == 1) {
        stage(xr, xi, yr, yi, stageRe.data(), stageIm.data(), 1, len / 2, -sign);
        std::swap(xr, yr);
        std::swap(xi, yi);
        len /= 2;
        s = 2;
    }
    const float* w = stageRe.data() + (s == 2 ? half / 2 : 0);
    for (; len >= 4; len /= 4, s *= 4) {
        const int m = len / 4;
        stage4(xr, xi, yr, yi, w, s, m, -sign);
        w += 6 * m;
        std::swap(xr, yr);
        std::swap(xi, yi);
    }
    if (xr != re)
        for (int k = 0; k < half; ++k) {
            re[k] = xr[k];
            im[k] = xi[k];
        }
}

void RealFft::forward(const float* time, float* re, float* im)
{
    float* zr = aRe.data();
    float* zi = aIm.data();
    for (int j = 0; j < half; ++j) {
        zr[j] = time[2 * j];
        zi[j] = time[2 * j + 1];
    }
    complexTransform(zr, zi, -1.0f);
    // X[k] = E[k] + W^k O[k], E = (Z[k] + conj Z[h-k]) / 2, O = (Z[k] - conj Z[h-k]) / 2i
    re[0] = zr[0] + zi[0];
    im[0] = 0.0f;
    re[half] = zr[0] - zi[0];
    im[half] = 0.0f;
    for (int k = 1; k < half; ++k) {
        const float ar = zr[k], ai = zi[k], br = zr[half - k], bi = -zi[half - k]; // b = conj Z[h-k]
        const float er = 0.5f * (ar + br), ei = 0.5f * (ai + bi);
        // (a - b) / 2i = (ai - bi)/2 - i (ar - br)/2
        const float or_ = 0.5f * (ai - bi), oi = -0.5f * (ar - br);
        const float wr = splitRe[static_cast<std::size_t>(k)], wi = splitIm[static_cast<std::size_t>(k)];
        re[k] = er + or_ * wr - oi * wi;
        im[k] = ei + or_ * wi + oi * wr;
    }
}

void RealFft::inverse(const float* re, const float* im, float* time)
{
    float* zr = aRe.data();
    float* zi = aIm.data();
    // E' = X[k] + conj X[h-k], O' = (X[k] - conj X[h-k]) conj W^k, Z' = E' + i O'
    for (int k = 0; k < half; ++k) {
        const float ar = re[k], ai = k == 0 ? 0.0f : im[k];
        const float br = re[half - k], bi = (k == 0) ? 0.0f : -im[half - k];
        const float er = ar + br, ei = ai + bi;
        const float dr = ar - br, di = ai - bi;
        const float wr = splitRe[static_cast<std::size_t>(k)], wi = -splitIm[static_cast<std::size_t>(k)];
        const float or_ = dr * wr - di * wi, oi = dr * wi + di * wr;
        zr[k] = er - oi;
        zi[k] = ei + or_;
    }
    complexTransform(zr, zi, 1.0f);
    for (int j = 0; j < half; ++j) {
        time[2 * j] = zr[j];
        time[2 * j + 1] = zi[j];
    }
}
