#pragma once
// Host channel order: which hosts deliver multichannel buffers in an order other than
// the engine's loudspeaker order (left, right, centre, LFE, side pair, rear pair, wide
// pair, height pairs), and the permutation that puts them right.
//
// Everything here is free of the framework so that every host's rule can be checked
// without that host: the host and the layout are plain values.

#include <array>
#include <string_view>

namespace VX {

enum class HostKind { other, proTools, reaper, logic, abletonLive };

// The 7.x.4-style layouts whose order differs in Pro Tools (JUCE channel sets sorted by
// channel type): A = 7.0.4, B = A + top side pair, C = A + wide pair, D = C + top side
// pair; each with or without LFE.
enum class ProToolsLayout { none, a, b, c, d };

constexpr int maxHostChannels = 32;

// A channel map: source channel i goes to target map[i].
struct ChannelMap {
    std::array<int, maxHostChannels> target{};
    int size = 0; // 0 = no map (plain copy)
    bool empty() const noexcept { return size == 0; }
};

// The map for a host, its main input layout and the buffer's channel count C; an empty
// map when the order needs no change. Every map returned is a permutation of 0 … C-1.
ChannelMap hostChannelMap(HostKind host, ProToolsLayout layout, int numChannels) noexcept;

// VST3 hosts deliver a bus's channels in the order of their speaker bits, and the
// framework's VST3 client hands them on sorted by its own channel types, which differ
// beyond the first 19 bits (and for some 7.x arrangements). Given the channel types of
// the main input in the framework's order (the framework's type numbers), the map that
// puts every channel back at its place in the host's speaker-bit order: host channel k
// then reaches engine input k. Empty when nothing moves or a type has no speaker bit.
ChannelMap speakerBitOrderMap(const int* channelTypes, int numChannels) noexcept;

// Whether a VST3 host gives a bus's speakers their meaning, by the host's kind or the
// name it gives as VST3 host application (or the framework's description of it): the
// Steinberg hosts (Nuendo, Cubase, WaveLab, VST Live), Studio One and Tracktion
// Waveform do. Others, Reaper and Ardour (and Mixbus) among them, carry a track's
// channels in the file's order under whatever speaker bits they set.
bool hostHonoursSpeakerMeanings(HostKind host, std::string_view applicationName) noexcept;

// The map for the main input under the VST3 client. Host channel k reaches engine input
// k (speakerBitOrderMap), except from a host that honours the speakers' meanings and
// hands over the standard arrangement of the engine's own layout for that channel count
// (7.0, 7.1, 7.1.2, 7.0.4, 7.1.4, 9.0.4, 9.1.4, 9.0.6, 9.1.6, 22.2): there every channel
// goes to the engine input of its loudspeaker. For 7.1.4 the rear pair (Ls/Rs, host
// channels 4 and 5) then reaches the engine's rear inputs 6 and 7, and the side pair
// (Sl/Sr, host channels 6 and 7) inputs 4 and 5. Channel types as for
// speakerBitOrderMap; empty when nothing moves.
ChannelMap vst3InputMap(const int* channelTypes, int numChannels, bool honoursMeanings) noexcept;

// dst[map[i]] = src[i] for every source channel (a plain copy with an empty map), the
// samples guarded on the way (see SampleGuard.h: broken ones become silence); dst must
// hold numChannels channels of n samples: it is overwritten.
void reorderChannels(const float* const* src, int numChannels, const ChannelMap& map, float* const* dst,
                     int n) noexcept;

// Engine inputs from host channels: for i < count, dst[i] = src[routing[i]] * gains[i],
// silent when routing[i] names no source channel. When magnitudes is given, it receives
// per engine input the largest absolute sample of its source channel before the gain.
// count must not exceed the number of dst channels.
void routeChannels(const float* const* src, int numSrc, const int* routing, const float* gains, int count,
                   float* const* dst, int n, float* magnitudes) noexcept;

} // namespace VX
