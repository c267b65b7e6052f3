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

} // namespace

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
