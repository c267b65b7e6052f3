#pragma once
// The delay network of every early voice ("CONTOUR/early/p_obj-29"): eight delay
// lines with a fixed tap taper, the start-up delay times ("p_obj-27") and the
// distributor that unpacks the late control's delay pairs ("p_obj-24").

#include "patcher/common/ContourCommon.h"
#include "patcher/common/SignalBlocks.h"
#include "patcher/contour/EarlyDelayStore.h"

#include <array>

namespace GRAPH::contour {

class Subpatcher_3273;

// "p_obj-27": the eight start-up delay times, 25 ms to 40 ms on a curve of
// exponent 1.41, as sample counts.
class Subpatcher_3270 final : public Section {
public:
    void setNetwork(Subpatcher_3273* network) noexcept { _network = network; }
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    void processClockEvent(MillisecondTime time, ClockId clock, bool, ParameterValue) override;
    void processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) override;
    ConstCharPointer resolveTag(MessageTag tag) const override;

    void loadbang_obj_1_bang() noexcept;
    void loadbang_obj_16_bang() noexcept;
    void scale_list_set(double x) noexcept;
    void zl_group_out() noexcept;
    double rateFactor() const noexcept { return _rateFactor; }

private:
    Subpatcher_3273* _network = nullptr;
    double _count = 8.0, _offset = 1.0;
    double _secondFactor = 0.001;
    double _inLow = 1.0, _inHigh = 8.0, _outLow = 25.0, _outHigh = 40.0, _exponent = 1.41;
    double _rateFactor = 0.0;
    double _rateOutput = 0.0;
    bool _rateSetUp = false;
    double _groupSize = 8.0;
    std::array<double, 8> _accumulator{};
    std::size_t _gathered = 0;
};

class Subpatcher_3269;

// One of the four pair decoders of "p_obj-24": unpacks 1 / code into two delays.
class PairDecoder : public Section {
public:
    explicit PairDecoder(int pairIndex) noexcept : _pair(pairIndex) {}
    void setDistributor(Subpatcher_3269* d) noexcept { _distributor = d; }
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void pair_decode_number_set(double x) noexcept;

private:
    int _pair; // 1 ... 4
    double _numerator = 1.0;
    Subpatcher_3269* _distributor = nullptr;
};

class Subpatcher_3265 final : public PairDecoder {
public:
    Subpatcher_3265() noexcept : PairDecoder(1) {}
};
class Subpatcher_3266 final : public PairDecoder {
public:
    Subpatcher_3266() noexcept : PairDecoder(2) {}
};
class Subpatcher_3267 final : public PairDecoder {
public:
    Subpatcher_3267() noexcept : PairDecoder(3) {}
};
class Subpatcher_3268 final : public PairDecoder {
public:
    Subpatcher_3268() noexcept : PairDecoder(4) {}
};

// The pair as a decoder unpacks it: P = first delay, Q = second delay.
struct DelayPair {
    double p = 0.0;
    double q = 0.0;
};
DelayPair decodeDelayPair(double x, double numerator = 1.0) noexcept;

// "p_obj-24": four packed pairs to the eight delays of the network.
class Subpatcher_3269 final : public Section {
public:
    Subpatcher_3269() noexcept;
    void setNetwork(Subpatcher_3273* network) noexcept { _network = network; }
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    void process(const SampleValue* const*, Index, SampleValue* const*, Index, Index frames) override;
    // process for a caller that has the engine's time of the block.
    void processAt(Index frames, MillisecondTime engineNow) noexcept;
    void processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload) override;
    void processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload) override;
    void processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) override;
    void getPreset(PatcherStateInterface& state) override;
    void setPreset(MillisecondTime time, PatcherStateInterface& state) override;

    void early_pairs_list_set(Values pairs) noexcept;
    // Slot k (1 ... 8) ← [v].
    void setSlot(int k, double v) noexcept { _slots[static_cast<std::size_t>(k - 1)] = v; }
    void early_pairs_join(double first) noexcept;
    const std::array<double, 8>& slots() const noexcept { return _slots; }

private:
    static constexpr const char* kKeys[4] = {"p_obj-299", "p_obj-308", "p_obj-309", "p_obj-310"};
    Subpatcher_3273* _network = nullptr;
    Subpatcher_3265 _d1;
    Subpatcher_3266 _d2;
    Subpatcher_3267 _d3;
    Subpatcher_3268 _d4;
    std::array<PairDecoder*, 4> _decoders{};
    std::array<double, 8> _slots{};
};

// "CONTOUR/early/p_obj-29": eight delay taps, each scaled by its tap gain. The
// taps of the first input (1, 3, 5, 7) read one store, those of the second input
// the other; while both inputs have carried the same samples since set-up, all
// eight read the first store and the second is not written.
class Subpatcher_3273 final : public Section {
public:
    static constexpr double kMaxDelayMs = 30.0;
    static constexpr double kFadeMs = 50.0;

    Subpatcher_3273() noexcept;
    Index getNumInputChannels() const override { return 2; }
    Index getNumOutputChannels() const override { return 8; }
    Index getNumDataRefs() const override { return 2; }
    DataRef* getDataRef(Index index) override { return index < 2 ? &_stores[index].dataRef() : nullptr; }

    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void initializeObjects();
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    // Both stores silent; the delays, their crossfades and the write positions stay.
    void clearSignals() noexcept override;
    void rewindSignals() noexcept override;
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frames) override;
    void processClockEvent(MillisecondTime time, ClockId clock, bool, ParameterValue) override;
    void processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload) override;
    void processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload) override;
    void processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) override;
    void processDataViewUpdate(DataRefIndex index, MillisecondTime time) override;
    ConstCharPointer resolveTag(MessageTag tag) const override;
    void getPreset(PatcherStateInterface& state) override;
    void setPreset(MillisecondTime time, PatcherStateInterface& state) override;

    void startup();
    // process for one input given to both inlets, with the taps added into eight
    // bus blocks and mixed for the filter stage instead of written to outputs
    // (EarlyDelayStore::performMixed). Answers false, having done nothing, where
    // that does not apply: the caller then runs process.
    bool processMixed(const double* input, const EarlyDelayStore::MixedOutputs& out, Index frames) noexcept;
    // processMixed for several networks at once, in turn (EarlyDelayStore::performMixed
    // for several voices): answers false, having done nothing, unless it applies to
    // every one of them.
    static bool processMixed(Subpatcher_3273* const* networks, const double* const* inputs,
                             const EarlyDelayStore::MixedOutputs* outs, int count, Index frames) noexcept;
    void early_delays_list_set(Values delays) noexcept;
    void early_taps_gains_startup(std::int64_t start) noexcept;

    Subpatcher_3269& distributor() noexcept { return _pobj24; }
    Subpatcher_3270& delayTimes() noexcept { return _pobj27; }
    const std::array<double, 8>& delays() const noexcept { return _delay; }
    const std::array<double, 8>& tapGains() const noexcept { return _gain; }
    const EarlyDelayStore& store(int k) const noexcept { return _stores[static_cast<std::size_t>(k)]; }
    // Whether all eight taps read the first store.
    bool sharesOneStore() const noexcept { return _shared; }

private:
    void early_taps_gains_group() noexcept;

    Subpatcher_3269 _pobj24;
    Subpatcher_3270 _pobj27;
    std::array<EarlyDelayStore, 2> _stores{};
    std::array<EarlyDelayStore::Tap, 8> _taps{};
    bool _shared = true;
    std::array<double, 8> _delay{};
    std::array<double, 8> _gain{};
    std::array<double, 16> _collecting{};
    std::size_t _collected = 0;
    list _message19;
    std::vector<double> _intermediate[2];
};

} // namespace GRAPH::contour
