#pragma once
// What may enter the graph from outside: a non-finite sample becomes silence, a
// huge one is held at +/-inputLimit (60 dB above full scale) and a tiny one is
// flushed to zero. Recursive filters and feedback loops downstream therefore only
// ever see finite, bounded input.
#include <cmath>

namespace GRAPH {

constexpr double inputLimit = 1000.0;
constexpr double inputFloor = 1.0e-30;

template <typename T> inline T guardInputSample(T x) noexcept
{
    if (!(std::fabs(x) >= static_cast<T>(inputFloor))) // also NaN
        return T(0);
    if (std::fabs(x) > static_cast<T>(inputLimit)) // also +/-Inf
        return std::signbit(x) ? static_cast<T>(-inputLimit) : static_cast<T>(inputLimit);
    return x;
}

template <typename T> inline void guardInputSamples(T* data, long long n) noexcept
{
    for (long long i = 0; i < n; ++i)
        data[i] = guardInputSample(data[i]);
}

// A recursive state that went non-finite is cleared (stays as it is otherwise).
template <typename T> inline void resetIfNonFinite(T& state) noexcept
{
    if (!std::isfinite(state))
        state = T(0);
}

} // namespace GRAPH
