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

#include "plugin/ChannelOrder.h"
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

// What the values of a routing document may mean. A routing entry names a host channel
// (0 … 31) or none (-1, the page's unlinked input); a gain is not negative. An entry
// out of range, or a negative gain, silences its input alone (it reads as -1, the gain
// as 0). Every value is brought inside before it reaches the block path, so
// that finite values give finite sound: a state is on (1) or off (0); a gain lies within
// 0 … +24 dB (the page's range); a high cut that is set lies within 20 Hz … 24 kHz (the
// block path also keeps it below half the rate); an azimuth is wrapped into -180 … 180
// degrees and an elevation kept within -90 … 90.
constexpr double maxRoutingGain = 15.848931924611133; // +24 dB
constexpr double minHighCutHz = 20.0;
constexpr double maxHighCutHz = 24000.0;
bool isRoutingIndex(double index);
bool isGain(double gain);
double boundState(double state);
double boundGain(double gain);
double boundHighCut(double frequency);
double boundAzimuth(double degrees);
double boundElevation(double degrees);

// Reads a routing document. Nothing is returned when the document is not an object with
// all five members as arrays, when "routing" names more than 32 inputs, when there are
// more than two coordinates per possible input, or when any element is not a finite
// number (a text that is wholly a number, "2" or " -1.5e1", counts as that number). A
// routing entry or a gain out of its range silences its input. Arrays shorter than "routing" read
// as 0 past their end (a missing gain mutes, a missing high cut means none). Values are
// bounded as above.
std::optional<RoutingDocument> parseRoutingDocument(const juce::var& document);

// The graph's positions list: [-azimuth0, elevation0, -azimuth1, elevation1, ...].
GRAPH::list positionsList(const std::vector<double>& coordinates);

// The built-in document for an input count (2 to 25), parsed; nothing otherwise.
std::optional<RoutingDocument> defaultRouting(int numInputs);

} // namespace VX
