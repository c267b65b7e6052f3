#pragma once
// The room's staircase filters: the coefficient designer
// (two first-order low shelves and a gain from a four-level list), the level and
// tilt control that feeds it, the eight-channel contour stage "CONTOUR/p_obj-7"
// and the two-mix filter stage of every early voice ("CONTOUR/early/p_obj-28").

#include "patcher/common/AlignedBlocks.h"
#include "patcher/common/Biquad.h"
#include "patcher/common/ContourCommon.h"

#include <array>

namespace GRAPH::contour {

// Where a designer's coefficient list goes: the stage that owns it.
class CoefficientSink {
public:
    virtual ~CoefficientSink() = default;
    virtual void coefficientsIn(MillisecondTime designerTime, Values coefficients) = 0;
};

// Coefficient designer: a level list (L0 gain, L1 low, L2 mid, L3 high, dB) to the
// five coefficients of a three-level staircase with corners F and F / D.
class CoeffDesigner : public Section {
public:
    CoeffDesigner(double lowerRatio, const char* startupObject) noexcept
        : _ratio(lowerRatio), _startupId(hashString(startupObject))
    {
    }
    void setSink(CoefficientSink* sink) noexcept { _sink = sink; }

    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    void processClockEvent(MillisecondTime time, ClockId clock, bool, ParameterValue) override;
    void processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) override;
    void processNumMessage(MessageTag, MessageTag, MillisecondTime time, number) override { updateTime(time); }
    void processListMessage(MessageTag, MessageTag, MillisecondTime time, const list&) override { updateTime(time); }
    ConstCharPointer resolveTag(MessageTag tag) const override;

    // The inlet: keeps the list, designs from the work list.
    void inlet(Values levels) noexcept;
    void coeffdesigner_list_set(Values levels) noexcept;
    void coeffdesigner_band_set(double midLevel) noexcept;
    void coeffdesigner_lowband_set(double lowLevel) noexcept;
    void coeffdesigner_gain_set(double g0) noexcept;
    void onSampleRateChanged(double sampleRate) noexcept;

    double kHigh() const noexcept { return _kHi; }
    double kLow() const noexcept { return _kLo; }
    const std::array<double, 5>& lastCoefficients() const noexcept { return _out; }

private:
    struct Levels {
        std::array<double, 4> v{};
        std::size_t n = 0;
        void assign(Values from) noexcept
        {
            n = from.size() < 4 ? from.size() : 4;
            for (std::size_t i = 0; i < n; ++i)
                v[i] = from[i];
        }
        Values view() const noexcept { return Values(v.data(), n); }
    };

    const double _upper = 1000.0;
    double _ratio;
    MessageTag _startupId;
    CoefficientSink* _sink = nullptr;
    Levels _last, _work;
    double _designedRate = 0.0;
    double _kHi = 0.0, _kLo = 0.0;
    double _rHi = 0.0, _g3 = 0.0, _rLo = 0.0;
    double _w1 = 0.0, _w3 = 0.0, _q = 0.0;
    double _n0 = 0.0, _n1 = 0.0, _n2 = 0.0;
    std::array<double, 5> _out{}; // a0, a1, a2, b1, b2 as last designed
};

// The contour stage's designer: corners 1000 Hz and 125 Hz.
class Subpatcher_3299 final : public CoeffDesigner {
public:
    Subpatcher_3299() noexcept : CoeffDesigner(8.0, "CONTOUR/p_obj-7/p_obj-3/loadbang_obj-3") {}
};
// The early stage's designer: corners 1000 Hz and 250 Hz.
class Subpatcher_3263 final : public CoeffDesigner {
public:
    Subpatcher_3263() noexcept : CoeffDesigner(4.0, "CONTOUR/early/p_obj-28/p_obj-29/loadbang_obj-3") {}
};

// Level and tilt control: [a, b] to the design list
// (d(a) - 0.057 |b| - 12, -0.12 b, -3, 0.12 b - 6).
class FilterControl : public Section {
public:
    explicit FilterControl(double linearLevelFactor) noexcept : _linearFactor(linearLevelFactor) {}
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    // Control list of the owning stage; each design list goes to the designer.
    void controlIn(Section& stage, CoeffDesigner& designer, Values control) noexcept;
    void filtercontrol_level_set(Section& stage, CoeffDesigner& designer, double x) noexcept;
    void filtercontrol_send(Section& stage, CoeffDesigner& designer) noexcept;
    const std::array<double, 4>& designList() const noexcept { return _design; }

private:
    double _linearFactor;
    std::array<double, 4> _design{};
    double _d = 0.0;
    double _h = 0.0;
};

class Subpatcher_3300 final : public FilterControl {
public:
    Subpatcher_3300() noexcept : FilterControl(0.09) {}
};
class Subpatcher_3264 final : public FilterControl {
public:
    Subpatcher_3264() noexcept : FilterControl(0.12) {}
};

// Shared part of the two filter stages: a designer and a control as children.
template <class Designer, class Control> class FilterStageBase : public Section, public CoefficientSink {
public:
    FilterStageBase(const char* designerKey, const char* controlKey) noexcept
        : _designerKey(designerKey), _controlKey(controlKey)
    {
    }

    // The control inlet (the list store's cell).
    void filterstage_control_list_set(const list& control)
    {
        assignList(_lastControl, valuesOf(control));
        _control.controlIn(*this, _designer, valuesOf(control));
    }

    void processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload) override
    {
        updateTime(time);
        _designer.processNumMessage(tag, objectId, time, payload);
        _control.processNumMessage(tag, objectId, time, payload);
    }
    void processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload) override
    {
        updateTime(time);
        _designer.processListMessage(tag, objectId, time, payload);
        _control.processListMessage(tag, objectId, time, payload);
    }
    void processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) override
    {
        updateTime(time);
        _designer.processBangMessage(tag, objectId, time);
        _control.processBangMessage(tag, objectId, time);
    }
    void processDataViewUpdate(DataRefIndex index, MillisecondTime time) override
    {
        _designer.processDataViewUpdate(index, time);
        _control.processDataViewUpdate(index, time);
    }
    ConstCharPointer resolveTag(MessageTag tag) const override
    {
        ConstCharPointer t = _designer.resolveTag(tag);
        return t != nullptr ? t : _control.resolveTag(tag);
    }
    void getPreset(PatcherStateInterface& state) override
    {
        updateTime(engineTime());
        auto& sps = state.getSubState("__sps");
        _designer.getPreset(sps.getSubState(_designerKey));
        _control.getPreset(sps.getSubState(_controlKey));
    }
    void setPreset(MillisecondTime time, PatcherStateInterface& state) override
    {
        auto& sps = state.getSubState("__sps");
        _designer.setPreset(time, sps.getSubState(_designerKey));
        _control.setPreset(time, sps.getSubState(_controlKey));
    }

    Designer& designer() noexcept { return _designer; }
    Control& control() noexcept { return _control; }

protected:
    void initializeStage()
    {
        resetSection();
        _designer.setSink(this);
        initializeChild(_designer);
        initializeChild(_control);
        reserveList(_lastControl, 16);
        _initialised = true;
    }
    // The children keep time only; the stage has begun its block.
    void runChildren(Index frames)
    {
        _designer.timeBlock(frames, _currentTime);
        _control.timeBlock(frames, _currentTime);
    }

    const char* _designerKey;
    const char* _controlKey;
    Designer _designer;
    Control _control;
    list _lastControl;
};

// "CONTOUR/p_obj-7": one staircase filter on eight channels.
class Subpatcher_3305 final : public FilterStageBase<Subpatcher_3299, Subpatcher_3300> {
public:
    Subpatcher_3305() noexcept : FilterStageBase("p_obj-3", "p_obj-12") {}

    Index getNumInputChannels() const override { return 8; }
    Index getNumOutputChannels() const override { return 8; }
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    // The eight sections' histories back to 0; their coefficients stay.
    void clearSignals() noexcept override;
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frames) override;

    // biquadbank8_perform: the bank's process.
    void biquadbank8_perform(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                             Index numOutputs, Index frames) noexcept;
    // The coefficient message: the same five coefficients for all eight channels.
    void channels_unpack_list_set(Values coefficients) noexcept;
    void coefficientsIn(MillisecondTime designerTime, Values coefficients) override;

    const Biquad& section(int k) const noexcept { return _sections[static_cast<std::size_t>(k)]; }

    // biquadbank8_perform in two halves, for a caller that filters the eight
    // sections together with others in one pass: filterFront opens the block and
    // gives the sections, filterBack closes the block once they are filtered.
    void filterFront(Index frames, Biquad* (&sections)[8]) noexcept
    {
        beginBlock(frames);
        for (std::size_t k = 0; k < 8; ++k)
            sections[k] = &_sections[k];
    }
    void filterBack(Index frames) noexcept
    {
        runChildren(frames);
        endBlock();
    }

private:
    std::array<Biquad, 8> _sections{};
};

// "CONTOUR/early/p_obj-28": eight taps into two fixed mixes, each filtered.
class Subpatcher_3272 final : public FilterStageBase<Subpatcher_3263, Subpatcher_3264> {
public:
    Subpatcher_3272() noexcept : FilterStageBase("p_obj-29", "p_obj-4") {}

    Index getNumInputChannels() const override { return 8; }
    Index getNumOutputChannels() const override { return 2; }
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    // The two sections' histories back to 0; the mixes are formed anew in every block.
    void clearSignals() noexcept override;
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frames) override;
    void mixbiquad8to2_perform(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                               Index numOutputs, Index frames) noexcept;
    // The block in two halves around its two sections, so that the sections of
    // several stages can filter side by side: mixFront forms the two mixes (the
    // sections' inputs), mixBack follows once they are filtered.
    void mixFront(const SampleValue* const* inputs, Index numInputs, Index frames, const double* (&mixes)[2]) noexcept;
    void mixBack(Index frames) noexcept;
    // The front half for a caller that forms the mixes itself, from taps it reads
    // and never stores: the weights of the two mixes and the blocks to write them to.
    struct MixTarget {
        double weightA;
        double weightB;
        double* mixA;
        double* mixB;
    };
    MixTarget mixFrontTarget(Index frames) noexcept
    {
        beginBlock(frames);
        return {_weightA, _weightB, _mix[0], _mix[1]};
    }
    Biquad& sectionA() noexcept { return _sectionA; }
    Biquad& sectionB() noexcept { return _sectionB; }
    void channels_unpack2_list_set(Values coefficients) noexcept;
    void coefficientsIn(MillisecondTime designerTime, Values coefficients) override;

    const Biquad& section(int k) const noexcept { return k == 0 ? _sectionA : _sectionB; }

private:
    double _weightA = -0.3;
    double _weightB = -0.5;
    Biquad _sectionA, _sectionB;
    AlignedBlocks _mix;
};

} // namespace GRAPH::contour
