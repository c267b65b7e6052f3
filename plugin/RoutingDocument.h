#pragma once
// The routing document: per engine input, which host channel feeds it, whether it is
// on, its gain, its high-cut frequency and where its virtual loudspeaker stands.
//   {"routing": [...], "states": [...], "gains": [...], "highCutFrequency": [...],
//    "coordinates": [azimuth0, elevation0, azimuth1, ...]}
// Azimuths are in the page's convention (positive = left); the graph's is its mirror.
#include <array>
#include <optional>
#include <vector>

#include <juce_core/juce_core.h>

#include "runtime/RuntimeBasics.h"

namespace VX {

constexpr int maxEngineInputs = 32;

// The four per-input arrays the block call reads, in fixed storage.
struct RoutingArrays {
    int size = 0;
    std::array<int, maxEngineInputs> routing{};
    std::array<int, maxEngineInputs> states{};
    std::array<float, maxEngineInputs> gains{};
    std::array<float, maxEngineInputs> highCutFrequency{};
};

struct RoutingDocument {
    RoutingArrays arrays;
    std::vector<double> coordinates;
};

// Reads a routing document. Nothing is returned when the document is not an object with
// all five members as arrays, when "routing" names more than 32 inputs, when there are
// more than two coordinates per possible input, or when any element is not a finite
// number. Arrays shorter than "routing" read as 0 past their end (a missing gain mutes,
// a missing high cut means none).
std::optional<RoutingDocument> parseRoutingDocument(const juce::var& document);

// The graph's positions list: [-azimuth0, elevation0, -azimuth1, elevation1, ...].
GRAPH::list positionsList(const std::vector<double>& coordinates);

// The built-in document for an input count (2 to 25), parsed; nothing otherwise.
std::optional<RoutingDocument> defaultRouting(int numInputs);

} // namespace VX
