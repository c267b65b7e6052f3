#pragma once
// A running peak kept in a kernel path's lanes while a kernel writes or reads the
// samples anyway: the larger of the peak and each |x| (a NaN never replaces a
// peak). The largest magnitude is the same whatever order the samples come in,
// so it is the peak runningPeak gives for the same samples.

#include "patcher/common/PathLanes.h"

#include <cmath>

namespace GRAPH::contour {

template <SimdPath Path> struct PeakLanes {
    using Lanes = typename PathLanes<Path>::Doubles;
    using Bits = typename PathLanes<Path>::Words;

    Lanes lanes;
    double tail;

    [[gnu::always_inline]] explicit PeakLanes(double peak) noexcept : tail(peak)
    {
        double v[PathLanes<Path>::count];
        for (double& e : v)
            e = peak;
        __builtin_memcpy(&lanes, v, sizeof lanes);
    }
    [[gnu::always_inline]] void take(const Lanes& x) noexcept
    {
        Bits bits;
        __builtin_memcpy(&bits, &x, sizeof bits);
        bits &= ~0ull >> 1; // |x|
        Lanes a;
        __builtin_memcpy(&a, &bits, sizeof a);
        lanes = a > lanes ? a : lanes;
    }
    [[gnu::always_inline]] void take(double x) noexcept
    {
        const double a = std::fabs(x);
        tail = a > tail ? a : tail;
    }
// GCC 12 takes an array of these, each constructed, for uninitialised where its
// lanes are wider than the registers (the AVX-512 path's AVX2 build).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    [[gnu::always_inline]] double peak() const noexcept
    {
        double q = tail;
        for (int j = 0; j < PathLanes<Path>::count; ++j)
            q = lanes[j] > q ? lanes[j] : q;
        return q;
    }
#pragma GCC diagnostic pop
};

} // namespace GRAPH::contour
