// The renderer's products in the frequency domain: kept spectra times the parts of
// their responses, summed into the spectra of an ear pair's two outputs, on the
// kernel path this process chose (SimdPath.h).
//
// Spectra are in split form: a row of real parts, then the imaginary parts
// `stride` floats on (`hStride` for the responses' parts), bins 0 ... n - 1 of a
// real transform, so that bins 0 and n - 1 are real.
#pragma once

#include <cstddef>

namespace spectra {

// One product of a spectrum with the two ears' parts of a response.
struct Term {
    const float* s;  // the kept spectrum
    const float* h1; // its part for the pair's first output
    const float* h2; // for the second
};

// The hop of a change where the partition is the hop: the spectrum X of a plain
// partition on the first half of the transform of M = 2 (n - 1) samples, sounding
// through the new response weighted by the rising half of the periodic window
// sin^2(pi j / M) and through the old one weighted by the falling half. Those two
// weighted spectra are three-bin sums of X (the window is 1/2 -+ 1/2 cos(2 pi j / M)):
//     rise[k] = X[k] / 2 - (X[k - 1] + X[k + 1]) / 4,   fall[k] = X[k] / 2 + (...) / 4,
// X[-1] and X[n] the conjugates of X[1] and X[n - 2]. They are formed on the fly in
// the products, never stored.
struct HalvesTerm {
    const float* s;     // the plain partition's spectrum X
    const float* rise1; // the new response's part for the pair's first output
    const float* rise2; // for the second
    const float* fall1; // the old response's part for the first output
    const float* fall2; // for the second
};

// o1 += s * h1, o2 += s * h2 summed over the terms, then the halves terms'
// rise * rise1 + fall * fall1 (and for o2 the same with rise2, fall2), over n
// values (with `fresh` o1 and o2 start from zero, their values not read). The
// outputs are read and written once for all the terms. Rows are read and written
// up to n rounded up to four values: the rows' padding, zero in every spectrum,
// stays zero. Halves terms need n - 1 a multiple of four (and at least four). Every
// value goes through the same operations whatever the width of the vector that
// carries it, so the AVX-512 and AVX2 paths give the same sums.
void multiplyAccumulate(const Term* terms, int count, const HalvesTerm* halves, int halvesCount, float* o1, float* o2,
                        std::size_t stride, std::size_t hStride, std::size_t n, bool fresh);

} // namespace spectra
