// The graph's renderer section "TOVIK": 40 signal inputs (the signal matrix's
// outputs), four outputs (ear pairs 0 and 1) for post processing.
//
// Subpatcher_3389 is the section as the graph describes it: four message boxes
// that "listin" messages and the graph's list logic fill, and silent outputs.
// Subpatcher_TOVIK puts the binaural renderer in it: preparation loads the Movie
// and Music datasets of the rate, and every block turns the boxes into sources
// (direction pairs of directionList, ear pairs of earPairList), picks the dataset
// by modeList and renders.
#pragma once

#include "renderer/BinauralRenderer.h"

#include "runtime/PatcherHelpers.h"
#include "runtime/PatcherInterface.h"

#include <array>

namespace GRAPH {

class Subpatcher_3389 : public PatcherInterfaceImpl {
public:
    Index getNumInputChannels() const override { return 40; }
    Index getNumOutputChannels() const override { return 4; }
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frames) override;

    ConstCharPointer resolveTag(MessageTag tag) const override;
    void processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload) override;
    void processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload) override;
    void processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) override;
    void processOutletEvent(EngineLink*, OutletIndex, ParameterValue, MillisecondTime time) override;
    void processClockEvent(MillisecondTime time, ClockId, bool, ParameterValue) override;

    Index getMaxBlockSize() const override { return _maxBlockSize; }
    double getSampleRate() const override { return _timing.sampleRate; }
    MillisecondTime getPatcherTime() const override { return _timing.currentTime; }

    // The section's time update: the event time and its offset in the block.
    void updateTime(MillisecondTime time) noexcept;
    // The section's object initialiser: directionList's default directions.
    void initializeObjects();

    list directionList; // "TOVIK/message_obj-23": azimuth, elevation, ... in degrees
    list earPairList;   // "TOVIK/message_obj-24": ear pair of each source
    list modeList;      // "TOVIK/message_obj-25": first item 0 Music, else Movie
    list spareList;     // "TOVIK/message_obj-26": kept, never read

protected:
    // Generated bookkeeping at the start and end of a block.
    void beginBlock(Index frames) noexcept;
    void endBlock(Index frames) noexcept { _samplesProcessed += frames; }
    // The box a "listin" message with this object id addresses, or null.
    list* listinBox(MessageTag tag, MessageTag objectId) noexcept;

    EventTiming _timing;
    Index _maxBlockSize = 0;
    std::uint64_t _samplesProcessed = 0;
};

class Subpatcher_TOVIK final : public Subpatcher_3389 {
public:
    // The renderer finds its datasets through `datasets` (the graph's builder passes it).
    explicit Subpatcher_TOVIK(DatasetLookup datasets) : renderer(datasets) {}
    ~Subpatcher_TOVIK() override;
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    // The section's own timing for a rate and block, the renderer kept as it was
    // prepared (after the section was initialised again).
    void prepareTiming(double sampleRate, Index maxBlockSize)
    {
        Subpatcher_3389::prepareToProcess(sampleRate, maxBlockSize, false);
    }
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frames) override;
    void clearSignals() noexcept override;
    // See BinauralRendering::renderWholeBlocksOnly.
    void renderWholeBlocksOnly(bool only) { renderer.takeWholeBlocksOnly(only); }

    BinauralRenderer renderer;

private:
    std::array<float, BinauralRenderer::maxSources> azimuths{};
    std::array<float, BinauralRenderer::maxSources> elevations{};
    std::array<float, BinauralRenderer::maxSources> pairs{};
};

} // namespace GRAPH
