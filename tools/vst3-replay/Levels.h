#pragma once
// What the plug-in put out, measured: levels in dB, peaks, RMS, envelopes.
#include <juce_audio_basics/juce_audio_basics.h>

#include <nlohmann/json.hpp>

namespace qvlreplay {

// The level in dB of channel ch over [from, from + count), clamped to the audio (-200
// for silence).
double levelDb(const juce::AudioBuffer<float>& out, int ch, int from, int count);
// Each channel's peak and RMS, where sound first shows and whether all is finite.
nlohmann::json channelLevels(const juce::AudioBuffer<float>& out);
// Per-ear levels in 10 ms windows (dB; -200 for silence).
nlohmann::json envelope(const juce::AudioBuffer<float>& out, double rate);

} // namespace qvlreplay
