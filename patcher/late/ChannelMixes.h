#pragma once
// The late network's mixes across its eight channels, on the vectors of the kernel
// path the process runs (renderer/SimdPath): a vector of consecutive samples of each
// channel at a time, with the same operations on every sample as one by one, so that
// every path gives the same bits.

#include "runtime/RuntimeBasics.h"

namespace GRAPH::late {

// The eight-point Walsh-Hadamard transform of each sample, output k scaled by
// factors[k]. apart: no output block overlaps an input or another output (one block
// used twice from the same sample on is no overlap); otherwise the samples go one by
// one, each read before it is written.
void hadamard_perform(const double* const* in, double* const* out, const double* factors, Index n, bool apart) noexcept;

// The reflection I - J/4 followed by the network's fixed permutation; apart as above.
void reflection_perform(const double* const* in, double* const* out, Index n, bool apart) noexcept;

// The loop's re-entry and the transform behind it, in one pass: feedback[k][i] =
// stored[k][i], and out = the transform (factors as above) of u[k][i] = forward[k][i] +
// (stored[k][i] + added[k][i]). Every input of a sample is read before its outputs are
// written: a feedback block may be its own channel's added block; no other output
// block may overlap an input or another output.
void reentry_perform(const double* const* stored, const double* const* added, const double* const* forward,
                     double* const* feedback, double* const* out, const double* factors, Index n) noexcept;

} // namespace GRAPH::late
