// What the generated datasets hold: their directions and table, causal responses
// with the measured onsets, smooth neighbours, and the difference between the
// Music and Movie equalisations.
#include "tests/resources/EmbeddedDatasets.h"

#include <gtest/gtest.h>
#include <kissfft/kiss_fftr.h>

#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <set>
#include <string>
#include <vector>

namespace {

// Tests the acoustic content of the generated datasets rather than their file format. The geometry
// tests check the stored directions and the table that maps one-degree cells to them, and show
// that the ten datasets share both. The response tests then use direction indices from that table
// to look at onsets, peaks and band levels. The helpers turn one response into a peak position, an
// onset or a list of band levels, and the spread of such a list measures how flat the response is.
constexpr double pi = std::numbers::pi;

// Tests hold several of these references at once, so a dataset must stay in place while others are
// fetched.
const castor::hrirtools<float>& dataset(const std::string& kind, int rate)
{
    return qvltest::embeddedDataset(kind, rate);
}

// Index of the stored direction at (azimuth, elevation) in degrees, through the table.
int directionAt(const castor::hrirtools<float>& set, float azDeg, float elDeg)
{
    // sph2idx takes radians and gives the cell number; the table then turns that cell into the
    // index of a stored direction.
    std::uint64_t cell = 0;
    castor::sph2idx(azDeg * static_cast<float>(pi / 180), elDeg * static_cast<float>(pi / 180), cell);
    return set.table.values[cell];
}

// Levels in dB of third-octave bands from 250 Hz to 12.5 kHz.
std::vector<double> bandLevels(const float* x, std::size_t taps, int rate)
{
    // The response is padded with zeros to this length, so taps must not exceed 2048; the longest
    // dataset has 558. At 44100 Hz the bins lie 21.5 Hz apart, which puts three of them into the
    // band around 250 Hz.
    const int n = 2048;
    std::vector<float> in(n, 0.0f);
    std::copy(x, x + taps, in.begin());
    std::vector<kiss_fft_cpx> out(n / 2 + 1);
    kiss_fftr_cfg cfg = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    kiss_fftr(cfg, in.data(), out.data());
    kiss_fftr_free(cfg);
    std::vector<double> levels;
    for (double centre = 250.0; centre <= 12600.0; centre *= std::pow(2.0, 1.0 / 3.0)) {
        double sum = 0;
        int count = 0;
        for (int k = 1; k <= n / 2; ++k) {
            const double f = static_cast<double>(k) * rate / n;
            // The edges lie a sixth of an octave to either side, and the upper one is excluded, so
            // neighbouring bands do not count a bin twice.
            if (f >= centre / std::pow(2.0, 1.0 / 6.0) && f < centre * std::pow(2.0, 1.0 / 6.0)) {
                const kiss_fft_cpx& bin = out[static_cast<std::size_t>(k)];
                sum += static_cast<double>(bin.r) * bin.r + static_cast<double>(bin.i) * bin.i;
                ++count;
            }
        }
        // Mean power per bin, so wide bands do not look louder than narrow ones. A band without
        // bins gives -300 dB instead of a division by zero; that would happen around 250 Hz at
        // 192000 Hz, where bins are 93.75 Hz apart.
        levels.push_back(10.0 * std::log10(sum / std::max(count, 1) + 1e-30));
    }
    return levels;
}

// Standard deviation in dB. An overall gain shifts all levels alike and drops out with the mean,
// so this measures the shape of a response and not its loudness. The list must not be empty.
double spread(const std::vector<double>& levels)
{
    double mean = 0;
    for (double v : levels)
        mean += v;
    mean /= static_cast<double>(levels.size());
    double var = 0;
    for (double v : levels)
        var += (v - mean) * (v - mean);
    return std::sqrt(var / static_cast<double>(levels.size()));
}

// Compares magnitudes, and the strict comparison keeps the first of equal peaks. Reads x[0] as its
// starting value, so the length passed in must be at least 1.
std::size_t peakIndex(const float* x, std::size_t n)
{
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i)
        if (std::abs(x[i]) > std::abs(x[best]))
            best = i;
    return best;
}

// First sample reaching a tenth of the response's peak.
std::size_t onsetIndex(const float* x, std::size_t n)
{
    // Relative to the response's own peak, so quiet and loud directions are measured alike. The
    // peak itself reaches this level, and an all-zero response gives 0.
    const float level = 0.1f * std::abs(x[peakIndex(x, n)]);
    for (std::size_t i = 0; i < n; ++i)
        if (std::abs(x[i]) >= level)
            return i;
    return n;
}

const int rates[] = {44100, 48000, 88200, 96000, 192000};

TEST(DatasetContent, DirectionsLieOnSixtyEightRingsFromMinus45To90Degrees)
{
    const auto& set = dataset("music", 44100);
    ASSERT_EQ(set.status, 1);
    // Counts exact float values, so the directions of a ring must share the very same elevation; a
    // rounding difference would show up as an extra ring.
    std::set<float> rings(set.elevation.values.begin(), set.elevation.values.end());
    EXPECT_EQ(rings.size(), 68u);
    EXPECT_NEAR(*rings.begin(), -pi / 4, 1e-6);
    EXPECT_NEAR(*rings.rbegin(), pi / 2, 1e-6);
    int atPole = 0;
    for (std::size_t i = 0; i < set.azimut.numel(); ++i) {
        EXPECT_GE(set.azimut.values[i], 0.0f);
        EXPECT_LT(set.azimut.values[i], static_cast<float>(2 * pi));
        // Azimuth has no meaning straight up, so the pole may be stored only once.
        atPole += set.elevation.values[i] == *rings.rbegin();
    }
    EXPECT_EQ(atPole, 1);
    // all ten share directions and table
    for (const char* kind : {"music", "movie"})
        for (int rate : rates) {
            // Exact equality is wanted: an index found in one dataset can then be used in another,
            // as the flatness test does.
            const auto& other = dataset(kind, rate);
            EXPECT_EQ(other.azimut.values, set.azimut.values);
            EXPECT_EQ(other.elevation.values, set.elevation.values);
            EXPECT_EQ(other.table.values, set.table.values);
        }
}

TEST(DatasetContent, EveryCellNamesTheNearestDirection)
{
    const auto& set = dataset("music", 44100);
    const std::size_t n = set.azimut.numel();
    // Directions become unit vectors, whose dot product is the cosine of the angle between them,
    // so the largest product marks the nearest direction.
    std::vector<double> x(n), y(n), z(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double a = set.azimut.values[i], e = set.elevation.values[i];
        x[i] = std::cos(a) * std::cos(e);
        y[i] = std::sin(a) * std::cos(e);
        z[i] = std::sin(e);
    }
    // every seventh cell, so that all rows and columns are visited
    for (std::size_t cell = 0; cell < 65160; cell += 7) {
        // A cell is row * 360 + column, with one degree per step and row 0 at -90 degrees. Cell
        // 32403 is row 90, column 3: azimuth 3, elevation 0.
        const double a = static_cast<double>(cell % 360) * pi / 180;
        const double e = (static_cast<double>(cell / 360) - 90.0) * pi / 180;
        const double cx = std::cos(a) * std::cos(e), cy = std::sin(a) * std::cos(e), cz = std::sin(e);
        double best = -2;
        for (std::size_t i = 0; i < n; ++i)
            best = std::max(best, cx * x[i] + cy * y[i] + cz * z[i]);
        // The closeness is compared and not the index, so where two directions are equally near
        // the table may name either.
        const std::size_t d = static_cast<std::size_t>(set.table.values[cell]);
        ASSERT_NEAR(cx * x[d] + cy * y[d] + cz * z[d], best, 1e-12) << "cell " << cell;
    }
}

TEST(DatasetContent, ResponsesAreCausalWithTheMeasuredOnsetsAtEveryRate)
{
    // Set in the first pass and compared in all of them, so music must stay the first kind and
    // 44100 the first rate.
    std::size_t frontalPeak44 = 0;
    for (const char* kind : {"music", "movie"}) {
        for (int rate : rates) {
            SCOPED_TRACE(std::string(kind) + " " + std::to_string(rate));
            const auto& set = dataset(kind, rate);
            const double ratio = rate / 44100.0;
            // The same time span at each rate, cut to whole samples: 20 at 44100 Hz, 87 at 192000
            // Hz.
            const std::size_t quiet = static_cast<std::size_t>(20 * ratio); // 0.45 ms
            for (const auto* ear : {&set.left, &set.right}) {
                for (std::uint64_t i = 0; i < ear->rows; ++i) {
                    const float* r = ear->row(i);
                    const float peak = std::abs(r[peakIndex(r, ear->cols)]);
                    float lead = 0;
                    for (std::size_t j = 0; j < quiet; ++j)
                        lead = std::max(lead, std::abs(r[j]));
                    ASSERT_LT(lead, 0.02f * peak) << "direction " << i;
                }
            }
            const auto front = static_cast<std::size_t>(directionAt(set, 0, 0));
            EXPECT_EQ(set.azimut.values[front], 0.0f);
            EXPECT_EQ(set.elevation.values[front], 0.0f);
            // Divided by the ratio below, the position is in samples at 44100 Hz, so the tolerance
            // of 4 means about 0.09 ms at any rate.
            const std::size_t peak = peakIndex(set.left.row(front), set.left.cols);
            if (rate == 44100 && std::string(kind) == "music")
                frontalPeak44 = peak;
            // the frontal peak stays at the same time at every rate
            EXPECT_NEAR(static_cast<double>(peak) / ratio, static_cast<double>(frontalPeak44), 4.0);
        }
    }
}

TEST(DatasetContent, NeighbouringDirectionsSoundAlike)
{
    // Along the horizontal ring the onset moves by at most a sample and the band
    // levels change little; mixing misaligned responses would notch them deeply.
    const auto& set = dataset("music", 44100);
    std::vector<std::size_t> ring;
    for (std::size_t i = 0; i < set.elevation.numel(); ++i)
        if (set.elevation.values[i] == 0.0f)
            ring.push_back(i);
    ASSERT_GT(ring.size(), 100u);
    double worstBand = 0;
    for (std::size_t k = 0; k < ring.size(); ++k) {
        // The modulo pairs the last direction with the first and so closes the circle. Taking
        // consecutive entries as neighbours relies on the ring being stored in order of azimuth.
        const std::size_t a = ring[k], b = ring[(k + 1) % ring.size()];
        for (const auto* ear : {&set.left, &set.right}) {
            // Made signed before subtracting, since the difference of two unsigned indices would
            // wrap when the second onset is later.
            const long da = static_cast<long>(onsetIndex(ear->row(a), ear->cols));
            const long db = static_cast<long>(onsetIndex(ear->row(b), ear->cols));
            EXPECT_LE(std::abs(da - db), 1) << "directions " << a << ", " << b;
            const auto la = bandLevels(ear->row(a), ear->cols, 44100);
            const auto lb = bandLevels(ear->row(b), ear->cols, 44100);
            for (std::size_t j = 0; j < la.size(); ++j)
                worstBand = std::max(worstBand, std::abs(la[j] - lb[j]));
        }
    }
    EXPECT_LT(worstBand, 6.0);
}

TEST(DatasetContent, MusicIsFlatInFrontAndMovieIsFlatOnAverage)
{
    for (int rate : {44100, 96000}) {
        SCOPED_TRACE(rate);
        const auto& music = dataset("music", rate);
        const auto& movie = dataset("movie", rate);
        // One index serves both datasets, because they share their directions.
        const auto front = static_cast<std::size_t>(directionAt(music, 0, 0));
        auto frontal = [&](const castor::hrirtools<float>& s) {
            return spread(bandLevels(s.left.row(front), s.left.cols, rate));
        };
        // average power over all directions (their density is nearly uniform)
        auto diffuse = [&](const castor::hrirtools<float>& s) {
            std::vector<double> power;
            for (std::uint64_t i = 0; i < s.left.rows; i += 3) {
                const auto l = bandLevels(s.left.row(i), s.left.cols, rate);
                // The first direction decides the number of bands.
                if (power.empty())
                    power.assign(l.size(), 0.0);
                for (std::size_t j = 0; j < l.size(); ++j)
                    power[j] += std::pow(10.0, l[j] / 10.0);
            }
            // The sums are not divided by the number of directions: that would lower each level by
            // the same amount, which the spread ignores.
            for (double& p : power)
                p = 10.0 * std::log10(p);
            return spread(power);
        };
        // Each equalisation must be flatter than the other in its own measure by more than 1 dB,
        // so swapped datasets fail both checks.
        EXPECT_LT(frontal(music) + 1.0, frontal(movie));
        EXPECT_LT(diffuse(movie) + 1.0, diffuse(music));
    }
}

} // namespace
