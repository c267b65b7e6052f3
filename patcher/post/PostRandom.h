#pragma once
// Random values of the post-processing sections: per-object xoshiro256+ generators,
// their seeding, and the seed source (the processor clock plus a draw of the
// module-wide generator), which tests replace with fixed seeds.

#include <atomic>
#include <cstdint>
#include <functional>

#include "runtime/PatcherHelpers.h"
#include "runtime/RuntimeBasics.h"

namespace GRAPH::post {

// One xoshiro256+ step: answers s0 + s3 and advances the state.
inline std::uint64_t xoshiroNext(RandomState& s) noexcept
{
    const std::uint64_t result = s[0] + s[3];
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = (s[3] << 45) | (s[3] >> 19);
    return result;
}

// |(result >> 11) * 2^-52 - 1|, a value in [0, 1].
inline double xoshiroUnit(RandomState& s) noexcept
{
    const double v = static_cast<double>(xoshiroNext(s) >> 11) * kRandomUnitScale - 1.0;
    return v < 0.0 ? -v : v;
}

// A draw of the module-wide generator. Instances initialise on whatever thread the
// host creates them on, so the shared state is stepped under a short spin lock
// (held for one generator step; no system call).
inline double randomUnit() noexcept
{
    static std::atomic_flag busy = ATOMIC_FLAG_INIT;
    while (busy.test_and_set(std::memory_order_acquire)) {
    }
    const double v = xoshiroUnit(graphRandomState());
    busy.clear(std::memory_order_release);
    return v;
}

// Seeds a generator from a number x: w = x * 1000000 as an unsigned 64-bit integer,
// then four chained splitmix64 steps. A negative x wraps as the hardware conversion
// does; a NaN or a value past the range gives 2^63.
inline void seedRandomState(double x, RandomState& state) noexcept
{
    const double w = x * 1000000.0;
    std::uint64_t z;
    if (w >= 0.0 && w < 18446744073709551616.0)
        z = static_cast<std::uint64_t>(w);
    else if (w < 0.0 && w >= -9223372036854775808.0)
        z = static_cast<std::uint64_t>(static_cast<std::int64_t>(w));
    else
        z = std::uint64_t(1) << 63;
    seedRandomStateFrom(state, z);
}

// Where a generator's seed number comes from.
using SeedSource = std::function<double()>;

// The processor clock count (seedClock) plus 10000 times a draw of the module-wide
// generator.
inline double clockSeed() noexcept
{
    const double c = static_cast<double>(seedClock());
    return c + 0.0 + 10000.0 * randomUnit();
}

} // namespace GRAPH::post
