#pragma once
// The plug-in's latency in samples.

namespace VX {

// The delay from input to output of a frontal loudspeaker's direct sound at a sample
// rate, with the default settings: the block-size adapter's delay, the renderer's
// half engine block, where the default (Music) dataset's frontal response peaks and
// the limiter's lookahead. It depends on the rate only, so it is known at prepare and
// stays the same until the next one.
int computeLatencySamples(double sampleRate) noexcept;

// The limiter's look-ahead at a sample rate (1 ms), the last part of the latency: the
// output stage's settings (Volume, Mode) are heard that much after the engine block
// they enter begins.
int outputLookaheadFor(double sampleRate) noexcept;

} // namespace VX
