#pragma once
// The vectors of doubles a kernel path works in (renderer/SimdPath.h chooses the
// path): eight lanes on the AVX-512 path, four on AVX2, two on the default path.
// A kernel written once over PathLanes<Path> is compiled for each path and run on
// the one the process chose; the room's kernels keep the same operations on every
// value on every path (no fused multiply-adds), so the paths give the same bits.
#include <cstdint>

#include "renderer/SimdPath.h"

template <SimdPath Path> struct PathLanes;

template <> struct PathLanes<SimdPath::avx512> {
    typedef double Doubles __attribute__((vector_size(64)));
    typedef std::uint64_t Words __attribute__((vector_size(64)));
    static constexpr int count = 8;
};

template <> struct PathLanes<SimdPath::avx512OnAvx2> : PathLanes<SimdPath::avx512> {
};

template <> struct PathLanes<SimdPath::avx2> {
    typedef double Doubles __attribute__((vector_size(32)));
    typedef std::uint64_t Words __attribute__((vector_size(32)));
    static constexpr int count = 4;
};

template <> struct PathLanes<SimdPath::base> {
    typedef double Doubles __attribute__((vector_size(16)));
    typedef std::uint64_t Words __attribute__((vector_size(16)));
    static constexpr int count = 2;
};
