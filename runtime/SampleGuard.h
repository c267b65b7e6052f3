#pragma once
// What may enter the graph from outside: a sample that is not a number, infinite or
// absurdly large (beyond inputLimit, 60 dB above full scale) is broken, and becomes
// silence; a tiny one is flushed to zero. Held at a limit instead, a broken source would
// come out as full-scale sound for as long as the filters and the limiter take to
// recover. Recursive filters and feedback loops downstream therefore only ever see
// finite, bounded input.
#include <cmath>

namespace GRAPH {

constexpr double inputLimit = 1000.0;
constexpr double inputFloor = 1.0e-30;

// x itself when its magnitude lies within inputFloor … inputLimit, else 0 (also for NaN
// and ±Inf, whose comparisons fail or exceed the limit). Written as a select between
// two values, so that loops over it run vectorised.
template <typename T> inline T guardInputSample(T x) noexcept
{
    const T a = std::fabs(x);
    const bool kept = (a >= static_cast<T>(inputFloor)) & (a <= static_cast<T>(inputLimit));
    return kept ? x : T(0);
}

// dst[i] = guardInputSample(src[i]) for n samples; src and dst may be the same.
template <typename In, typename Out, typename Count>
inline __attribute__((always_inline)) void guardInputRun(const In* src, Out* dst, Count n) noexcept
{
    for (Count i = 0; i < n; ++i)
        dst[i] = guardInputSample(static_cast<Out>(src[i]));
}

// A recursive state that went non-finite is cleared (stays as it is otherwise).
template <typename T> inline void resetIfNonFinite(T& state) noexcept
{
    if (!std::isfinite(state))
        state = T(0);
}

} // namespace GRAPH
