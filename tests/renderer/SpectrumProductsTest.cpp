// The frequency-domain products against the same sums in double precision: plain
// terms, and the window's halves formed from the plain partition's spectrum, on the
// kernel path QVL_SIMD chooses.
#include "renderer/RealFft.h"
#include "renderer/SpectrumProducts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using Spectrum = std::vector<std::complex<double>>;

// Bins 0 ... n / 2 of the real signal x.
Spectrum dft(const std::vector<double>& x)
{
    const std::size_t n = x.size();
    Spectrum bins(n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k)
        for (std::size_t j = 0; j < n; ++j)
            bins[k] += x[j] * std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * j % n) /
                                                  static_cast<double>(n));
    return bins;
}

// A row pair in split form (real parts, then the imaginary ones `stride` on), padding zero.
struct Rows {
    Rows(std::size_t rowStride, std::size_t binCount) : stride(rowStride), bins(binCount), v(2 * rowStride, 0.0f) {}
    std::complex<double> at(std::size_t k) const { return {v[k], v[stride + k]}; }
    void set(std::size_t k, std::complex<double> z)
    {
        v[k] = static_cast<float>(z.real());
        v[stride + k] = static_cast<float>(z.imag());
    }
    std::size_t stride, bins;
    std::vector<float> v;
};

// Random response parts, real at the edge bins as a real transform's are.
Rows randomResponse(std::size_t stride, std::size_t bins, std::mt19937& gen)
{
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Rows r(stride, bins);
    for (std::size_t k = 0; k < bins; ++k)
        r.set(k, {u(gen), k == 0 || k == bins - 1 ? 0.0f : u(gen)});
    return r;
}

// Sources that change direction in a hop where the partition P is the hop: the
// products of the rising and falling halves formed from the plain partition's
// spectrum equal the spectra of the weighted partitions (sin^2 of the transform's
// length, first and second half) times the new and the old responses, edge bins
// included; plain terms add in the same pass, sums from zero or on top of the
// outputs, and the rows' padding stays zero.
TEST(SpectrumProducts, HalvesOfThePlainSpectrumEqualTheWeightedPartitionsProducts)
{
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (std::size_t p = 4; p <= 512; p *= 2)
        for (const bool fresh : {true, false}) {
            SCOPED_TRACE("P " + std::to_string(p) + (fresh ? ", from zero" : ", on top of the outputs"));
            const std::size_t n = 2 * p, bins = p + 1, stride = (bins + 15) / 16 * 16;
            RealFft fft(static_cast<int>(n));
            constexpr std::size_t plainCount = 2, halvesCount = 3;
            std::vector<Rows> plain, halves, responses;
            std::vector<spectra::Term> terms;
            std::vector<spectra::HalvesTerm> halvesTerms;
            std::vector<Spectrum> expectSpectra;
            for (std::size_t t = 0; t < plainCount + halvesCount; ++t) {
                std::vector<double> x(n, 0.0), rise(n, 0.0), fall(n, 0.0);
                std::vector<float> xf(n, 0.0f);
                const bool split = t >= plainCount;
                for (std::size_t j = 0; j < (split ? p : n); ++j) {
                    // a constant part too: the lowest bins carry most, and bin 0's neighbours matter
                    xf[j] = 0.5f + u(gen);
                    x[j] = xf[j];
                    const double r = std::sin(std::numbers::pi * static_cast<double>(j) / static_cast<double>(n));
                    rise[j] = x[j] * r * r;
                    fall[j] = x[j] * (1.0 - r * r);
                }
                Rows s(stride, bins);
                fft.forward(xf.data(), s.v.data(), s.v.data() + stride);
                if (!split) {
                    plain.push_back(s);
                    expectSpectra.push_back(dft(x));
                } else {
                    halves.push_back(s);
                    expectSpectra.push_back(dft(rise));
                    expectSpectra.push_back(dft(fall));
                }
            }
            // two outputs: each term's (or half's) response part per output
            for (std::size_t e = 0; e < 2 * expectSpectra.size(); ++e)
                responses.push_back(randomResponse(stride, bins, gen));
            for (std::size_t t = 0; t < plainCount; ++t)
                terms.push_back({plain[t].v.data(), responses[2 * t].v.data(), responses[2 * t + 1].v.data()});
            for (std::size_t t = 0; t < halvesCount; ++t) {
                const std::size_t r = 2 * plainCount + 4 * t; // rise1, rise2, fall1, fall2
                halvesTerms.push_back({halves[t].v.data(), responses[r].v.data(), responses[r + 1].v.data(),
                                       responses[r + 2].v.data(), responses[r + 3].v.data()});
            }
            Rows o1(stride, bins), o2(stride, bins);
            Spectrum expect1(bins), expect2(bins);
            for (std::size_t k = 0; k < bins && !fresh; ++k) {
                o1.set(k, {u(gen), k == 0 || k == bins - 1 ? 0.0f : u(gen)});
                o2.set(k, {u(gen), k == 0 || k == bins - 1 ? 0.0f : u(gen)});
                expect1[k] = o1.at(k);
                expect2[k] = o2.at(k);
            }
            double top = 0;
            for (std::size_t k = 0; k < bins; ++k) {
                // the plain terms' products, then each halves term's rise and fall
                for (std::size_t e = 0; e < expectSpectra.size(); ++e) {
                    const std::size_t r = e < plainCount ? 2 * e : 2 * plainCount + 2 * (e - plainCount);
                    expect1[k] += expectSpectra[e][k] * responses[r].at(k);
                    expect2[k] += expectSpectra[e][k] * responses[r + 1].at(k);
                }
                top = std::max({top, std::abs(expect1[k]), std::abs(expect2[k])});
            }
            spectra::multiplyAccumulate(terms.data(), static_cast<int>(plainCount), halvesTerms.data(),
                                        static_cast<int>(halvesCount), o1.v.data(), o2.v.data(), stride, stride, bins,
                                        fresh);
            for (std::size_t k = 0; k < bins; ++k) {
                // the real bin's imaginary parts are never read
                const bool real = k == bins - 1;
                for (const auto& [out, expect] : {std::pair{&o1, &expect1}, std::pair{&o2, &expect2}}) {
                    ASSERT_NEAR(out->at(k).real(), (*expect)[k].real(), 4e-6 * top) << "bin " << k;
                    if (!real) {
                        ASSERT_NEAR(out->at(k).imag(), (*expect)[k].imag(), 4e-6 * top) << "bin " << k;
                    }
                }
            }
            for (const Rows* out : {&o1, &o2})
                for (std::size_t k = bins; k < stride; ++k)
                    ASSERT_TRUE(out->v[k] == 0.0f && out->v[stride + k] == 0.0f) << "padding " << k;
        }
}

} // namespace
