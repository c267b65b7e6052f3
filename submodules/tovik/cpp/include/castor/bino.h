// castor: the ".bino" head-related impulse-response dataset layout.
//
// Little endian, every field 4 bytes, no gaps:
//
//   offset                    count  type    field
//   0                         1      u32     sample rate in Hz
//   4                         1      i32     N, measured directions
//   8                         1      i32     T, taps per impulse response
//   12                        1      i32     G, grid cells (65160)
//   16                        N      float   azimuths (radians)
//   16 + 4N                   N      float   elevations (radians)
//   16 + 8N                   N*T    float   left responses, direction by direction
//   16 + 8N + 4NT             N*T    float   right responses
//   16 + 8N + 8NT             G      i32     grid table: cell -> direction index
//   16 + 8N + 8NT + 4G        1      u32     permuted word (may be absent: 0)
//
// A complete file is 20 + 8N + 8NT + 4G bytes. When the permuted word is
// non-zero the two response matrices are stored scrambled: natural row i is
// stored at row rowPermutation(N)[i] and natural column j at column
// columnPermutation(T)[j] (see scramble()). A producer writes either the
// natural order with a trailing 0, or scramble()d matrices with a trailing 1.
//
// The shipped datasets: N = 8766 directions on 68 rings from -45 to 90 degrees
// (azimuths 0 to just under 2 pi), G = 65160, trailing word 1, and for every
// measured direction i the table entry of its own cell (castor::sph2idx) leads
// back to i (or to a direction with the same unit vector).
#pragma once

#include "castor/matrix.h"

#include <cstdint>
#include <numeric>
#include <vector>

namespace castor::bino {

inline constexpr std::uint64_t headerBytes = 16;

// 4-byte words of the four arrays and the table that follow the header.
constexpr std::uint64_t bodyWords(std::uint64_t n, std::uint64_t t, std::uint64_t g) { return 2 * n + 2 * n * t + g; }
constexpr std::uint64_t bodyBytes(std::uint64_t n, std::uint64_t t, std::uint64_t g) { return 4 * bodyWords(n, t, g); }

// Length of a file holding N directions of T taps and G cells, with or without
// the trailing permuted word.
constexpr std::uint64_t fileSize(std::uint64_t n, std::uint64_t t, std::uint64_t g, bool trailingWord = true)
{
    return headerBytes + bodyBytes(n, t, g) + (trailingWord ? 4 : 0);
}

inline constexpr std::uint32_t shippedDirections = 8766;
inline constexpr std::uint32_t shippedRings = 68;
inline constexpr std::uint32_t shippedCells = 65160;

struct ShippedRate {
    std::uint32_t frequency;
    std::uint32_t taps;
    std::uint64_t bytes;
};

inline constexpr ShippedRate shippedRates[] = {
    {44100, 128, 9307172},  {48000, 140, 10148708},  {88200, 256, 18283556},
    {96000, 279, 19896500}, {192000, 558, 39462212},
};

static_assert(fileSize(shippedDirections, 128, shippedCells) == 9307172);
static_assert(fileSize(shippedDirections, 140, shippedCells) == 10148708);
static_assert(fileSize(shippedDirections, 256, shippedCells) == 18283556);
static_assert(fileSize(shippedDirections, 279, shippedCells) == 19896500);
static_assert(fileSize(shippedDirections, 558, shippedCells) == 39462212);

// The stride of the scrambling bijection i -> (stride * i + n / 3) mod n: the
// smallest integer above n / 2 that has no common divisor with n.
constexpr std::uint64_t permutationStride(std::uint64_t n)
{
    if (n < 2)
        return 1;
    std::uint64_t a = n / 2 + 1;
    while (std::gcd(a, n) != 1)
        ++a;
    return a;
}

// The position at which natural index i of n is stored.
constexpr std::uint64_t permuteIndex(std::uint64_t i, std::uint64_t n)
{
    return n < 2 ? 0 : (permutationStride(n) * i + n / 3) % n;
}

// The whole bijection over n indices: element i is the stored position of i.
inline std::vector<std::uint64_t> permutation(std::uint64_t n)
{
    std::vector<std::uint64_t> p(n);
    const std::uint64_t a = permutationStride(n), b = n / 3;
    for (std::uint64_t i = 0; i < n; ++i)
        p[i] = (a * i + b) % n;
    return p;
}

inline std::vector<std::uint64_t> rowPermutation(std::uint64_t rows) { return permutation(rows); }
inline std::vector<std::uint64_t> columnPermutation(std::uint64_t cols) { return permutation(cols); }

// True when p is a bijection of 0 ... p.size() - 1.
inline bool isPermutation(const std::vector<std::uint64_t>& p)
{
    std::vector<bool> seen(p.size(), false);
    for (const std::uint64_t v : p) {
        if (v >= p.size() || seen[v])
            return false;
        seen[v] = true;
    }
    return true;
}

// Forward step with given bijections: stored(pr[i], pc[j]) = natural(i, j).
template <class T>
void scramble(matrix<T>& m, const std::vector<std::uint64_t>& pr, const std::vector<std::uint64_t>& pc)
{
    matrix<T> out(m.rows, m.cols);
    for (std::uint64_t i = 0; i < m.rows; ++i) {
        const T* src = m.row(i);
        T* dst = out.row(pr[i]);
        for (std::uint64_t j = 0; j < m.cols; ++j)
            dst[pc[j]] = src[j];
    }
    m = std::move(out);
}

// Inverse step: natural(i, j) = stored(pr[i], pc[j]).
template <class T>
void unscramble(matrix<T>& m, const std::vector<std::uint64_t>& pr, const std::vector<std::uint64_t>& pc)
{
    matrix<T> out(m.rows, m.cols);
    for (std::uint64_t i = 0; i < m.rows; ++i) {
        const T* src = m.row(pr[i]);
        T* dst = out.row(i);
        for (std::uint64_t j = 0; j < m.cols; ++j)
            dst[j] = src[pc[j]];
    }
    m = std::move(out);
}

// What a producer applies to the left and right matrices before writing them
// with a trailing word 1.
template <class T> void scramble(matrix<T>& m) { scramble(m, rowPermutation(m.rows), columnPermutation(m.cols)); }
template <class T> void unscramble(matrix<T>& m) { unscramble(m, rowPermutation(m.rows), columnPermutation(m.cols)); }

} // namespace castor::bino
