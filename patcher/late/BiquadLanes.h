#pragma once
// Many biquad sections filtered in one pass: the sections of several banks side by
// side in the lanes of the widest vector the kernel path has (renderer/SimdPath),
// so that their recursions, each waiting on its own last output, run interleaved
// instead of one bank after another.

#include "patcher/common/Biquad.h"
#include "patcher/common/SignalBlocks.h"

namespace GRAPH::late {

// The most sections one call takes.
constexpr int kMostLaneSections = 32;

// Filters count sections (at most kMostLaneSections): the same results per channel,
// bit for bit on every path, as contour::biquad_tilde_perform with the section's
// coefficients. A channel's input and output may be one block; different channels'
// blocks may not overlap. A history left non-finite is cleared. zero (frames
// samples of 0) and discard (frames samples to write) fill the lanes of a vector
// that no section takes; they are read and written only then.
void biquad_lanes_perform(const double* const* inputs, double* const* outputs, contour::Biquad* const* sections,
                          int count, Index frames, const double* zero, double* discard) noexcept;

// Eight channels through two sections each, in series: middles[k] = first[k] applied
// to inputs[k], outputs[k] = second[k] applied to middles[k], in one pass; the same
// results, bit for bit on every path, as biquad_lanes_perform with the first eight
// sections and then with the second eight. No two of the 24 blocks may overlap.
void biquad_cascade_perform(const double* const* inputs, double* const* middles, double* const* outputs,
                            contour::Biquad* const* first, contour::Biquad* const* second, Index frames) noexcept;

// The end of the late loop for eight channels in one pass: C = bankC[k] applied to
// loopIn[k] and B = bankB[k] applied to forwardIn[k], as biquad_lanes_perform gives
// them; the sums m[k][i] = B[i] + gains[k] C[i] and damped[k] = damping[k] applied to C,
// as post::OnePole::performBank gives it at that rate; outputs = the reflection of m as
// reflection_perform gives it (outputsApart as its `apart`). mixes are blocks the pass
// may keep m in. No input block may overlap an output block, and no two of the mixes,
// damped and output blocks may overlap but for output blocks that are one block.
struct LoopTail {
    const double* loopIn[8];
    const double* forwardIn[8];
    contour::Biquad* bankC[8];
    contour::Biquad* bankB[8];
    const double* gains;
    post::OnePole* damping[8];
    double sampleRate;
    double* mixes[8];
    double* damped[8];
    double* outputs[8];
    bool outputsApart;
};
void loop_tail_perform(const LoopTail& tail, Index frames) noexcept;

} // namespace GRAPH::late
