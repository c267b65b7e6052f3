#pragma once
// Post processing: what every post-processing section shares — the clock port
// through which sections read the engine's time and schedule clock events, the
// per-section clock state (updateTime), fixed-capacity lists for settings that
// arrive on the audio thread, and safe numeric conversions.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <vector>

#include "runtime/PatcherHelpers.h"
#include "runtime/PatcherInterface.h"

namespace GRAPH::post {

using Values = std::span<const double>;

// Clock indices of the post-processing sections.
namespace clocks {
inline constexpr std::int32_t loadBang = -871642103;
inline constexpr std::int32_t loadMessage = 892732297;
inline constexpr std::int32_t metroTick = 1935387534;
inline constexpr std::int32_t metroTick25 = -1987572531;
inline constexpr std::int32_t delayedRecompute = -1357044121;
} // namespace clocks

// Clock indices travel through the engine as the 32-bit tag's unsigned value.
inline ClockId toClockId(std::int32_t clockIndex) noexcept
{
    return static_cast<ClockId>(static_cast<std::uint32_t>(clockIndex));
}
inline std::int32_t fromClockId(ClockId id) noexcept
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(id));
}

// A section that takes clock events (the engine addresses it as an event target).
class ClockClient : public EventTarget {
public:
    virtual void onClock(double timeMs, std::int32_t clockIndex, double value) = 0;

    void processMidiEvent(MillisecondTime, int, const std::uint8_t*, Index) override {}
    void processClockEvent(MillisecondTime time, ClockId index, bool, ParameterValue value) override
    {
        onClock(time, fromClockId(index), value);
    }
};

// What a section uses of its engine: the time at the start of the current block
// and clock events delivered back to the section that scheduled them.
class ClockPort {
public:
    virtual ~ClockPort() = default;
    virtual double getCurrentTime() = 0;
    virtual void scheduleClockEvent(ClockClient* target, std::int32_t clockIndex, double timeMs,
                                    double value = 0.0) = 0;
    // Removes every pending event of that index for that target, without running it.
    virtual void flushClockEvents(ClockClient* target, std::int32_t clockIndex) = 0;
};

// Truncation toward zero into an integer without undefined behaviour: a NaN or a
// value outside the range gives the lowest value, as the hardware conversion does.
inline std::int64_t truncToInt64(double x) noexcept
{
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0))
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}
inline std::int32_t truncToInt32(double x) noexcept
{
    if (!(x > -2147483649.0 && x < 2147483648.0))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(x);
}
// floor() into a 32-bit index, with the same rule for values out of range.
inline std::int32_t floorToInt32(double x) noexcept { return truncToInt32(std::floor(x)); }

inline std::int64_t nextPowerOfTwo(std::int64_t n) noexcept
{
    std::int64_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

// 10^(dB * 0.05), formed as 10^(dB / 20) so that whole decibels land on the nearest
// double of the decimal power (6 dB gives 10^0.3 = 1.9952623149688795).
inline double dbToGain(double db) noexcept { return std::pow(10.0, db / 20.0); }

// Per-section clock state and updateTime.
struct SectionClock {
    ClockPort* port = nullptr;
    double currentTime = 0.0;
    std::uint64_t sampleOffset = 0;
    std::int64_t sampleCounter = 0;
    std::int64_t blockSize = 0;
    std::int64_t maxBlockSize = 0;
    double sampleRate = 44100.0;
    double invSampleRate = 1.0 / 44100.0;

    double engineTime() const noexcept { return port ? port->getCurrentTime() : 0.0; }

    // Stores the time and the event's sample offset inside the current block.
    void updateTime(double time) noexcept
    {
        currentTime = time;
        sampleOffset =
            sampleOffsetFor(time, engineTime(), sampleRate, blockSize > 0 ? static_cast<SampleIndex>(blockSize) : 0);
    }
    // updateTime(engineTime()), asking the engine once.
    void refresh() noexcept
    {
        const double now = engineTime();
        currentTime = now;
        sampleOffset = sampleOffsetFor(now, now, sampleRate, blockSize > 0 ? static_cast<SampleIndex>(blockSize) : 0);
    }
    // The start of a block: its size, and the time from the engine.
    void beginBlock(std::int64_t n) noexcept
    {
        blockSize = n;
        refresh();
    }

    // Stores a changed sample rate or block size; answers whether either changed.
    bool store(double rate, std::int64_t block) noexcept
    {
        const bool changed = rate != sampleRate || block != maxBlockSize;
        if (changed) {
            sampleRate = rate;
            invSampleRate = 1.0 / rate;
            blockSize = block;
            maxBlockSize = block;
        }
        return changed;
    }
};

// Signal blocks of one section: work blocks plus a block of zeros (read in place of
// a missing input) and a scratch block (written in place of a missing output).
// Sized in prepare only; they grow and never shrink.
class BlockSet {
public:
    explicit BlockSet(std::size_t workBlocks) : _blocks(workBlocks + 2) {}
    // Answers whether the blocks were (re)sized.
    bool ensure(std::int64_t maxBlock)
    {
        const auto n = static_cast<std::size_t>(maxBlock > 0 ? maxBlock : 0);
        if (_allocated && n <= _size)
            return false;
        for (auto& b : _blocks)
            b.resize(n, 0.0);
        _size = n;
        _allocated = true;
        return true;
    }
    double* operator[](std::size_t k) noexcept { return _blocks[k].data(); }
    const double* zero() const noexcept { return _blocks[_blocks.size() - 2].data(); }
    double* scratch() noexcept { return _blocks[_blocks.size() - 1].data(); }
    const double* in(const double* p) const noexcept { return p ? p : zero(); }
    double* out(double* p) noexcept { return p ? p : scratch(); }
    // Puts the zero and scratch blocks in place of missing inputs and outputs.
    void bind(const double*& in1, const double*& in2, double*& out1, double*& out2) noexcept
    {
        in1 = in(in1);
        in2 = in(in2);
        out1 = out(out1);
        out2 = out(out2);
    }
    std::size_t size() const noexcept { return _size; }

private:
    std::vector<std::vector<double>> _blocks;
    std::size_t _size = 0;
    bool _allocated = false;
};

// A list of at most N numbers held in place, so that keeping a copy of a settings
// list never allocates. Longer lists keep their first N numbers.
template <std::size_t N> class FixedList {
public:
    FixedList() = default;
    FixedList(std::initializer_list<double> v) { assign(Values(v.begin(), v.size())); }
    void assign(Values v) noexcept
    {
        _size = v.size() < N ? v.size() : N;
        for (std::size_t i = 0; i < _size; ++i)
            _values[i] = v[i];
    }
    void clear() noexcept { _size = 0; }
    Values view() const noexcept { return Values(_values, _size); }
    std::size_t size() const noexcept { return _size; }
    bool empty() const noexcept { return _size == 0; }
    // Reading past the end gives 0.
    double operator[](std::size_t i) const noexcept { return i < _size ? _values[i] : 0.0; }

private:
    double _values[N] = {};
    std::size_t _size = 0;
};

// The first element of a list, 0 for an empty list.
inline double firstOrZero(Values v) noexcept { return v.empty() ? 0.0 : v[0]; }

} // namespace GRAPH::post
