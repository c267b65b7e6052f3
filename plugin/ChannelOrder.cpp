#include "plugin/ChannelOrder.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace VX {
namespace {

ChannelMap identity(int c) noexcept
{
    ChannelMap m;
    m.size = c;
    for (int i = 0; i < c; ++i)
        m.target[i] = i;
    return m;
}

// Moves indices [first, first + count) of the map by delta.
void shift(ChannelMap& m, int first, int count, int delta) noexcept
{
    for (int i = first; i < first + count; ++i)
        if (i >= 0 && i < m.size)
            m.target[i] = i + delta;
}

bool isPermutation(const ChannelMap& m) noexcept
{
    std::array<bool, maxHostChannels> seen{};
    for (int i = 0; i < m.size; ++i) {
        const int t = m.target[i];
        if (t < 0 || t >= m.size || seen[t])
            return false;
        seen[t] = true;
    }
    return true;
}

// Pro Tools delivers the height pairs before the rear (and wide) pairs. Each layout's
// rule is a list of moves {first index counted back from C, count, delta}.
struct Move { int fromEnd, count, delta; };
constexpr Move proToolsA[] = {{6, 4, +2}, {2, 2, -4}};
constexpr Move proToolsB[] = {{8, 2, +2}, {6, 2, +4}, {4, 2, -4}, {2, 2, -2}};
constexpr Move proToolsC[] = {{8, 4, +4}, {4, 4, -4}};
constexpr Move proToolsD[] = {{10, 2, +4}, {8, 2, +6}, {6, 4, -4}, {2, 2, -2}};

template <std::size_t N>
ChannelMap applyMoves(const Move (&moves)[N], int c) noexcept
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
    m.target[c - 1] = 19;
    if (c <= 27) {
        // 19 … C-2 move up by one. For 27 channels this is the only rule that stays a
        // permutation (the wider rule below needs target 27).
        for (int i = 19; i <= c - 2; ++i)
            m.target[i] = i + 1;
    } else {
        m.target[19] = 26;
        m.target[20] = 27;
        for (int i = 21; i <= 26; ++i)
            m.target[i] = i - 1;
        for (int i = 27; i <= c - 2; ++i)
            m.target[i] = i + 1;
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
    left = 1, right, centre, lfe, leftSurround, rightSurround, leftCentre, rightCentre, centreSurround,
    leftSurroundSide, rightSurroundSide, topMiddle, topFrontLeft, topFrontCentre, topFrontRight, topRearLeft,
    topRearCentre, topRearRight, lfe2, leftSurroundRear, rightSurroundRear, wideLeft, wideRight,
    acn0 = 24, acn1, acn2, acn3, topSideLeft = 28, topSideRight = 29,
    bottomFrontLeft = 62, bottomFrontCentre, bottomFrontRight, proximityLeft, proximityRight, bottomSideLeft,
    bottomSideRight, bottomRearLeft, bottomRearCentre, bottomRearRight, discrete0 = 128
};

// The VST3 speaker bit the framework gives a channel type; -1 for none.
int speakerBit(int type) noexcept
{
    if (type >= left && type <= lfe2)
        return type - 1; // L R C Lfe Ls Rs Lc Rc Cs Sl Sr Tc Tfl Tfc Tfr Trl Trc Trr Lfe2
    switch (type) {
    case discrete0: return 19; // M beside a centre
    case acn0: case acn1: case acn2: case acn3: return 20 + (type - acn0);
    case topSideLeft: return 24;
    case topSideRight: return 25;
    case leftSurroundRear: return 26; // Lcs
    case rightSurroundRear: return 27; // Rcs
    case bottomFrontLeft: case bottomFrontCentre: case bottomFrontRight: return 28 + (type - bottomFrontLeft);
    case proximityLeft: return 31;
    case proximityRight: return 32;
    case bottomSideLeft: case bottomSideRight: case bottomRearLeft: case bottomRearCentre: case bottomRearRight:
        return 33 + (type - bottomSideLeft);
    default: return -1;
    }
}

} // namespace

ChannelMap speakerBitOrderMap(const int* channelTypes, int numChannels) noexcept
{
    if (channelTypes == nullptr || numChannels <= 0 || numChannels > maxHostChannels)
        return {};
    const auto has = [&](int t) {
        return std::find(channelTypes, channelTypes + numChannels, t) != channelTypes + numChannels;
    };
    // The framework reads the 7.x arrangements' Ls/Rs as rear surrounds and the 9.x
    // arrangements' L/R as the wide pair (with Lc/Rc as left and right).
    const bool rearAsSurround = has(leftSurroundRear) && !has(leftSurround);
    const bool wideAsFront = has(wideLeft);
    std::array<int, maxHostChannels> bits{};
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
            return {};
        bits[i] = b;
    }
    ChannelMap m;
    m.size = numChannels;
    bool moves = false;
    for (int i = 0; i < numChannels; ++i) {
        int rank = 0;
        for (int j = 0; j < numChannels; ++j)
            rank += bits[j] < bits[i] ? 1 : 0;
        m.target[i] = rank;
        moves = moves || rank != i;
    }
    if (!moves || !isPermutation(m))
        return {};
    return m;
}

void reorderChannels(const float* const* src, int numChannels, const ChannelMap& map,
                     float* const* dst, int n) noexcept
{
    if (n <= 0)
        return;
    const auto bytes = sizeof(float) * static_cast<std::size_t>(n);
    if (map.size != numChannels) {
        for (int c = 0; c < numChannels; ++c)
            std::memcpy(dst[c], src[c], bytes);
        return;
    }
    // A map is a permutation: every target receives exactly one source.
    for (int c = 0; c < numChannels; ++c)
        std::memcpy(dst[map.target[c]], src[c], bytes);
}

void routeChannels(const float* const* src, int numSrc, const int* routing, const float* gains,
                   int count, float* const* dst, int n, float* magnitudes) noexcept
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
        for (int s = 0; s < n; ++s) {
            peak = std::max(peak, std::abs(in[s]));
            out[s] = in[s] * g;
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
