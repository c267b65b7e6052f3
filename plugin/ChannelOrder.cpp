#include "plugin/ChannelOrder.h"

#include "runtime/SampleGuard.h"
#include "runtime/SimdClones.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace VX {
namespace {

ChannelMap identity(int c) noexcept
{
    ChannelMap m;
    m.size = c;
    for (int i = 0; i < c; ++i)
        m.target[static_cast<std::size_t>(i)] = i;
    return m;
}

// Moves indices [first, first + count) of the map by delta.
void shift(ChannelMap& m, int first, int count, int delta) noexcept
{
    for (int i = first; i < first + count; ++i)
        if (i >= 0 && i < m.size)
            m.target[static_cast<std::size_t>(i)] = i + delta;
}

bool isPermutation(const ChannelMap& m) noexcept
{
    std::array<bool, maxHostChannels> seen{};
    for (int i = 0; i < m.size; ++i) {
        const int t = m.target[static_cast<std::size_t>(i)];
        if (t < 0 || t >= m.size || seen[static_cast<std::size_t>(t)])
            return false;
        seen[static_cast<std::size_t>(t)] = true;
    }
    return true;
}

// Pro Tools delivers the height pairs before the rear (and wide) pairs. Each layout's
// rule is a list of moves {first index counted back from C, count, delta}.
struct Move {
    int fromEnd, count, delta;
};
constexpr Move proToolsA[] = {{6, 4, +2}, {2, 2, -4}};
constexpr Move proToolsB[] = {{8, 2, +2}, {6, 2, +4}, {4, 2, -4}, {2, 2, -2}};
constexpr Move proToolsC[] = {{8, 4, +4}, {4, 4, -4}};
constexpr Move proToolsD[] = {{10, 2, +4}, {8, 2, +6}, {6, 4, -4}, {2, 2, -2}};

template <std::size_t N> ChannelMap applyMoves(const Move (&moves)[N], int c) noexcept
{
    ChannelMap m = identity(c);
    for (const auto& mv : moves)
        shift(m, c - mv.fromEnd, mv.count, mv.delta);
    return m;
}

ChannelMap proToolsMap(ProToolsLayout layout, int c) noexcept
{
    switch (layout) {
    case ProToolsLayout::a: return applyMoves(proToolsA, c);
    case ProToolsLayout::b: return applyMoves(proToolsB, c);
    case ProToolsLayout::c: return applyMoves(proToolsC, c);
    case ProToolsLayout::d: return applyMoves(proToolsD, c);
    case ProToolsLayout::none: break;
    }
    return {};
}

ChannelMap reaperMap(int c) noexcept
{
    if (c <= 20)
        return {};
    ChannelMap m = identity(c);
    m.target[static_cast<std::size_t>(c - 1)] = 19;
    if (c <= 27) {
        // 19 … C-2 move up by one. For 27 channels this is the only rule that stays a
        // permutation (the wider rule below needs target 27).
        for (int i = 19; i <= c - 2; ++i)
            m.target[static_cast<std::size_t>(i)] = i + 1;
    } else {
        m.target[19] = 26;
        m.target[20] = 27;
        for (int i = 21; i <= 26; ++i)
            m.target[static_cast<std::size_t>(i)] = i - 1;
        for (int i = 27; i <= c - 2; ++i)
            m.target[static_cast<std::size_t>(i)] = i + 1;
    }
    return m;
}

ChannelMap logicMap(int c) noexcept
{
    if (c != 12)
        return {};
    // 7.1.4: the side and rear pairs arrive swapped.
    ChannelMap m = identity(c);
    m.target[4] = 6;
    m.target[5] = 7;
    m.target[6] = 4;
    m.target[7] = 5;
    return m;
}

// The framework's channel-type numbers (AudioChannelSet::ChannelType) that matter here.
enum Type : int {
    left = 1,
    right,
    centre,
    lfe,
    leftSurround,
    rightSurround,
    leftCentre,
    rightCentre,
    centreSurround,
    leftSurroundSide,
    rightSurroundSide,
    topMiddle,
    topFrontLeft,
    topFrontCentre,
    topFrontRight,
    topRearLeft,
    topRearCentre,
    topRearRight,
    lfe2,
    leftSurroundRear,
    rightSurroundRear,
    wideLeft,
    wideRight,
    acn0 = 24,
    acn1,
    acn2,
    acn3,
    topSideLeft = 28,
    topSideRight = 29,
    bottomFrontLeft = 62,
    bottomFrontCentre,
    bottomFrontRight,
    proximityLeft,
    proximityRight,
    bottomSideLeft,
    bottomSideRight,
    bottomRearLeft,
    bottomRearCentre,
    bottomRearRight,
    discrete0 = 128
};

// The VST3 speaker bit the framework gives a channel type; -1 for none.
int speakerBit(int type) noexcept
{
    if (type >= left && type <= lfe2)
        return type - 1; // L R C Lfe Ls Rs Lc Rc Cs Sl Sr Tc Tfl Tfc Tfr Trl Trc Trr Lfe2
    switch (type) {
    case discrete0: return 19; // M beside a centre
    case acn0:
    case acn1:
    case acn2:
    case acn3: return 20 + (type - acn0);
    case topSideLeft: return 24;
    case topSideRight: return 25;
    case leftSurroundRear: return 26;  // Lcs
    case rightSurroundRear: return 27; // Rcs
    case bottomFrontLeft:
    case bottomFrontCentre:
    case bottomFrontRight: return 28 + (type - bottomFrontLeft);
    case proximityLeft: return 31;
    case proximityRight: return 32;
    case bottomSideLeft:
    case bottomSideRight:
    case bottomRearLeft:
    case bottomRearCentre:
    case bottomRearRight: return 33 + (type - bottomSideLeft);
    default: return -1;
    }
}

// The speaker bit the host set for each channel of the main input, from the channel
// types in the framework's order; false when a type has no speaker bit.
bool hostSpeakerBits(const int* channelTypes, int numChannels, std::array<int, maxHostChannels>& bits) noexcept
{
    const auto has = [&](int t) {
        return std::find(channelTypes, channelTypes + numChannels, t) != channelTypes + numChannels;
    };
    // The framework reads the 7.x arrangements' Ls/Rs as rear surrounds and the 9.x
    // arrangements' L/R as the wide pair (with Lc/Rc as left and right).
    const bool rearAsSurround = has(leftSurroundRear) && !has(leftSurround);
    const bool wideAsFront = has(wideLeft);
    for (int i = 0; i < numChannels; ++i) {
        int t = channelTypes[i], b = speakerBit(t);
        if (rearAsSurround && (t == leftSurroundRear || t == rightSurroundRear))
            b = t == leftSurroundRear ? 4 : 5;
        if (wideAsFront) {
            if (t == wideLeft || t == wideRight)
                b = t == wideLeft ? 0 : 1;
            else if (t == left || t == right)
                b = t == left ? 6 : 7;
        }
        if (b < 0)
            return false;
        bits[static_cast<std::size_t>(i)] = b;
    }
    return true;
}

// VST3 speaker bits.
enum Speaker : int {
    sL = 0,
    sR,
    sC,
    sLfe,
    sLs,
    sRs,
    sLc,
    sRc,
    sCs,
    sSl,
    sSr,
    sTc,
    sTfl,
    sTfc,
    sTfr,
    sTrl,
    sTrc,
    sTrr,
    sLfe2,
    sTsl = 24,
    sTsr = 25,
    sBfl = 28,
    sBfc,
    sBfr
};

// The engine's layouts that a host may hand over as a VST3 standard arrangement with
// its meaning: the arrangement's speakers listed in the order of the engine's inputs
// (left, right, centre, LFE, side pair, rear pair, wide pair, heights). In the 9.x
// arrangements Lc/Rc are the front pair and L/R the wide pair, as the framework reads
// them; in 7.x, 9.x and 22.2 Ls/Rs are the rear pair and Sl/Sr the side pair.
struct MeaningLayout {
    int count;
    int speakers[24];
};
constexpr MeaningLayout meaningLayouts[] = {
    {7, {sL, sR, sC, sSl, sSr, sLs, sRs}},                                                      // 7.0
    {8, {sL, sR, sC, sLfe, sSl, sSr, sLs, sRs}},                                                // 7.1
    {10, {sL, sR, sC, sLfe, sSl, sSr, sLs, sRs, sTsl, sTsr}},                                   // 7.1.2
    {11, {sL, sR, sC, sSl, sSr, sLs, sRs, sTfl, sTfr, sTrl, sTrr}},                             // 7.0.4
    {12, {sL, sR, sC, sLfe, sSl, sSr, sLs, sRs, sTfl, sTfr, sTrl, sTrr}},                       // 7.1.4
    {13, {sLc, sRc, sC, sSl, sSr, sLs, sRs, sL, sR, sTfl, sTfr, sTrl, sTrr}},                   // 9.0.4
    {14, {sLc, sRc, sC, sLfe, sSl, sSr, sLs, sRs, sL, sR, sTfl, sTfr, sTrl, sTrr}},             // 9.1.4
    {15, {sLc, sRc, sC, sSl, sSr, sLs, sRs, sL, sR, sTfl, sTfr, sTsl, sTsr, sTrl, sTrr}},       // 9.0.6
    {16, {sLc, sRc, sC, sLfe, sSl, sSr, sLs, sRs, sL, sR, sTfl, sTfr, sTsl, sTsr, sTrl, sTrr}}, // 9.1.6
    {24, {sL,   sR,   sC,   sLfe, sLs,  sRs,  sLc,  sRc,  sCs,  sLfe2, sSl,  sSr,
          sTfl, sTfr, sTfc, sTc,  sTrl, sTrr, sTsl, sTsr, sTrc, sBfc,  sBfl, sBfr}}, // 22.2
};

// The map that sends each channel to the engine input of its speaker, when the bits
// are exactly the speakers of the engine's layout for that count; else empty.
ChannelMap meaningMap(const std::array<int, maxHostChannels>& bits, int numChannels) noexcept
{
    for (const auto& layout : meaningLayouts) {
        if (layout.count != numChannels)
            continue;
        ChannelMap m;
        m.size = numChannels;
        for (int i = 0; i < numChannels; ++i) {
            const auto* end = layout.speakers + layout.count;
            const auto* at = std::find(layout.speakers, end, bits[static_cast<std::size_t>(i)]);
            if (at == end)
                return {};
            m.target[static_cast<std::size_t>(i)] = static_cast<int>(at - layout.speakers);
        }
        return isPermutation(m) ? m : ChannelMap{};
    }
    return {};
}

// Channel i goes to the rank of its bit among all bits: the host's speaker-bit order.
ChannelMap bitOrderMap(const std::array<int, maxHostChannels>& bits, int numChannels) noexcept
{
    ChannelMap m;
    m.size = numChannels;
    for (int i = 0; i < numChannels; ++i) {
        int rank = 0;
        for (int j = 0; j < numChannels; ++j)
            rank += bits[static_cast<std::size_t>(j)] < bits[static_cast<std::size_t>(i)] ? 1 : 0;
        m.target[static_cast<std::size_t>(i)] = rank;
    }
    return isPermutation(m) ? m : ChannelMap{};
}

// An identity map needs no work: it is given as none.
ChannelMap unlessIdentity(const ChannelMap& m) noexcept
{
    for (int i = 0; i < m.size; ++i)
        if (m.target[static_cast<std::size_t>(i)] != i)
            return m;
    return {};
}

bool containsNoCase(std::string_view text, std::string_view word) noexcept
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (word.empty() || text.size() < word.size())
        return false;
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
        std::size_t k = 0;
        while (k < word.size() && lower(text[at + k]) == word[k])
            ++k;
        if (k == word.size())
            return true;
    }
    return false;
}

} // namespace

ChannelMap speakerBitOrderMap(const int* channelTypes, int numChannels) noexcept
{
    if (channelTypes == nullptr || numChannels <= 0 || numChannels > maxHostChannels)
        return {};
    std::array<int, maxHostChannels> bits{};
    if (!hostSpeakerBits(channelTypes, numChannels, bits))
        return {};
    return unlessIdentity(bitOrderMap(bits, numChannels));
}

bool hostHonoursSpeakerMeanings(HostKind host, std::string_view applicationName) noexcept
{
    if (host == HostKind::reaper)
        return false;
    for (const auto name : {std::string_view("nuendo"), std::string_view("cubase"), std::string_view("wavelab"),
                            std::string_view("vst live"), std::string_view("studio one"), std::string_view("waveform")})
        if (containsNoCase(applicationName, name))
            return true;
    return false;
}

ChannelMap vst3InputMap(const int* channelTypes, int numChannels, bool honoursMeanings) noexcept
{
    if (channelTypes == nullptr || numChannels <= 0 || numChannels > maxHostChannels)
        return {};
    std::array<int, maxHostChannels> bits{};
    if (!hostSpeakerBits(channelTypes, numChannels, bits))
        return {};
    if (honoursMeanings)
        if (const auto m = meaningMap(bits, numChannels); !m.empty())
            return unlessIdentity(m);
    return unlessIdentity(bitOrderMap(bits, numChannels));
}

namespace {

// The copy and the guard in one pass, in vectors.
QVL_SIMD_CLONES("avx2", "default")
void guardedCopy(const float* src, float* dst, int n) noexcept { GRAPH::guardInputRun(src, dst, n); }

} // namespace

void reorderChannels(const float* const* src, int numChannels, const ChannelMap& map, float* const* dst, int n) noexcept
{
    if (n <= 0)
        return;
    // A map is a permutation: every target receives exactly one source.
    const bool mapped = map.size == numChannels;
    for (int c = 0; c < numChannels; ++c)
        guardedCopy(src[c], dst[mapped ? map.target[static_cast<std::size_t>(c)] : c], n);
}

namespace {

typedef float Octet __attribute__((vector_size(32)));
typedef std::uint32_t OctetBits __attribute__((vector_size(32)));

// out[s] = in[s] g; answers the largest |in[s]| (0 at least; a NaN never counts),
// eight running peaks side by side, then the largest.
QVL_SIMD_CLONES("avx2", "default")
float scaleWithPeak(const float* __restrict in, float g, float* __restrict out, int n) noexcept
{
    for (int s = 0; s < n; ++s)
        out[s] = in[s] * g;
    Octet p = {};
    const OctetBits magnitude = {0x7fffffffu, 0x7fffffffu, 0x7fffffffu, 0x7fffffffu,
                                 0x7fffffffu, 0x7fffffffu, 0x7fffffffu, 0x7fffffffu};
    int s = 0;
    for (; s + 8 <= n; s += 8) {
        OctetBits bits;
        __builtin_memcpy(&bits, in + s, sizeof bits);
        bits &= magnitude;
        Octet a;
        __builtin_memcpy(&a, &bits, sizeof a);
        p = p < a ? a : p;
    }
    float peak = 0.0f;
    for (int k = 0; k < 8; ++k)
        peak = std::max(peak, p[k]);
    for (; s < n; ++s)
        peak = std::max(peak, std::abs(in[s]));
    return peak;
}

} // namespace

void routeChannels(const float* const* src, int numSrc, const int* routing, const float* gains, int count,
                   float* const* dst, int n, float* magnitudes) noexcept
{
    for (int i = 0; i < count; ++i) {
        const int c = routing[i];
        float* out = dst[i];
        if (c < 0 || c >= numSrc) {
            std::fill(out, out + std::max(n, 0), 0.0f);
            if (magnitudes)
                magnitudes[i] = 0.0f;
            continue;
        }
        const float* in = src[c];
        const float g = gains[i];
        float peak = 0.0f;
        if (in + n <= out || out + n <= in) {
            peak = scaleWithPeak(in, g, out, n);
        } else {
            for (int s = 0; s < n; ++s) {
                peak = std::max(peak, std::abs(in[s]));
                out[s] = in[s] * g;
            }
        }
        if (magnitudes)
            magnitudes[i] = peak;
    }
}

ChannelMap hostChannelMap(HostKind host, ProToolsLayout layout, int numChannels) noexcept
{
    if (numChannels <= 0 || numChannels > maxHostChannels)
        return {};
    ChannelMap m;
    switch (host) {
    case HostKind::proTools: m = proToolsMap(layout, numChannels); break;
    case HostKind::reaper: m = reaperMap(numChannels); break;
    case HostKind::logic: m = logicMap(numChannels); break;
    default: break;
    }
    // A rule that does not give a permutation of the channels is never applied.
    if (!m.empty() && !isPermutation(m))
        return {};
    return m;
}

} // namespace VX
