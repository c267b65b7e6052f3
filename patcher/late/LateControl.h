#pragma once
// The message-rate control of the late reverberation: the three-band coefficient
// designers, the decay filter designer, the delay-length generator, the
// room-control calculator, the seed pairing of the early voices, the control
// section "CONTOUR/late/p_obj-95" that holds them, and the level and tilt
// formatter "CONTOUR/late/p_obj-4" of the input filter bank.

#include "patcher/late/LateCommon.h"

#include <array>

namespace GRAPH::late {

// ---------------------------------------------------------------------------
// Three-band coefficient designer: [L0 overall, L1 low, L2 mid, L3 high] dB to
// one biquad (two first-order low shelves and a gain).
class ThreeBandDesigner : public StartupSection {
public:
    ThreeBandDesigner(double upperFactor, double lowerDivisor, const char* startupObject) noexcept
        : StartupSection(kLoadBangClock, startupObject), _upperFactor(upperFactor), _lowerDivisor(lowerDivisor)
    {
    }
    void setOutput(ListHook out) noexcept { _out = out; }

    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    void processNumMessage(MessageTag, MessageTag, MillisecondTime time, number) override { updateTime(time); }
    void processListMessage(MessageTag, MessageTag, MillisecondTime time, const list&) override { updateTime(time); }

    // The list delivery of a sender: keeps the list, designs from the last non-empty one.
    void deliver(MillisecondTime senderTime, Values levels) noexcept;
    void coeffdesigner_list_set(Values levels) noexcept;
    void onSampleRateChanged(double rate) noexcept;

    double kUpper() const noexcept { return _kUpper; }
    double kLower() const noexcept { return _kLower; }
    const std::array<double, 5>& coefficients() const noexcept { return _coeff; }

protected:
    void onStartup() noexcept override { onSampleRateChanged(_sampleRate); }

private:
    void coeffdesigner_band_upper(double b) noexcept;
    void coeffdesigner_band_lower(double b) noexcept;

    double _upperFactor, _lowerDivisor;
    ListHook _out;
    SmallList<4> _lastInput, _stored;
    double _designedRate = 0.0;
    double _kUpper = 0.0, _kLower = 0.0;
    double _highReference = 0.0, _midReference = 0.0, _highGain = 0.0;
    double _upperPole = 0.0, _upperZero = 0.0, _upperGain = 0.0;
    double _lowerPole = 0.0, _lowerZero = 0.0, _combinedGain = 0.0, _a1Factor = 0.0, _a2Factor = 0.0;
    std::array<double, 5> _coeff{}; // a0, a1, a2, b1, b2
};

// "CONTOUR/late/p_obj-4/p_obj-29": both corners at 1000 Hz, into bank "p_obj-1".
class Subpatcher_3274 final : public ThreeBandDesigner {
public:
    Subpatcher_3274() noexcept : ThreeBandDesigner(1.0, 1.0, "CONTOUR/late/p_obj-4/p_obj-29/loadbang_obj-3") {}
};
// "CONTOUR/late/p_obj-95/p_obj-29": 250 Hz and 4000 Hz, into bank "p_obj-52".
class Subpatcher_3282 final : public ThreeBandDesigner {
public:
    Subpatcher_3282() noexcept : ThreeBandDesigner(4.0, 4.0, "CONTOUR/late/p_obj-95/p_obj-29/loadbang_obj-3") {}
};
// "CONTOUR/late/p_obj-95/p_obj-7": the same corners; its output is not connected.
class Subpatcher_3283 final : public ThreeBandDesigner {
public:
    Subpatcher_3283() noexcept : ThreeBandDesigner(4.0, 4.0, "CONTOUR/late/p_obj-95/p_obj-7/loadbang_obj-3") {}
};

// ---------------------------------------------------------------------------
// "p_obj-35": one decay shelf per loop line, from the line's length and the decay
// time: x dB at 0 Hz, 2x - 6 dB at the Nyquist frequency.
class Subpatcher_3280 final : public StartupSection {
public:
    Subpatcher_3280() noexcept : StartupSection(kLoadBangClock, "CONTOUR/late/p_obj-95/p_obj-35/loadbang_obj-1") {}
    void setOutput(ListHook out) noexcept { _out = out; }
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;

    void lengths_set(Values table) noexcept { _lengthTable.assign(table); }
    void decay_set(double decayTime) noexcept;
    void onSampleRateChanged(double rate) noexcept;
    void channels_design_run() noexcept;

    double decayTime() const noexcept { return _decayTime; }
    const std::array<double, 5>& lastCoefficients() const noexcept { return _last; }

protected:
    void onStartup() noexcept override { onSampleRateChanged(_sampleRate); }

private:
    ListHook _out;
    SmallList<8> _lengthTable;
    double _decayTime = 0.0;
    double _designedRate = 0.0;
    double _base = 0.0, _kHigh = 0.0;
    double _channelValue = 0.0;
    std::array<double, 5> _last{};
};

// ---------------------------------------------------------------------------
// "p_obj-36": three sets of eight lengths from six range bounds (ms), each line n
// at low + (high - low) ((n - 1) / 7)^1.41, in ms and in samples.
class Subpatcher_3281 final : public StartupSection {
public:
    Subpatcher_3281() noexcept : StartupSection(kLoadBangClock, "CONTOUR/late/p_obj-95/p_obj-36/loadbang_obj-16") {}
    struct Outputs {
        ListHook set1Samples; // to the seed pairing
        ListHook set2Samples; // to delay network A
        ListHook set3Millis;  // to the decay filter designer's table
        ListHook set3Samples; // to delay network B
    };
    void setOutputs(const Outputs& out) noexcept { _out = out; }

    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;

    void delay_ranges_unpack_set(Values ranges) noexcept;
    double rateFactor() const noexcept { return _rateFactor; }

protected:
    void onStartup() noexcept override { takeRate(_sampleRate); }

private:
    void runSet(int set) noexcept;
    void takeRate(double rate) noexcept;

    Outputs _out;
    std::array<double, 3> _low{}, _high{};
    double _rateFactor = 44100.0;
    double _lastSeenRate = 0.0;
};

// ---------------------------------------------------------------------------
// Seed pairing: the Szudzik pairing of two lengths, 1 / P(a, b).
class SeedPairVoice : public Section {
public:
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void right_set(double b) noexcept { _right = b; }
    // The left input: answers 1 / P(a, b), 0 when P is 0.
    double pair_szudzik_set(double a) noexcept;
    static double pairCode(double a, double b) noexcept { return a >= b ? (a * a + a) + b : a + b * b; }

private:
    double _left = 0.0, _right = 0.0, _pairMultiplier = 1.0, _selector = 0.0, _code = 0.0;
};
class Subpatcher_3275 final : public SeedPairVoice {};
class Subpatcher_3276 final : public SeedPairVoice {};
class Subpatcher_3277 final : public SeedPairVoice {};
class Subpatcher_3278 final : public SeedPairVoice {};

// "p_obj-4" of the control: eight lengths to the four seeds [r260, r246, r247, r248].
class Subpatcher_3284 final : public ParentSection<Subpatcher_3284> {
public:
    void setOutput(ListHook out) noexcept { _out = out; }
    using PatcherInterfaceImpl::initialize;
    void initialize() override;

    void seed_pairs_unpack_set(Values lengths) noexcept;
    const std::array<double, 4>& seeds() const noexcept { return _join; }

    template <typename F> void forEachChild(F&& f)
    {
        f(_v260, "p_obj-260");
        f(_v246, "p_obj-246");
        f(_v247, "p_obj-247");
        f(_v248, "p_obj-248");
    }

private:
    SeedPairVoice& voice(std::size_t k) noexcept;

    Subpatcher_3275 _v260;
    Subpatcher_3276 _v246;
    Subpatcher_3277 _v247;
    Subpatcher_3278 _v248;
    std::array<double, 4> _join{};
    ListHook _out;
};

// ---------------------------------------------------------------------------
// "p_obj-27": the room-control calculator. Decay and size inputs to the decay time
// T, the room scale x = clip(T S), the six range bounds, the two gain lists and T.
class Subpatcher_3279 final : public Section {
public:
    struct Links {
        Section* parent = nullptr;
        Subpatcher_3280* decayDesigner = nullptr;
        Subpatcher_3281* generator = nullptr;
        ThreeBandDesigner* designerB = nullptr; // "p_obj-29"
        ThreeBandDesigner* designerA = nullptr; // "p_obj-7"
    };
    void link(const Links& links) noexcept { _links = links; }

    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    void processClockEvent(MillisecondTime time, ClockId clock, bool, ParameterValue) override;
    void processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload) override;
    void processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload) override;
    void processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) override;
    ConstCharPointer resolveTag(MessageTag tag) const override;

    // Object set-up: the four message boxes and the two number-box formats.
    void initializeObjects() noexcept;

    void number_obj_29_value_set(double v) noexcept;
    void number_obj_31_value_set(double v) noexcept;
    void samplerate_watch_set(double rate) noexcept;
    void recompute_trigger_bang() noexcept;
    void input_pair_unpack_set(Values pair) noexcept;

    double decayTime() const noexcept { return _decayT; }
    double sizeFactor() const noexcept { return _sizeS; }
    double roomScale() const noexcept { return _roomScale; }
    double extensionOffset() const noexcept { return _offset; }
    const std::array<double, 6>& rangeBounds() const noexcept { return _join; }
    const SmallList<4>& gainListA() const noexcept { return _gainA; }
    const SmallList<4>& gainListB() const noexcept { return _gainB; }
    const NumberBox& decayBox() const noexcept { return _decayBox; }
    const NumberBox& sizeBox() const noexcept { return _sizeBox; }

private:
    enum Box { kBox146, kBox6, kBox139, kBox127, kBoxCount };
    void arm() noexcept;
    void room_scale_set(double t) noexcept;
    void room_scale_dispatch(double x) noexcept;
    void gain_list_b_item0_set(double v) noexcept;
    void gain_list_a_send() noexcept;
    void message_obj_139_bang() noexcept;
    void message_obj_127_bang() noexcept;
    void setOffset(double v) noexcept { _offset = v; }
    int boxOf(MessageTag objectId) const noexcept;

    Links _links;
    NumberBox _decayBox, _sizeBox;
    std::array<double, 2> _inputPair{50.0, 50.0};
    std::array<SmallList<8>, kBoxCount> _boxes{};
    SmallList<4> _gainA, _gainB;
    std::array<double, 6> _join{};
    double _decayT = 0.0, _sizeS = 1.0, _roomScale = 0.0, _offset = 0.0;
    double _recomputeDelay = 100.0, _keepPending = 1.0, _lastSampleRate = 0.0;
    bool _prepared = false;
};

// ---------------------------------------------------------------------------
// "p_obj-95": the control section.
class Subpatcher_3296 final : public ParentSection<Subpatcher_3296> {
public:
    Subpatcher_3296() noexcept;
    Subpatcher_3296(const Subpatcher_3296&) = delete;
    Subpatcher_3296& operator=(const Subpatcher_3296&) = delete;

    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void startup();
    // Where the generator's samples, the designers and the seeds go (the late root).
    void setOutputs(ListHook set2Samples, ListHook set3Samples, ListHook bankB, ListHook bankC, ListHook seeds,
                    ListHook designerA) noexcept;

    Subpatcher_3279& calculator() noexcept { return _p27; }
    Subpatcher_3280& decayDesigner() noexcept { return _p35; }
    Subpatcher_3281& generator() noexcept { return _p36; }
    Subpatcher_3282& designerB() noexcept { return _p29; }
    Subpatcher_3283& designerA() noexcept { return _p7; }
    Subpatcher_3284& pairing() noexcept { return _p4; }

    template <typename F> void forEachChild(F&& f)
    {
        f(_p27, "p_obj-27");
        f(_p35, "p_obj-35");
        f(_p36, "p_obj-36");
        f(_p29, "p_obj-29");
        f(_p7, "p_obj-7");
        f(_p4, "p_obj-4");
    }

private:
    void set1In(MillisecondTime time, Values lengths);
    void set3MillisIn(MillisecondTime time, Values lengths);

    Subpatcher_3279 _p27;
    Subpatcher_3280 _p35;
    Subpatcher_3281 _p36;
    Subpatcher_3282 _p29;
    Subpatcher_3283 _p7;
    Subpatcher_3284 _p4;
};

// ---------------------------------------------------------------------------
// "CONTOUR/late/p_obj-4": level and tilt to the designer of bank "p_obj-1".
class Subpatcher_3290 final : public ParentSection<Subpatcher_3290> {
public:
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload) override;
    ConstCharPointer resolveTag(MessageTag tag) const override;

    void initializeObjects() noexcept;
    void number_obj_8_value_set(double x) noexcept;
    void number_obj_10_value_set(double y) noexcept;
    void level_set(double v) noexcept;

    Subpatcher_3274& designer() noexcept { return _designer; }
    const SmallList<4>& levels() const noexcept { return _levels; }
    const NumberBox& levelBox() const noexcept { return _levelBox; }

    template <typename F> void forEachChild(F&& f) { f(_designer, "p_obj-29"); }

private:
    void sendToDesigner() noexcept;

    NumberBox _levelBox, _tiltBox;
    SmallList<4> _levels;
    double _levelOut = 0.0, _tiltOffset = 0.0;
    Subpatcher_3274 _designer;
};

} // namespace GRAPH::late
