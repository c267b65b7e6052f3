// The passes of the real transform over its lane buffers (RealFft.cpp puts them in
// order), each run on the kernel path this process chose (SimdPath.h). Arrays of
// Vec hold one value of every lane per element: z[j] of lane l is z[j][l]. A stage's
// input and output are different arrays. Where `lower` is given, only the lower half
// of every vector of lanes counts (the default path's transforms of at most half the
// lanes, lowerLanes); the other paths fold such transforms instead.
#pragma once

#include "renderer/RealFft.h"

namespace fftkernels {

// One value of every lane. Vector types alias their element type: the lane buffers
// are written as floats and transformed as vectors.
typedef float Vec __attribute__((vector_size(RealFft::lanes * sizeof(float))));

// Whether transforms in `count` lanes keep to the lower half of every vector.
bool lowerLanes(int count);

// The forward transform's input: z[j] = x[2j] + i x[2j + 1] of every lane, x the
// first `length` samples of time[l] (times window[l] where window and window[l] are
// given), zero beyond; l < count, the other lanes zero.
void packLanes(const float* const* time, const float* const* window, int count, int length, Vec* zr, Vec* zi, int half);
// The input and the first stage in one pass, for signals of at most n / 2 samples
// (z[j] zero from half / 2 on): the radix-2 stage (wr, wi its twiddles) or the first
// radix-4 one (radix4: wr its table). half at least 8 (radix 2) or 16 (radix 4). With
// `fold` the result is written folded at the stride after the stage.
void packFirstLanes(const float* const* time, const float* const* window, int count, int length, Vec* yr, Vec* yi,
                    const float* wr, const float* wi, int half, bool radix4, bool fold, bool lower);

// A radix-2 self-sorting stage of m butterflies of stride s (s m = half): y[q + s 2p]
// = a + b, y[q + s (2p + 1)] = (a - b) w_p with a = x[q + s p], b = x[q + s (p + m)].
// sign -1 conjugates the twiddles (inverse).
void stageLanes(const Vec* xr, const Vec* xi, Vec* yr, Vec* yi, const float* wr, const float* wi, int s, int m,
                float sign, bool lower);
// A radix-4 self-sorting stage of m butterflies of stride s (4 s m = half), twiddle
// table w (w1, w2, w3, each re then im, m long). sign as for stageLanes.
void stage4Lanes(const Vec* xr, const Vec* xi, Vec* yr, Vec* yi, const float* w, int s, int m, float sign, bool lower);
// Transforms in at most half the lanes after a first stage of stride s into the
// folded form (RealFftStages.cpp).
void foldLanes(const Vec* yr, const Vec* yi, Vec* fr, Vec* fi, int s, int half);

// The forward split: the bins X[k], k = 0 ... half, from the complex transform Z
// (wr + i wi = e^(-2 pi i k / n)); or with `merge` the inverse's merge: Z[k], k <
// half, from the bins (the imaginary parts of bins 0 and half are not read). Each k
// with its partner half - k, from the same two values.
void splitOrMergeLanes(bool merge, const Vec* inR, const Vec* inI, Vec* outR, Vec* outI, const float* wr,
                       const float* wi, int half, bool lower);

// Lane l of x[0 ... bins) to out[l][0 ... bins), l < count.
void unpackLanes(const Vec* x, int count, int bins, float* const* out);
// in[l][0 ... bins) to lane l of x[0 ... bins); the lanes from count on zero.
void gatherLanes(const float* const* in, int count, int bins, Vec* x);
// The inverse's output: time[l][2j] = lane l of zr[j], time[l][2j + 1] = of zi[j].
void interleaveLanes(const Vec* zr, const Vec* zi, int count, int half, float* const* time);

// The inverse of at most half the lanes on the paths that fold: the bins of every
// lane gathered with their partners and merged at the width of all the lanes
// (paired value k = Z[k] in the lower lanes, Z[half - k] in the upper ones, k <=
// half / 2), then the first stage's butterflies two by two, written folded. half at
// least minPairedHalf. (The default path does nothing here: it keeps to the lower
// lanes instead.)
void gatherMergePaired(const float* const* re, const float* const* im, int count, const float* wr, const float* wi,
                       int half, Vec* zr, Vec* zi);
void firstPaired(const Vec* zr, const Vec* zi, const float* wr, const float* wi, int half, bool radix4, Vec* yr,
                 Vec* yi);

// Transforms in at most half the lanes, folded at stride s (foldLanes) when their
// last stage has run, without unfolding: the forward split into the same folded
// form (bin 0 in the lower lanes of value 0, bin half in those of value half / 2),
// the forward output of its bins, and the inverse's output (as interleaveLanes).
void splitFoldedLanes(const Vec* zr, const Vec* zi, Vec* xr, Vec* xi, const float* wr, const float* wi, int half,
                      int s);
void unpackFoldedLanes(const Vec* x, int count, int half, int s, float* const* out);
void interleaveFoldedLanes(const Vec* zr, const Vec* zi, int count, int half, int s, float* const* time);

} // namespace fftkernels
