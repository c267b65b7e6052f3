// The lane forms of the real transform against a direct DFT in double precision,
// for every size the renderer can use, partly filled lane sets, windows and
// signals shorter than the transform.
#include "renderer/RealFft.h"
#include "renderer/SimdPath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<std::complex<double>> dft(const std::vector<float>& x)
{
    const std::size_t n = x.size();
    std::vector<std::complex<double>> bins(n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k)
        for (std::size_t j = 0; j < n; ++j)
            bins[k] +=
                static_cast<double>(x[j]) *
                std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * j % n) / static_cast<double>(n));
    return bins;
}

TEST(RealFftLanes, ForwardAndInverseEqualTheDirectTransform)
{
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int n = 2; n <= 1024; n *= 2)
        for (const int count : {1, 3, RealFft::lanes}) {
            SCOPED_TRACE("n " + std::to_string(n) + ", lanes " + std::to_string(count));
            RealFft fft(n);
            const auto rows = static_cast<std::size_t>(count);
            const int length = n > 2 ? n / 2 + (n / 4) % 2 : 1; // zero beyond, as a partition is; odd lengths too
            std::vector<std::vector<float>> time(rows, std::vector<float>(static_cast<std::size_t>(n), 7.0f));
            std::vector<std::vector<float>> window(rows, std::vector<float>(static_cast<std::size_t>(n)));
            std::vector<std::vector<float>> re(rows, std::vector<float>(static_cast<std::size_t>(n / 2 + 1), 9.0f));
            std::vector<std::vector<float>> im = re;
            std::vector<const float*> tp, wp;
            std::vector<float*> rp, ip;
            for (int l = 0; l < count; ++l) {
                for (float& v : window[static_cast<std::size_t>(l)])
                    v = u(gen);
                tp.push_back(time[static_cast<std::size_t>(l)].data());
                wp.push_back(l == 1 ? nullptr : window[static_cast<std::size_t>(l)].data()); // lane 1 unweighted
                rp.push_back(re[static_cast<std::size_t>(l)].data());
                ip.push_back(im[static_cast<std::size_t>(l)].data());
                for (int j = 0; j < length; ++j)
                    time[static_cast<std::size_t>(l)][static_cast<std::size_t>(j)] = u(gen);
            }
            fft.forwardLanes(count, tp.data(), wp.data(), length, rp.data(), ip.data());
            for (int l = 0; l < count; ++l) {
                const auto sl = static_cast<std::size_t>(l);
                std::vector<float> signal(static_cast<std::size_t>(n), 0.0f);
                for (int j = 0; j < length; ++j)
                    signal[static_cast<std::size_t>(j)] = time[sl][static_cast<std::size_t>(j)] *
                                                          (wp[sl] ? window[sl][static_cast<std::size_t>(j)] : 1.0f);
                const auto expect = dft(signal);
                for (int k = 0; k <= n / 2; ++k) {
                    const auto sk = static_cast<std::size_t>(k);
                    ASSERT_NEAR(re[sl][sk], expect[sk].real(), 1e-5 * n) << "lane " << l << " bin " << k;
                    ASSERT_NEAR(im[sl][sk], expect[sk].imag(), 1e-5 * n) << "lane " << l << " bin " << k;
                }
                // inverse() of the same bins, for comparison with the lane form
                fft.inverse(re[sl].data(), im[sl].data(), time[sl].data());
                for (int j = 0; j < n; ++j)
                    ASSERT_NEAR(time[sl][static_cast<std::size_t>(j)], n * signal[static_cast<std::size_t>(j)],
                                2e-5 * n);
            }
            std::vector<std::vector<float>> back(rows, std::vector<float>(static_cast<std::size_t>(n)));
            std::vector<float*> bp;
            for (auto& b : back)
                bp.push_back(b.data());
            std::vector<const float*> crp(rp.begin(), rp.end()), cip(ip.begin(), ip.end());
            fft.inverseLanes(count, crp.data(), cip.data(), bp.data());
            for (int l = 0; l < count; ++l)
                for (int j = 0; j < n; ++j)
                    ASSERT_NEAR(back[static_cast<std::size_t>(l)][static_cast<std::size_t>(j)],
                                time[static_cast<std::size_t>(l)][static_cast<std::size_t>(j)], 2e-5 * n)
                        << "lane " << l << " sample " << j;
        }
}

// A transform's result must not depend on what runs beside it: the renderer's
// output would change with the number of sources (partly filled lane sets run
// folded, full ones not). Whole signals, and signals of n / 2 samples as the
// renderer's partitions are (their first stage runs with the input).
TEST(RealFftLanes, EveryLaneCountGivesTheSameBits)
{
    std::mt19937 gen(9);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    constexpr int lanes = RealFft::lanes;
    struct Case {
        int n, length;
    };
    for (const auto [n, length] :
         {Case{8, 8}, Case{64, 64}, Case{64, 32}, Case{128, 128}, Case{128, 64}, Case{256, 256}, Case{256, 128},
          Case{1024, 1024}, Case{1024, 512}, Case{2048, 2048}, Case{2048, 1024}}) {
        RealFft fft(n);
        const auto size = static_cast<std::size_t>(n), bins = size / 2 + 1;
        std::vector<std::vector<float>> time(lanes, std::vector<float>(size));
        for (auto& t : time)
            for (float& v : t)
                v = u(gen);
        // every lane through a full set, then through sets of `count`
        auto run = [&](int count) {
            std::vector<std::vector<float>> re(lanes, std::vector<float>(bins)), im = re, back(lanes);
            for (int first = 0; first < lanes; first += count) {
                const int used = std::min(count, lanes - first);
                std::vector<const float*> tp, crp, cip;
                std::vector<float*> rp, ip, bp;
                for (int l = first; l < first + used; ++l) {
                    const auto sl = static_cast<std::size_t>(l);
                    back[sl].assign(size, 0.0f);
                    tp.push_back(time[sl].data());
                    rp.push_back(re[sl].data());
                    ip.push_back(im[sl].data());
                    crp.push_back(re[sl].data());
                    cip.push_back(im[sl].data());
                    bp.push_back(back[sl].data());
                }
                fft.forwardLanes(used, tp.data(), nullptr, length, rp.data(), ip.data());
                fft.inverseLanes(used, crp.data(), cip.data(), bp.data());
            }
            return std::vector<std::vector<std::vector<float>>>{re, im, back};
        };
        const auto full = run(lanes);
        for (const int count : {1, 3, lanes / 2, lanes / 2 + 1}) {
            SCOPED_TRACE("n " + std::to_string(n) + ", length " + std::to_string(length) + ", sets of " +
                         std::to_string(count));
            const auto part = run(count);
            for (std::size_t k = 0; k < full.size(); ++k)
                for (std::size_t l = 0; l < lanes; ++l)
                    ASSERT_EQ(0, std::memcmp(full[k][l].data(), part[k][l].data(), full[k][l].size() * sizeof(float)))
                        << (k == 0   ? "re"
                            : k == 1 ? "im"
                                     : "inverse")
                        << " of lane " << l;
        }
    }
}

// The kernels run on the path QVL_SIMD asks for, so that a run of these tests with
// it set checks that path; without it, or where it asks for one this CPU lacks, they
// run on the widest path the CPU has; but the AVX-512 path runs in its AVX2 build on
// a CPU with AVX2 alone.
TEST(SimdPath, TheEnvironmentChoosesTheKernels)
{
    const char* wanted = std::getenv("QVL_SIMD");
    if (wanted == nullptr) {
        EXPECT_EQ(simdPath(), widestSimdPath()) << simdPathName(simdPath());
        return;
    }
    const SimdPath widest = widestSimdPath();
    for (SimdPath path : {SimdPath::avx512, SimdPath::avx2, SimdPath::base})
        if (std::string(wanted) == simdPathName(path)) {
            const SimdPath expected =
                path == SimdPath::avx512 && widest == SimdPath::avx2 ? SimdPath::avx512OnAvx2 : std::min(path, widest);
            EXPECT_EQ(simdPath(), expected) << wanted << " ran " << simdPathName(simdPath());
            return;
        }
    ADD_FAILURE() << "QVL_SIMD names no path: " << wanted;
}

} // namespace
