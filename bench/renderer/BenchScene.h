// The renderer bench's work: the scenes of sources, their two ears' responses from
// the embedded datasets, and the noise the engines render.
#pragma once

#include "castor/hrirtools.h"

#include <functional>
#include <string>
#include <vector>

namespace rendererbench {

// The datasets the renderer prepares.
extern const std::vector<std::string> formats;
constexpr int outputs = 4; // two ear pairs

struct Scene {
    std::vector<float> azimuth, elevation, pair;
};

// `count` sources spread around the listener; the first two on pair 0, the rest
// on pair 1.
Scene makeScene(int count);
// The scene with every source a few measured directions on: directions move
// between the two.
Scene turned(Scene s);
// `count` channels of `length` noise samples.
std::vector<std::vector<double>> makeNoise(int count, int length, unsigned seed);
// The music dataset at `rate`, loaded once for the rate last asked for.
const castor::hrirtools<float>& dataset(int rate);

// The two ears' responses of every source, in the renderer's side convention.
struct Responses {
    std::vector<const float*> ear[2];
    std::vector<int> output; // first output channel of the source's pair
    int taps = 0;
};

Responses responsesOf(const castor::hrirtools<float>& set, const Scene& s);

// Engines take `block` double samples of every source and write `block` double
// samples of the four outputs.
using Step = std::function<void(const double* const* in, double* const* out)>;

} // namespace rendererbench
