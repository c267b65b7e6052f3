#pragma once
// One early reflection voice ("CONTOUR/early", eight in the room section): its
// bus selector, delay network, two-mix filter stage and the 2 x 8 gain matrix
// that spreads the two filtered mixes over its own bus and the two neighbours of
// its ring, with the routing store that the spread value drives.

#include "patcher/contour/EarlyDelay.h"
#include "patcher/contour/FilterStages.h"

#include <array>

namespace GRAPH::contour {

class Subpatcher_3388;
class Subpatcher_3271;

// "p_obj-20/p_obj-18": the eight stored routing lists, one per voice number.
class Subpatcher_3262 final : public Section {
public:
    void setOwner(Subpatcher_3271* owner) noexcept { _owner = owner; }
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void initializeObjects();
    void processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload) override;
    void processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload) override;
    void processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) override;
    ConstCharPointer resolveTag(MessageTag tag) const override;

    void list_out(const list& box) noexcept;
    // Picks the box of the voice key (1 ... 8) and sends it when it is not empty.
    void selectAndSend() noexcept;

    double voiceKey = 0.0;
    std::array<list, 8> boxes;

private:
    int boxIndexOf(MessageTag objectId) const noexcept;
    Subpatcher_3271* _owner = nullptr;
};

class Subpatcher_3303;

// "CONTOUR/early/p_obj-20": own share u to the four matrix messages of the voice.
class Subpatcher_3271 final : public Section {
public:
    void setVoice(Subpatcher_3303* voice) noexcept { _voice = voice; }
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void initializeObjects();
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    void process(const SampleValue* const*, Index, SampleValue* const*, Index, Index frames) override;
    // process for a caller that has the engine's time of the block.
    void processAt(Index frames, MillisecondTime engineNow) noexcept;
    void processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload) override;
    void processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload) override;
    void processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) override;
    void processDataViewUpdate(DataRefIndex index, MillisecondTime time) override;
    ConstCharPointer resolveTag(MessageTag tag) const override;
    void getPreset(PatcherStateInterface& state) override;
    void setPreset(MillisecondTime time, PatcherStateInterface& state) override;

    void own_share_set(double u) noexcept;
    void routing_unpack_list_set(Values stored) noexcept;
    void zl_iter_list_set(Values routing) noexcept;

    Subpatcher_3262& store() noexcept { return _pobj18; }
    const std::array<double, 12>& routing() const noexcept { return _routing; }

private:
    Subpatcher_3303* _voice = nullptr;
    Subpatcher_3262 _pobj18;
    std::array<double, 12> _routing{};
    double _number10 = 0.0, _number9 = 0.0;
    std::int64_t _format10 = 6, _format9 = 6;
};

// The early voice: 8 inputs (the panner buses), 16 outputs (reflections per bus,
// then the eight raw taps). It adds into its outputs.
class Subpatcher_3303 final : public Section {
public:
    Subpatcher_3303() noexcept;
    void setRoot(Subpatcher_3388* root) noexcept { _root = root; }
    // The voice number, given to the voice and every section nested in it.
    void setVoiceNumber(std::uint64_t n) noexcept;

    Index getNumInputChannels() const override { return 8; }
    Index getNumOutputChannels() const override { return 16; }
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void initializeObjects();
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    // The delay network and the filter stage fall silent; the matrix gains and their
    // ramps stay.
    void clearSignals() noexcept override;
    void rewindSignals() noexcept override { _pobj29.rewindSignals(); }
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frames) override;
    // process in two halves around the filter stage's two sections, so that the
    // sections of all voices can filter side by side: processFront answers false for
    // a muted voice (nothing more to do), else it gives the sections' inputs and
    // outputs; processBack follows once they are filtered. A caller that adds the
    // eight raw taps (tap(k)) into outputs 9-16 itself passes addTaps false. Given
    // busTaps, processFront adds the raw taps into those eight blocks itself (then
    // tap(k) is not written in every block).
    bool processFront(const SampleValue* const* inputs, Index numInputs, Index frames, const double* (&mixes)[2],
                      double* (&filtered)[2], Biquad* (&sections)[2], double* const* busTaps = nullptr) noexcept;
    void processBack(SampleValue* const* outputs, Index numOutputs, Index frames, bool addTaps = true) noexcept;
    // processFront in two parts around the delay network, so that the networks of
    // all voices can read their taps in one pass: frontStart answers false for a
    // muted voice, else gives the selected bus and (given busTaps) where the network
    // may put its taps; frontEnd follows, with mixed telling whether the network's
    // taps went there already (Subpatcher_3273::processMixed), and gives what
    // processFront gives.
    struct Front {
        const double* selected = nullptr;
        EarlyDelayStore::MixedOutputs taps{};
    };
    bool frontStart(const SampleValue* const* inputs, Index numInputs, Index frames, double* const* busTaps,
                    Front& front) noexcept;
    void frontEnd(const Front& front, bool mixed, Index frames, const double* (&mixes)[2], double* (&filtered)[2],
                  Biquad* (&sections)[2], double* const* busTaps) noexcept;
    // processBack for a caller that adds the filtered mixes of all voices into
    // outputs 1-8 itself, output j getting (0 + ga[j] a) + gb[j] b unless skip[j]
    // (a pair of zero gains on finite mixes adds nothing). Only while gainsHeld(),
    // and without the raw taps (addTaps false).
    struct HeldMixes {
        const double* a = nullptr;
        const double* b = nullptr;
        double ga[8] = {};
        double gb[8] = {};
        bool skip[8] = {};
    };
    bool gainsHeld() const noexcept;
    void processBackHeld(Index frames, HeldMixes& mixes) noexcept;
    const double* tap(int k) const noexcept { return _signals[static_cast<std::size_t>(1 + k)]; }
    // The filter stage's filtered mix A (k = 0) or B (k = 1) of the last block.
    const double* filteredMix(int k) const noexcept { return _signals[static_cast<std::size_t>(9 + k)]; }
    void processClockEvent(MillisecondTime time, ClockId clock, bool, ParameterValue) override;
    void processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload) override;
    void processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload) override;
    void processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) override;
    void processDataViewUpdate(DataRefIndex index, MillisecondTime time) override;
    ConstCharPointer resolveTag(MessageTag tag) const override;
    void getPreset(PatcherStateInterface& state) override;
    void setPreset(MillisecondTime time, PatcherStateInterface& state) override;

    void number_obj_23_value_set(double v) noexcept;
    void early_matrix_list_set(Values message) noexcept;
    void loadbang_obj_2_bang() noexcept;
    // What the root's array inlet hands every voice.
    void spreadListIn(const list& spread) noexcept;

    Subpatcher_3271& routing() noexcept { return _pobj20; }
    Subpatcher_3272& filterStage() noexcept { return _pobj28; }
    Subpatcher_3273& network() noexcept { return _pobj29; }
    double targetGain(int cell) const noexcept { return _target[static_cast<std::size_t>(cell)]; }
    double selectorChoice() const noexcept { return _selector; }
    double spreadValue() const noexcept { return _number23; }
    const list& messageBox18() const noexcept { return _message18; }

private:
    Subpatcher_3388* _root = nullptr;
    list _message18;
    list _lastSpread;
    list _lastMatrix;
    double _inverterLeft = 0.0, _inverterRight = 1.0, _ownShare = 0.0;
    double _number23 = 0.0;
    std::int64_t _format23 = 6;
    double _rampTime = 0.0;
    double _rampLength = 0.0;
    double _selector = 1.0;
    std::array<double, 16> _current{}, _increment{}, _target{};
    AlignedBlocks _signals; // selected bus, taps T1..T8, filtered mixes A and B

    Subpatcher_3271 _pobj20;
    Subpatcher_3272 _pobj28;
    Subpatcher_3273 _pobj29;
};

} // namespace GRAPH::contour
