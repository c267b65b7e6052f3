/*
 * Fills in for the room and post sections: the first outputs silence and records source
 * directions, the second passes two channels on with a gain. Both run the base class's block
 * processing before they write their outputs.
 */
#include "patcher/core/StandInSections.h"

#include "patcher/core/SourceDirections.h"

#include <algorithm>
#include <cmath>

namespace GRAPH {

namespace {
void zeroOutputs(SampleValue* const* outputs, Index numOutputs, Index frames) noexcept
{
    for (Index c = 0; c < numOutputs; ++c)
        if (outputs[c] != nullptr)
            std::fill(outputs[c], outputs[c] + frames, 0.0);
}
} // namespace

void ContourStandIn::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                             Index numOutputs, Index frames)
{
    MessageSection::process(inputs, numInputs, outputs, numOutputs, frames);
    zeroOutputs(outputs, numOutputs, frames);
}

void ContourStandIn::positionsIn(const list& positions) noexcept
{
    // The count keeps the full list size, even past the 32 voices. Voices beyond the list's pairs
    // keep their old directions, so readers need this count to tell which are current.
    sourceValueCount = static_cast<double>(positions.size());
    const std::uint64_t pairs = std::min<std::uint64_t>(positions.size() / 2, 32);
    for (std::uint64_t k = 0; k < pairs; ++k) {
        // Truncation goes toward zero on both sides: -45.7 becomes -45 and 45.7 becomes 45.
        voiceElevation[k] = std::trunc(positions.data()[2 * k + 1]);
        voiceAzimuth[k] = std::trunc(positions.data()[2 * k]);
    }
}

void PostStandIn::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                          Index numOutputs, Index frames)
{
    MessageSection::process(inputs, numInputs, outputs, numOutputs, frames);
    for (Index c = 0; c < std::min<Index>(numOutputs, 2); ++c) {
        // A missing or null input still gets its output written, with zeros, so no old samples
        // remain in the buffer.
        const double* in = (c < numInputs && inputs[c] != nullptr) ? inputs[c] : nullptr;
        if (outputs[c] == nullptr)
            continue;
        for (Index i = 0; i < frames; ++i)
            outputs[c][i] = in != nullptr ? in[i] * outputGain : 0.0;
    }
    if (numOutputs > 2)
        zeroOutputs(outputs + 2, numOutputs - 2, frames);
}

} // namespace GRAPH
