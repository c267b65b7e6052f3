#pragma once
// The plug-in's latency in samples, and the sample rates it runs at.

#include <string>

namespace VX {

// The highest rate any host sets up (768 kHz). Above it, at 0 or below and at NaN the
// plug-in refuses to run: buffers sized from such a rate would exhaust memory.
inline constexpr double highestSampleRate = 768000.0;
bool isRunnableSampleRate(double sampleRate) noexcept;
// The rates the binaural datasets are made for (44.1, 48, 88.2, 96 and 192 kHz). At any
// other runnable rate the plug-in runs, but silent.
bool isSupportedSampleRate(double sampleRate) noexcept;
// What the user reads at a rate the plug-in runs at but does not sound at.
std::string unsupportedRateNotice(double sampleRate);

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
