#pragma once
// The room section's common ground: the base of every section inside "CONTOUR"
// (time keeping, the zero and discard blocks, voice number, mute flag, the
// parameter answers of a section without parameters), the number-box rule, list
// reads with the runtime's range report, and the clock ids of the room.

#include "runtime/PatcherHelpers.h"
#include "runtime/PatcherInterface.h"
#include "runtime/RuntimeBasics.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace GRAPH::contour {

using Values = std::span<const double>;

// Clock ids are compared as whole 64-bit numbers; a negative id is sign-extended.
constexpr ClockId clockIdOf(std::int64_t id) noexcept { return static_cast<ClockId>(id); }
inline constexpr ClockId kStartupClock = clockIdOf(-871642103);
inline constexpr ClockId kTapGainsClock = clockIdOf(-1735137014);

inline Values valuesOf(const list& l) noexcept { return Values(l.data(), static_cast<std::size_t>(l.size())); }

// Item i of a list; past the end the runtime's one-time range report and 0.
inline double item(Values v, std::size_t i) noexcept
{
    if (i < v.size())
        return v[i];
    reportListIndexOutOfRange();
    return 0.0;
}

// A number box: with format 6 the value is kept, any other format truncates it.
inline double numberBoxValue(double v, std::int64_t format) noexcept { return format == 6 ? v : std::trunc(v); }
// A "format" message: the number clamped to 0 ... 6 and truncated.
inline std::int64_t numberBoxFormat(double v) noexcept
{
    if (!(v >= 0.0))
        return 0;
    return v > 6.0 ? 6 : static_cast<std::int64_t>(v);
}

// A voice number or mute state taken from a message: truncated toward zero. A
// value that has no unsigned whole number (negative, NaN, too large) becomes the
// largest one, which names no voice and, as a state, mutes.
inline std::uint64_t toVoiceWord(double x) noexcept
{
    const double t = std::trunc(x);
    if (t >= 0.0 && t < 18446744073709551616.0)
        return static_cast<std::uint64_t>(t);
    return std::numeric_limits<std::uint64_t>::max();
}

// Division that answers 0 for a zero divisor.
inline double safeDiv(double a, double b) noexcept { return b == 0.0 ? 0.0 : a / b; }
// Square root that answers 0 for a value that is not positive.
inline double safeSqrt(double x) noexcept { return x > 0.0 ? std::sqrt(x) : 0.0; }
// A power that is not finite counts as 0.
inline double finiteOrZero(double x) noexcept { return std::isfinite(x) ? x : 0.0; }

// A list kept by a section and rewritten on the audio thread: its storage is
// reserved at initialisation, so copying a list of up to that length never allocates.
inline void reserveList(list& l, std::uint64_t capacity)
{
    const std::uint64_t n = l.size();
    l.allocate(n, capacity, true);
}
inline void assignList(list& to, Values from)
{
    to.length = static_cast<std::uint64_t>(from.size());
    for (std::size_t i = 0; i < from.size(); ++i)
        to.data()[i] = from[i];
}

// Base of every section of the room: a section without parameters, with the
// common time keeping of the graph.
class Section : public PatcherInterfaceImpl {
public:
    // ---- Time
    MillisecondTime engineTime() const noexcept
    {
        EngineInterface* e = getEngine();
        return e != nullptr ? e->getCurrentTime() : _currentTime;
    }
    void updateTime(MillisecondTime time) noexcept
    {
        const MillisecondTime now = engineTime();
        _currentTime = time;
        // The engine's own time is the block's first sample (what the offset's
        // rounding gives for it, whatever the rate and block).
        _sampleOffset = time == now ? 0 : sampleOffsetFor(time, now, _sampleRate, _blockSize);
    }
    MillisecondTime currentTime() const noexcept { return _currentTime; }
    // The start of a block: its length and the engine's time, at offset 0.
    void beginBlock(Index frames) noexcept
    {
        _blockSize = frames;
        _currentTime = engineTime();
        _sampleOffset = 0;
    }
    void endBlock() noexcept { _sampleCounter += _blockSize; }
    // beginBlock for a caller that has the engine's time of the block already (its
    // own, just taken): the same times, without asking the engine again.
    void beginBlockAt(Index frames, MillisecondTime engineNow) noexcept
    {
        _blockSize = frames;
        if (getEngine() != nullptr)
            _currentTime = engineNow;
        _sampleOffset = 0;
    }
    // The block of a section whose process only keeps time (Section::process).
    void timeBlock(Index frames, MillisecondTime engineNow) noexcept
    {
        beginBlockAt(frames, engineNow);
        endBlock();
    }
    std::uint64_t sampleCounter() const noexcept { return _sampleCounter; }

    // Links a child to the engine and to this section, then initialises it.
    void initializeChild(Section& child, ParameterIndex offset = 0)
    {
        child.setEngineAndPatcher(getEngine(), this);
        child.initialize();
        child._parameterOffset = offset;
    }
    void scheduleClock(EventTarget* target, ClockId id, MillisecondTime time)
    {
        if (EngineInterface* e = getEngine())
            e->scheduleClockEvent(target, id, time);
    }

    // ---- Voice arrays
    std::uint64_t voiceNumber = 0;
    std::uint64_t muteFlag = 0;

    // ---- Patcher interface
    using PatcherInterfaceImpl::initialize;
    void initialize() override
    {
        resetSection();
        _initialised = true;
    }
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override
    {
        prepareSection(sampleRate, maxBlockSize, force);
    }
    void process(const SampleValue* const*, Index, SampleValue* const*, Index, Index frames) override
    {
        beginBlock(frames);
        endBlock();
    }
    void processOutletEvent(EngineLink*, OutletIndex, ParameterValue, MillisecondTime time) override
    {
        updateTime(time);
    }
    Index getMaxBlockSize() const override { return _maxBlockSize; }
    double getSampleRate() const override { return _sampleRate; }
    MillisecondTime getPatcherTime() const override { return _currentTime; }
    ConstCharPointer getParameterName(ParameterIndex) const override { return "bogus"; }
    ConstCharPointer getParameterId(ParameterIndex) const override { return "bogus"; }
    ParameterValue convertFromNormalizedParameterValue(ParameterIndex, ParameterValue value) const override
    {
        return value < 0.0 ? 0.0 : (value > 1.0 ? 1.0 : value);
    }
    ConstCharPointer resolveTag(MessageTag) const override { return nullptr; }
    bool initialised() const noexcept { return _initialised; }
    ParameterIndex parameterOffset() const noexcept { return _parameterOffset; }
    void setParameterOffset(ParameterIndex offset) noexcept { _parameterOffset = offset; }

protected:
    // Common defaults: time 0, sample rate 44100, no block yet.
    void resetSection() noexcept
    {
        _currentTime = 0.0;
        _sampleOffset = 0;
        _sampleCounter = 0;
        _sampleRate = 44100.0;
        _invSampleRate = 1.0 / 44100.0;
        _blockSize = 0;
    }
    // Grows the zero and discard blocks (and `extra` work blocks); stores a new
    // rate or block size. Answers whether the section counts as changed.
    bool prepareSection(double sampleRate, Index maxBlockSize, bool force, std::vector<double>* extra = nullptr,
                        std::size_t extraCount = 0)
    {
        const std::size_t n = static_cast<std::size_t>(maxBlockSize);
        if (!_allocated || n > _zero.size()) {
            _zero.resize(n, 0.0);
            _discard.resize(n, 0.0);
            for (std::size_t k = 0; k < extraCount; ++k)
                extra[k].resize(n, 0.0);
            _allocated = true;
        }
        bool changed = force;
        if (sampleRate != _sampleRate || maxBlockSize != _maxBlockSize) {
            _sampleRate = sampleRate;
            _invSampleRate = sampleRate != 0.0 ? 1.0 / sampleRate : 0.0;
            _blockSize = maxBlockSize;
            _maxBlockSize = maxBlockSize;
            changed = true;
        }
        return changed;
    }
    const double* inputOr(const SampleValue* const* inputs, Index numInputs, Index k) const noexcept
    {
        return (inputs != nullptr && k < numInputs && inputs[k] != nullptr) ? inputs[k] : _zero.data();
    }
    double* outputOr(SampleValue* const* outputs, Index numOutputs, Index k) noexcept
    {
        return (outputs != nullptr && k < numOutputs && outputs[k] != nullptr) ? outputs[k] : _discard.data();
    }

    MillisecondTime _currentTime = 0.0;
    SampleIndex _sampleOffset = 0;
    std::uint64_t _sampleCounter = 0;
    double _sampleRate = 44100.0;
    double _invSampleRate = 1.0 / 44100.0;
    Index _blockSize = 0;
    Index _maxBlockSize = 0;
    ParameterIndex _parameterOffset = 0;
    std::vector<double> _zero;
    std::vector<double> _discard;
    bool _allocated = false;
    bool _initialised = false;
};

} // namespace GRAPH::contour
