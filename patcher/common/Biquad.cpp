/*
 * Runs second-order recursive filters over blocks of samples, one channel at a time or up to
 * sixteen side by side. Each output sample depends on the two before it, so the bank gains its
 * speed across channels, not along time: one vector holds the same sample of four channels. The
 * bank entry picks a kernel by channel count: whole groups of four are transposed in registers,
 * other counts go through small zero-padded buffers. Each path copies the history from the
 * sections into locals, filters the block and writes the history back, so consecutive blocks join
 * without a seam.
 */
#include "patcher/common/Biquad.h"

#include "patcher/common/LaneTranspose.h"
#include "runtime/SimdClones.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace GRAPH::contour {

// ---------------------------------------------------------------------------
// Biquad

void Biquad::setCoefficients(Values c) noexcept
{
    // Each test stands alone, so a short list sets its leading coefficients and leaves the rest as
    // they were: with three values a0, a1 and a2 change while b1 and b2 stay. An empty list
    // changes nothing.
    if (c.size() > 4)
        b2 = c[4];
    if (c.size() > 3)
        b1 = c[3];
    if (c.size() > 2)
        a2 = c[2];
    if (c.size() > 1)
        a1 = c[1];
    if (c.size() > 0)
        a0 = c[0];
}

// Uses the coefficients passed in, not those stored in s; only the history is taken from s. With
// a0 = 1, b1 = -0.5 and the rest 0, the input 1, 0, 0 from a cleared history gives 1, 0.5, 0.25.
void biquad_tilde_perform(const double* input, double a0, double a1, double a2, double b1, double b2, double* output,
                          Index frames, Biquad& s) noexcept
{
    double x1 = s.x1, x2 = s.x2, y1 = s.y1, y2 = s.y2;
    for (Index n = 0; n < frames; ++n) {
        // The input is read before output[n] is written, which is what lets both be one block.
        const double x = input[n];
        const double y = a0 * x + a1 * x1 + a2 * x2 - (b1 * y1 + b2 * y2);
        // The older value moves first; the other way round x2 would receive the new sample.
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        output[n] = y;
    }
    // A history that went non-finite (or overflowed) is cleared, so it cannot stay so.
    if (!std::isfinite(x1 + x2 + y1 + y2))
        x1 = x2 = y1 = y2 = 0.0;
    s.x1 = x1;
    s.x2 = x2;
    s.y1 = y1;
    s.y2 = y2;
}

namespace {

// Four channels in the lanes of one vector; lanes of absent channels stay zero.
typedef FourLanes Lanes;

// Copying through memcpy asks no alignment of p, as a channel's block may start at any sample.
inline void loadLanes(Lanes& v, const double* p) noexcept { __builtin_memcpy(&v, p, sizeof v); }

inline void storeLanes(double* p, const Lanes& v) noexcept { __builtin_memcpy(p, &v, sizeof v); }

// Full groups of four channels: four samples at a time, turned to lanes and back
// in registers. A group reads its four samples before it writes them (a channel
// may filter in place).
template <std::size_t Groups>
QVL_SIMD_CLONES("avx2", "default")
void bankGroups(const double* const* inputs, double* const* outputs, Biquad* const* sections, Index frames) noexcept
{
    // No initial values are needed here: every lane is filled from a section below, as the count
    // is exactly 4 * Groups.
    Lanes a0[Groups], a1[Groups], a2[Groups], b1[Groups], b2[Groups];
    Lanes x1[Groups], x2[Groups], y1[Groups], y2[Groups];
    for (std::size_t g = 0; g < Groups; ++g)
        for (std::size_t l = 0; l < 4; ++l) {
            const Biquad& s = *sections[4 * g + l];
            a0[g][l] = s.a0, a1[g][l] = s.a1, a2[g][l] = s.a2, b1[g][l] = s.b1, b2[g][l] = s.b2;
            x1[g][l] = s.x1, x2[g][l] = s.x2, y1[g][l] = s.y1, y2[g][l] = s.y2;
        }
    Index i = 0;
    for (; i + 4 <= frames; i += 4) {
#pragma GCC unroll 4
        // A group stores its outputs before the next group loads its inputs, so an output block
        // that overlapped another channel's input would change what that channel reads.
        for (std::size_t g = 0; g < Groups; ++g) {
            Lanes r[4];
#pragma GCC unroll 4
            for (std::size_t l = 0; l < 4; ++l)
                loadLanes(r[l], inputs[4 * g + l] + i);
            // Before this r[l] holds four successive samples of channel l; after it r[j] holds
            // sample j of all four channels, which is the order the recursion needs.
            transpose4(r[0], r[1], r[2], r[3]);
#pragma GCC unroll 4
            for (std::size_t j = 0; j < 4; ++j) {
                const Lanes y = a0[g] * r[j] + a1[g] * x1[g] + a2[g] * x2[g] - (b1[g] * y1[g] + b2[g] * y2[g]);
                x2[g] = x1[g];
                x1[g] = r[j];
                y2[g] = y1[g];
                y1[g] = y;
                r[j] = y;
            }
            transpose4(r[0], r[1], r[2], r[3]);
#pragma GCC unroll 4
            for (std::size_t l = 0; l < 4; ++l)
                storeLanes(outputs[4 * g + l] + i, r[l]);
        }
    }
    // With 10 frames the loop above covers samples 0 to 7 and this one 8 and 9, carrying on from
    // the same history.
    for (; i < frames; ++i) // the last samples one at a time
        for (std::size_t g = 0; g < Groups; ++g) {
            Lanes x;
            for (std::size_t l = 0; l < 4; ++l)
                x[l] = inputs[4 * g + l][i];
            const Lanes y = a0[g] * x + a1[g] * x1[g] + a2[g] * x2[g] - (b1[g] * y1[g] + b2[g] * y2[g]);
            x2[g] = x1[g];
            x1[g] = x;
            y2[g] = y1[g];
            y1[g] = y;
            for (std::size_t l = 0; l < 4; ++l)
                outputs[4 * g + l][i] = y[l];
        }
    for (std::size_t k = 0; k < 4 * Groups; ++k) {
        Biquad& s = *sections[k];
        const std::size_t g = k / 4, l = k % 4;
        s.x1 = x1[g][l], s.x2 = x2[g][l], s.y1 = y1[g][l], s.y2 = y2[g][l];
        // Checked per channel, so one that blew up loses its own history and its neighbours in the
        // vector keep theirs.
        if (!std::isfinite(s.x1 + s.x2 + s.y1 + s.y2))
            s.x1 = s.x2 = s.y1 = s.y2 = 0.0;
    }
}

// Any count: runs of samples turned to lanes and back through memory; lanes of
// absent channels stay zero.
template <std::size_t Groups>
QVL_SIMD_CLONES("avx2", "default")
void bankLanes(const double* const* inputs, double* const* outputs, Biquad* const* sections, int count,
               Index frames) noexcept
{
    constexpr std::size_t width = 4 * Groups;
    // The zeros matter: a lane without a channel has zero coefficients and history, so it computes
    // 0 throughout. With 6 channels there are two groups, and lanes 2 and 3 of the second stay
    // idle.
    Lanes a0[Groups] = {}, a1[Groups] = {}, a2[Groups] = {}, b1[Groups] = {}, b2[Groups] = {};
    Lanes x1[Groups] = {}, x2[Groups] = {}, y1[Groups] = {}, y2[Groups] = {};
    for (int k = 0; k < count; ++k) {
        const Biquad& s = *sections[k];
        const int g = k / 4, l = k % 4;
        a0[g][l] = s.a0, a1[g][l] = s.a1, a2[g][l] = s.a2, b1[g][l] = s.b1, b2[g][l] = s.b2;
        x1[g][l] = s.x1, x2[g][l] = s.x2, y1[g][l] = s.y1, y2[g][l] = s.y2;
    }
    constexpr Index run = 32;
    alignas(32) double in[run][width] = {};
    alignas(32) double out[run][width];
    for (Index start = 0; start < frames; start += run) {
        // The last run may be shorter: 70 frames go as 32, 32 and 6.
        const Index m = std::min(run, frames - start);
        for (int k = 0; k < count; ++k) {
            const double* x = inputs[k] + start;
            // Only columns below count are ever written, so the padding columns keep the zeros
            // they were given at the declaration.
            for (Index j = 0; j < m; ++j)
                in[j][k] = x[j];
        }
        for (Index j = 0; j < m; ++j) {
            for (std::size_t g = 0; g < Groups; ++g) {
                Lanes x;
                __builtin_memcpy(&x, &in[j][4 * g], sizeof x);
                const Lanes y = a0[g] * x + a1[g] * x1[g] + a2[g] * x2[g] - (b1[g] * y1[g] + b2[g] * y2[g]);
                x2[g] = x1[g];
                x1[g] = x;
                y2[g] = y1[g];
                y1[g] = y;
                __builtin_memcpy(&out[j][4 * g], &y, sizeof y);
            }
        }
        for (int k = 0; k < count; ++k) {
            double* y = outputs[k] + start;
            for (Index j = 0; j < m; ++j)
                y[j] = out[j][k];
        }
    }
    for (int k = 0; k < count; ++k) {
        Biquad& s = *sections[k];
        const int g = k / 4, l = k % 4;
        s.x1 = x1[g][l], s.x2 = x2[g][l], s.y1 = y1[g][l], s.y2 = y2[g][l];
        if (!std::isfinite(s.x1 + s.x2 + s.y1 + s.y2))
            s.x1 = s.x2 = s.y1 = s.y2 = 0.0;
    }
}

} // namespace

void biquad_bank_perform(const double* const* inputs, double* const* outputs, Biquad* const* sections, int count,
                         Index frames) noexcept
{
    // Exact multiples of four have no idle lanes and take the register path.
    switch (count) {
    case 4: bankGroups<1>(inputs, outputs, sections, frames); return;
    case 8: bankGroups<2>(inputs, outputs, sections, frames); return;
    case 12: bankGroups<3>(inputs, outputs, sections, frames); return;
    case 16: bankGroups<4>(inputs, outputs, sections, frames); return;
    default: break;
    }
    // The group count is rounded up to hold all channels: 5 channels run as two groups. A count of
    // 0 reaches the first case and touches no channel.
    if (count <= 4)
        bankLanes<1>(inputs, outputs, sections, count, frames);
    else if (count <= 8)
        bankLanes<2>(inputs, outputs, sections, count, frames);
    else if (count <= 12)
        bankLanes<3>(inputs, outputs, sections, count, frames);
    else
        bankLanes<4>(inputs, outputs, sections, std::min(count, 16), frames);
}

} // namespace GRAPH::contour
