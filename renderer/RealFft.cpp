// The real transform in its stages; the kernels that run them on the lanes' vectors
// of the path this process chose (RealFftKernels.h) are in RealFftInput.cpp,
// RealFftStages.cpp, RealFftSplit.cpp and RealFftOutputs.cpp.
//
// forward: the input (samples of every lane, windowed, into the complex values
// z[j] = x[2j] + i x[2j + 1]; for signals of at most half the size with the first
// stage in the same pass), the complex stages (a radix-2 stage when half is not a
// power of four, then radix 4), the split into the real transform's bins, the
// output of every lane.
// inverse: the input of every lane's bins, the merge into the complex values, the
// complex stages, the output (the values interleaved into samples). Inverses of at
// most half the lanes gather each bin with its partner and run the merge and the
// first stage at the width of all the lanes.
//
// Transforms in at most half the lanes fold after their first stage on the paths with
// wide vectors (the later stages run on half as many vectors); on the default path
// they keep to the lower half of every vector instead (lowerLanes).
#include "renderer/RealFft.h"

#include "renderer/RealFftKernels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>

using namespace fftkernels;

// Two pairs of vector arrays of half + 1 lanes' values (the transform ping-pongs
// between them).
struct RealFft::LaneBuffers {
    explicit LaneBuffers(int half)
    {
        // whole cache lines, each array too (a vector type may claim less alignment
        // than its loads need; the stages read pairs of vectors)
        const std::size_t stride = static_cast<std::size_t>(half + 2) / 2 * 2 * lanes;
        const std::size_t bytes = 4 * stride * sizeof(float);
        memory = static_cast<float*>(std::aligned_alloc(64, bytes));
        if (memory == nullptr)
            throw std::bad_alloc();
        std::fill_n(memory, bytes / sizeof(float), 0.0f);
        for (int k = 0; k < 4; ++k)
            arrays[k] = memory + static_cast<std::size_t>(k) * stride;
    }
    ~LaneBuffers() { std::free(memory); }
    LaneBuffers(const LaneBuffers&) = delete;
    LaneBuffers& operator=(const LaneBuffers&) = delete;
    Vec* vec(int k) { return reinterpret_cast<Vec*>(arrays[k]); }

    float* memory = nullptr;
    float* arrays[4] = {}; // re, im of the first pair, re, im of the second
};

RealFft::~RealFft() = default;

RealFft::RealFft(int size) : n(size), half(size / 2)
{
    // A radix-2 stage first when half is not a power of four, then radix-4 stages.
    int len = half;
    if (radix2First()) {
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
    laneBuffers = std::make_unique<LaneBuffers>(half);
}

void RealFft::forward(const float* time, float* re, float* im) { forwardLanes(1, &time, nullptr, n, &re, &im); }

void RealFft::inverse(const float* re, const float* im, float* time) { inverseLanes(1, &re, &im, &time); }

bool RealFft::folds(int count) const { return count <= lanes / 2 && half >= minFoldedHalf && !lowerLanes(count); }

// The complex transform of `half` points of every lane, from the lane buffers'
// pair `from`; returns the pair that holds the result, and in `folded` the stride
// at which it is folded (0: not folded).
int RealFft::complexLanes(float sign, int from, int count, int firstDone, int& folded)
{
    LaneBuffers& b = *laneBuffers;
    const bool lower = lowerLanes(count);
    int at = from;
    int len = half, s = 1;
    const float* w = stageRe.data();
    if (radix2First()) {
        if (firstDone == 0) {
            stageLanes(b.vec(2 * at), b.vec(2 * at + 1), b.vec(2 - 2 * at), b.vec(3 - 2 * at), stageRe.data(),
                       stageIm.data(), 1, len / 2, -sign, lower);
            at = 1 - at;
        }
        len /= 2;
        s = 2;
        w += half / 2;
    } else if (firstDone != 0) { // the first radix-4 stage
        len /= 4;
        s = 4;
        w += 6 * (half / 4);
    }
    // At most half the lanes in use, and stages left after the first: fold.
    int foldedAt = firstDone == 2 ? s : 0; // stride at which the values were folded, 0: not folded
    for (; len >= 4; len /= 4, s *= 4) {
        if (foldedAt == 0 && s > 1 && folds(count)) {
            foldLanes(b.vec(2 * at), b.vec(2 * at + 1), b.vec(2 - 2 * at), b.vec(3 - 2 * at), s, half);
            at = 1 - at;
            foldedAt = s;
        }
        const int m = len / 4, stride = foldedAt != 0 ? s / 2 : s;
        stage4Lanes(b.vec(2 * at), b.vec(2 * at + 1), b.vec(2 - 2 * at), b.vec(3 - 2 * at), w, stride, m, -sign, lower);
        w += 6 * m;
        at = 1 - at;
    }
    folded = foldedAt;
    return at;
}

void RealFft::forwardLanes(int count, const float* const* time, const float* const* window, int length,
                           float* const* re, float* const* im)
{
    LaneBuffers& b = *laneBuffers;
    length = std::min(length, n);
    int firstDone = 0;
    if (2 * length <= n && half >= (radix2First() ? 8 : 16)) {
        // the input and the first stage in one pass, folded where the stages fold
        const bool fold = folds(count);
        packFirstLanes(time, window, count, length, b.vec(0), b.vec(1), stageRe.data(), stageIm.data(), half,
                       !radix2First(), fold, lowerLanes(count));
        firstDone = fold ? 2 : 1;
    } else {
        packLanes(time, window, count, length, b.vec(0), b.vec(1), half);
    }
    int folded = 0;
    const int at = complexLanes(-1.0f, 0, count, firstDone, folded);
    const int out = 1 - at;
    if (folded != 0) {
        splitFoldedLanes(b.vec(2 * at), b.vec(2 * at + 1), b.vec(2 * out), b.vec(2 * out + 1), splitRe.data(),
                         splitIm.data(), half, folded);
        unpackFoldedLanes(b.vec(2 * out), count, half, folded, re);
        unpackFoldedLanes(b.vec(2 * out + 1), count, half, folded, im);
        return;
    }
    splitOrMergeLanes(false, b.vec(2 * at), b.vec(2 * at + 1), b.vec(2 * out), b.vec(2 * out + 1), splitRe.data(),
                      splitIm.data(), half, lowerLanes(count));
    unpackLanes(b.vec(2 * out), count, half + 1, re);
    unpackLanes(b.vec(2 * out + 1), count, half + 1, im);
}

void RealFft::inverseLanes(int count, const float* const* re, const float* const* im, float* const* time)
{
    LaneBuffers& b = *laneBuffers;
    if (count <= lanes / 2 && half >= minPairedHalf && !lowerLanes(count)) {
        // at most half the lanes: the first stage at the width of all of them, its result folded
        gatherMergePaired(re, im, count, splitRe.data(), splitIm.data(), half, b.vec(0), b.vec(1));
        const bool radix4 = !radix2First();
        firstPaired(b.vec(0), b.vec(1), stageRe.data(), radix4 ? nullptr : stageIm.data(), half, radix4, b.vec(2),
                    b.vec(3));
        int folded = 0;
        const int at = complexLanes(1.0f, 1, count, 2, folded);
        interleaveFoldedLanes(b.vec(2 * at), b.vec(2 * at + 1), count, half, folded, time);
        return;
    }
    gatherLanes(re, count, half + 1, b.vec(0));
    gatherLanes(im, count, half + 1, b.vec(1));
    splitOrMergeLanes(true, b.vec(0), b.vec(1), b.vec(2), b.vec(3), splitRe.data(), splitIm.data(), half,
                      lowerLanes(count));
    int folded = 0;
    const int at = complexLanes(1.0f, 1, count, 0, folded);
    if (folded != 0)
        interleaveFoldedLanes(b.vec(2 * at), b.vec(2 * at + 1), count, half, folded, time);
    else
        interleaveLanes(b.vec(2 * at), b.vec(2 * at + 1), count, half, time);
}
