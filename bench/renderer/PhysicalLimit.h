// The physical limit the renderer's figures are set against.
#pragma once

namespace rendererbench {

// Floating-point operations per second of the cheapest uniformly partitioned
// convolution of `sources` inputs into `outputs` through two responses of `taps`
// each: per partition of P samples, a real transform of 2P (2.5 n log2 n
// operations) per input and per output, and eight per complex multiply-add of
// every bin of every part of both ears' responses. The partition is the best for
// the case within the plug-in's latency: called with blocks of `block` samples a
// scheme of partitions P (a multiple of the block) answers P - block samples late,
// and the renderer answers half a block late, so P is at most one and a half blocks.
double cheapestFlops(int rate, int taps, int sources, int block);
// The floating-point operations per CPU second the renderer's kernel path peaks at:
// the best of a few measurements.
double pathPeak();

} // namespace rendererbench
