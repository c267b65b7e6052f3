#pragma once
// The signal stages of the late reverberation: the three eight-channel biquad
// banks, the two Hadamard mixers, the output mixing matrix, the two delay
// networks, the loop gain stage, the two pass-through stages and the damping
// low-pass bank. Every stage maps eight inputs to eight outputs.

#include "patcher/common/Biquad.h"
#include "patcher/late/LateCommon.h"
#include "patcher/common/SignalBlocks.h"

#include <array>
#include <vector>

namespace GRAPH::late {

// ---------------------------------------------------------------------------
// Biquad banks

// One channel's coefficients and history: the room's biquad section.
using BiquadChannel = contour::Biquad;

class FilterBank : public Section {
public:
    Index getNumInputChannels() const override { return 8; }
    Index getNumOutputChannels() const override { return 8; }
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frames) override;
    // The channels' histories; their coefficients stay.
    void clearSignals() noexcept override;

    // One coefficient list (a0, a1, a2, b1, b2) for all eight channels.
    void channels_unpack_list_set(Values coefficients) noexcept;
    const BiquadChannel& channel(int k) const noexcept { return _ch[static_cast<std::size_t>(k)]; }

    // For a caller that filters the eight channels together with other sections in
    // one pass (biquad_lanes_perform): the block's start and end, as process has
    // them around its filtering, and the channels to filter.
    void openBlock(Index frames) noexcept { beginBlock(frames); }
    void closeBlock() noexcept { endBlock(); }
    BiquadChannel* channelToFilter(int k) noexcept { return &_ch[static_cast<std::size_t>(k)]; }

protected:
    std::array<BiquadChannel, 8> _ch{};
};

// "p_obj-1" (input tone) and "p_obj-52" (feed-forward tone).
class Subpatcher_3285 final : public FilterBank {};
class Subpatcher_3287 final : public FilterBank {};

// "p_obj-33": one coefficient set per channel, addressed by the channel number.
class Subpatcher_3293 final : public FilterBank {
public:
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    // [channel, a0, a1, a2, b1, b2]: a selector matching no channel drops the list.
    void channelCoefficients_set(Values message) noexcept;
    void late_bank_c_route_list_set(Values message) noexcept { channelCoefficients_set(message); }

private:
    std::array<double, 8> _selectors{};
};

// ---------------------------------------------------------------------------
// Mixers

// A stage whose eight factors come from its load message [8]: 1 / sqrt(8).
class LoadMessageFactors : public StartupSection {
public:
    using StartupSection::StartupSection;
    Index getNumInputChannels() const override { return 8; }
    Index getNumOutputChannels() const override { return 8; }
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    // Every factor := numerator / sqrt(first item), 0 when the item is not positive.
    void scale_set() noexcept;
    double factor(int k) const noexcept { return _factors[static_cast<std::size_t>(k)]; }

protected:
    void onStartup() noexcept override { scale_set(); }
    std::array<double, 8> _factors{};

private:
    SmallList<4> _message;
    double _numerator = 1.0;
    double _last = 0.0, _root = 0.0, _reciprocal = 0.0;
};

// Eight-point Walsh-Hadamard transform scaled by its output factors.
class HadamardMixer : public LoadMessageFactors {
public:
    explicit HadamardMixer(const char* startupObject) noexcept : LoadMessageFactors(kLoadMessClock, startupObject) {}
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frames) override;
    // A block of process whose inputs are the loop's re-entry sums, formed in the same
    // pass (reentry_perform): feedback[k] = stored[k], inputs forward[k] + (stored[k] +
    // added[k]).
    // A block of process on blocks the caller knows apart (no output overlapping an
    // input or another output).
    void processApart(const double* const* inputs, double* const* outputs, Index frames) noexcept;
    void processReentry(const double* const* stored, const double* const* added, const double* const* forward,
                        double* const* feedback, double* const* outputs, Index frames) noexcept;
    void hadamard8_scale_set() noexcept { scale_set(); }
};

class Subpatcher_3289 final : public HadamardMixer {
public:
    Subpatcher_3289() noexcept : HadamardMixer("CONTOUR/late/p_obj-60/loadmess_obj-1") {}
};
class Subpatcher_3295 final : public HadamardMixer {
public:
    Subpatcher_3295() noexcept : HadamardMixer("CONTOUR/late/p_obj-53/loadmess_obj-1") {}
};

// "p_obj-6": the reflection I - J/4 followed by a fixed permutation.
class Subpatcher_3286 final : public Section {
public:
    Index getNumInputChannels() const override { return 8; }
    Index getNumOutputChannels() const override { return 8; }
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frames) override;
    // For a caller that mixes the block itself (loop_tail_perform): its start and end.
    void openBlock(Index frames) noexcept { beginBlock(frames); }
    void closeBlock() noexcept { endBlock(); }
};

// ---------------------------------------------------------------------------
// Delay networks

class DelayNetwork : public Section {
public:
    DelayNetwork(int firstLine, double maxDelayMs) noexcept : _firstLine(firstLine), _maxDelayMs(maxDelayMs) {}
    Index getNumInputChannels() const override { return 8; }
    Index getNumOutputChannels() const override { return 8; }
    Index getNumDataRefs() const override { return 8; }
    DataRef* getDataRef(Index index) override;
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    void processDataViewUpdate(DataRefIndex index, MillisecondTime time) override;
    // The lines' samples; their delays, taps and positions stay.
    void clearSignals() noexcept override;
    void rewindSignals() noexcept override;
    // The lines' buffers at the current sample rate (the object set-up).
    void setupLines();

    // Item k - 1 of the list becomes line k's delay (samples); a short list leaves
    // the other lines, items past the eighth are ignored.
    void lengths_set(Values lengths) noexcept;
    double delay(int k) const noexcept { return _delays[static_cast<std::size_t>(k)]; }
    const post::DelayTilde& line(int k) const noexcept { return _lines[static_cast<std::size_t>(k)]; }

protected:
    // Runs line k over the block into out (through the scratch block when out
    // overlaps in).
    void runLine(std::size_t k, const double* in, double* out, Index n) noexcept;

    int _firstLine;
    double _maxDelayMs;
    std::array<post::DelayTilde, 8> _lines{};
    std::array<bool, 8> _lineSetUp{};
    std::array<double, 8> _delays{};
    std::array<std::vector<double>, 1> _work; // a line's output when it overlaps its input
    std::array<char[32], 8> _names{};
};

// "p_obj-59": eight taps of up to 35 ms, tapered gains 1 ... 1/8.
class Subpatcher_3288 final : public DelayNetwork {
public:
    Subpatcher_3288() noexcept : DelayNetwork(9, 35.0) {}
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frames) override;
    void processClockEvent(MillisecondTime time, ClockId clock, bool, ParameterValue) override;
    void processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) override;
    ConstCharPointer resolveTag(MessageTag tag) const override;

    void networkA_lengths_set(Values lengths) noexcept { lengths_set(lengths); }
    // The gain sequence from index `start`, grouped eight at a time.
    void uzi_bang(double start) noexcept;
    void group_unpack() noexcept;
    double gain(int k) const noexcept { return _gains[static_cast<std::size_t>(k)]; }

private:
    std::array<double, 8> _gains{};
    SmallList<16> _collect;
    double _count = 8.0, _offset = 0.0, _subtrahend = 8.0, _step = 0.125, _groupSize = 8.0;
};

// "p_obj-32": eight loop lines of up to 160 ms, unity gain.
class Subpatcher_3294 final : public DelayNetwork {
public:
    Subpatcher_3294() noexcept : DelayNetwork(17, 160.0) {}
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frames) override;
    void networkB_lengths_set(Values lengths) noexcept { lengths_set(lengths); }
};

// ---------------------------------------------------------------------------
// Loop stages

// "p_obj-2": one gain per channel, 1 / sqrt(8) from its load message.
class Subpatcher_3291 final : public LoadMessageFactors {
public:
    Subpatcher_3291() noexcept : LoadMessageFactors(kLoadMessClock, "CONTOUR/late/p_obj-2/loadmess_obj-1") {}
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frames) override;
    void gain8_scale_set() noexcept { scale_set(); }
    double gain(int k) const noexcept { return factor(k); }
    // For a caller that applies the gains itself (loop_tail_perform): the block's start
    // and end, and the gains.
    void openBlock(Index frames) noexcept { beginBlock(frames); }
    void closeBlock() noexcept { endBlock(); }
    const double* gains() const noexcept { return _factors.data(); }
};

// Copies channel k to channel k.
class PassThrough : public Section {
public:
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frames) override;
    // A block whose copy the caller makes itself (reading the inputs in place).
    void skip(Index frames) noexcept
    {
        beginBlock(frames);
        endBlock();
    }
};
// "p_obj-39": the loop's re-entry; "p_obj-62": the feedback read-out.
class Subpatcher_3292 final : public PassThrough {
public:
    Index getNumInputChannels() const override { return 0; }
    Index getNumOutputChannels() const override { return 8; }
    Index getNumSignalInParameters() const override { return 8; }
};
class Subpatcher_3297 final : public PassThrough {
public:
    Index getNumInputChannels() const override { return 8; }
    Index getNumOutputChannels() const override { return 0; }
    Index getNumSignalOutParameters() const override { return 8; }
};

// "p_obj-3": eight one-pole low-passes damping the loop.
class Subpatcher_3298 final : public Section {
public:
    Index getNumInputChannels() const override { return 8; }
    Index getNumOutputChannels() const override { return 8; }
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frames) override;
    void processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload) override;
    ConstCharPointer resolveTag(MessageTag tag) const override;
    // The filters' histories; cutoffs and coefficients stay.
    void clearSignals() noexcept override;

    // The list store's cutoff: item 0 into all eight filters and the number box.
    void cutoff_list_set(Values settings) noexcept;
    double cutoff(int k) const noexcept { return _filters[static_cast<std::size_t>(k)].cutoff; }
    double coefficient(int k) const noexcept { return _filters[static_cast<std::size_t>(k)].b0(); }
    const NumberBox& box() const noexcept { return _box; }
    // For a caller that runs the filters itself (loop_tail_perform): the block's start
    // and end, and the filters (at getSampleRate()).
    void openBlock(Index frames) noexcept { beginBlock(frames); }
    void closeBlock() noexcept { endBlock(); }
    post::OnePole* filterToRun(int k) noexcept { return &_filters[static_cast<std::size_t>(k)]; }

private:
    std::array<post::OnePole, 8> _filters{};
    std::array<bool, 8> _setUp{};
    NumberBox _box;
};

} // namespace GRAPH::late
