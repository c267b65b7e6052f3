/*
 * Provides zeroed, aligned buffers and sums spectrum products for two ears. Rows sized by
 * spectrumFloats fill whole vectors, so the loop needs no tail. Sums add to what the outputs hold;
 * callers clear them.
 */
#include "bench/renderer/FftwSpectra.h"

#include <cmath>
#include <new>

namespace rendererbench {

FftwBuffer fftwFloats(std::size_t n)
{
    // aligned_alloc wants a multiple of the alignment: n = 10 gives 40 bytes, rounded to 64.
    const std::size_t bytes = (n * sizeof(float) + 63) / 64 * 64;
    FftwBuffer b(static_cast<float*>(std::aligned_alloc(64, bytes)));
    if (!b)
        throw std::bad_alloc();
    std::fill_n(b.get(), bytes / sizeof(float), 0.0f);
    return b;
}

// Sixteen floats at a time: one AVX-512 register, two AVX2 ones.
typedef float V16 __attribute__((vector_size(64)));
typedef int Mask16 __attribute__((vector_size(64)));

__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void
accumulateSource(const float* const* x, const float* const* h1, const float* const* h2, int parts, std::size_t row,
                 float* o1, float* o2)
{
    // Times i, (re, im) becomes (-im, re): swap each pair, then negate the even lanes.
    const Mask16 swapped = {1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14};
    const V16 sign = {-1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1};
    // Needs row a multiple of 16 and pointers on 64 bytes; responses hold two vectors per vector
    // of x, hence 2 * k.
    for (std::size_t k = 0; k < row; k += 16) {
        V16 r1 = {}, q1 = {}, r2 = {}, q2 = {};
        for (int p = 0; p < parts; ++p) {
            const V16 a = *reinterpret_cast<const V16*>(x[p] + k);
            r1 += a * *reinterpret_cast<const V16*>(h1[p] + 2 * k);
            q1 += a * *reinterpret_cast<const V16*>(h1[p] + 2 * k + 16);
            r2 += a * *reinterpret_cast<const V16*>(h2[p] + 2 * k);
            q2 += a * *reinterpret_cast<const V16*>(h2[p] + 2 * k + 16);
        }
        *reinterpret_cast<V16*>(o1 + k) += r1 + sign * __builtin_shuffle(q1, swapped);
        *reinterpret_cast<V16*>(o2 + k) += r2 + sign * __builtin_shuffle(q2, swapped);
    }
}

// n = 128 has 65 bins, 130 floats, rounded up to 144.
std::size_t spectrumFloats(int n) { return (static_cast<std::size_t>(n / 2 + 1) * 2 + 15) / 16 * 16; }

std::vector<float> sineSquared(int n)
{
    std::vector<float> w(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j) {
        // Dividing by n, not n - 1, makes values n / 2 apart sum to one for even n.
        const double s = std::sin(3.14159265358979323846 * j / n);
        w[static_cast<std::size_t>(j)] = static_cast<float>(s * s);
    }
    return w;
}

void accumulateTerms(const float* const* x, const float* const* h1, const float* const* h2, int count, std::size_t row,
                     float* o1)
{
    // The second ear's row directly follows the first's.
    for (int first = 0; first < count; first += 64)
        accumulateSource(x + first, h1 + first, h2 + first, std::min(64, count - first), row, o1, o1 + row);
}

} // namespace rendererbench
