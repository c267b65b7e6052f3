#pragma once
// Stand-ins for the sections that are not part of this build yet, behind the
// interfaces the top level uses: the room section "CONTOUR" (silent), post
// processing "POST" (ear pair 1 to the output, with the output gain) and the
// list store "STORE" (empty: it sends no list).

#include "patcher/core/TopSections.h"

#include <vector>

namespace GRAPH {

// Stand-in for "CONTOUR": 48 inputs, 24 outputs, all silent.
class ContourStandIn final : public MessageSection {
public:
    Index getNumInputChannels() const override { return 32; }
    Index getNumOutputChannels() const override { return 0; }
    Index getNumSignalInParameters() const override { return 16; }
    Index getNumSignalOutParameters() const override { return 24; }
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frames) override;

    void startup() { updateTime(getEngine()->getCurrentTime()); }
    void initializeObjects() {}
    // The panner's source directions as the page set them (no room, no rotation).
    // Voice k takes pair k into its direction boxes, which keep whole degrees
    // (truncated toward zero); the value count mutes the voices beyond the sources.
    void positionsIn(const list& positions) noexcept;

    std::int64_t muteFlag = 1; // muted until the first "Contour" value arrives
    double sourceValueCount = 0.0;
    double voiceAzimuth[32] = {};
    double voiceElevation[32] = {};
};

// Stand-in for "POST": outputs 1 and 2 are ear pair 1 times the output gain; output 3 is 0.
class PostStandIn final : public MessageSection {
public:
    Index getNumInputChannels() const override { return 4; }
    Index getNumOutputChannels() const override { return 3; }
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frames) override;

    void startup() { updateTime(getEngine()->getCurrentTime()); }
    void initializeObjects() {}
    void setOutputGain(double gain) noexcept { outputGain = gain; }
    void setMode(double mode) noexcept { this->mode = mode; }
    void setLimiter(double on) noexcept { limiter = on; }
    void setExternaliserSwitch(double on) noexcept { externaliser = on; }
    void contourIn(double value) noexcept { lastContour = value; }

    double outputGain = 1.0;
    double mode = 0.0;
    double limiter = 0.0;
    double externaliser = 0.0;
    double lastContour = 0.0;
};

// Stand-in for "STORE": keeps no lists, so a recall sends nothing.
class StoreStandIn final : public MessageSection {
public:
    void startup() { updateTime(getEngine()->getCurrentTime()); }
    void initializeObjects() {}
    void contourIn(double) noexcept {}
    void modeIn(double) noexcept {}
    void startValueIn(double) noexcept {}
};

} // namespace GRAPH
