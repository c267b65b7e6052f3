/*
 * Checks a real FFT filter that turns rows of samples into spectra and back, adding what does not
 * fit the output to later calls. The first tests fix sizes, bin values and error reports; the
 * later ones chain fftforward and fftbackward and compare the samples with direct results. The
 * tail is state inside the filter object, so the order of fftbackward calls matters and each test
 * starts with a fresh filter. The last test counts allocations once the shapes are settled.
 */
#include "castor/fftfilt.h"

#include "tests/castor/ReportCapture.h"
#include "tests/support/AllocCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace {

using castor::matrix;
using cmatrix = matrix<std::complex<float>>;

using castortest::expectReport;

TEST(FftFilter, SizeMustBeAPowerOfTwo)
{
    // 1 is refused although it is a power of two: the smallest accepted size is 2.
    for (int n : {1000, 0, 1, -8, 3})
        expectReport([n] { castor::fftfilt f(n); }, "castor::fftfilt::fftfilt",
                     "Audio buffer size must be of multiple 2.");
    EXPECT_NO_THROW(castor::fftfilt f(1024));
    EXPECT_NO_THROW(castor::fftfilt f(2));
}

TEST(FftFilter, ForwardZeroPadsEveryRow)
{
    // Three samples per row are padded to 8, and a real transform of 8 has 8 / 2 + 1 = 5 bins.
    castor::fftfilt f(8);
    matrix<float> x(2, 3, 0.0f);
    x(0, 0) = 1.0f; // unit impulse
    x(1, 1) = 2.0f; // delayed impulse
    cmatrix y;
    f.fftforward(x, y);
    ASSERT_EQ(y.rows, 2u);
    ASSERT_EQ(y.cols, 5u);
    const float pi = 3.14159265358979f;
    for (std::uint64_t k = 0; k < 5; ++k) {
        EXPECT_EQ(y(0, k), std::complex<float>(1.0f, 0.0f));
        // A delay of one sample turns bin k by -2 * pi * k / 8. At k = 2 that is a quarter turn,
        // so the impulse of height 2 gives -2i.
        const std::complex<float> expect = 2.0f * std::polar(1.0f, -2.0f * pi * float(k) / 8.0f);
        EXPECT_NEAR(y(1, k).real(), expect.real(), 1e-6f);
        EXPECT_NEAR(y(1, k).imag(), expect.imag(), 1e-6f);
    }
}

TEST(FftFilter, ShapeChecksReport)
{
    castor::fftfilt f(8);
    cmatrix y;
    matrix<float> out(2, 4);
    // Each call breaks one rule for N = 8: nine samples are too many, four bins are not five,
    // three output rows do not match two spectra, and nine output columns exceed the transform.
    expectReport([&] { f.fftforward(matrix<float>(1, 9), y); }, "castor::fftfilt::fftforward",
                 "Input buffer size must be smaller or equal to 8");
    expectReport([&] { f.fftbackward(cmatrix(2, 4), out); }, "castor::fftfilt::fftbackward",
                 "Input buffer size must be equal to 5");
    matrix<float> three(3, 4);
    expectReport([&] { f.fftbackward(cmatrix(2, 5), three); }, "castor::fftfilt::fftbackward",
                 "Output channel size must be equal to input.");
    matrix<float> wide(2, 9);
    expectReport([&] { f.fftbackward(cmatrix(2, 5), wide); }, "castor::fftfilt::fftbackward",
                 "Ouput buffer size must be smaller or equal to 8");
    castor::fftfilt none;
    // Without a size even an empty row is refused, so a default filter must be assigned a real one
    // before use.
    expectReport([&] { none.fftforward(matrix<float>(1, 0), y); }, "castor::fftfilt::fftforward",
                 "The filter has no transform size.");
}

TEST(FftFilter, ForwardThenBackwardReturnsTheInput)
{
    castor::fftfilt f(16);
    matrix<float> x(3, 16);
    // The linear index runs across all three rows, which gives each channel different samples and
    // would expose mixed-up rows.
    for (std::uint64_t k = 0; k < x.numel(); ++k)
        x(k) = std::sin(0.7f * float(k)) + 0.1f * float(k % 5);
    cmatrix bins;
    f.fftforward(x, bins);
    matrix<float> y(3, 16);
    f.fftbackward(bins, y);
    for (std::uint64_t k = 0; k < x.numel(); ++k)
        EXPECT_NEAR(y(k), x(k), 1e-5f);
    // The output is as wide as the transform, so nothing is left over and the tail has rows but no
    // columns.
    EXPECT_EQ(f.overlap().rows, 3u);
    EXPECT_EQ(f.overlap().cols, 0u);
}

TEST(FftFilter, OverlapAddTailCarriesIntoLaterCalls)
{
    // N = 8, M = 4, hop 2: the spectrum of eight ones.
    castor::fftfilt f(8);
    cmatrix bins;
    f.fftforward(matrix<float>(1, 8, 1.0f), bins);
    matrix<float> y(1, 4);
    // The inverse yields eight ones: four go to y and four stay as the tail.
    f.fftbackward(bins, y);
    EXPECT_EQ(y.values, (std::vector<float>{1, 1, 1, 1}));
    EXPECT_EQ(f.overlap().values, (std::vector<float>{1, 1, 1, 1}));
    f.fftbackward(bins, y);
    // The second frame starts two samples later, so the old tail meets it from its third sample
    // on: two tail values land in y[2] and y[3], the other two in the new tail. The overlap of the
    // two outputs themselves is left to the caller.
    EXPECT_EQ(y.values, (std::vector<float>{1, 1, 2, 2}));
    EXPECT_EQ(f.overlap().values, (std::vector<float>{2, 2, 1, 1}));
}

TEST(FftFilter, HalfOverlappingFramesGiveTheLinearConvolution)
{
    // How the renderer uses the filter: frames of M samples advancing by M/2,
    // each multiplied with the spectrum of a short response.
    const std::uint64_t n = 32, m = 8, hop = m / 2, taps = 13, len = 60; // taps beyond M use the tail
    castor::fftfilt f(n);
    matrix<float> h(1, taps);
    for (std::uint64_t k = 0; k < taps; ++k)
        h(k) = 1.0f / float(k + 1);
    cmatrix hs;
    f.fftforward(h, hs);
    // The n zeros after the signal let the last frames run out and keep the output longer than the
    // len samples compared.
    std::vector<float> x(len + n, 0.0f), out;
    for (std::uint64_t k = 0; k < len; ++k)
        x[k] = std::cos(0.3f * float(k));
    matrix<float> frame(1, m), y(1, m);
    std::vector<float> overlap(hop, 0.0f);
    cmatrix fs;
    // Frames of hop samples followed by zeros, one per hop.
    for (std::uint64_t start = 0; start + hop <= x.size(); start += hop) {
        std::fill(frame.values.begin(), frame.values.end(), 0.0f);
        std::copy_n(x.begin() + std::ptrdiff_t(start), hop, frame.values.begin());
        f.fftforward(frame, fs);
        // Multiplying bins convolves circularly over 32 samples. A frame holds 4 samples and the
        // response 13, so the result is 4 + 13 - 1 = 16 long and cannot wrap around. y takes 8 of
        // them, the tail the rest.
        for (std::uint64_t k = 0; k < fs.cols; ++k)
            fs(k) *= hs(k);
        f.fftbackward(fs, y);
        // The first half completes with the previous frame's second half; the
        // part beyond M reaches later frames through the filter's tail.
        for (std::uint64_t j = 0; j < hop; ++j) {
            out.push_back(y(j) + overlap[j]);
            overlap[j] = y(hop + j);
        }
    }
    for (std::uint64_t i = 0; i < len; ++i) {
        double ref = 0;
        // Direct convolution in double precision; k <= i keeps the sum from reaching before the
        // first sample.
        for (std::uint64_t k = 0; k < taps && k <= i; ++k)
            ref += double(h(k)) * x[i - k];
        ASSERT_NEAR(out[i], ref, 1e-5) << i;
    }
}

TEST(FftFilter, CopiesHaveTheirOwnPlansAndTail)
{
    castor::fftfilt f(8);
    cmatrix bins;
    f.fftforward(matrix<float>(1, 8, 1.0f), bins);
    matrix<float> y(1, 4);
    f.fftbackward(bins, y);
    // Copied while f holds a tail, so g must start with the same one. Running g then must leave
    // f's tail as it was.
    castor::fftfilt g = f;
    EXPECT_EQ(g.overlap().values, f.overlap().values);
    g.fftbackward(bins, y);
    EXPECT_EQ(y.values, (std::vector<float>{1, 1, 2, 2}));
    EXPECT_EQ(f.overlap().values, (std::vector<float>{1, 1, 1, 1}));
}

} // namespace

namespace {

// The renderer transforms on the audio thread: once the outputs and the tail
// have their shapes, a hop allocates nothing.
TEST(FftFilter, SteadyStateAllocatesNothing)
{
    castor::fftfilt f(1024);
    castor::matrix<float> frame(1, 512, 0.25f), out(4, 512);
    castor::matrix<std::complex<float>> bins, outBins(4, 513);
    // One call each way outside the counted scope lets bins and the tail take their shapes, which
    // may allocate.
    f.fftforward(frame, bins);
    f.fftbackward(outBins, out);
    qvltest::AllocationScope scope;
    for (int hop = 0; hop < 4; ++hop) {
        f.fftforward(frame, bins);
        f.fftbackward(outBins, out);
    }
    EXPECT_EQ(scope.count(), 0u);
}

} // namespace
