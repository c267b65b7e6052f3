#pragma once
// The delay network of every early voice ("CONTOUR/early/p_obj-29"): eight delay
// lines with a fixed tap taper, the start-up delay times ("p_obj-27") and the
// distributor that unpacks the late control's delay pairs ("p_obj-24").

#include "patcher/common/ContourCommon.h"
#include "patcher/common/SignalBlocks.h"

#include <array>

namespace GRAPH::contour {

// The delay store of an early network: one buffer written once per sample and
// read by any number of taps. Each tap reads at a delay setting held for the
// whole block, with a crossfade from the old to the new delay when the setting
// changes: every tap gives exactly what a line of its own fed the same input
// would give.
class EarlyDelayStore {
public:
    // A tap's delay and crossfade.
    struct Tap {
        double active = -1.0;
        double fadeFrom = 0.0;
        double remaining = 0.0;
    };

    // Names the buffer; nothing is allocated until set-up.
    void init(const char* bufferName) { _buffer.initialize(bufferName); }
    // Sizes and clears the buffer for the rate; every tap adopts its next setting
    // at its next sample.
    void dspsetup(double sampleRate, double maxDelayMs, double fadeMs, Tap* const* taps, int count);
    // outputs[k][i] = tap k at delays[k] for sample i (times gains[k] where gains
    // are given: g y, as a scaling after the read), the inputs written as they
    // come. No output may overlap the input.
    void perform(const double* input, Tap* const* taps, const double* delays, double* const* outputs, int count,
                 Index n, const double* gains = nullptr) noexcept;
    // Where performMixed puts the eight taps it reads: tap k added into buses[k]
    // (b += y), and the two mixes of the early filter stage formed from them.
    struct MixedOutputs {
        double* const* buses;
        double weightA;
        double weightB;
        double* mixA;
        double* mixB;
    };
    // perform for eight taps that all hold their delays for the whole block and
    // read in runs, without storing the taps: the same sums as the taps read into
    // blocks, added into the buses and mixed. Answers false, having done nothing,
    // when a tap is not in that state.
    bool performMixed(const double* input, Tap* const* taps, const double* delays, const double* gains,
                      const MixedOutputs& out, Index n) noexcept;
    static constexpr int kMaxMixedVoices = 8;
    // One store's part in performMixed for several stores at once.
    struct MixedVoice {
        EarlyDelayStore* store;
        const double* input;
        Tap* const* taps;
        const double* delays;
        const double* gains;
        MixedOutputs out;
    };
    // performMixed for every voice in turn, in one pass: the voices add into the
    // same buses, each after the one before it, with the bus sums kept in
    // registers. Only for stores written alike since set-up (the same length and
    // positions) whose taps hold the same delays; answers false, having done
    // nothing, where that or performMixed's own condition does not hold.
    static bool performMixed(const MixedVoice* voices, int count, Index n) noexcept;
    // Takes the other store's samples and positions (the same set-up).
    void copyFrom(EarlyDelayStore& other) noexcept;
    // Every stored sample back to 0; positions, taps and set-up stay.
    void clearSamples() noexcept { _buffer.clearSamples(); }
    // The ring back to its first position (a store that holds silence).
    void rewind() noexcept { _buffer.rewind(); }
    double read(double delay) const noexcept { return _buffer.read(delay); }
    void rebind() noexcept { _buffer.rebind(); }

    bool isSetUp() const noexcept { return _isSetUp; }
    std::int64_t maxDelay() const noexcept { return _buffer.maxDelay(); }
    std::int64_t frames() const noexcept { return _buffer.length(); }
    std::int64_t fadeLength() const noexcept { return _fadeLength; }
    DataRef& dataRef() noexcept { return _buffer.dataRef(); }

private:
    double step(Tap& tap, double delay) const noexcept;
    std::int64_t runLength(const Tap& tap, double delay) const noexcept;
    void readRun(Tap& tap, double delay, const double* gain, double* out, std::int64_t c) const noexcept;
    bool holdsMixed(const MixedVoice& v, bool runs) const noexcept;
    static void readMixed(const MixedVoice* voices, int count, std::int64_t at, std::int64_t c) noexcept;

    post::DelayBuffer _buffer;
    std::int64_t _fadeLength = 0;
    std::int64_t _lastWritePos = 0; // frame of the most recent input sample
    bool _isSetUp = false;
};

// One delay line: a store with a single tap.
class EarlyDelayLine {
public:
    void delaytilde_init(const char* bufferName) { _store.init(bufferName); }
    void delaytilde_dspsetup(double sampleRate, double maxDelayMs, double fadeMs)
    {
        EarlyDelayStore::Tap* tap = &_tap;
        _store.dspsetup(sampleRate, maxDelayMs, fadeMs, &tap, 1);
    }
    void delaytilde_perform(double delay, const double* input, double* output, Index n) noexcept
    {
        EarlyDelayStore::Tap* tap = &_tap;
        _store.perform(input, &tap, &delay, &output, 1, n);
    }
    double delaytilde_del_read(double delay) const noexcept { return _store.read(delay); }
    void rebind() noexcept { _store.rebind(); }

    bool isSetUp() const noexcept { return _store.isSetUp(); }
    std::int64_t maxDelay() const noexcept { return _store.maxDelay(); }
    std::int64_t frames() const noexcept { return _store.frames(); }
    std::int64_t fadeLength() const noexcept { return _store.fadeLength(); }
    DataRef& dataRef() noexcept { return _store.dataRef(); }

private:
    EarlyDelayStore _store;
    EarlyDelayStore::Tap _tap;
};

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
