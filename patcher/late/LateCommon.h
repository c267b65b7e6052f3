#pragma once
// What the sections of the late reverberation "CONTOUR/late" share: the room's
// section base, the clock ids and message tags they answer, fixed-capacity lists
// for the values that arrive on the audio thread, the value scaler of the
// message-rate stages and the hook through which one section hands a list to
// another.

#include "patcher/common/ContourCommon.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace GRAPH::late {

using contour::item;
using contour::numberBoxFormat;
using contour::numberBoxValue;
using contour::safeDiv;
using contour::safeSqrt;
using contour::Section;
using contour::Values;
using contour::valuesOf;

inline constexpr ClockId kLoadBangClock = contour::clockIdOf(-871642103);
inline constexpr ClockId kLoadMessClock = contour::clockIdOf(892732297);
inline constexpr ClockId kRecomputeClock = contour::clockIdOf(-1357044121);

inline constexpr MessageTag kTagValin = hashString("valin");
inline constexpr MessageTag kTagFormat = hashString("format");
inline constexpr MessageTag kTagListin = hashString("listin");
inline constexpr MessageTag kTagBangin = hashString("bangin");
inline constexpr MessageTag kTagStartupbang = hashString("startupbang");

inline constexpr double kPi = 3.141592653589793;

// 10^(x * 0.05)
inline double dbToGain(double db) noexcept { return std::pow(10.0, db * 0.05); }

// A power result that is not finite or of magnitude 2^1023 or more counts as 0.
inline double powerOrZero(double x) noexcept
{
    return (std::isfinite(x) && std::fabs(x) < 8.98846567431158e307) ? x : 0.0;
}

// The value scaler: input range [a, b] onto [c, d] with exponent p, no clamping;
// below a the power is mirrored.
inline double scaleValue(double v, double a, double b, double c, double d, double p) noexcept
{
    const double k = b == a ? 0.0 : 1.0 / (b - a);
    double u = (v - a) * k;
    if (p != 1.0)
        u = u > 0.0 ? powerOrZero(std::pow(u, p)) : -powerOrZero(std::pow(-u, p));
    return u * (d - c) + c;
}

// A list of at most N values kept by a section; longer lists keep their first N
// values (no stage here reads further).
template <std::size_t N> struct SmallList {
    std::array<double, N> v{};
    std::size_t n = 0;

    SmallList() = default;
    SmallList(std::initializer_list<double> init) noexcept { assign(Values(init.begin(), init.size())); }
    void assign(Values from) noexcept
    {
        n = from.size() < N ? from.size() : N;
        for (std::size_t i = 0; i < n; ++i)
            v[i] = from[i];
    }
    void clear() noexcept { n = 0; }
    bool empty() const noexcept { return n == 0; }
    Values view() const noexcept { return Values(v.data(), n); }
    double first() const noexcept { return n > 0 ? v[0] : 0.0; }
    // Item i, or the list type's one-time range report and 0.
    double at(std::size_t i) const noexcept { return item(view(), i); }
    // Writes item i; past the end the range report, and the write is lost.
    void put(std::size_t i, double x) noexcept
    {
        if (i < n)
            v[i] = x;
        else
            reportListIndexOutOfRange();
    }
};

// A hand-over of a list from one section to another: the sender's time and the values.
struct ListHook {
    void (*fn)(void* context, MillisecondTime time, Values values) = nullptr;
    void* context = nullptr;

    void operator()(MillisecondTime time, Values values) const
    {
        if (fn != nullptr)
            fn(context, time, values);
    }
};

template <class T, void (T::*Member)(MillisecondTime, Values)> ListHook hookTo(T* object) noexcept
{
    return ListHook{[](void* c, MillisecondTime t, Values v) { (static_cast<T*>(c)->*Member)(t, v); }, object};
}

// A number box: value and format (6 keeps fractions).
struct NumberBox {
    double value = 0.0;
    std::int64_t format = 6;

    double take(double x) noexcept
    {
        value = numberBoxValue(x, format);
        return value;
    }
};

// A section with a start-up object (loadbang or loadmess): it fires on the
// section's start-up clock event or on a "startupbang" addressed to its id.
class StartupSection : public Section {
public:
    StartupSection(ClockId clock, const char* startupObject) noexcept
        : _startupClock(clock), _startupObject(startupObject), _startupId(hashString(startupObject))
    {
    }
    void processClockEvent(MillisecondTime time, ClockId clock, bool, ParameterValue) override
    {
        updateTime(time);
        if (clock == _startupClock)
            onStartup();
    }
    void processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) override
    {
        updateTime(time);
        if (tag == kTagStartupbang && objectId == _startupId)
            onStartup();
    }
    ConstCharPointer resolveTag(MessageTag tag) const override
    {
        if (tag == _startupId)
            return _startupObject;
        return tag == kTagStartupbang ? "startupbang" : nullptr;
    }

protected:
    virtual void onStartup() noexcept = 0;

private:
    ClockId _startupClock;
    const char* _startupObject;
    MessageTag _startupId;
};

// A section that holds child sections: preparation, processing, message events,
// tag resolution and presets go to the children in their order, each preset under
// "__sps" and the child's key. Derived names its children in forEachChild(f),
// calling f(child, key) for each.
template <class Derived> class ParentSection : public Section {
public:
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override
    {
        prepareSection(sampleRate, maxBlockSize, force);
        children([&](Section& c, const char*) { c.prepareToProcess(sampleRate, maxBlockSize, force); });
    }
    void process(const SampleValue* const*, Index, SampleValue* const*, Index, Index frames) override
    {
        beginBlock(frames);
        children([&](Section& c, const char*) { c.process(nullptr, 0, nullptr, 0, frames); });
        endBlock();
    }
    void clearSignals() noexcept override
    {
        children([&](Section& c, const char*) { c.clearSignals(); });
    }
    void rewindSignals() noexcept override
    {
        children([&](Section& c, const char*) { c.rewindSignals(); });
    }
    void processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload) override
    {
        updateTime(time);
        children([&](Section& c, const char*) { c.processNumMessage(tag, objectId, time, payload); });
    }
    void processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload) override
    {
        updateTime(time);
        children([&](Section& c, const char*) { c.processListMessage(tag, objectId, time, payload); });
    }
    void processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) override
    {
        updateTime(time);
        children([&](Section& c, const char*) { c.processBangMessage(tag, objectId, time); });
    }
    void processDataViewUpdate(DataRefIndex index, MillisecondTime time) override
    {
        children([&](Section& c, const char*) { c.processDataViewUpdate(index, time); });
    }
    ConstCharPointer resolveTag(MessageTag tag) const override
    {
        ConstCharPointer answer = nullptr;
        const_cast<ParentSection*>(this)->children([&](Section& c, const char*) {
            if (answer == nullptr)
                answer = c.resolveTag(tag);
        });
        return answer;
    }
    void getPreset(PatcherStateInterface& state) override
    {
        updateTime(engineTime());
        auto& sps = state.getSubState("__sps");
        children([&](Section& c, const char* key) { c.getPreset(sps.getSubState(key)); });
    }
    void setPreset(MillisecondTime time, PatcherStateInterface& state) override
    {
        auto& sps = state.getSubState("__sps");
        children([&](Section& c, const char* key) { c.setPreset(time, sps.getSubState(key)); });
    }

protected:
    template <typename F> void children(F&& f) { static_cast<Derived*>(this)->forEachChild(f); }
    // Links each child to the engine and to this section, and initialises it.
    void initializeChildren()
    {
        children([&](Section& c, const char*) { initializeChild(c); });
    }
};

} // namespace GRAPH::late
