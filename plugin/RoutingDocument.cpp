#include "plugin/RoutingDocument.h"

#include <algorithm>
#include <cmath>

#include "plugin/DefaultRouting.h"
#include "plugin/StrictJson.h"

namespace VX {
namespace {

// A finite number, or nothing. Booleans count as 0 and 1 and texts that are wholly a
// number are read as that number, like the framework's own conversion; other texts,
// null and objects do not count.
std::optional<double> finiteNumber(const juce::var& v) { return pageNumber(v); }

// Reads up to `count` elements of an array as finite numbers (integers truncated
// towards zero), each brought into what it may mean by `bound`, 0 past its end. False
// when an element is not a number at all.
template <typename T, std::size_t N, typename Bound>
bool readArray(const juce::Array<juce::var>& in, int count, std::array<T, N>& out, Bound bound)
{
    for (int i = 0; i < count; ++i) {
        if (i >= in.size()) {
            out[static_cast<std::size_t>(i)] = T{};
            continue;
        }
        auto d = finiteNumber(in.getReference(i));
        if (!d)
            return false;
        if constexpr (std::is_integral_v<T>)
            d = std::trunc(*d);
        out[static_cast<std::size_t>(i)] = static_cast<T>(bound(*d));
    }
    return true;
}

// An entry that names no host channel leaves its input silent, as the page's unlinked
// input (-1) does; a negative gain likewise. The other inputs keep their entries.
double routingOrNone(double index) { return isRoutingIndex(index) ? index : -1.0; }
double gainOrSilence(double gain) { return isGain(gain) ? boundGain(gain) : 0.0; }

} // namespace

bool isRoutingIndex(double index) { return index >= -1.0 && index < maxHostChannels; }
bool isGain(double gain) { return gain >= 0.0; }
double boundState(double state) { return state >= 1.0 ? 1.0 : 0.0; }
double boundGain(double gain) { return std::clamp(gain, 0.0, maxRoutingGain); }
double boundHighCut(double frequency)
{
    return frequency <= 0.0 ? frequency : std::clamp(frequency, minHighCutHz, maxHighCutHz);
}
double boundAzimuth(double degrees) { return std::abs(degrees) <= 180.0 ? degrees : std::remainder(degrees, 360.0); }
double boundElevation(double degrees) { return std::clamp(degrees, -90.0, 90.0); }

std::optional<RoutingDocument> parseRoutingDocument(const juce::var& document)
{
    auto* object = document.getDynamicObject();
    if (object == nullptr)
        return std::nullopt;
    static const juce::Identifier keys[] = {"routing", "states", "gains", "highCutFrequency", "coordinates"};
    const juce::Array<juce::var>* arrays[5] = {};
    for (int k = 0; k < 5; ++k) {
        if (!object->hasProperty(keys[k]))
            return std::nullopt;
        arrays[k] = object->getProperty(keys[k]).getArray();
        if (arrays[k] == nullptr)
            return std::nullopt;
    }
    RoutingDocument doc;
    const int size = arrays[0]->size();
    if (size > maxEngineInputs || arrays[4]->size() > 2 * maxEngineInputs)
        return std::nullopt;
    doc.arrays.size = size;
    if (!readArray(*arrays[0], size, doc.arrays.routing, routingOrNone) ||
        !readArray(*arrays[1], size, doc.arrays.states, boundState) ||
        !readArray(*arrays[2], size, doc.arrays.gains, gainOrSilence) ||
        !readArray(*arrays[3], size, doc.arrays.highCutFrequency, boundHighCut))
        return std::nullopt;
    doc.coordinates.reserve(static_cast<std::size_t>(arrays[4]->size()));
    for (int i = 0; i < arrays[4]->size(); ++i) {
        const auto d = finiteNumber(arrays[4]->getReference(i));
        if (!d)
            return std::nullopt;
        doc.coordinates.push_back(i % 2 == 0 ? boundAzimuth(*d) : boundElevation(*d));
    }
    return doc;
}

GRAPH::list positionsList(const std::vector<double>& coordinates)
{
    GRAPH::list l;
    l.length = coordinates.size();
    for (std::size_t i = 0; i < coordinates.size(); ++i)
        l[i] = (i % 2 == 0) ? -coordinates[i] : coordinates[i];
    return l;
}

std::optional<RoutingDocument> defaultRouting(int numInputs)
{
    const char* text = defaultRoutingDocument(numInputs);
    if (text == nullptr)
        return std::nullopt;
    const auto document = parseJson(std::string_view(text));
    return document ? parseRoutingDocument(*document) : std::nullopt;
}

} // namespace VX
