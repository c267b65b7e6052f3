// What the renderer does with what it cannot render: silence for that part, never
// an access outside its buffers.
#include "RendererTestSupport.h"

#include <gtest/gtest.h>

#include <limits>

using namespace rendertest;

namespace {

const float nan = std::numeric_limits<float>::quiet_NaN();

TEST(RendererFaults, BlockSizesBelowTwoRenderNothing)
{
    for (int block : {0, 1}) {
        BinauralRenderer r(embedded);
        r.prepare(44100, block, sectionFormats);
        const float az[] = {-30}, el[] = {0};
        r.setSources(az, el);
        Signal in(4, 1.0), out(4, 3.0);
        const double* ip[] = {in.data()};
        double* op[] = {out.data()};
        EXPECT_FALSE(r.render(ip, 1, op, 1, 4));
        EXPECT_EQ(out[0], 3.0);
    }
}

TEST(RendererFaults, NoSourcesOrNoSourcesSetRenderNothing)
{
    BinauralRenderer r(embedded);
    r.prepare(44100, 64, sectionFormats);
    Signal in(64, 1.0), out(64, 0.0);
    const double* ip[] = {in.data()};
    double* op[] = {out.data(), out.data()};
    EXPECT_FALSE(r.render(ip, 1, op, 2, 64)); // sources never set
    r.setSources({}, {});
    EXPECT_FALSE(r.render(ip, 1, op, 2, 64));
}

// Sources that cannot be rendered (NaN azimuth, pair out of range, beyond the
// inputs) add nothing; the others render exactly as they would alone.
TEST(RendererFaults, UnrenderableSourcesAreSilentAndTheOthersUnaffected)
{
    const int block = 128;
    const std::size_t length = 8 * block;
    std::vector<Signal> in(4, Signal(length));
    for (std::size_t i = 0; i < in.size(); ++i)
        for (std::size_t n = 0; n < length; ++n)
            in[i][n] = std::sin(0.01 * static_cast<double>((i + 1) * n));

    BinauralRenderer alone(embedded);
    alone.prepare(44100, block, sectionFormats);
    const float az1[] = {-30}, el1[] = {10};
    alone.setSources(az1, el1);
    const auto expect = renderSignals(alone, {in[0]}, 2, {block}, length);

    struct Case {
        const char* what;
        float azimuth;
        float pair;
    };
    for (const Case c : {Case{"nan azimuth", nan, 0}, Case{"negative pair", 40, -3}, Case{"huge pair", 40, 1e9f},
                         Case{"nan pair", 40, nan}}) {
        SCOPED_TRACE(c.what);
        BinauralRenderer r(embedded);
        r.prepare(44100, block, sectionFormats);
        const float az[] = {-30, c.azimuth}, el[] = {10, 0}, pairs[] = {0, c.pair};
        r.setSources(az, el, {}, pairs);
        EXPECT_EQ(r.outputCount(), 2);
        const auto out = renderSignals(r, {in[0], in[1]}, 2, {block}, length);
        EXPECT_EQ(maxAbsDiff(out[0], expect[0]), 0.0);
        EXPECT_EQ(maxAbsDiff(out[1], expect[1]), 0.0);
    }

    // three sources but one input: the others are never read
    BinauralRenderer r(embedded);
    r.prepare(44100, block, sectionFormats);
    const float az[] = {-30, 50, 70}, el[] = {10, 0, 0};
    r.setSources(az, el);
    const auto out = renderSignals(r, {in[0]}, 2, {block}, length);
    EXPECT_EQ(maxAbsDiff(out[0], expect[0]), 0.0);
}

// Preparing again frees the datasets no renderer holds any more; frames kept from
// before must not sound with them.
TEST(RendererFaults, PreparingAgainInTheMiddleOfTheSoundIsSafe)
{
    BinauralRenderer r(embedded);
    const float az[] = {-30, 100}, el[] = {0, 20};
    std::vector<Signal> in(2, Signal(1024, 0.3));
    for (int round = 0; round < 3; ++round) {
        r.prepare(96000, 64, sectionFormats); // responses in five parts
        r.setSources(az, el);
        const auto out = renderSignals(r, in, 2, {64, 16}, 1024);
        for (const Signal& o : out) {
            EXPECT_GT(peak(o), 0.0);
            for (double v : o)
                ASSERT_TRUE(std::isfinite(v));
        }
    }
}

TEST(RendererFaults, MoreThanFortySourcesKeepTheFirstForty)
{
    BinauralRenderer r(embedded);
    r.prepare(44100, 64, sectionFormats);
    std::vector<float> az(50, 10.0f), el(50, 0.0f);
    r.setSources(az, el);
    EXPECT_EQ(r.sourceCount(), BinauralRenderer::maxSources);
    std::vector<Signal> in(50, Signal(64, 0.5));
    const auto out = renderSignals(r, in, 2, {64}, 64);
    EXPECT_GT(peak(out[0]) + peak(out[1]), 0.0);
}

TEST(RendererFaults, PairsBeyondTheOutputsAreComputedButNotWritten)
{
    BinauralRenderer r(embedded);
    r.prepare(44100, 64, sectionFormats);
    const float az[] = {-30, 30}, el[] = {0, 0}, pairs[] = {0, 3};
    r.setSources(az, el, {}, pairs);
    EXPECT_EQ(r.outputCount(), 8);
    std::vector<Signal> in(2, Signal(256, 0.25));
    const auto out = renderSignals(r, in, 2, {64}, 256); // only two output buffers
    EXPECT_GT(peak(out[0]), 0.0);
}

// 26 channels, the first `sounding` of them tones, the rest silent, and their
// directions all around.
struct ChangingSources {
    static constexpr int count = 26, block = 128;
    ChangingSources(std::size_t length, int sounding) : in(count, Signal(length, 0.0)), az(count), el(count, 0.0f)
    {
        for (int i = 0; i < count; ++i) {
            for (std::size_t n = 0; i < sounding && n < length; ++n)
                in[static_cast<std::size_t>(i)][n] =
                    std::cos(0.003 * static_cast<double>(static_cast<std::size_t>(i + 2) * n));
            az[static_cast<std::size_t>(i)] = static_cast<float>(i * 13 - 160);
        }
    }
    // The outputs of `first` sources over the first half and `then` over the second.
    std::vector<Signal> render(int first, int then) const
    {
        const std::size_t length = in[0].size(), half = length / 2;
        BinauralRenderer r(embedded);
        r.prepare(44100, block, sectionFormats);
        r.setSources(std::span(az).first(static_cast<std::size_t>(first)),
                     std::span(el).first(static_cast<std::size_t>(first)));
        auto out = renderSignals(r, in, 2, {block}, half);
        r.setSources(std::span(az).first(static_cast<std::size_t>(then)),
                     std::span(el).first(static_cast<std::size_t>(then)));
        std::vector<Signal> rest(in.size());
        for (std::size_t i = 0; i < in.size(); ++i)
            rest[i] = Signal(in[i].begin() + static_cast<std::ptrdiff_t>(half), in[i].end());
        const auto second = renderSignals(r, rest, 2, {block}, length - half);
        for (std::size_t c = 0; c < out.size(); ++c)
            out[c].insert(out[c].end(), second[c].begin(), second[c].end());
        return out;
    }
    std::vector<Signal> in;
    std::vector<float> az, el;
};

// Adding sources keeps the frames and history of those that stay: the first
// sources sound exactly as if the new ones had been there, silent, all along.
TEST(RendererFaults, GrowingTheSourceCountKeepsTheExistingSources)
{
    const ChangingSources scene(8 * ChangingSources::block, 24);
    const auto expect = scene.render(26, 26), growing = scene.render(24, 26);
    for (std::size_t c = 0; c < 2; ++c)
        EXPECT_EQ(maxAbsDiff(growing[c], expect[c]), 0.0);
}

// Removed sources fall silent: once what they had sent to the outputs has rung out
// (one block), the outputs are those of the sources that stay alone, long after the
// renderer had settled into its steady state with all of them.
TEST(RendererFaults, RemovedSourcesFallSilent)
{
    constexpr int block = ChangingSources::block;
    const ChangingSources scene(16 * block, 26);
    const auto expect = scene.render(24, 24), shrinking = scene.render(26, 24);
    for (std::size_t c = 0; c < 2; ++c) {
        const auto settled = static_cast<std::ptrdiff_t>(9 * block);
        const Signal left(shrinking[c].begin() + settled, shrinking[c].end());
        const Signal alone(expect[c].begin() + settled, expect[c].end());
        EXPECT_GT(peak(alone), 0.1);
        EXPECT_EQ(maxAbsDiff(left, alone), 0.0) << "output " << c;
    }
}

} // namespace

#if defined(__SSE__)
#include <xmmintrin.h>

namespace {

// Denormal samples are flushed while a block renders (no slow denormal arithmetic
// in the transforms), and the caller's floating-point mode comes back afterwards.
TEST(RendererFaults, DenormalsAreFlushedDuringRenderingOnly)
{
    BinauralRenderer r(embedded);
    r.prepare(44100, 64, sectionFormats);
    const float az[] = {-30}, el[] = {0};
    r.setSources(az, el);
    std::vector<Signal> in(1, Signal(512, 1e-40));
    const unsigned before = _mm_getcsr();
    const auto out = renderSignals(r, in, 2, {64}, 512);
    EXPECT_EQ(_mm_getcsr(), before);
    EXPECT_EQ(peak(out[0]), 0.0);
    EXPECT_EQ(peak(out[1]), 0.0);
}

} // namespace
#endif
