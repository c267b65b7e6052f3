#pragma once
// Settings lists of the list store for every "Mode" and "Contour" value (the band
// lists as stated, and as read from the store itself), and small helpers shared by
// the post-processing tests.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "patcher/common/PostCommon.h"
#include "patcher/store/ListStore.h"

namespace posttest {

using GRAPH::post::Values;

struct BandList {
    const char* cell;
    double bandId;
    std::vector<double> list; // without the band id, as the cell holds it
};

// The band lists as stated for the list store: the twelve g cells (one list each)
// and the m cells of the externaliser's bands (the same list for "Music" and
// "Movie"). What the store holds is read from the store itself (below).
inline const std::vector<BandList>& statedBandLists()
{
    static const std::vector<BandList> lists = {
        {"g[7]", 116, {2, 1, 6, 8000, 0.8, 1, 6, 8000, 0.8, 1}},
        {"g[6]", 115, {2, 1, 6, 2200, 1.1, 0.55, 6, 2200, 1.1, 0.55}},
        {"g[8]", 114, {2, 1, 4, 5500, 0.9, 0.75, 4, 5500, 0.9, 0.75}},
        {"g[9]", 113, {2, 2, 4, 11000, 0.7, 1.5, 4, 20, 0, 1}},
        {"g[10]", 112, {2, 2, 4, 1800, 3, 1.5, 4, 20, 0, 1}},
        {"g[11]", 111, {2, 2, 5, 500, -4.3, 0.5, 5, 20, 0, 1}},
        {"g[1]", 216, {2, 1, 6, 12000, 2.8, 1.8, 6, 12000, 2.8, 1.8}},
        {"g", 215, {2, 1, 6, 2200, 0.5, 1, 6, 2200, 0.5, 1}},
        {"g[2]", 214, {2, 2, 4, 12000, 2.4, 2, 4, 20, 0, 1}},
        {"g[3]", 213, {2, 2, 4, 1700, 1, 1, 4, 20, 0, 1}},
        {"g[4]", 212, {2, 2, 4, 1900, 4, 1.5, 4, 20, 0, 1}},
        {"g[5]", 211, {2, 2, 5, 530, -3, 0.6, 5, 20, 0, 1}},
        {"m", 23, {2, 1, 4, 840, -8, 8, 4, 840, -8, 8}},
        {"m[1]", 22, {2, 1, 4, 420, -4, 8, 4, 420, -4, 8}},
        {"m[2]", 21, {2, 1, 5, 300, -1, 0.7, 5, 300, -1, 0.7}},
    };
    return lists;
}

// What the graph's list store sends to the equaliser bands for a "Mode" value,
// read from the store itself: every g cell's list and the m cells' (the
// externaliser's bands) for that value, each without the band address the store
// puts in front.
inline std::vector<BandList> sentBandLists(double mode)
{
    GRAPH::Subpatcher_3392 store;
    store.initialize();
    store.initializeObjects();
    store.mode_in_set(mode);
    std::vector<BandList> out;
    for (int i = 0; i < GRAPH::kNumStoreCells; ++i) {
        const GRAPH::list& keyed = store.lastKeyed(i);
        if (GRAPH::kStoreCells[i].receiver != GRAPH::CellReceiver::EqBand || keyed.size() < 2)
            continue;
        BandList b{GRAPH::kStoreCells[i].key, keyed[0], {}};
        for (std::size_t k = 1; k < keyed.size(); ++k)
            b.list.push_back(keyed[k]);
        out.push_back(std::move(b));
    }
    return out;
}

inline const std::vector<BandList>& storedBandLists(double mode)
{
    static const std::vector<BandList> sent[2] = {sentBandLists(0.0), sentBandLists(1.0)};
    return sent[mode == 0.0 ? 0 : 1];
}

// Every band list the store holds: those it sends for "Music", then those it sends
// otherwise for "Movie".
inline const std::vector<BandList>& storedBandLists()
{
    static const std::vector<BandList> all = [] {
        std::vector<BandList> lists = storedBandLists(0.0);
        for (const BandList& b : storedBandLists(1.0)) {
            bool known = false;
            for (const BandList& a : lists)
                known = known || (a.bandId == b.bandId && a.list == b.list);
            if (!known)
                lists.push_back(b);
        }
        return lists;
    }();
    return all;
}

// The list of band `id` among `lists`, or none.
inline const BandList* bandListOf(const std::vector<BandList>& lists, double id)
{
    for (const BandList& b : lists)
        if (b.bandId == id)
            return &b;
    return nullptr;
}

inline std::vector<double> withId(double id, const std::vector<double>& list)
{
    std::vector<double> out{id};
    out.insert(out.end(), list.begin(), list.end());
    return out;
}

// "m[3]": the externaliser's settings by "Mode".
inline const std::vector<double> externaliserMusic{0, 1, 1900, 0.163117, 9, 0.3, 3000};
inline const std::vector<double> externaliserMovie{0, 1, 7000, 0.205353, 9, 0.3, 3000};
// "m[4]": the limiter's settings (both modes); "m[5]": the per-mode gain.
inline const std::vector<double> limiterList{0, -0.1, 1, 0, 1, 15, 0, 2};
inline const std::vector<double> modeGainList{2.137962};
// "t[1]" by "Contour" 0 .. 3: the feedback-delay list.
inline const std::vector<std::vector<double>> delayLists{
    {}, {0, 3000, 0.530884}, {0, 3000, 0.668344}, {0, 3000, 0.841395}};

inline Values view(const std::vector<double>& v) { return Values(v.data(), v.size()); }

inline std::vector<double> noise(std::size_t n, double amplitude, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(-amplitude, amplitude);
    std::vector<double> out(n);
    for (auto& x : out)
        x = d(gen);
    return out;
}

inline std::vector<double> sine(std::size_t n, double freq, double rate, double amplitude = 1.0)
{
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = amplitude * std::sin(2.0 * M_PI * freq * static_cast<double>(i) / rate);
    return out;
}

inline double rms(const double* x, std::size_t n)
{
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        s += x[i] * x[i];
    return std::sqrt(s / static_cast<double>(n));
}

// Bit-for-bit equality of two blocks (compares representations, so -0 and NaN count).
inline bool bitEqual(const double* a, const double* b, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0)
            return false;
    return true;
}

} // namespace posttest
