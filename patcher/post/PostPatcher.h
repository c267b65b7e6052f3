#pragma once
// POST as a section of the top-level patcher: the patcher interface around
// Subpatcher_3391, with the engine as the sections' clock. The top level holds
// it by value as its child "POST", links it (setEngineAndPatcher) and then:
//
//   initialize()            at installation (children, defaults)
//   initializeObjects()     once after every child's initialize, before the first prepare
//   prepareToProcess(...)   as every section
//   startup()               from the top level's start-up, after the room section's
//   process(in, 4, out, 3, n)
//       in 1..4: the renderer's outputs 1..4 (ear pair 1 left, right; ear pair 2 left, right)
//       out 1, 2: the headphone pair (to the output crossfade); out 3: limiter activity ("out70")
//
// Setters, each after updateTime(time of the event that carries the value):
//   setMode(v)                  number box "number_obj-64" value (0 Music, 1 Movie)
//   setOutputGain(g)            "Volume" as a linear gain (10^(dB / 20), -18 .. 18 dB)
//   setLimiter(v)               number box "number_obj-461" value (0 off, 1 on)
//   contourIn(x)                delivered "Contour" value: the externaliser's mute timer
//   setExternaliserSwitch(v)    number box "number_obj-49" value: the externaliser's dry/wet ramp target
//   modeGainListIn(L)           list store "m[5]"
//   limiterListIn(L)            list store "m[4]"
//   externaliserListIn(L)       list store "m[3]"
//   eqListIn(L)                 EQ settings broadcast (band id first): "g".."g[11]", "m".."m[2]"
//   delayListIn(L)              list store "t[1]"

#include "patcher/common/PostCommon.h"
#include "patcher/post/PostSection.h"
#include "runtime/PatcherInterface.h"

namespace GRAPH::post {

class PostPatcher final : public PatcherInterfaceImpl, private ClockPort {
public:
    PostPatcher() = default;

    // Patcher interface
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    Index getNumInputChannels() const override { return 4; }
    Index getNumOutputChannels() const override { return 3; }
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    void clearSignals() noexcept override { _post.clearSignals(); }
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frames) override;
    void getPreset(PatcherStateInterface& preset) override;
    void setPreset(MillisecondTime, PatcherStateInterface&) override {}
    ConstCharPointer resolveTag(MessageTag tag) const override;
    Index getMaxBlockSize() const override { return static_cast<Index>(_post.clock.maxBlockSize); }
    double getSampleRate() const override { return _post.clock.sampleRate; }
    MillisecondTime getPatcherTime() const override { return _post.clock.currentTime; }
    void sendParameter(ParameterIndex index, bool ignoreValue) override;

    // Events
    void processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload) override;
    void processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload) override;
    void processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) override;
    void processOutletEvent(EngineLink*, OutletIndex, ParameterValue, MillisecondTime time) override
    {
        updateTime(time);
    }
    void processTempoEvent(MillisecondTime time, Tempo) override { updateTime(time); }
    void processTransportEvent(MillisecondTime time, TransportState) override { updateTime(time); }
    void processBeatTimeEvent(MillisecondTime time, BeatTime) override { updateTime(time); }
    void processTimeSignatureEvent(MillisecondTime time, TimeSignatureValue, TimeSignatureValue) override
    {
        updateTime(time);
    }
    void processPositionEvent(MillisecondTime time, double, double, double) override { updateTime(time); }

    // Top level
    void initializeObjects(const SeedSource& seeds = {}) { _post.objects_init(seeds); }
    void startup() noexcept { _post.startup(); }
    void updateTime(MillisecondTime time) noexcept { _post.clock.updateTime(time); }
    void setParameterOffset(ParameterIndex offset) noexcept { _parameterOffset = offset; }

    void setMode(double v) noexcept { _post.modeValueSet(now(), v); }
    void setOutputGain(double g) noexcept { _post.volumeGainSet(now(), g); }
    void setLimiter(double v) noexcept { _post.limiterValueSet(now(), v); }
    void contourIn(double x) noexcept { _post.muteTimerValueSet(now(), x); }
    void setExternaliserSwitch(double v) noexcept { _post.externaliserRampSet(now(), v, true); }
    void modeGainListIn(const list& l) noexcept { _post.post_mode_gain_set(now(), values(l)); }
    void limiterListIn(const list& l) noexcept { _post.limiter_settings_set(now(), values(l)); }
    void externaliserListIn(const list& l) noexcept { _post.externaliser_settings_set(now(), values(l)); }
    void eqListIn(const list& l) noexcept { _post.eqSettingsBroadcast(now(), values(l)); }
    void delayListIn(const list& l) noexcept { _post.delay_wrapper_list_set(now(), values(l)); }

    Subpatcher_3391& section() noexcept { return _post; }
    const Subpatcher_3391& section() const noexcept { return _post; }

private:
    // The engine as the sections' clock.
    double getCurrentTime() override;
    void scheduleClockEvent(ClockClient* target, std::int32_t clockIndex, double timeMs, double value) override;
    void flushClockEvents(ClockClient* target, std::int32_t clockIndex) override;

    double now() const noexcept { return _post.clock.currentTime; }
    static Values values(const list& l) noexcept { return Values(l.data(), static_cast<std::size_t>(l.size())); }

    Subpatcher_3391 _post;
    ParameterIndex _parameterOffset = 0;
};

} // namespace GRAPH::post
