// What may enter the graph from outside: loud but real sound passes as it is, broken
// samples (not a number, infinite, beyond 60 dB above full scale) become silence, and
// so do the tiniest ones.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "runtime/SampleGuard.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Case {
    double in, out;
};
// +12 dBFS (3.98), the limit and the floor themselves pass; 1001, NaN, the infinities
// and anything below the floor become 0.
const Case kCases[] = {
    {0.5, 0.5},
    {-1.0, -1.0},
    {3.981071705534972, 3.981071705534972},
    {-3.981071705534972, -3.981071705534972},
    {1000.0, 1000.0},
    {-1000.0, -1000.0},
    {1001.0, 0.0},
    {-1001.0, 0.0},
    {1.0e6, 0.0},
    {kNaN, 0.0},
    {kInf, 0.0},
    {-kInf, 0.0},
    {1.0e-29, 1.0e-29},
    {1.0e-30, 1.0e-30},
    {-1.0e-30, -1.0e-30},
    {1.0e-31, 0.0},
    {-1.0e-31, 0.0},
    {0.0, 0.0},
};

} // namespace

TEST(SampleGuard, KeepsLoudSoundAndSilencesBrokenSamples)
{
    std::vector<float> floats, guardedFloats(std::size(kCases));
    std::vector<double> doubles, guardedDoubles(std::size(kCases));
    for (const auto& c : kCases) {
        EXPECT_EQ(GRAPH::guardInputSample(c.in), c.out) << c.in;
        floats.push_back(static_cast<float>(c.in));
        doubles.push_back(c.in);
    }
    // The runs the block path takes, from float and from double samples.
    GRAPH::guardInputRun(floats.data(), guardedDoubles.data(), floats.size());
    GRAPH::guardInputRun(doubles.data(), guardedFloats.data(), doubles.size());
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const double in = kCases[i].in;
        EXPECT_EQ(guardedDoubles[i], kCases[i].out == 0.0 ? 0.0 : static_cast<double>(static_cast<float>(in))) << in;
        EXPECT_EQ(guardedFloats[i], static_cast<float>(kCases[i].out)) << in;
    }
}
