/*
 * Runs up to kMostLaneSections second-order filter sections at once, one channel to each SIMD
 * lane. Each kernel gathers the sections' coefficients and histories into vectors, turns short
 * runs of every channel into one vector per sample, steps the recursions, turns the results back
 * and stores the histories. Three entry points at the end use this: a plain bank, two banks in
 * series, and the end of a feedback loop with gain, damping and reflection mix. State lives in the
 * caller's sections between calls, so successive blocks of a channel must come in time order.
 * Non-finite histories are cleared after every block.
 */
#include "patcher/late/BiquadLanes.h"

#include "patcher/common/PathLanes.h"
#include "patcher/late/ChannelMixes.h"
#include "patcher/late/MixValues.h"

#include <algorithm>
#include <cmath>

namespace GRAPH::late {

namespace {

using contour::Biquad;

// The lanes x lanes transpose that turns the runs of `lanes` samples of `lanes`
// channels into `lanes` samples of those channels (its own inverse): exchanges of
// halves, then quarters, then eighths of neighbouring rows.
template <SimdPath Path> struct Transpose;

// Eight lanes. In the shuffles 0 to 7 pick from a and 8 to 15 from b.
template <> struct Transpose<SimdPath::avx512> {
    using V = PathLanes<SimdPath::avx512>::Doubles;
    // Exchanges the upper s-wide blocks of a with the lower ones of b. With s = 1, a keeps its
    // even lanes and takes b's even lanes between them, while b ends up with the odd lanes of
    // both.
    [[gnu::always_inline]] static inline void swap(V& a, V& b, int s) noexcept
    {
        V lo, hi;
        if (s == 1) {
            lo = __builtin_shufflevector(a, b, 0, 8, 2, 10, 4, 12, 6, 14);
            hi = __builtin_shufflevector(a, b, 1, 9, 3, 11, 5, 13, 7, 15);
        } else if (s == 2) {
            lo = __builtin_shufflevector(a, b, 0, 1, 8, 9, 4, 5, 12, 13);
            hi = __builtin_shufflevector(a, b, 2, 3, 10, 11, 6, 7, 14, 15);
        } else {
            lo = __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11);
            hi = __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
        }
        // Both results are built before either row is overwritten, since each needs the old a and
        // the old b.
        a = lo;
        b = hi;
    }
};

// Reuses the eight-lane shuffles, so both paths must have the same vector type in PathLanes.
template <> struct Transpose<SimdPath::avx512OnAvx2> : Transpose<SimdPath::avx512> {
};

template <> struct Transpose<SimdPath::avx2> {
    using V = PathLanes<SimdPath::avx2>::Doubles;
    [[gnu::always_inline]] static inline void swap(V& a, V& b, int s) noexcept
    {
        V lo, hi;
        if (s == 1) {
            lo = __builtin_shufflevector(a, b, 0, 4, 2, 6);
            hi = __builtin_shufflevector(a, b, 1, 5, 3, 7);
        } else {
            // The last step for four lanes, s = 2: a becomes a0 a1 b0 b1 and b becomes a2 a3 b2
            // b3.
            lo = __builtin_shufflevector(a, b, 0, 1, 4, 5);
            hi = __builtin_shufflevector(a, b, 2, 3, 6, 7);
        }
        a = lo;
        b = hi;
    }
};

template <> struct Transpose<SimdPath::base> {
    using V = PathLanes<SimdPath::base>::Doubles;
    // Two lanes have only the step of 1, so the distance is ignored.
    [[gnu::always_inline]] static inline void swap(V& a, V& b, int) noexcept
    {
        const V lo = __builtin_shufflevector(a, b, 0, 2);
        const V hi = __builtin_shufflevector(a, b, 1, 3);
        a = lo;
        b = hi;
    }
};

// The number of rows picks the overload, and it must equal the lane count of the path. Each step
// pairs rows as far apart as the blocks it exchanges are wide: 1, then 2, then 4.
template <SimdPath Path, typename V> [[gnu::always_inline]] inline void transpose(V (&r)[8]) noexcept
{
    using T = Transpose<Path>;
    for (int i : {0, 2, 4, 6})
        T::swap(r[i], r[i + 1], 1);
    for (int i : {0, 1, 4, 5})
        T::swap(r[i], r[i + 2], 2);
    for (int i : {0, 1, 2, 3})
        T::swap(r[i], r[i + 4], 4);
}

template <SimdPath Path, typename V> [[gnu::always_inline]] inline void transpose(V (&r)[4]) noexcept
{
    using T = Transpose<Path>;
    // With rows a, b, c, d, row 0 becomes a0 b0 a2 b2 and row 2 becomes c0 d0 c2 d2. The exchange
    // of halves below then makes row 0 a0 b0 c0 d0, the first sample of all four channels.
    T::swap(r[0], r[1], 1);
    T::swap(r[2], r[3], 1);
    T::swap(r[0], r[2], 2);
    T::swap(r[1], r[3], 2);
}

template <SimdPath Path, typename V> [[gnu::always_inline]] inline void transpose(V (&r)[2]) noexcept
{
    Transpose<Path>::swap(r[0], r[1], 1);
}

// One vector of sections: coefficients and histories in lanes.
template <SimdPath Path> struct LaneSections {
    using V = typename PathLanes<Path>::Doubles;
    // a0 to a2 weigh the input and its last two values, b1 and b2 the last two outputs. Lane l of
    // every vector belongs to the same section.
    V a0, a1, a2, b1, b2, x1, x2, y1, y2;

    // Reads exactly one section pointer per lane, so the caller has to fill up a partly used
    // vector with a spare section.
    [[gnu::always_inline]] void load(Biquad* const* sections) noexcept
    {
        constexpr std::size_t lanes = PathLanes<Path>::count;
        double c[9][lanes];
        for (std::size_t l = 0; l < lanes; ++l) {
            const Biquad& s = *sections[l];
            c[0][l] = s.a0, c[1][l] = s.a1, c[2][l] = s.a2, c[3][l] = s.b1, c[4][l] = s.b2;
            c[5][l] = s.x1, c[6][l] = s.x2, c[7][l] = s.y1, c[8][l] = s.y2;
        }
        // The order here must match the rows of c filled above, as only the position ties a row to
        // its vector.
        V* to[9] = {&a0, &a1, &a2, &b1, &b2, &x1, &x2, &y1, &y2};
        for (int j = 0; j < 9; ++j)
            __builtin_memcpy(to[j], c[j], sizeof(V));
    }
    [[gnu::always_inline]] void store(Biquad* const* sections) const noexcept
    {
        // Only the histories go back; the coefficients were never changed.
        for (std::size_t l = 0; l < PathLanes<Path>::count; ++l) {
            Biquad& s = *sections[l];
            s.x1 = x1[l], s.x2 = x2[l], s.y1 = y1[l], s.y2 = y2[l];
        }
    }
    // One sample of every lane's section, as lanesPass computes it: x in, y out.
    [[gnu::always_inline]] void step(const V& x, V& y) noexcept
    {
        // The result is held in v until the histories have moved on, because callers pass the same
        // vector as x and y. Writing y earlier would put the output into x1 in place of the input.
        const V v = a0 * x + a1 * x1 + a2 * x2 - (b1 * y1 + b2 * y2);
        x2 = x1;
        // x2 must take the old x1 before this line replaces it; the same goes for y2 and y1 below.
        x1 = x;
        y2 = y1;
        y1 = v;
        y = v;
    }
};

// The lanes runs of `lanes` samples of `lanes` channels from sample i on, as
// `lanes` samples of those channels; and back.
template <SimdPath Path, typename V, std::size_t lanes>
[[gnu::always_inline]] inline void loadTurned(V (&r)[lanes], const double* const* from, Index i) noexcept
{
#pragma GCC unroll 8
    for (std::size_t l = 0; l < lanes; ++l)
        __builtin_memcpy(&r[l], from[l] + i, sizeof(V));
    // Before this, r[l] holds `lanes` samples of channel l; after it, r[j] holds sample i + j of
    // every channel.
    transpose<Path>(r);
}
template <SimdPath Path, typename V, std::size_t lanes>
[[gnu::always_inline]] inline void storeTurned(V (&r)[lanes], double* const* to, Index i) noexcept
{
    // Turns r in place, so its values are no longer in sample order afterwards.
    transpose<Path>(r);
#pragma GCC unroll 8
    for (std::size_t l = 0; l < lanes; ++l)
        __builtin_memcpy(to[l] + i, &r[l], sizeof(V));
}

// Groups vectors of sections for all samples: `lanes` samples at a time turned to
// lanes and back in registers, a group reading its samples before it writes them.
template <SimdPath Path, std::size_t Groups>
[[gnu::always_inline]] inline void lanesPass(const double* const* in, double* const* out, Biquad* const* sections,
                                             Index frames)
{
    using V = typename PathLanes<Path>::Doubles;
    constexpr std::size_t lanes = PathLanes<Path>::count;
    // The state stays in these local copies for the whole block and reaches the sections only at
    // the end. A section listed twice would therefore lose one of its two updates.
    LaneSections<Path> s[Groups];
    for (std::size_t g = 0; g < Groups; ++g)
        s[g].load(sections + lanes * g);
    Index i = 0;
    // Whole runs only: with 8 lanes and 35 frames this covers samples 0 to 31 and leaves 3 for the
    // loop below.
    for (; i + static_cast<Index>(lanes) <= frames; i += static_cast<Index>(lanes)) {
        V r[Groups][lanes];
#pragma GCC unroll 4
        for (std::size_t g = 0; g < Groups; ++g)
            loadTurned<Path>(r[g], in + lanes * g, i);
            // Sample by sample, the groups' recursions side by side in the order of the
            // program, so that each one's wait for its last output overlaps the others'.
#pragma GCC unroll 8
        for (std::size_t j = 0; j < lanes; ++j)
#pragma GCC unroll 4
            for (std::size_t g = 0; g < Groups; ++g)
                s[g].step(r[g][j], r[g][j]);
#pragma GCC unroll 4
        for (std::size_t g = 0; g < Groups; ++g)
            storeTurned<Path>(r[g], out + lanes * g, i);
    }
    // Continues with the same i and the same histories, so the split between the two loops doesn't
    // depend on the block length being a multiple of the lanes.
    for (; i < frames; ++i) // the last samples one at a time
        for (std::size_t g = 0; g < Groups; ++g) {
            V x{}, y;
            for (std::size_t l = 0; l < lanes; ++l)
                x[l] = in[lanes * g + l][i];
            s[g].step(x, y);
            for (std::size_t l = 0; l < lanes; ++l)
                out[lanes * g + l][i] = y[l];
        }
    for (std::size_t g = 0; g < Groups; ++g)
        s[g].store(sections + lanes * g);
}

// The groups in passes of at most two: more groups per pass measured no faster.
template <SimdPath Path>
[[gnu::always_inline]] inline void lanesBody(const double* const* in, double* const* out, Biquad* const* sections,
                                             int groups, Index frames)
{
    constexpr int lanes = PathLanes<Path>::count;
    constexpr int most = 2;
    // Five groups of 4 lanes go as 2, 2 and 1, starting at channels 0, 8 and 16. A pass runs
    // through all frames before the next one starts, so an output may share its own channel's
    // input buffer but not the input of a channel in a later pass.
    for (int g = 0; g < groups;) {
        const int take = std::min(most, groups - g);
        const int at = lanes * g;
        switch (take) {
        case 1: lanesPass<Path, 1>(in + at, out + at, sections + at, frames); break;
        case 2: lanesPass<Path, 2>(in + at, out + at, sections + at, frames); break;
        case 3:
            if constexpr (most >= 3)
                lanesPass<Path, 3>(in + at, out + at, sections + at, frames);
            break;
        default:
            if constexpr (most >= 4)
                lanesPass<Path, 4>(in + at, out + at, sections + at, frames);
            break;
        }
        g += take;
    }
}

QVL_SIMD_KERNEL(lanes, (const double* const* in, double* const* out, Biquad* const* sections, int groups, Index frames),
                (in, out, sections, groups, frames))

// Eight channels through two sections each, one after the other: mid = first(in),
// out = second(mid), sample by sample in one pass, so that the second sections'
// recursions run interleaved with the first ones'.
template <SimdPath Path>
[[gnu::always_inline]] inline void cascadeBody(const double* const* in, double* const* mid, double* const* out,
                                               Biquad* const* first, Biquad* const* second, Index frames)
{
    using V = typename PathLanes<Path>::Doubles;
    constexpr std::size_t lanes = PathLanes<Path>::count;
    // Always eight channels: one group of 8 lanes, two of 4 or four of 2.
    constexpr std::size_t groups = 8 / lanes;
    LaneSections<Path> one[groups], two[groups];
    for (std::size_t g = 0; g < groups; ++g) {
        one[g].load(first + lanes * g);
        two[g].load(second + lanes * g);
    }
    Index i = 0;
    for (; i + static_cast<Index>(lanes) <= frames; i += static_cast<Index>(lanes)) {
        V r[groups][lanes], q[groups][lanes];
#pragma GCC unroll 4
        for (std::size_t g = 0; g < groups; ++g)
            loadTurned<Path>(r[g], in + lanes * g, i);
#pragma GCC unroll 8
        for (std::size_t j = 0; j < lanes; ++j)
#pragma GCC unroll 4
            for (std::size_t g = 0; g < groups; ++g) {
                // r is overwritten with the first section's output, which is both the middle
                // signal to store and the input of the second section; q takes the final output,
                // so both survive until they are stored.
                one[g].step(r[g][j], r[g][j]);
                two[g].step(r[g][j], q[g][j]);
            }
#pragma GCC unroll 4
        for (std::size_t g = 0; g < groups; ++g) {
            storeTurned<Path>(r[g], mid + lanes * g, i);
            storeTurned<Path>(q[g], out + lanes * g, i);
        }
    }
    for (; i < frames; ++i) // the last samples one at a time
        for (std::size_t g = 0; g < groups; ++g) {
            V x{};
            for (std::size_t l = 0; l < lanes; ++l)
                x[l] = in[lanes * g + l][i];
            V y, z;
            // Same order as above: the second section takes this sample's y, not the previous one,
            // so the cascade adds no delay.
            one[g].step(x, y);
            two[g].step(y, z);
            for (std::size_t l = 0; l < lanes; ++l) {
                mid[lanes * g + l][i] = y[l];
                out[lanes * g + l][i] = z[l];
            }
        }
    for (std::size_t g = 0; g < groups; ++g) {
        one[g].store(first + lanes * g);
        two[g].store(second + lanes * g);
    }
}

QVL_SIMD_KERNEL(cascade,
                (const double* const* in, double* const* mid, double* const* out, Biquad* const* first,
                 Biquad* const* second, Index frames),
                (in, mid, out, first, second, frames))

// The loop's end for the `lanes` channels from `first` on: banks C and B side by
// side, and per sample the loop gain's sum and the damping low-pass behind them.
template <SimdPath Path, bool Reflect>
[[gnu::always_inline]] inline void loopTailPass(const LoopTail& t, const double (&b0s)[8], const double (&a1s)[8],
                                                double (&ys)[8], std::size_t first, Index frames)
{
    using V = typename PathLanes<Path>::Doubles;
    constexpr std::size_t lanes = PathLanes<Path>::count;
    LaneSections<Path> c, b;
    c.load(t.bankC + first);
    b.load(t.bankB + first);
    // g is the loop gain, b0 and a1 the damping coefficients, and y the damping filter's last
    // output, carried from sample to sample and returned through ys.
    V g, b0, a1, y;
    __builtin_memcpy(&g, t.gains + first, sizeof(V));
    __builtin_memcpy(&b0, b0s + first, sizeof(V));
    __builtin_memcpy(&a1, a1s + first, sizeof(V));
    __builtin_memcpy(&y, ys + first, sizeof(V));
    Index i = 0;
    for (; i + static_cast<Index>(lanes) <= frames; i += static_cast<Index>(lanes)) {
        V w[lanes], a[lanes];
        loadTurned<Path>(w, t.loopIn + first, i);
        loadTurned<Path>(a, t.forwardIn + first, i);
#pragma GCC unroll 8
        for (std::size_t j = 0; j < lanes; ++j) {
            V looped, forward;
            c.step(w[j], looped);
            b.step(a[j], forward);
            // The gain applies only to what goes into the sum; the damping below takes bank C's
            // output without it. With forward = 0.5, g = 0.5 and looped = 1 the sum is 1.0.
            w[j] = forward + g * looped;
            // One-pole recursion: with b0 = 0.25, a1 = 0.75 and looped held at 1, y goes from 0 to
            // 0.25 and then to 0.4375.
            y = b0 * looped + a1 * y;
            // Bank B has already used a[j], so its place can hold the damped sample until the
            // store below.
            a[j] = y;
        }
        if constexpr (Reflect) { // all eight channels in the lanes: turned, they are mixed at once
            // After turning, w[k] is a run of channel k's sums, so one call mixes eight samples of
            // all channels. The sums aren't written to t.mixes on this route.
            transpose<Path>(w);
            V out[lanes];
            reflectValues(w, out);
#pragma GCC unroll 8
            for (std::size_t k = 0; k < lanes; ++k)
                __builtin_memcpy(t.outputs[k] + i, &out[k], sizeof(V));
        } else {
            storeTurned<Path>(w, t.mixes + first, i);
        }
        storeTurned<Path>(a, t.damped + first, i);
    }
    for (; i < frames; ++i) { // the last samples one at a time
        V w, a, looped, forward;
        for (std::size_t l = 0; l < lanes; ++l)
            w[l] = t.loopIn[first + l][i], a[l] = t.forwardIn[first + l][i];
        c.step(w, looped);
        b.step(a, forward);
        w = forward + g * looped;
        y = b0 * looped + a1 * y;
        for (std::size_t l = 0; l < lanes; ++l)
            t.damped[first + l][i] = y[l];
        // Needs all eight channels in w, which is why this branch exists only for the eight-lane
        // pass starting at channel 0.
        if constexpr (Reflect) {
            double m[8], out[8];
            for (std::size_t k = 0; k < 8; ++k)
                m[k] = w[k];
            reflectValues(m, out);
            for (std::size_t k = 0; k < 8; ++k)
                t.outputs[k][i] = out[k];
        } else {
            for (std::size_t l = 0; l < lanes; ++l)
                t.mixes[first + l][i] = w[l];
        }
    }
    // Both banks and the damping outputs are written back for these lanes only; the other entries
    // of ys belong to the other passes.
    c.store(t.bankC + first);
    b.store(t.bankB + first);
    __builtin_memcpy(ys + first, &y, sizeof(V));
}

template <SimdPath Path>
[[gnu::always_inline]] inline void loopTailBody(const LoopTail& t, const double (&b0)[8], const double (&a1)[8],
                                                double (&y)[8], Index frames)
{
    // With eight lanes the outputs are mixed in the pass; else after it, from the sums.
    if constexpr (PathLanes<Path>::count == 8) {
        // Checked at run time, but only compiled for eight lanes, since narrower vectors never
        // hold all the channels that the mix needs.
        if (t.outputsApart) {
            loopTailPass<Path, true>(t, b0, a1, y, 0, frames);
            return;
        }
    }
    // Four lanes take two passes, from channels 0 and 4; two lanes take four.
    for (std::size_t first = 0; first < 8; first += PathLanes<Path>::count)
        loopTailPass<Path, false>(t, b0, a1, y, first, frames);
    // Each output draws on the sums of several channels, so this has to wait until every pass has
    // filled its part of t.mixes.
    reflection_perform(t.mixes, t.outputs, frames, t.outputsApart);
}

QVL_SIMD_KERNEL(loopTail,
                (const LoopTail& t, const double (&b0)[8], const double (&a1)[8], double (&y)[8], Index frames),
                (t, b0, a1, y, frames))

// A history left non-finite is cleared.
void clearNonFinite(Biquad* const* sections, int count) noexcept
{
    for (int k = 0; k < count; ++k) {
        Biquad& b = *sections[k];
        // One test covers all four values: a NaN or an infinity stays non-finite in the sum, and
        // opposite infinities add up to NaN. Left in place, such a value would return through the
        // feedback terms in every later block. The coefficients are kept.
        if (!std::isfinite(b.x1 + b.x2 + b.y1 + b.y2))
            b.x1 = b.x2 = b.y1 = b.y2 = 0.0;
    }
}

} // namespace

void biquad_lanes_perform(const double* const* inputs, double* const* outputs, Biquad* const* sections, int count,
                          Index frames, const double* zero, double* discard) noexcept
{
    // A negative count becomes 0, which leaves no groups and touches no section; a count above the
    // limit is cut to the arrays' size.
    count = std::clamp(count, 0, kMostLaneSections);
    // Has to equal the lane count of the path that the kernel runs on, because the groups counted
    // here are read there in steps of that width.
    const int width = avx512Lanes(simdPath()) ? 8 : simdPath() == SimdPath::avx2 ? 4 : 2;
    // Rounds up: 5 sections at width 4 give 2 groups, so 8 lanes, 3 of them spare. The limit must
    // be a multiple of every width, or the filling loop would run past the arrays.
    const int groups = (count + width - 1) / width;
    // The lanes past the last section: silence in, nothing kept.
    const double* in[kMostLaneSections];
    double* out[kMostLaneSections];
    Biquad* s[kMostLaneSections];
    Biquad spare;
    // All spare lanes share one silent input, one discard buffer and one section, so zero and
    // discard must each hold at least `frames` samples and nothing may be read back from discard.
    for (int k = 0; k < groups * width; ++k) {
        const bool taken = k < count;
        in[k] = taken ? inputs[k] : zero;
        out[k] = taken ? outputs[k] : discard;
        s[k] = taken ? sections[k] : &spare;
    }
    lanes(in, out, s, groups, frames);
    // Goes over the caller's sections only, after their histories have been stored by the kernel.
    clearNonFinite(sections, count);
}

void biquad_cascade_perform(const double* const* inputs, double* const* middles, double* const* outputs,
                            contour::Biquad* const* first, contour::Biquad* const* second, Index frames) noexcept
{
    // Always eight channels, with no filling up: all five pointer arrays must have eight valid
    // entries.
    cascade(inputs, middles, outputs, first, second, frames);
    clearNonFinite(first, 8);
    clearNonFinite(second, 8);
}

void loop_tail_perform(const LoopTail& tail, Index frames) noexcept
{
    // An empty block leaves the damping filters unopened and all state as it was.
    if (frames == 0)
        return;
    double b0[8], a1[8], y[8];
    for (std::size_t k = 0; k < 8; ++k) {
        // The damping filters' coefficients and last outputs are copied out into arrays, so that
        // the kernel can load them straight into lanes.
        const post::OnePole::Pass pass = tail.damping[k]->openPass(tail.sampleRate);
        b0[k] = pass.b0, a1[k] = pass.a1, y[k] = pass.y;
    }
    loopTail(tail, b0, a1, y, frames);
    // Hands each filter its last output of this block, from which the next block has to go on.
    for (std::size_t k = 0; k < 8; ++k)
        tail.damping[k]->closePass(y[k]);
    clearNonFinite(tail.bankC, 8);
    clearNonFinite(tail.bankB, 8);
}

} // namespace GRAPH::late
