// The staircase filters: the coefficient designer against known responses, the
// level and tilt control, the eight-channel bank and the early two-mix stage.

#include "patcher/contour/FilterStages.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

using namespace GRAPH;
using namespace GRAPH::contour;

namespace {

struct Capture final : CoefficientSink {
    std::vector<std::array<double, 5>> lists;
    void coefficientsIn(MillisecondTime, Values c) override
    {
        std::array<double, 5> a{};
        for (std::size_t i = 0; i < 5 && i < c.size(); ++i)
            a[i] = c[i];
        lists.push_back(a);
    }
};

// |H| in dB at frequency f for the coefficients (a0, a1, a2, b1, b2).
double responseDb(const std::array<double, 5>& c, double f, double rate)
{
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f / rate);
    const std::complex<double> num = c[0] + c[1] * z1 + c[2] * z1 * z1;
    const std::complex<double> den = 1.0 + c[3] * z1 + c[4] * z1 * z1;
    return 20.0 * std::log10(std::abs(num / den));
}

template <class D> struct DesignerRig {
    D designer;
    Capture sink;
    explicit DesignerRig(double rate)
    {
        designer.setSink(&sink);
        designer.initialize();
        designer.prepareToProcess(rate, 64, false);
    }
    void send(std::initializer_list<double> l)
    {
        const std::vector<double> v(l);
        designer.inlet(Values(v.data(), v.size()));
    }
};

} // namespace

TEST(CoeffDesigner, KnownStaircaseAt48k)
{
    const std::array<double, 5> contour{0.128970, -0.236814, 0.108204, -1.881795, 0.883225};
    const std::array<double, 5> early{0.129328, -0.235028, 0.106414, -1.868306, 0.871145};
    DesignerRig<Subpatcher_3299> c(48000.0);
    DesignerRig<Subpatcher_3263> e(48000.0);
    c.send({-12, 0, -3, -6});
    e.send({-12, 0, -3, -6});
    ASSERT_EQ(c.sink.lists.size(), 1u);
    ASSERT_EQ(e.sink.lists.size(), 1u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_NEAR(c.sink.lists[0][i], contour[i], 1e-6) << i;
        EXPECT_NEAR(e.sink.lists[0][i], early[i], 1e-6) << i;
    }
    for (const auto* r : {&c.sink.lists[0], &e.sink.lists[0]}) {
        EXPECT_NEAR(responseDb(*r, 0.0, 48000.0), -12.0, 1e-9);
        EXPECT_NEAR(responseDb(*r, 24000.0, 48000.0), -18.0, 1e-9);
    }
    EXPECT_NEAR(responseDb(c.sink.lists[0], 125.0, 48000.0), -13.55, 0.01);
    EXPECT_NEAR(responseDb(c.sink.lists[0], 1000.0, 48000.0), -16.45, 0.01);
}

TEST(CoeffDesigner, ListShapesAndRateChange)
{
    DesignerRig<Subpatcher_3299> d(48000.0);
    // Nothing stored yet: an empty list designs nothing.
    d.send({});
    EXPECT_TRUE(d.sink.lists.empty());
    // A one-value first list: the band results are still 0.
    d.send({-6});
    ASSERT_EQ(d.sink.lists.size(), 1u);
    for (double v : d.sink.lists[0])
        EXPECT_EQ(v, 0.0);
    // Flat levels pass the input unchanged: a0 = 1, a1 = b1, a2 = b2.
    d.send({0, 0, 0, 0, 99});
    const auto flat = d.sink.lists.back();
    EXPECT_NEAR(flat[0], 1.0, 1e-12);
    EXPECT_NEAR(flat[1], flat[3], 1e-12);
    EXPECT_NEAR(flat[2], flat[4], 1e-12);
    // An empty list re-designs the stored list.
    d.send({});
    EXPECT_EQ(d.sink.lists.back(), flat);
    // A new rate re-designs the stored list with new corners; the same rate does not.
    d.send({-12, 0, -3, -6});
    const std::size_t before = d.sink.lists.size();
    d.designer.prepareToProcess(48000.0, 64, false);
    EXPECT_EQ(d.sink.lists.size(), before);
    d.designer.prepareToProcess(96000.0, 64, false);
    ASSERT_EQ(d.sink.lists.size(), before + 1);
    EXPECT_NEAR(d.designer.kHigh(), std::tan(M_PI * 1000.0 / 96000.0), 1e-15);
    EXPECT_NEAR(d.designer.kLow(), std::tan(M_PI * 125.0 / 96000.0), 1e-15);
    EXPECT_NEAR(responseDb(d.sink.lists.back(), 0.0, 96000.0), -12.0, 1e-9);
    EXPECT_NEAR(responseDb(d.sink.lists.back(), 48000.0, 96000.0), -18.0, 1e-9);
}

TEST(ContourFilterStage, ControlListsGiveTheDesignTable)
{
    struct Row {
        std::vector<double> control;
        std::array<double, 4> design;
    };
    const std::vector<Row> rows = {
        {{0, 0}, {-12, 0, -3, -6}},    {{-50, 25}, {-25.466, -3, -3, -3}}, {{0, 50}, {-14.85, -6, -3, 0}},
        {{20, 0}, {-10.2, 0, -3, -6}}, {{-100, 0}, {-1011, 0, -3, -6}},    {{-100.5, 0, 7}, {-21.045, 0, -3, -6}},
    };
    for (const Row& r : rows) {
        Subpatcher_3305 stage;
        stage.initialize();
        stage.prepareToProcess(48000.0, 64, false);
        list l;
        for (double v : r.control)
            l.push(v);
        stage.filterstage_control_list_set(l);
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_NEAR(stage.control().designList()[i], r.design[i], 1e-3) << r.control[0] << "," << r.control[1];
    }
    // The early control's linear law is 0.12 dB per unit: a = 20 gives 2.4 dB.
    Subpatcher_3272 early;
    early.initialize();
    early.filterstage_control_list_set(list{20, 0});
    EXPECT_NEAR(early.control().designList()[0], 2.4 - 12.0, 1e-12);
    // A one-item list keeps the tilt terms of the last two-item list.
    early.filterstage_control_list_set(list{0});
    EXPECT_NEAR(early.control().designList()[0], -12.0, 1e-12);
    early.filterstage_control_list_set(list{0, 50});
    early.filterstage_control_list_set(list{-50});
    EXPECT_NEAR(early.control().designList()[0], 20.0 * std::log10(0.25) - 0.057 * 50 - 12.0, 1e-12);
    EXPECT_NEAR(early.control().designList()[3], 0.0, 1e-12);
}

TEST(ContourFilterStage, BankIsSilentUntilCoefficientsAndPassesFlatLevels)
{
    Subpatcher_3305 stage;
    stage.initialize();
    stage.prepareToProcess(48000.0, 32, false);
    std::vector<std::vector<double>> in(8, std::vector<double>(32, 1.0)), out(8, std::vector<double>(32, 7.0));
    const double* ip[8];
    double* op[8];
    for (std::size_t k = 0; k < 8; ++k) {
        ip[k] = in[k].data();
        op[k] = out[k].data();
    }
    stage.process(ip, 8, op, 8, 32);
    for (auto& o : out)
        for (double v : o)
            EXPECT_EQ(v, 0.0);
    // A partial coefficient list changes only what it has.
    stage.channels_unpack_list_set(std::vector<double>{0.5, 0.25});
    EXPECT_EQ(stage.section(7).a0, 0.5);
    EXPECT_EQ(stage.section(7).a1, 0.25);
    EXPECT_EQ(stage.section(7).b1, 0.0);
    // With the flat design every channel passes its input.
    stage.designer().inlet(std::vector<double>{0, 0, 0, 0});
    for (std::size_t k = 0; k < 8; ++k)
        for (std::size_t i = 0; i < 32; ++i)
            in[k][i] = std::sin(0.3 * i + k);
    stage.prepareToProcess(48000.0, 32, true);
    stage.process(ip, 8, op, 8, 32);
    for (std::size_t k = 0; k < 8; ++k)
        for (std::size_t i = 0; i < 32; ++i)
            EXPECT_NEAR(out[k][i], in[k][i], 1e-12);
}

TEST(EarlyFilterStage, FixedMixesReachTheirOutputs)
{
    Subpatcher_3272 stage;
    stage.initialize();
    stage.prepareToProcess(48000.0, 4, false);
    stage.channels_unpack2_list_set(std::vector<double>{1, 0, 0, 0, 0}); // pass-through sections
    // Input k alone: (output 0, output 1) factors.
    const double expected[8][2] = {{-0.3, 1}, {1, -0.5}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {0, 1}, {1, 0}};
    for (int k = 0; k < 8; ++k) {
        std::vector<std::vector<double>> in(8, std::vector<double>(4, 0.0));
        in[static_cast<std::size_t>(k)].assign(4, 2.0);
        const double* ip[8];
        for (int j = 0; j < 8; ++j)
            ip[j] = in[static_cast<std::size_t>(j)].data();
        std::vector<double> a(4), b(4);
        double* op[2] = {a.data(), b.data()};
        stage.process(ip, 8, op, 2, 4);
        EXPECT_DOUBLE_EQ(a[3], 2.0 * expected[k][0]) << k;
        EXPECT_DOUBLE_EQ(b[3], 2.0 * expected[k][1]) << k;
    }
}

// The bank gives bit for bit each channel's own run through biquad_tilde_perform,
// for every channel count, runs of any length, in place or not; its states carry
// on across blocks, and a history that went non-finite is cleared.
TEST(BiquadBank, ChannelsSideBySideMatchEachChannelAlone)
{
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int count = 1; count <= 8; ++count) {
        std::array<Biquad, 8> bank{}, alone{};
        for (int k = 0; k < count; ++k) {
            // a stable section: poles of radius 0.9 and below
            const double r = 0.5 + 0.4 * std::abs(u(gen)), w = 3.0 * std::abs(u(gen));
            const double c[5] = {u(gen), u(gen), u(gen), -2.0 * r * std::cos(w), r * r};
            bank[static_cast<std::size_t>(k)].setCoefficients(Values(c, 5));
            alone[static_cast<std::size_t>(k)].setCoefficients(Values(c, 5));
        }
        for (const Index frames : {Index(0), Index(1), Index(31), Index(33), Index(512), Index(97)}) {
            std::vector<std::vector<double>> x(8, std::vector<double>(frames + 1)), a = x, b = x;
            const double* in[8];
            double* out[8];
            Biquad* sections[8];
            const bool inPlace = frames % 2 == 1;
            for (int k = 0; k < 8; ++k) {
                const auto kk = static_cast<std::size_t>(k);
                for (double& v : x[kk])
                    v = u(gen);
                a[kk] = x[kk];
                in[k] = inPlace ? a[kk].data() : x[kk].data();
                out[k] = a[kk].data();
                sections[k] = &bank[kk];
                const Biquad& s = alone[kk];
                biquad_tilde_perform(x[kk].data(), s.a0, s.a1, s.a2, s.b1, s.b2, b[kk].data(), frames, alone[kk]);
            }
            biquad_bank_perform(in, out, sections, count, frames);
            for (int k = 0; k < count; ++k) {
                const auto kk = static_cast<std::size_t>(k);
                for (Index i = 0; i < frames; ++i)
                    ASSERT_EQ(a[kk][i], b[kk][i]) << "channel " << k << " of " << count << ", sample " << i;
                EXPECT_EQ(bank[kk].y1, alone[kk].y1);
                EXPECT_EQ(bank[kk].x2, alone[kk].x2);
            }
        }
    }
    Biquad s;
    const double c[5] = {1.0, 0.0, 0.0, -0.5, 0.0};
    s.setCoefficients(Values(c, 5));
    std::vector<double> x = {1.0, std::numeric_limits<double>::infinity(), 2.0}, y(3);
    const double* in[1] = {x.data()};
    double* out[1] = {y.data()};
    Biquad* sections[1] = {&s};
    biquad_bank_perform(in, out, sections, 1, 3);
    EXPECT_FALSE(std::isfinite(y[2]));
    EXPECT_EQ(s.x1, 0.0);
    EXPECT_EQ(s.y1, 0.0);
}

// A coefficient list [a0, a1, a2, b1, b2] shorter than five changes only the
// coefficients it reaches; a longer one sets the five.
TEST(Biquad, CoefficientListsSetTheCoefficientsTheyReach)
{
    const double list[6] = {1.5, 2.5, 3.5, 4.5, 5.5, 6.5};
    for (std::size_t n = 0; n <= 6; ++n) {
        Biquad s;
        s.a0 = s.a1 = s.a2 = s.b1 = s.b2 = -1.0;
        s.setCoefficients(Values(list, n));
        const double got[5] = {s.a0, s.a1, s.a2, s.b1, s.b2};
        for (std::size_t k = 0; k < 5; ++k)
            EXPECT_EQ(got[k], k < n ? list[k] : -1.0) << n << " values, coefficient " << k;
    }
}
