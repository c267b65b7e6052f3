// The dataset holder and the block convolution with the real embedded datasets.
#include "RendererTestSupport.h"
#include "tests/support/AllocCounter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <thread>

using namespace rendertest;

namespace {

constexpr float pi = std::numbers::pi_v<float>;

struct RateCase {
    int rate;
    int block;
    int partition; // the convolution's partition: the transform is twice it
    int parts;     // responses in parts of one partition
};

TEST(DatasetHolder, PreparationLoadsBothKindsAndSizesTheTransform)
{
    // taps: 128 at 44100, 140 at 48000, 256 at 88200, 279 at 96000, 558 at 192000
    // (beyond 128 only where the parts still cover the same taps: 140 and 256)
    const RateCase cases[] = {
        {44100, 512, 128, 1},  {48000, 512, 256, 1}, {88200, 512, 256, 1},  {96000, 512, 128, 3},
        {192000, 512, 128, 5}, {88200, 256, 128, 2}, {192000, 64, 32, 18},  {48000, 4096, 256, 1},
        {48000, 6, 1, 140},    {48000, 256, 128, 2}, {96000, 4096, 128, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " / " + std::to_string(c.block));
        BinauralRenderer r(embedded);
        r.prepare(c.rate, c.block, sectionFormats);
        EXPECT_EQ(r.partitionSize(), c.partition);
        EXPECT_EQ(r.fftSize(), 2 * c.partition);
        EXPECT_EQ(r.responseParts(), c.parts);
        EXPECT_EQ(r.cacheSize(), 2u);
        EXPECT_TRUE(r.isCached("hrtf_movie_hd_" + std::to_string(c.rate) + "_bino"));
        EXPECT_TRUE(r.isCached("hrtf_music_hd_" + std::to_string(c.rate) + "_bino"));
        EXPECT_EQ(r.datasetFormat(), "hrtf_music_hd_%i_bino");
        ASSERT_NE(r.currentDataset(), nullptr);
        EXPECT_EQ(r.currentDataset()->name, "hrtf_music_hd_" + std::to_string(c.rate) + "_bino");
        EXPECT_EQ(r.currentDataset()->bins, c.partition + 1);
    }
}

// Calls of whole blocks on the block's boundaries take partitions of the block
// where that saves products: the parts the responses need, per rate and block.
TEST(DatasetHolder, WholeBlocksTakePartitionsOfTheBlockWhereTheySaveWork)
{
    const RateCase cases[] = {
        {48000, 64, 64, 3},   {96000, 64, 64, 5},   {96000, 512, 512, 1},  {192000, 512, 512, 2},
        {48000, 256, 256, 1}, {44100, 64, 64, 2},   {48000, 512, 256, 1},  {44100, 512, 128, 1},
        {48000, 128, 64, 3},  {96000, 256, 128, 3}, {96000, 4096, 128, 3}, {48000, 6, 1, 140},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " / " + std::to_string(c.block));
        BinauralRenderer r(embedded);
        r.prepare(c.rate, c.block, sectionFormats);
        EXPECT_EQ(r.blockPartitionSize(), c.partition);
        const BinauralDataset* set = r.currentBlockDataset();
        if (c.partition == r.partitionSize()) {
            EXPECT_EQ(set, nullptr); // the same layout serves every call
            continue;
        }
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->layout.parts, c.parts);
        EXPECT_EQ(set->bins, c.partition + 1);
        EXPECT_EQ(set->name, r.currentDataset()->name);
    }
}

// The spectra and the convolution's buffers do not grow with the host's block:
// only the input's delay of half a block and the window do.
TEST(DatasetHolder, MemoryDoesNotGrowWithTheBlockSize)
{
    BinauralRenderer small(embedded), large(embedded);
    small.prepare(48000, 512, sectionFormats);
    large.prepare(48000, 4096, sectionFormats);
    EXPECT_EQ(small.currentDataset(), large.currentDataset()); // one shared copy
    const std::size_t delayAndWindow = (BinauralRenderer::maxSources * (4096 - 512) / 2 + (4096 - 512)) * sizeof(float);
    EXPECT_EQ(large.bufferBytes() - small.bufferBytes(), delayAndWindow);
}

TEST(DatasetHolder, EmptyFormatListReloadsTheCurrentFormat)
{
    BinauralRenderer r(embedded);
    r.prepare(44100, 512, sectionFormats);
    r.selectDataset("hrtf_movie_hd_%i_bino");
    r.prepare(48000, 512, {});
    EXPECT_EQ(r.cacheSize(), 1u);
    EXPECT_TRUE(r.isCached("hrtf_movie_hd_48000_bino"));
    EXPECT_EQ(r.datasetFormat(), "hrtf_movie_hd_%i_bino");
}

TEST(DatasetHolder, SelectingTheCurrentFormatDoesNothingEvenWhenItsDatasetIsMissing)
{
    BinauralRenderer r(embedded);
    r.prepare(32000, 512, sectionFormats);
    EXPECT_EQ(r.cacheSize(), 0u);
    EXPECT_EQ(r.currentDataset(), nullptr);
    r.selectDataset("hrtf_music_hd_%i_bino");
    EXPECT_EQ(r.cacheSize(), 0u);
    EXPECT_EQ(r.datasetFormat(), "hrtf_music_hd_%i_bino");
}

TEST(DatasetHolder, SourcesAreStoredNegatedInRadiansWithPairsSettingTheOutputCount)
{
    BinauralRenderer r(embedded);
    r.prepare(44100, 512, sectionFormats);
    const float az[] = {90, -90, 0}, el[] = {0, 10, -20};
    r.setSources(az, el);
    ASSERT_EQ(r.sourceCount(), 3);
    EXPECT_FLOAT_EQ(r.sourceAzimuth(0), -pi / 2);
    EXPECT_FLOAT_EQ(r.sourceAzimuth(1), pi / 2);
    EXPECT_EQ(r.sourceAzimuth(2), 0.0f);
    EXPECT_TRUE(std::signbit(r.sourceAzimuth(2)));
    EXPECT_FLOAT_EQ(r.sourceElevation(1), 10 * pi / 180);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r.sourceGain(i), 1.0f);
    EXPECT_EQ(r.outputCount(), 2);
    const float pairs[] = {0, 1, 1};
    r.setSources(az, el, {}, pairs);
    EXPECT_EQ(r.outputCount(), 4);
    const float twoOnZero[] = {0, 0};
    r.setSources(std::span(az, 2), std::span(el, 2), {}, twoOnZero);
    EXPECT_EQ(r.outputCount(), 2);
}

TEST(DatasetHolder, SecondRendererSharesTheTransformedDatasets)
{
    BinauralRenderer a(embedded), b(embedded);
    a.prepare(44100, 512, sectionFormats);
    b.prepare(44100, 512, sectionFormats);
    EXPECT_EQ(a.currentDataset(), b.currentDataset());
    BinauralRenderer c(embedded);
    c.prepare(44100, 256, sectionFormats); // the same partition: the same copy
    EXPECT_EQ(c.currentDataset(), a.currentDataset());
    BinauralRenderer d(embedded);
    d.prepare(44100, 64, sectionFormats); // a shorter partition: its own copy
    EXPECT_NE(d.currentDataset(), a.currentDataset());
    EXPECT_EQ(d.fftSize(), 64);
}

// The layouts of one dataset come from one reading of its responses: each is the same
// as a layout loaded alone, one still held is taken up again and only the missing one
// is transformed.
TEST(DatasetHolder, LayoutsReadTogetherEqualLayoutsLoadedAlone)
{
    int size = 0;
    const char* data = BinaryData::getNamedResource("hrtf_music_hd_96000_bino", size);
    ASSERT_NE(data, nullptr);
    const std::span<const char> bytes(data, static_cast<std::size_t>(size));
    const int taps = BinauralDataset::tapsOf(bytes);
    const BinauralDataset::Layout layouts[] = {BinauralDataset::layoutFor(512, taps),
                                               BinauralDataset::blockLayoutFor(512, taps),
                                               BinauralDataset::layoutFor(64, taps)};
    ASSERT_NE(layouts[0].fftSize, layouts[1].fftSize);
    const auto held = BinauralDataset::acquire("music", bytes, std::span(layouts, 1));
    const auto loaded = BinauralDataset::loadCount();
    const auto sets = BinauralDataset::acquire("music", bytes, std::span(layouts));
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[0], held[0]) << "the layout still held is shared";
    EXPECT_EQ(BinauralDataset::loadCount(), loaded + 2) << "only the missing layouts are transformed";
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto alone = BinauralDataset::load("music", bytes, layouts[i]);
        ASSERT_EQ(sets[i]->status, 1);
        ASSERT_EQ(alone->layout.fftSize, sets[i]->layout.fftSize);
        for (int d : {0, 1234, alone->directions - 1})
            for (int ear : {0, 1})
                for (int p = 0; p < alone->layout.parts; ++p)
                    EXPECT_EQ(0, std::memcmp(alone->re(d, ear, p), sets[i]->re(d, ear, p),
                                             2 * static_cast<std::size_t>(alone->stride) * sizeof(float)));
    }
}

// A lookup that hands out the Movie datasets under the Music names as well.
const char* movieUnderBothNames(const char* name, int& size)
{
    std::string movie = name;
    if (const auto at = movie.find("music"); at != std::string::npos)
        movie.replace(at, 5, "movie");
    return BinaryData::getNamedResource(movie.c_str(), size);
}

// Datasets come only through the lookup a renderer is given, and are shared by
// their bytes: the same bytes under two names are one copy.
TEST(DatasetHolder, DatasetsComeFromTheLookupTheRendererIsGiven)
{
    BinauralRenderer none(nullptr);
    none.prepare(44100, 512, sectionFormats);
    EXPECT_EQ(none.cacheSize(), 0u);
    EXPECT_EQ(none.currentDataset(), nullptr);
    const float az[] = {-30}, el[] = {0};
    none.setSources(az, el);
    Signal in(512, 1.0), out(512, 7.0);
    const double* ip[] = {in.data()};
    double* op[] = {out.data()};
    EXPECT_FALSE(none.render(ip, 1, op, 1, 512));

    BinauralRenderer swapped(&movieUnderBothNames), movie(embedded), music(embedded);
    swapped.prepare(44100, 512, sectionFormats); // Music current, with the Movie bytes
    movie.prepare(44100, 512, sectionFormats);
    movie.selectDataset("hrtf_movie_hd_%i_bino");
    music.prepare(44100, 512, sectionFormats);
    EXPECT_EQ(swapped.datasetFormat(), "hrtf_music_hd_%i_bino");
    ASSERT_NE(swapped.currentDataset(), nullptr);
    EXPECT_EQ(swapped.currentDataset(), movie.currentDataset());
    EXPECT_NE(swapped.currentDataset(), music.currentDataset());
}

// --- rendering an impulse --------------------------------------------------------

struct ImpulseCase {
    int rate;
    float listAzimuth;
    float listElevation;
    float datasetAzimuth; // direction whose responses are expected
    float datasetElevation;
    bool leftOnFirst; // output 0 carries the `left` response
};

class ImpulseResponse : public ::testing::TestWithParam<ImpulseCase> {};

TEST_P(ImpulseResponse, OutputsCarryTheScaledResponsesDelayedByHalfABlock)
{
    const ImpulseCase p = GetParam();
    const int block = 512, h = block / 2;
    BinauralRenderer r(embedded);
    r.prepare(p.rate, block, sectionFormats);
    const float az[] = {p.listAzimuth}, el[] = {p.listElevation};
    r.setSources(az, el);
    const std::size_t length = 6 * block;
    std::vector<Signal> in(1, Signal(length, 0.0));
    in[0][100] = 1.0;
    const auto out = renderSignals(r, in, 4, {block}, length);

    const auto& set = reference("music", p.rate);
    const int d = nearest(set, p.datasetAzimuth, p.datasetElevation);
    const double scale = 0.5 * 44100.0 / p.rate;
    Signal expect0(length, 0.0), expect1(length, 0.0);
    convolveInto(expect0, in[0], response(p.leftOnFirst ? set.left : set.right, d), scale, h);
    convolveInto(expect1, in[0], response(p.leftOnFirst ? set.right : set.left, d), scale, h);
    EXPECT_LT(maxAbsDiff(out[0], expect0), 1e-6);
    EXPECT_LT(maxAbsDiff(out[1], expect1), 1e-6);
    EXPECT_GT(peak(out[0]), 0.1 * scale);
    EXPECT_EQ(peak(out[2]), 0.0);
    EXPECT_EQ(peak(out[3]), 0.0);
}

const float nan = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(Directions, ImpulseResponse,
                         ::testing::Values(
                             // list azimuth -90 is dataset azimuth +90: `left` on output 0
                             ImpulseCase{44100, -90, 0, pi / 2, 0, true}, ImpulseCase{48000, -90, 0, pi / 2, 0, true},
                             ImpulseCase{192000, -90, 0, pi / 2, 0, true},
                             // +90 mirrors: the responses of +90 with the ears exchanged
                             ImpulseCase{44100, 90, 0, pi / 2, 0, false}, ImpulseCase{96000, 90, 0, pi / 2, 0, false},
                             // azimuth exactly 0 takes the mirror side
                             ImpulseCase{44100, 0, 0, 0, 0, false},
                             // elevations beyond the pole and NaN render straight up
                             ImpulseCase{44100, -30, 120, pi / 6, pi / 2, true},
                             ImpulseCase{88200, -30, nan, pi / 6, pi / 2, true}));

// --- streams ------------------------------------------------------------------------

std::vector<Signal> noise(int channels, std::size_t length, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Signal> s(static_cast<std::size_t>(channels), Signal(length));
    for (auto& c : s)
        for (double& v : c)
            v = u(gen);
    return s;
}

struct BlockPattern {
    const char* name;
    int rate;
    int block;
    std::vector<int> blocks;
};

class ConstantDirections : public ::testing::TestWithParam<BlockPattern> {};

// Three sources, two on pair 0 and one on pair 1, with gains: any block boundaries
// (whole blocks, hops, or shorter and irregular engine blocks) give one long linear
// convolution delayed by H, with responses shorter or longer than the block.
TEST_P(ConstantDirections, EqualOneLongLinearConvolution)
{
    const int rate = GetParam().rate, block = GetParam().block, h = block / 2;
    BinauralRenderer r(embedded);
    r.prepare(rate, block, sectionFormats);
    const float az[] = {-30, 45, 135}, el[] = {0, 20, -35}, gains[] = {1.0f, 0.5f, 2.0f}, pairs[] = {0, 0, 1};
    r.setSources(az, el, gains, pairs);
    const std::size_t length = 5120;
    const auto in = noise(3, length, 7);
    const auto out = renderSignals(r, in, 4, GetParam().blocks, length);

    const auto& set = reference("music", rate);
    const double scale = 0.5 * 44100.0 / rate;
    std::vector<Signal> expect(4, Signal(length, 0.0));
    for (std::size_t i = 0; i < 3; ++i) {
        const float a = -az[i] * pi / 180;
        const int d = nearest(set, std::abs(a), el[i] * pi / 180);
        const bool direct = a > 0;
        const std::size_t c = 2 * static_cast<std::size_t>(pairs[i]);
        convolveInto(expect[c], in[i], response(direct ? set.left : set.right, d), scale * gains[i], h);
        convolveInto(expect[c + 1], in[i], response(direct ? set.right : set.left, d), scale * gains[i], h);
    }
    for (std::size_t c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        EXPECT_GT(peak(expect[c]), 0.1);
        EXPECT_LT(maxAbsDiff(out[c], expect[c]), 2e-5);
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, ConstantDirections,
                         ::testing::Values(BlockPattern{"whole", 48000, 256, {256}},
                                           BlockPattern{"hops", 48000, 256, {128}},
                                           BlockPattern{"short", 48000, 256, {32}},
                                           BlockPattern{"irregular", 48000, 256, {256, 64, 1, 100, 128, 7, 256, 200}},
                                           BlockPattern{"long", 48000, 256, {1024}},
                                           BlockPattern{"partsWhole", 96000, 64, {64}},
                                           BlockPattern{"partsIrregular", 96000, 64, {64, 16, 3, 45, 64, 32}}),
                         [](const auto& pattern) { return std::string(pattern.param.name); });

// Moving a source between blocks cross-fades over H samples: the output of a slow
// sine has no step at the change.
TEST(BinauralRenderer, DirectionChangeBetweenBlocksGivesNoStep)
{
    struct Case {
        int rate;
        int block;
        int frames; // engine block
    };
    const std::size_t length = 8192, change = 4096;
    for (const Case c : {Case{44100, 512, 512}, Case{44100, 512, 64}, Case{96000, 64, 64}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.block) + " " + std::to_string(c.frames));
        BinauralRenderer r(embedded);
        r.prepare(c.rate, c.block, sectionFormats);
        std::vector<Signal> in(1, Signal(length));
        for (std::size_t n = 0; n < length; ++n)
            in[0][n] = std::sin(2 * std::numbers::pi * 200.0 * static_cast<double>(n) / c.rate);
        const float el[] = {0};
        const float left[] = {-90}, right[] = {90};
        r.setSources(left, el);
        std::vector<Signal> out(2, Signal(length));
        for (std::size_t pos = 0; pos < length; pos += static_cast<std::size_t>(c.frames)) {
            if (pos == change)
                r.setSources(right, el);
            const double* ip[] = {in[0].data() + pos};
            double* op[] = {out[0].data() + pos, out[1].data() + pos};
            r.render(ip, 1, op, 2, c.frames);
        }
        // the largest sample-to-sample change anywhere stays near that of a steady
        // sine of the output's level, plus what a sin^2 fade over H samples between
        // two signals of that level adds (a hard switch would jump by up to twice it)
        const int h = c.block / 2;
        for (const Signal& o : out) {
            double steadyStep = 0, worstStep = 0;
            for (std::size_t n = 1024; n + 1 < length; ++n) {
                const double step = std::abs(o[n + 1] - o[n]);
                worstStep = std::max(worstStep, step);
                if (n < change - 512 || n > change + 1536)
                    steadyStep = std::max(steadyStep, step);
            }
            const double fade = h < 256 ? std::numbers::pi * peak(o) / h : 0.0;
            EXPECT_LT(worstStep, 1.2 * steadyStep + fade);
            EXPECT_GT(steadyStep, 0.0);
        }
        // and the sides really changed: the ears' signals are exchanged
        auto part = [&](int c2, std::size_t from, std::size_t to) {
            return peak(Signal(out[static_cast<std::size_t>(c2)].begin() + static_cast<std::ptrdiff_t>(from),
                               out[static_cast<std::size_t>(c2)].begin() + static_cast<std::ptrdiff_t>(to)));
        };
        const double before0 = part(0, 1024, change - 512), before1 = part(1, 1024, change - 512);
        const double after0 = part(0, change + 2048, length), after1 = part(1, change + 2048, length);
        EXPECT_NEAR(before0, after1, 2e-3 * before0);
        EXPECT_NEAR(before1, after0, 2e-3 * before1);
        EXPECT_GT(std::abs(before0 - before1), 1e-2 * before0);
    }
}

// The windowed frames, computed directly: every hop of H samples starts a frame
// of N input samples, weighted by the sin^2 window and convolved with the
// responses of the direction and dataset in force when the hop starts, and the
// frames' results are summed. Directions move between calls and the dataset
// switches; the renderer must give exactly this sum, whatever its calls' lengths.
TEST(BinauralRenderer, MovingSourcesEqualTheSumOfWindowedFrames)
{
    struct Case {
        int rate;
        int block;
        int call;    // samples per render call
        int changes; // directions change every this many samples
    };
    for (const Case c : {Case{48000, 256, 256, 256}, Case{48000, 256, 64, 128}, Case{96000, 64, 64, 64},
                         Case{96000, 64, 64, 1024} /* long enough to hold steady */, Case{192000, 512, 512, 1024},
                         Case{48000, 4096, 4096, 4096}, Case{44100, 512, 37, 512}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.block) + " " + std::to_string(c.call));
        const int n = c.block, h = n / 2;
        const std::size_t length = static_cast<std::size_t>(std::max(6 * n, 6144));
        const auto in = noise(2, length, 11);
        const float gains[] = {1.0f, 0.7f}, pairs[] = {0, 1}, el[] = {0, 15};
        // The directions (list azimuths) and dataset in force from sample `at` on.
        struct State {
            float az[2];
            bool movie;
        };
        auto stateAt = [&](std::size_t at) {
            const int k = static_cast<int>(at / static_cast<std::size_t>(c.changes));
            return State{{static_cast<float>(-90 + 37 * (k % 5)), static_cast<float>(120 - 50 * (k % 3))},
                         (k / 4) % 2 == 1};
        };
        BinauralRenderer r(embedded);
        r.prepare(c.rate, n, sectionFormats);
        std::vector<Signal> out(4, Signal(length, 0.0));
        for (std::size_t pos = 0; pos < length;) {
            const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(c.call), length - pos);
            // a call never spans a change (changes fall on call boundaries or inside
            // the odd-length calls, where the state of the call's first sample holds)
            const State st = stateAt(pos);
            r.selectDataset(st.movie ? "hrtf_movie_hd_%i_bino" : "hrtf_music_hd_%i_bino");
            r.setSources(st.az, el, gains, pairs);
            const double* ip[] = {in[0].data() + pos, in[1].data() + pos};
            double* op[] = {out[0].data() + pos, out[1].data() + pos, out[2].data() + pos, out[3].data() + pos};
            r.render(ip, 2, op, 4, static_cast<int>(count));
            pos += count;
        }

        // The state of the call that holds sample `at`.
        auto callState = [&](std::size_t at) {
            return stateAt(at / static_cast<std::size_t>(c.call) * static_cast<std::size_t>(c.call));
        };
        const double scale = 0.5 * 44100.0 / c.rate;
        std::vector<Signal> expect(4, Signal(length, 0.0));
        for (std::size_t t = 0; t * static_cast<std::size_t>(h) < length; ++t) {
            const State st = callState(t * static_cast<std::size_t>(h));
            const auto& set = reference(st.movie ? "movie" : "music", c.rate);
            for (int i = 0; i < 2; ++i) {
                // frame t: input from (t - 1) H on, its result from t H on
                Signal frame(static_cast<std::size_t>(n), 0.0);
                for (int j = 0; j < n; ++j) {
                    const long at = static_cast<long>(t) * h - h + j;
                    if (at < 0 || at >= static_cast<long>(length))
                        continue;
                    const double w = std::sin(std::numbers::pi * j / n);
                    frame[static_cast<std::size_t>(j)] = static_cast<double>(static_cast<float>(w * w)) *
                                                         in[static_cast<std::size_t>(i)][static_cast<std::size_t>(at)];
                }
                const float a = -st.az[i] * pi / 180;
                const int d = nearest(set, std::abs(a), el[i] * pi / 180);
                const bool direct = a > 0;
                const int o = 2 * static_cast<int>(pairs[i]);
                convolveInto(expect[static_cast<std::size_t>(o)], frame, response(direct ? set.left : set.right, d),
                             scale * gains[i], static_cast<int>(t) * h);
                convolveInto(expect[static_cast<std::size_t>(o + 1)], frame, response(direct ? set.right : set.left, d),
                             scale * gains[i], static_cast<int>(t) * h);
            }
        }
        for (int o = 0; o < 4; ++o) {
            SCOPED_TRACE(o);
            EXPECT_GT(peak(expect[static_cast<std::size_t>(o)]), 0.05);
            EXPECT_LT(maxAbsDiff(out[static_cast<std::size_t>(o)], expect[static_cast<std::size_t>(o)]), 2e-5);
        }
    }
}

// Whole blocks (partitions of the block) and shorter calls (partitions of at most
// H) interleave in any order: what one left keeps ringing out beside the other, so
// the output equals that of calls that are never whole, while directions and the
// dataset change between blocks.
TEST(BinauralRenderer, WholeBlocksAndShorterCallsInterleaveSeamlessly)
{
    struct Case {
        int rate;
        int block;
    };
    for (const Case c : {Case{48000, 64}, Case{96000, 64}, Case{96000, 512}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.block));
        const int n = c.block;
        // whole blocks, short runs back to a block boundary, several blocks in one call
        const std::vector<int> mixed = {n, n, n / 4, n / 2, n / 4, 3 * n, n / 2 + 3, n / 2 - 3, n, 5, n - 5, 2 * n};
        const std::size_t length = 40 * static_cast<std::size_t>(n);
        const auto in = noise(3, length, 21);
        const float gains[] = {1.0f, 0.5f, 2.0f}, pairs[] = {0, 1, 1}, el[] = {0, 20, -35};
        auto render = [&](const std::vector<int>& calls) {
            BinauralRenderer r(embedded);
            r.prepare(c.rate, n, sectionFormats);
            std::vector<Signal> out(4, Signal(length, 0.0));
            std::size_t pos = 0;
            for (std::size_t k = 0; pos < length; ++k) {
                // a new state at every third block boundary: calls end there
                const std::size_t every = 3 * static_cast<std::size_t>(n);
                const int state = static_cast<int>(pos / every);
                const int frames = static_cast<int>(std::min<std::size_t>(
                    static_cast<std::size_t>(calls[k % calls.size()]), (pos / every + 1) * every - pos));
                const float az[] = {static_cast<float>(-90 + 41 * (state % 5)),
                                    static_cast<float>(60 - 35 * (state % 3)), 135.0f};
                r.selectDataset(state % 4 == 3 ? "hrtf_movie_hd_%i_bino" : "hrtf_music_hd_%i_bino");
                r.setSources(az, el, gains, pairs);
                const double* ip[] = {in[0].data() + pos, in[1].data() + pos, in[2].data() + pos};
                double* op[] = {out[0].data() + pos, out[1].data() + pos, out[2].data() + pos, out[3].data() + pos};
                r.render(ip, 3, op, 4, frames);
                pos += static_cast<std::size_t>(frames);
            }
            return out;
        };
        // calls that all start a whole block render it in the whole blocks' layout
        const auto whole = render({n});
        const auto shorter = render({n / 4});
        const auto interleaved = render(mixed);
        for (int o = 0; o < 4; ++o) {
            SCOPED_TRACE(o);
            const Signal& ref = shorter[static_cast<std::size_t>(o)];
            EXPECT_GT(peak(ref), 0.05);
            EXPECT_LT(maxAbsDiff(whole[static_cast<std::size_t>(o)], ref), 2e-6);
            EXPECT_LT(maxAbsDiff(interleaved[static_cast<std::size_t>(o)], ref), 2e-6);
        }
    }
}

// Forgetting the sound leaves the renderer as silence would have: what follows renders
// bit for bit as in a renderer that heard nothing, at once (no fade-in), with whole
// blocks and with calls of any length.
TEST(BinauralRenderer, ClearingTheSoundEqualsHavingHeardSilence)
{
    struct Case {
        int rate, block;
        std::vector<int> calls;
    };
    for (const Case& c : {Case{48000, 512, {512}}, Case{96000, 64, {64, 17, 47}}, Case{44100, 256, {100, 256}}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, block " + std::to_string(c.block));
        const float az[] = {-30, 100, 170}, el[] = {0, 20, -10};
        BinauralRenderer heard(embedded), quiet(embedded);
        for (BinauralRenderer* r : {&heard, &quiet}) {
            r->prepare(c.rate, c.block, sectionFormats);
            r->setSources(az, el);
        }
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> noise(-1.0, 1.0);
        std::vector<Signal> sound(3, Signal(static_cast<std::size_t>(c.rate / 4)));
        for (Signal& s : sound)
            for (double& v : s)
                v = noise(rng);
        const std::vector<Signal> silence(3, Signal(sound[0].size(), 0.0));
        renderSignals(heard, sound, 2, c.calls, sound[0].size());
        renderSignals(quiet, silence, 2, c.calls, sound[0].size());
        heard.clearSignals();
        const auto afterSound = renderSignals(heard, sound, 2, c.calls, sound[0].size());
        const auto afterSilence = renderSignals(quiet, sound, 2, c.calls, sound[0].size());
        for (std::size_t o = 0; o < 2; ++o) {
            EXPECT_EQ(afterSound[o], afterSilence[o]) << "output " << o;
            EXPECT_GT(peak(afterSound[o]), 0.01);
        }
    }
}

TEST(BinauralRenderer, MovieAndMusicRenderDifferently)
{
    const int rate = 44100, block = 512;
    const std::size_t length = 8 * block;
    const auto in = noise(1, length, 3);
    std::vector<Signal> outs[2];
    for (int k = 0; k < 2; ++k) {
        BinauralRenderer r(embedded);
        r.prepare(rate, block, sectionFormats);
        r.selectDataset(k == 0 ? "hrtf_music_hd_%i_bino" : "hrtf_movie_hd_%i_bino");
        const float az[] = {-30}, el[] = {0};
        r.setSources(az, el);
        outs[k] = renderSignals(r, in, 2, {block}, length);
    }
    EXPECT_GT(maxAbsDiff(outs[0][0], outs[1][0]), 0.1 * peak(outs[0][0]));
}

TEST(BinauralRenderer, RateWithoutDatasetRendersNothing)
{
    BinauralRenderer r(embedded);
    r.prepare(32000, 512, sectionFormats);
    const float az[] = {-30}, el[] = {0};
    r.setSources(az, el);
    std::vector<Signal> in(1, Signal(512, 1.0));
    Signal o(512, 7.0);
    const double* ip[] = {in[0].data()};
    double* op[] = {o.data()};
    EXPECT_FALSE(r.render(ip, 1, op, 1, 512));
    EXPECT_EQ(o[0], 7.0); // left to the section, which writes silence
}

TEST(BinauralRenderer, RenderingAllocatesNothing)
{
    const int block = 256;
    BinauralRenderer r(embedded);
    r.prepare(48000, block, sectionFormats);
    const std::size_t length = 4 * block;
    const auto in = noise(40, length, 5);
    std::vector<Signal> out(4, Signal(length));
    std::vector<const double*> ip(40);
    std::vector<double*> op(4);
    std::vector<float> az(40), el(40), pairs(40);
    for (int i = 0; i < 40; ++i) {
        az[static_cast<std::size_t>(i)] = static_cast<float>(i * 9 - 180);
        el[static_cast<std::size_t>(i)] = static_cast<float>((i % 7) * 15 - 45);
        pairs[static_cast<std::size_t>(i)] = static_cast<float>(i % 2);
    }
    r.setSources(az, el, {}, pairs);
    qvltest::AllocationScope scope;
    const int sizes[] = {block, block / 2, 32, block, 7, block};
    std::size_t pos = 0;
    for (int k = 0; k < 6; ++k) {
        r.selectDataset(k % 2 ? "hrtf_movie_hd_%i_bino" : "hrtf_music_hd_%i_bino");
        az[0] += 1.0f;
        r.setSources(std::span(az).first(static_cast<std::size_t>(20 + k * 4)), el, {}, pairs);
        for (int i = 0; i < 40; ++i)
            ip[static_cast<std::size_t>(i)] = in[static_cast<std::size_t>(i)].data() + pos;
        for (int c = 0; c < 4; ++c)
            op[static_cast<std::size_t>(c)] = out[static_cast<std::size_t>(c)].data() + pos;
        r.render(ip.data(), 40, op.data(), 4, sizes[k]);
        pos += static_cast<std::size_t>(sizes[k]);
    }
    EXPECT_EQ(scope.count(), 0u);
}

} // namespace

// A prepared renderer holds every format's dataset: a format selected on the audio thread
// takes nothing from the heap, and whole blocks take their own layout from the block it
// is selected in, as everywhere.
TEST(DatasetHolder, EveryFormatIsReadyOnceThePreparationReturns)
{
    const int rate = 44100, block = 128;
    BinauralRenderer r(embedded);
    r.prepare(rate, block, sectionFormats);
    ASSERT_NE(r.currentDataset(), nullptr);
    EXPECT_TRUE(r.isCached("hrtf_movie_hd_44100_bino"));
    EXPECT_EQ(r.cacheSize(), 2u);
    const float az[] = {-30}, el[] = {0};
    r.setSources(az, el);
    qvltest::AllocationScope heap;
    r.selectDataset("hrtf_movie_hd_%i_bino");
    EXPECT_EQ(heap.count(), 0u);
    ASSERT_NE(r.currentDataset(), nullptr);
    EXPECT_EQ(r.currentDataset()->name, "hrtf_movie_hd_44100_bino");
    EXPECT_NE(r.currentBlockDataset(), nullptr);
}

// Where whole blocks have a layout of their own (the plug-in's engine blocks at 44.1 and
// 192 kHz), a renderer that takes whole blocks only holds every format in their layout
// (the partitions' without spectra, which it never reads) and sounds, bit for bit, as
// one that holds both layouts. A call of another length renders nothing there.
TEST(DatasetHolder, WholeBlocksOnlySoundThroughTheirOwnLayoutFromTheFirstBlock)
{
    const int rate = 44100, block = 128, blocks = 24;
    const std::string movie = "hrtf_movie_hd_%i_bino";
    const auto in = noise(1, static_cast<std::size_t>(blocks * block), 7);
    Signal out[2][2];
    for (int wholeOnly = 0; wholeOnly < 2; ++wholeOnly) {
        BinauralRenderer r(embedded);
        r.takeWholeBlocksOnly(wholeOnly != 0);
        r.prepare(rate, block, sectionFormats);
        const float az[] = {-30, 75}, el[] = {0, 20};
        r.setSources(az, el);
        r.selectDataset(movie);
        if (wholeOnly != 0) {
            ASSERT_NE(r.currentDataset(), nullptr);
            EXPECT_EQ(r.currentDataset()->name, "hrtf_movie_hd_44100_bino");
            EXPECT_FALSE(r.currentDataset()->layout.spectra);
            EXPECT_NE(r.currentBlockDataset(), nullptr);
        }
        for (auto& o : out[wholeOnly])
            o.assign(in[0].size(), 0.0);
        for (int b = 0; b < blocks; ++b) {
            const std::size_t at = static_cast<std::size_t>(b * block);
            const double* ip[] = {in[0].data() + at};
            double* op[] = {out[wholeOnly][0].data() + at, out[wholeOnly][1].data() + at};
            ASSERT_TRUE(r.render(ip, 1, op, 2, block));
        }
        if (wholeOnly != 0) {
            Signal half(block / 2, 1.0);
            const double* ip[] = {in[0].data()};
            double* op[] = {half.data()};
            EXPECT_FALSE(r.render(ip, 1, op, 1, block / 2));
            EXPECT_EQ(half, Signal(block / 2, 1.0)) << "a shorter call wrote something";
        }
    }
    ASSERT_GT(peak(out[0][0]), 0.01);
    for (int o = 0; o < 2; ++o)
        EXPECT_EQ(out[1][o], out[0][o]) << "output " << o << ": " << maxAbsDiff(out[1][o], out[0][o]);
}
