// A real FFT of a power-of-two size n >= 2 on split spectra: forward gives bins
// 0 ... n/2 (real parts and imaginary parts in two arrays), inverse takes them and
// gives n times the signal (unscaled). A complex FFT of n/2 points (radix 4, one radix-2
// stage when needed, self-sorting) on the even and odd samples, then the split into the real
// transform's bins.
//
// Up to `lanes` transforms of the same size run at once, one per SIMD lane: every
// butterfly works on whole vectors whatever its stride, so many short transforms (a
// partition of every source) cost far less than one by one.
#pragma once

#include <cstddef>
#include <memory>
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

    // Transforms run side by side.
    static constexpr int lanes = 8;

    // `count` (at most `lanes`) forward transforms: signal l is the first `length`
    // samples of time[l] (at most n; zero beyond), each times window[l][j]
    // when window is not null and window[l] is not null; its bins go to re[l] and
    // im[l] as forward() gives them.
    void forwardLanes(int count, const float* const* time, const float* const* window, int length, float* const* re,
                      float* const* im);
    // `count` (at most `lanes`) inverse transforms, each as inverse() gives it.
    void inverseLanes(int count, const float* const* re, const float* const* im, float* const* time);

    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

private:
    struct LaneBuffers;
    // The complex transform of `half` points of every lane from lane buffer pair `from`;
    // `count` lanes in use. firstDone: 1 where the first stage (radix 2 or 4) has run
    // already, 2 where it has and its result is folded, else 0. A folded result
    // stays folded: `folded` is set to its stride (0: not folded).
    int complexLanes(float sign, int from, int count, int firstDone, int& folded);
    // A radix-2 stage comes first (half is not a power of four).
    bool radix2First() const { return half >= 2 && __builtin_ctz(static_cast<unsigned>(half)) % 2 == 1; }
    // The smallest half size whose transforms of at most lanes / 2 lanes are folded
    // into all the lanes after their first stage.
    static constexpr int minFoldedHalf = 32;
    // Whether transforms in `count` lanes fold after their first stage.
    bool folds(int count) const;
    // The smallest half size whose inverse transforms of at most lanes / 2 lanes run
    // their input, merge and first stage at the width of all the lanes (below it,
    // folding after the first stage costs less).
    static constexpr int minPairedHalf = 64;

    int n, half;
    std::vector<float> stageRe, stageIm; // twiddles of every stage, stage after stage
    std::vector<float> splitRe, splitIm; // e^(-2 pi i k / n), k < n/2
    std::unique_ptr<LaneBuffers> laneBuffers;
};
