#pragma once
// Small operations every generated patcher class uses: turning an event time
// into a sample offset, the graph's rounding, short literal lists, and the
// module-wide random state of the noise objects.

#include "runtime/DataBuffers.h"
#include "runtime/PatcherInterface.h"
#include "runtime/RuntimeBasics.h"

#include <cmath>
#include <cstdint>

namespace GRAPH {

// Rounds halves away from zero: 2.5 -> 3, -2.5 -> -3, 2.4 -> 2, -0.4 -> -0.
// NaN takes the negative branch (and stays NaN).
inline double roundHalfAway(double x) noexcept
{
    if (x >= 0.0) {
        const double c = std::ceil(x);
        return (c - x > 0.5) ? c - 1.0 : c;
    }
    const double c = std::ceil(-x);
    const double r = (c + x > 0.5) ? c - 1.0 : c;
    return -r;
}

// The sample offset inside the current block of an event at `time`:
// round-half-away((time - engineTime) * sampleRate * 0.001), limited to
// 0 ... blockSize - 1 (0 with a block size of 0).
inline SampleIndex sampleOffsetFor(MillisecondTime time, MillisecondTime engineTime, double sampleRate,
                                   SampleIndex blockSize) noexcept
{
    double offset = roundHalfAway((time - engineTime) * sampleRate * 0.001);
    if (blockSize == 0)
        return 0;
    if (offset >= static_cast<double>(blockSize))
        offset = static_cast<double>(blockSize - 1);
    if (!(offset >= 0.0)) // negative, or NaN
        offset = 0.0;
    return static_cast<SampleIndex>(offset);
}

// The event-timing members every generated class keeps, with its updateTime:
// stores the time as the class's current time and its sample offset inside the
// current block.
struct EventTiming {
    MillisecondTime currentTime = 0.0;
    SampleIndex sampleOffset = 0;
    SampleIndex blockSize = 0;
    double sampleRate = 44100.0;

    void updateTime(MillisecondTime time, MillisecondTime engineTime) noexcept
    {
        currentTime = time;
        sampleOffset = sampleOffsetFor(time, engineTime, sampleRate, blockSize);
    }
};

// updateTime for a class that keeps the four members under names of its own.
inline void updateTime(MillisecondTime time, MillisecondTime engineTime, double sampleRate, SampleIndex blockSize,
                       MillisecondTime& currentTime, SampleIndex& sampleOffset) noexcept
{
    currentTime = time;
    sampleOffset = sampleOffsetFor(time, engineTime, sampleRate, blockSize);
}

// [a, b, c] (length 3, capacity 8).
inline list makeThreeItemList(std::int32_t a, std::int32_t b, std::int32_t c)
{
    return list{static_cast<double>(a), static_cast<double>(b), static_cast<double>(c)};
}

// [a, 0, b, c] (length 4, capacity 8).
inline list makeFourItemList(std::int32_t a, std::int32_t b, std::int32_t c)
{
    return list{static_cast<double>(a), 0.0, static_cast<double>(b), static_cast<double>(c)};
}

// The first min(n, length) values as a new list; the rest move to the front.
inline list spliceFront(list& values, std::uint64_t n) { return values.spliceFront(n); }

// Scale from generator output to [0, 1] used by the noise objects: 2^-52.
inline const double kRandomUnitScale = std::ldexp(1.0, -52);

// The module-wide random-generator state, seeded when the module is loaded.
inline RandomState makeSeededRandomState() noexcept
{
    RandomState s{};
    seedRandomState(s);
    return s;
}
inline RandomState graphRandomStateStorage = makeSeededRandomState();
inline RandomState& graphRandomState() noexcept { return graphRandomStateStorage; }

} // namespace GRAPH
