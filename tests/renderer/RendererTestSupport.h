// Shared helpers of the renderer tests: reference responses read straight from the
// embedded datasets, block-wise rendering and direct convolution.
#pragma once

#include "renderer/BinauralRenderer.h"
#include "resources/BinaryData.h"
#include "tests/resources/EmbeddedDatasets.h"

#include "castor/hrirtools.h"

#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace rendertest {

using Signal = std::vector<double>;

inline const std::vector<std::string> sectionFormats = {"hrtf_movie_hd_%i_bino", "hrtf_music_hd_%i_bino"};

// The datasets as the plug-in passes them to its renderers.
inline constexpr DatasetLookup embedded = &BinaryData::getNamedResource;

inline const castor::hrirtools<float>& reference(const std::string& kind, int rate)
{
    return qvltest::embeddedDataset(kind, rate);
}

// Measured direction nearest (by angle on the sphere) to a dataset direction in
// radians, searched over the dataset's own list of directions.
inline int nearest(const castor::hrirtools<float>& set, float azimuth, float elevation)
{
    int best = -1;
    double bestCos = -2.0;
    for (std::size_t k = 0; k < set.azimut.values.size(); ++k) {
        const double a = set.azimut.values[k], e = set.elevation.values[k];
        const double c = std::cos(e) * std::cos(elevation) * std::cos(a - azimuth) + std::sin(e) * std::sin(elevation);
        if (c > bestCos) {
            bestCos = c;
            best = static_cast<int>(k);
        }
    }
    return best;
}

inline Signal response(const castor::matrix<float>& ear, int d)
{
    return Signal(ear.row(static_cast<std::uint64_t>(d)), ear.row(static_cast<std::uint64_t>(d)) + ear.cols);
}

// y[n] += gain * sum_k x[k] h[n - delay - k]
inline void convolveInto(Signal& y, const Signal& x, const Signal& h, double gain, int delay)
{
    for (std::size_t k = 0; k < x.size(); ++k) {
        if (x[k] == 0.0)
            continue;
        for (std::size_t j = 0; j < h.size(); ++j) {
            const std::size_t n = k + j + static_cast<std::size_t>(delay);
            if (n < y.size())
                y[n] += gain * x[k] * h[j];
        }
    }
}

// Renders whole signals through `r` in blocks of the given sizes (repeated), with
// `numOutputs` outputs. Returns the outputs.
inline std::vector<Signal> renderSignals(BinauralRenderer& r, const std::vector<Signal>& in, int numOutputs,
                                         const std::vector<int>& blocks, std::size_t length)
{
    std::vector<Signal> out(static_cast<std::size_t>(numOutputs), Signal(length, 0.0));
    std::vector<const double*> ip(in.size());
    std::vector<double*> op(out.size());
    std::size_t pos = 0;
    for (std::size_t b = 0; pos < length; ++b) {
        const int frames =
            static_cast<int>(std::min(static_cast<std::size_t>(blocks[b % blocks.size()]), length - pos));
        for (std::size_t i = 0; i < in.size(); ++i)
            ip[i] = in[i].data() + pos;
        for (std::size_t c = 0; c < out.size(); ++c)
            op[c] = out[c].data() + pos;
        r.render(ip.data(), static_cast<int>(ip.size()), op.data(), static_cast<int>(op.size()), frames);
        pos += static_cast<std::size_t>(frames);
    }
    return out;
}

inline double maxAbsDiff(const Signal& a, const Signal& b)
{
    double m = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        m = std::max(m, std::abs(a[i] - b[i]));
    return m;
}

inline double peak(const Signal& a)
{
    double m = 0;
    for (double v : a)
        m = std::max(m, std::abs(v));
    return m;
}

} // namespace rendertest
