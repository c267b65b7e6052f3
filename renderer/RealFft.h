// A real FFT of a power-of-two size n >= 2 on split spectra: forward gives bins
// 0 ... n/2 (real parts and imaginary parts in two arrays), inverse takes them and
// gives n times the signal (unscaled). A complex FFT of n/2 points (radix 4, one radix-2
// stage when needed, self-sorting) on the even and odd samples, then the split into the real
// transform's bins. Plain loops that the compiler vectorises.
#pragma once

#include <cstddef>
#include <vector>

class RealFft {
public:
    explicit RealFft(int n);

    int size() const { return n; }

    // time: n samples. re, im: n/2 + 1 values each.
    void forward(const float* time, float* re, float* im);
    // re, im: n/2 + 1 values each (the imaginary parts of bins 0 and n/2 are
    // ignored). time: n samples, n times the signal.
    void inverse(const float* re, const float* im, float* time);

private:
    void complexTransform(float* re, float* im, float sign);

    int n, half;
    std::vector<float> stageRe, stageIm; // twiddles of every stage, stage after stage
    std::vector<float> splitRe, splitIm; // e^(-2 pi i k / n), k < n/2
    std::vector<float> aRe, aIm, bRe, bIm;
};
