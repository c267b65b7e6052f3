/*
 * Builds the input that the engines share: source positions, noise, and pointers to the measured
 * responses of each source's two ears. A scene and a dataset go into responsesOf, whose result
 * points into the dataset rather than holding copies. Those pointers last only as long as that
 * dataset stays loaded.
 */
#include "bench/renderer/BenchScene.h"

#include "resources/BinaryData.h"

#include "castor/grid.h"

#include <cmath>
#include <cstdint>
#include <istream>
#include <memory>
#include <random>

namespace rendererbench {

const std::vector<std::string> formats = {"hrtf_movie_hd_%i_bino", "hrtf_music_hd_%i_bino"};

Scene makeScene(int count)
{
    Scene s;
    for (int i = 0; i < count; ++i) {
        // Integer steps around the circle: 4 sources stand at -180, -90, 0 and 90 degrees.
        // Elevations repeat -40, -20, 0, 20, 40.
        s.azimuth.push_back(static_cast<float>(-180 + (i * 360) / count));
        s.elevation.push_back(static_cast<float>((i % 5) * 20 - 40));
        s.pair.push_back(i < 2 ? 0.0f : 1.0f);
    }
    return s;
}

// The scene with every source a few measured directions on: directions move
// between the two.
Scene turned(Scene s)
{
    for (float& a : s.azimuth)
        a += 15.0f;
    return s;
}

// `count` channels of `length` noise samples.
std::vector<std::vector<double>> makeNoise(int count, int length, unsigned seed)
{
    // The generator is seeded on each call, so equal arguments give equal noise.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<std::vector<double>> x(static_cast<std::size_t>(count),
                                       std::vector<double>(static_cast<std::size_t>(length)));
    for (auto& c : x)
        for (double& v : c)
            v = u(gen);
    return x;
}

const castor::hrirtools<float>& dataset(int rate)
{
    // One set is kept at a time. Asking for another rate destroys the previous one, and with it
    // earlier references and the row pointers in any Responses made from it.
    static std::unique_ptr<castor::hrirtools<float>> set;
    static int loaded = 0;
    if (loaded != rate) {
        const std::string name = "hrtf_music_hd_" + std::to_string(rate) + "_bino";
        int size = 0;
        const char* data = BinaryData::getNamedResource(name.c_str(), size);
        castor::membuf buf(data, static_cast<std::size_t>(size));
        std::istream in(&buf);
        set = std::make_unique<castor::hrirtools<float>>(in);
        loaded = rate;
    }
    return *set;
}

Responses responsesOf(const castor::hrirtools<float>& set, const Scene& s)
{
    Responses r;
    r.taps = static_cast<int>(set.left.cols);
    for (std::size_t i = 0; i < s.azimuth.size(); ++i) {
        // The table is looked up by the absolute angle, so one half of the circle serves both
        // sides by swapping the ears. Azimuth 90 gives a negative angle and ear[0] takes the right
        // set; azimuth -90 takes the left one.
        const float a = -s.azimuth[i] * 0.017453292f;
        std::uint64_t cell = 0;
        castor::sph2idx(std::abs(a), s.elevation[i] * 0.017453292f, cell);
        const auto d = static_cast<std::uint64_t>(set.table.values[cell]);
        r.ear[0].push_back((a > 0 ? set.left : set.right).row(d));
        r.ear[1].push_back((a > 0 ? set.right : set.left).row(d));
        // Pair 1 starts at output 2, and its second ear goes to output 3.
        r.output.push_back(2 * static_cast<int>(s.pair[i]));
    }
    return r;
}

} // namespace rendererbench
