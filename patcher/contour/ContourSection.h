#pragma once
// The room section "CONTOUR": 32 panner voices onto eight buses (two rings of
// four), eight early reflection voices, the contour filter stage into the late
// reverberation, the 16 room gains, 24 peak meters and the section's mute flag.
// 48 inputs (32 sources, then 16 extra inputs), 24 outputs (room channel 1, the
// raw early taps 9-16, room channels 2-8, the late outputs 9-16).

#include "patcher/common/AlignedBlocks.h"
#include "patcher/contour/EarlyVoice.h"
#include "patcher/contour/FilterStages.h"
#include "patcher/contour/Panner.h"
#include "patcher/late/LateSection.h"

#include <array>
#include <vector>

namespace GRAPH::contour {

// The late reverberation in the "late" slot.
using LateSection = late::Subpatcher_3304;

// The larger of peak and the largest |x[i]| of n samples (NaN samples ignored).
double runningPeak(double peak, const double* x, Index n) noexcept;

class Subpatcher_3388 final : public Section, private late::LateSeedReceiver {
public:
    static constexpr int kVoices = 32;
    static constexpr int kEarlyVoices = 8;
    static constexpr int kMeters = 24;

    Subpatcher_3388() noexcept;
    ~Subpatcher_3388() override = default;
    Subpatcher_3388(const Subpatcher_3388&) = delete;
    Subpatcher_3388& operator=(const Subpatcher_3388&) = delete;

    // ---- Patcher interface
    Index getNumInputChannels() const override { return 32; }
    Index getNumOutputChannels() const override { return 0; }
    Index getNumSignalInParameters() const override { return 16; }
    Index getNumSignalOutParameters() const override { return 24; }
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    void clearSignals() noexcept override;
    void rewindSignals() noexcept override;
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frames) override;
    void getPreset(PatcherStateInterface& state) override;
    void setPreset(MillisecondTime time, PatcherStateInterface& state) override;
    ConstCharPointer resolveTag(MessageTag tag) const override;
    void processClockEvent(MillisecondTime time, ClockId, bool, ParameterValue) override { updateTime(time); }
    void processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload) override;
    void processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload) override;
    void processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) override;
    void processDataViewUpdate(DataRefIndex index, MillisecondTime time) override;

    // ---- What the top level calls
    // Object set-up (after initialize): the panner's number-box formats, the early
    // voices' stored lists and delay buffers, the late section's set-up.
    void initializeObjects();
    // Start-up (once, from the top level's start-up): the start-up clock events of
    // the panner voices, the early voices and their sections, "late" and "p_obj-7".
    void startup();
    // The source-direction list as the page set it: voice muting by its length,
    // then every voice's direction.
    void contour_positions_set(const list& positions) noexcept;
    void positionsIn(const list& positions) noexcept { contour_positions_set(positions); }

    // ---- Voice arrays
    void vpab_mute_set(Values message) noexcept;
    void vpab_voices_mute_in(Values message) noexcept;
    void vpab_voices_updateTime() noexcept;
    void early_mute_set(Values message) noexcept;
    void early_voices_mute_in(Values message) noexcept;
    void early_voices_updateTime() noexcept;

    // ---- What the list store calls (after bringing this section to its time)
    // "t[2]": the spread value of the eight early voices (item 0).
    void early_mix_list_set(const list& settings) noexcept;
    // "t[5]": [level, tilt] of every early voice's filter stage.
    void early_filter_list_set(const list& settings) noexcept;
    // "t[3]": [level, tilt] of the contour filter stage "p_obj-7".
    void filterstage_control_list_set(const list& settings) noexcept;
    // "t[4]" and "t[6]": the late section's lists.
    void late_output_list_set(const list& settings) noexcept;
    void late_levels_list_set(const list& settings) noexcept;
    // The room level ramp: every value into the 8 early and the 8 late room gains.
    void room_gain_out(double gain) noexcept;
    // The late control's four packed delay pairs, to every early voice's distributor.
    void early_voices_pairs_list_set(const list& pairs) noexcept;

    // ---- State other sections write
    std::array<double, 8> earlyGain{}; // gE1 ... gE8
    std::array<double, 8> lateGain{};  // gL1 ... gL8

    // ---- Read access
    Subpatcher_3301& mute32() noexcept { return _mute32; }
    Subpatcher_3302& voice(int k) noexcept { return _vpab[static_cast<std::size_t>(k)]; }
    const Subpatcher_3302& voice(int k) const noexcept { return _vpab[static_cast<std::size_t>(k)]; }
    Subpatcher_3303& earlyVoice(int k) noexcept { return _early[static_cast<std::size_t>(k)]; }
    const Subpatcher_3303& earlyVoice(int k) const noexcept { return _early[static_cast<std::size_t>(k)]; }
    LateSection& late() noexcept { return _late; }
    // The contour filter stage "p_obj-7" in front of the late section.
    const Subpatcher_3305& contourStage() const noexcept { return _pobj7; }
    struct Meter {
        double peak = 0.0;
        std::int64_t countdown = 0;
        std::int64_t interval = 0;
        bool setUp = false;
        ClockId clock = 0;
    };
    const Meter& meter(int k) const noexcept { return _meters[static_cast<std::size_t>(k)]; }

private:
    // The late control's delay pairs, at the late section's time.
    void lateSeedsIn(MillisecondTime time, const list& seeds) override;
    void meter_tilde_perform(Meter& m, const double* x, Index n) noexcept;
    // The countdown of meter_tilde_perform, for a meter whose peak is taken already.
    void meterCount(Meter& m, Index n) noexcept;
    template <typename F> void forEachChild(F&& f)
    {
        f(static_cast<Section&>(_mute32));
        for (auto& v : _vpab)
            f(static_cast<Section&>(v));
        for (auto& v : _early)
            f(static_cast<Section&>(v));
        f(static_cast<Section&>(_late));
        f(static_cast<Section&>(_pobj7));
    }

    Subpatcher_3301 _mute32;
    std::array<Subpatcher_3302, kVoices> _vpab;
    std::array<Subpatcher_3303, kEarlyVoices> _early;
    std::array<VoiceTerms, kVoices> _voiceTerms{};
    LateSection _late;
    Subpatcher_3305 _pobj7;

    // Signal buffers: A (buses), B (early 9-16), C (early 1-8), T (filter stage), D (late 1-8).
    AlignedBlocks _signals;
    std::array<Meter, kMeters> _meters{};
    double _vpabTarget = 0.0;
    double _earlyTarget = 0.0;
};

} // namespace GRAPH::contour

namespace GRAPH {
using contour::Subpatcher_3388;
} // namespace GRAPH
