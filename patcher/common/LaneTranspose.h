#pragma once
// Four channels in the lanes of one vector, and the 4 x 4 transpose that turns
// four channels' runs of four samples into four samples of four channels (and
// back: it is its own inverse). Inlined into every target's copy of its caller.

namespace GRAPH {

typedef double FourLanes __attribute__((vector_size(32)));

__attribute__((always_inline)) inline void transpose4(FourLanes& r0, FourLanes& r1, FourLanes& r2,
                                                      FourLanes& r3) noexcept
{
    const FourLanes t0 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6);
    const FourLanes t1 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);
    const FourLanes t2 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6);
    const FourLanes t3 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
    r0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    r1 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    r2 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    r3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

} // namespace GRAPH
