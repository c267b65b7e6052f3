#pragma once
// The source panner: voice "CONTOUR/vpab" (one per source channel, 32 in the
// room section) spreads its source over the eight buses, two rings of four
// directions, with equal-power crossfades; "CONTOUR/mute32" mutes the voices
// beyond the number of sources.

#include "patcher/common/ContourCommon.h"

#include <array>
#include <limits>

namespace GRAPH::contour {

class Subpatcher_3388;

// The four gains of one ring for a ring position: o1 ... o4.
std::array<double, 4> ringpan4Gains(double position) noexcept;
// The equal-power weight sqrt(1 - |d|) inside (-1, 1), 0 outside.
double ringWeight(double d) noexcept;

// "CONTOUR/mute32": voices 1 ... floor(x / 2) on, the rest muted.
class Subpatcher_3301 final : public Section {
public:
    void setRoot(Subpatcher_3388* root) noexcept { _root = root; }
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void processBangMessage(MessageTag, MessageTag, MillisecondTime) override {}
    void uzi_count_set(double x) noexcept;

private:
    Subpatcher_3388* _root = nullptr;
    double _count = 32.0, _start = 1.0, _low = 0.0, _high = 0.0, _divisor = 2.0;
    std::array<double, 2> _inside{}, _outside{};
};

// What the panner voices add onto one bus in a block: for each voice in turn
// (that adds anything), bus[i] = bus[i] + (source[i] w) gain.
struct BusTerms {
    static constexpr int kMost = 32;
    const double* source[kMost];
    double w[kMost];
    double gain[kMost];
    int count = 0;
};

// bus[i] = ((bus[i] + (s0[i] w0) g0) + (s1[i] w1) g1) + ..., the terms in order: the
// same sums as adding the voices one after another, in one pass over the bus, on the
// kernel path QVL_SIMD chooses.
void addBusTerms(const BusTerms& terms, double* bus, Index frames) noexcept;

// What one panner voice adds onto the eight buses in a block: its source times the
// weight of each ring (w[0]: buses 1-4, w[1]: buses 5-8), times the gain of each bus
// it adds onto (bit b of buses set: it adds onto bus b + 1).
struct VoiceTerms {
    const double* source = nullptr;
    double w[2] = {};
    double gain[8] = {};
    unsigned buses = 0;
};
// The voice's terms from what it collected into eight empty BusTerms (at most one
// term on each bus); false when it adds onto no bus.
bool voiceTermsOf(const BusTerms (&collected)[8], VoiceTerms& voice) noexcept;

// bus[b][i] = ((+0 + (s0[i] w0) g0b) + (s1[i] w1) g1b) + ... over the voices in order,
// each term where the voice adds onto bus b: the sums of addBusTerms on eight zeroed
// buses, in one pass over all eight, with each source read once and times its ring's
// weight once.
// Given peaks, peaks[b] becomes the running peak of bus b with its new samples
// (runningPeak(peaks[b], buses[b], frames)).
void setBusesFromVoices(const VoiceTerms* voices, int count, double* const* buses, Index frames,
                        double* peaks = nullptr) noexcept;

// One panner voice: source channel k onto buses 1-8 (added, never overwritten).
class Subpatcher_3302 final : public Section {
public:
    void setRoot(Subpatcher_3388* root) noexcept { _root = root; }
    Index getNumInputChannels() const override { return 32; }
    Index getNumOutputChannels() const override { return 8; }
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frames) override;
    // The block as process takes it, its additions onto buses 1-8 appended to
    // buses[0..7] instead of made (the room makes every voice's at once).
    // engineNow: the engine's time of the block, as the caller has it.
    void collect(const SampleValue* const* inputs, Index numInputs, BusTerms* buses, Index frames,
                 MillisecondTime engineNow) noexcept;
    void processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload) override;
    void processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) override;
    void processClockEvent(MillisecondTime time, ClockId clock, bool, ParameterValue) override;
    ConstCharPointer resolveTag(MessageTag tag) const override;

    // The source-direction list: this voice's azimuth and elevation (item pair k - 1).
    void positionsIn(Values positions) noexcept;
    void number_obj_59_value_set(double v) noexcept;
    void number_obj_169_value_set(double v) noexcept;
    void number_obj_60_value_set(double v) noexcept;
    void number_obj_170_value_set(double v) noexcept;
    void setFormats(std::int64_t f59, std::int64_t f60, std::int64_t f169, std::int64_t f170) noexcept;
    void startupAction() noexcept;

    double azimuth() const noexcept { return _z; }
    double elevation() const noexcept { return _y; }

private:
    struct Box {
        double value = 0.0;
        std::int64_t format = 6;
    };
    Subpatcher_3388* _root = nullptr;
    double _selector = 1.0;
    double _z = 0.0, _y = 0.0;
    // The ring weights and ring gains of the direction they were worked out for
    // (NaN: none yet); a direction changes only between blocks.
    struct Gains {
        double z = std::numeric_limits<double>::quiet_NaN(), y = std::numeric_limits<double>::quiet_NaN();
        double upper = 0.0, lower = 0.0;
        std::array<double, 4> ring{};
    } _gains;
    double _minY = -45.0, _maxY = 45.0;
    Box _b59, _b169, _b60, _b170;
    double _routeCompare = 0.0;
    double _azOffset = 0.0, _elOffset = 0.0;
};

} // namespace GRAPH::contour
