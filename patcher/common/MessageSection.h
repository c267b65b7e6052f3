#pragma once
// The base of the graph's message-only sections (the top level's children and the
// list store's cells) and the hooks through which they call back into the top level.

#include "runtime/PatcherHelpers.h"
#include "runtime/PatcherInterface.h"

#include <cstdint>
#include <vector>

namespace GRAPH {

// What the children call back into the top level.
class TopLevelHooks {
public:
    virtual ~TopLevelHooks() = default;
    // "p_obj-109"'s delay ended: mute the room section (when "Contour" is still 0).
    virtual void roomMuteDelayEnded(MillisecondTime time) = 0;
    // A crossfade sequencer reached the bottom of its dip with the value to apply.
    virtual void crossfadeDeliver(int sequencer, double value, MillisecondTime time) = 0;
    // A crossfade sequencer's return: bring the output back up.
    virtual void crossfadeReturn(int sequencer, MillisecondTime time) = 0;
};

// Shared shape of the message-only sections: timing, zero and dummy buffers,
// parameter offset; no parameters, no audio, nothing in presets.
class MessageSection : public PatcherInterfaceImpl {
public:
    void setup(TopLevelHooks* hooks) noexcept { _hooks = hooks; }
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    void process(const SampleValue* const*, Index, SampleValue* const*, Index, Index frames) override;
    void processOutletEvent(EngineLink*, OutletIndex, ParameterValue, MillisecondTime time) override
    {
        updateTime(time);
    }
    void processBangMessage(MessageTag, MessageTag, MillisecondTime time) override { updateTime(time); }
    void processClockEvent(MillisecondTime time, ClockId, bool, ParameterValue) override { updateTime(time); }
    ConstCharPointer resolveTag(MessageTag) const override { return nullptr; }
    void sendParameter(ParameterIndex index, bool ignoreValue) override;
    Index getMaxBlockSize() const override { return _maxBlockSize; }
    double getSampleRate() const override { return _timing.sampleRate; }
    MillisecondTime getPatcherTime() const override { return _timing.currentTime; }

    void updateTime(MillisecondTime time) noexcept;
    // What process does for a block of frames, with the engine's time given by the
    // caller (the parent asks the engine once for all its children).
    void keepTime(Index frames, MillisecondTime engineTime) noexcept;
    MillisecondTime currentTime() const noexcept { return _timing.currentTime; }
    void setParameterOffset(ParameterIndex offset) noexcept { _parameterOffset = offset; }
    ParameterIndex parameterOffset() const noexcept { return _parameterOffset; }
    bool initialized() const noexcept { return _initialized; }

protected:
    // Section-specific defaults (initialize calls it first).
    virtual void assignDefaults() {}

    TopLevelHooks* _hooks = nullptr;
    EventTiming _timing;
    Index _maxBlockSize = 0;
    std::uint64_t _samplesProcessed = 0;
    std::uint64_t _stackProtect = 0;
    ParameterIndex _parameterOffset = 0;
    std::vector<double> _zeroBuffer;
    std::vector<double> _dummyBuffer;
    bool _buffersAllocated = false;
    bool _initialized = false;
};

} // namespace GRAPH
