/*
 * Turns each source's direction into ring weights and bus gains and sums the sources onto eight
 * buses. Direction lists and number messages end in _z and _y, from which collect makes at most
 * one term per bus. Those terms are summed bus by bus in addBusTerms, or regrouped per voice by
 * voiceTermsOf and summed over all eight buses at once by setBusesFromVoices. A voice ignores
 * direction lists until startupAction has given it its number, and adds nothing while muteFlag is
 * set.
 */
#include "patcher/contour/Panner.h"

#include "patcher/contour/ContourSection.h"
#include "patcher/common/PathLanes.h"
#include "patcher/contour/PeakLanes.h"

#include <cmath>

namespace GRAPH::contour {

namespace {
constexpr MessageTag kValin = hashString("valin");
constexpr MessageTag kFormat = hashString("format");
constexpr MessageTag kStartupBang = hashString("startupbang");
constexpr const char* kNumber59 = "CONTOUR/vpab/number_obj-59";
constexpr const char* kNumber169 = "CONTOUR/vpab/number_obj-169";
constexpr const char* kNumber60 = "CONTOUR/vpab/number_obj-60";
constexpr const char* kNumber170 = "CONTOUR/vpab/number_obj-170";
constexpr const char* kLoadbang2 = "CONTOUR/vpab/loadbang_obj-2";
} // namespace

double ringWeight(double d) noexcept { return (-1.0 < d && d < 1.0) ? std::sqrt(1.0 - std::fabs(d)) : 0.0; }

std::array<double, 4> ringpan4Gains(double position) noexcept
{
    // One unit of x is one ring output, and the ring closes after 4. Position -0.1665 gives x =
    // -0.4995, wrapped to 3.5005: o4 and o1 at about 0.707 each.
    double x = position * 3.0;
    if (x < 0.0)
        x = std::fmod(x, 4.0) + 4.0;
    // Still needed after the wrap, which can give exactly 4: x = -4 becomes 4 and has to count as
    // 0.
    const double p = std::fmod(x, 4.0);
    // o1 has neighbours on both sides of the seam, so from p = 3 on its distance is measured from
    // 4, not 0.
    return {p < 3.0 ? ringWeight(p) : ringWeight(p - 4.0), ringWeight(p - 1.0), ringWeight(p - 2.0),
            ringWeight(p - 3.0)};
}

// ---------------------------------------------------------------------------
// mute32

void Subpatcher_3301::initialize()
{
    resetSection();
    _count = 32.0;
    _start = 1.0;
    _low = 0.0;
    _high = 0.0;
    _divisor = 2.0;
    _inside = {0.0, 0.0};
    _outside = {0.0, 1.0};
    muteFlag = 1;
    _initialised = true;
}

// With x = 7, _high is 3.5: voices 1 to 3 are sent 0 (not muted), 4 to 32 are sent 1. All 32 get a
// message on each call, so a lower count mutes voices opened earlier.
void Subpatcher_3301::uzi_count_set(double x) noexcept
{
    _high = safeDiv(x, _divisor);
    for (double i = 0.0; i < _count; i += 1.0) {
        const double c = i + _start;
        std::array<double, 2>& message = (_low <= c && c <= _high) ? _inside : _outside;
        message[0] = c;
        if (_root != nullptr) {
            _root->updateTime(_currentTime);
            _root->vpab_mute_set(Values(message.data(), message.size()));
        }
    }
}

// ---------------------------------------------------------------------------
// Panner voice

namespace {

// The three loops take ever smaller pieces: with 4 lanes, 70 samples split into 64, 4 and 2. Keep
// the order of terms and the grouping (x * w) * gain alike in all three, since floating-point
// results depend on both.
template <SimdPath Path> [[gnu::always_inline]] inline void addBusTermsBody(const BusTerms& t, double* bus, Index n)
{
    using Lanes = typename PathLanes<Path>::Doubles;
    constexpr Index lanes = PathLanes<Path>::count;
    Index i = 0;
    // Four vectors of samples at a time: four sums that do not wait on each other.
    for (; i + 4 * lanes <= n; i += 4 * lanes) {
        Lanes y[4], x;
        __builtin_memcpy(y, bus + i, sizeof y);
        for (int k = 0; k < t.count; ++k) {
            const double* from = t.source[k] + i;
            const double w = t.w[k], gain = t.gain[k];
#pragma GCC unroll 4
            for (Index v = 0; v < 4; ++v) {
                __builtin_memcpy(&x, from + v * lanes, sizeof x);
                y[v] = y[v] + (x * w) * gain;
            }
        }
        __builtin_memcpy(bus + i, y, sizeof y);
    }
    for (; i + lanes <= n; i += lanes) {
        Lanes y, x;
        __builtin_memcpy(&y, bus + i, sizeof y);
        for (int k = 0; k < t.count; ++k) {
            __builtin_memcpy(&x, t.source[k] + i, sizeof x);
            y = y + (x * t.w[k]) * t.gain[k];
        }
        __builtin_memcpy(bus + i, &y, sizeof y);
    }
    for (; i < n; ++i) {
        double y = bus[i];
        for (int k = 0; k < t.count; ++k)
            y = y + (t.source[k][i] * t.w[k]) * t.gain[k];
        bus[i] = y;
    }
}

// The always-inline body is compiled for the instruction set of the function it lands in, so each
// vector path has its own wrapper.
QVL_TARGET_AVX512 void addBusTermsAvx512(const BusTerms& t, double* bus, Index n) noexcept
{
    addBusTermsBody<SimdPath::avx512>(t, bus, n);
}
QVL_TARGET_AVX2 void addBusTermsAvx512OnAvx2(const BusTerms& t, double* bus, Index n) noexcept
{
    addBusTermsBody<SimdPath::avx512OnAvx2>(t, bus, n);
}
QVL_TARGET_AVX2 void addBusTermsAvx2(const BusTerms& t, double* bus, Index n) noexcept
{
    addBusTermsBody<SimdPath::avx2>(t, bus, n);
}

} // namespace

// All terms must come from one voice: each bus overwrites source and its ring's weight with the
// same value. Gains of unused buses keep what they held, so readers test the bit in buses first.
// Terms on buses 1, 2, 5 and 6 give buses = 0x33.
bool voiceTermsOf(const BusTerms (&collected)[8], VoiceTerms& voice) noexcept
{
    voice.buses = 0;
    for (std::size_t b = 0; b < 8; ++b) {
        const BusTerms& t = collected[b];
        if (t.count == 0)
            continue;
        voice.source = t.source[0];
        voice.w[b / 4] = t.w[0];
        voice.gain[b] = t.gain[0];
        voice.buses |= 1u << b;
    }
    return voice.buses != 0;
}

namespace {

// Overwrites the buses: each sum starts at zero, so count 0 silences all eight. Every bus pointer
// must be valid, even for a bus that no voice feeds.
template <SimdPath Path>
[[gnu::always_inline]] inline void busesFromVoicesBody(const VoiceTerms* voices, int count, double* const* buses,
                                                       Index n, double* peaks)
{
    PeakLanes<Path> peak[8] = {PeakLanes<Path>(peaks[0]), PeakLanes<Path>(peaks[1]), PeakLanes<Path>(peaks[2]),
                               PeakLanes<Path>(peaks[3]), PeakLanes<Path>(peaks[4]), PeakLanes<Path>(peaks[5]),
                               PeakLanes<Path>(peaks[6]), PeakLanes<Path>(peaks[7])};
    using Lanes = typename PathLanes<Path>::Doubles;
    constexpr Index lanes = PathLanes<Path>::count;
    const auto splat = [](Lanes& r, double x) noexcept [[gnu::always_inline]] {
        double v[PathLanes<Path>::count];
        for (double& e : v)
            e = x;
        __builtin_memcpy(&r, v, sizeof r);
    };
    Index i = 0;
    for (; i + lanes <= n; i += lanes) {
        Lanes acc[8];
        for (Lanes& a : acc)
            splat(a, 0.0);
        for (int v = 0; v < count; ++v) {
            const VoiceTerms& t = voices[v];
            Lanes x;
            __builtin_memcpy(&x, t.source + i, sizeof x);
            Lanes w[2], g;
            splat(w[0], t.w[0]);
            splat(w[1], t.w[1]);
            const Lanes ring[2] = {x * w[0], x * w[1]};
#pragma GCC unroll 8
            for (std::size_t b = 0; b < 8; ++b)
                if ((t.buses >> b) & 1u) {
                    splat(g, t.gain[b]);
                    acc[b] = acc[b] + ring[b / 4] * g;
                }
        }
#pragma GCC unroll 8
        for (std::size_t b = 0; b < 8; ++b) {
            __builtin_memcpy(buses[b] + i, &acc[b], sizeof acc[b]);
            peak[b].take(acc[b]);
        }
    }
    // Samples that fill no whole vector go to the peak's scalar tail, which peak() merges with the
    // lanes.
    for (; i < n; ++i) {
        double acc[8] = {};
        for (int v = 0; v < count; ++v) {
            const VoiceTerms& t = voices[v];
            const double ring[2] = {t.source[i] * t.w[0], t.source[i] * t.w[1]};
            for (std::size_t b = 0; b < 8; ++b)
                if ((t.buses >> b) & 1u)
                    acc[b] = acc[b] + ring[b / 4] * t.gain[b];
        }
        for (std::size_t b = 0; b < 8; ++b) {
            buses[b][i] = acc[b];
            peak[b].take(acc[b]);
        }
    }
    for (std::size_t b = 0; b < 8; ++b)
        peaks[b] = peak[b].peak();
}

QVL_SIMD_KERNEL(busesFromVoices, (const VoiceTerms* voices, int count, double* const* buses, Index n, double* peaks),
                (voices, count, buses, n, peaks))

} // namespace

void setBusesFromVoices(const VoiceTerms* voices, int count, double* const* buses, Index frames, double* peaks) noexcept
{
    double none[8] = {};
    busesFromVoices(voices, count, buses, frames, peaks != nullptr ? peaks : none);
}

void addBusTerms(const BusTerms& terms, double* bus, Index frames) noexcept
{
    if (terms.count == 0)
        return;
    switch (simdPath()) {
    case SimdPath::avx512: addBusTermsAvx512(terms, bus, frames); return;
    case SimdPath::avx512OnAvx2: addBusTermsAvx512OnAvx2(terms, bus, frames); return;
    case SimdPath::avx2: addBusTermsAvx2(terms, bus, frames); return;
    case SimdPath::base: break;
    }
    addBusTermsBody<SimdPath::base>(terms, bus, frames);
}

// _gains is not reset: its entries depend on nothing but the _z and _y stored with them, so an
// older entry is still right.
void Subpatcher_3302::initialize()
{
    resetSection();
    _selector = 1.0;
    _z = 0.0;
    _y = 0.0;
    _minY = -45.0;
    _maxY = 45.0;
    _b59 = _b169 = _b60 = _b170 = Box{};
    // Pairs in a direction list count from 1, so 0 matches none and lists have no effect before
    // startupAction.
    _routeCompare = 0.0;
    _azOffset = _elOffset = 0.0;
    muteFlag = 1;
    _initialised = true;
}

void Subpatcher_3302::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    prepareSection(sampleRate, maxBlockSize, force);
}

// Values already in the boxes are not run through the new formats; a format counts from the next
// value on.
void Subpatcher_3302::setFormats(std::int64_t f59, std::int64_t f60, std::int64_t f169, std::int64_t f170) noexcept
{
    _b59.format = f59;
    _b60.format = f60;
    _b169.format = f169;
    _b170.format = f170;
}

void Subpatcher_3302::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                              Index numOutputs, Index frames)
{
    BusTerms buses[8];
    collect(inputs, numInputs, buses, frames, engineTime());
    for (Index b = 0; b < 8; ++b)
        addBusTerms(buses[b], outputOr(outputs, numOutputs, b), frames);
}

void Subpatcher_3302::collect(const SampleValue* const* inputs, Index numInputs, BusTerms* buses, Index frames,
                              MillisecondTime engineNow) noexcept
{
    beginBlockAt(frames, engineNow);
    if (muteFlag != 0)
        return;
    // The square roots are taken again only for a new direction. A fresh cache holds NaN, which
    // equals nothing, so it is filled on first use.
    if (!(_gains.z == _z && _gains.y == _y)) {
        // Elevation 45 gives g near 0 (upper ring), -45 gives 1 (lower ring), and 0 gives 0.5,
        // with both rings at 0.707.
        const double g = 1.0 - (_y - (-45.0)) * (1.0 / 90.0);
        // Azimuth 0 gives pos = 0.5, step 1.5 on the ring: o2 and o3 at 0.707 each. The range
        // times 3 spans 3.999 of the 4 steps, so -180 and 180 nearly meet.
        const double pos = (_z - (-180.0)) * (1.0 / 360.0) * (1.1665 - (-0.1665)) + (-0.1665);
        _gains = {_z, _y, ringWeight(g), ringWeight(g - 1.0), ringpan4Gains(pos)};
    }
    const double upperWeight = _gains.upper;
    const double lowerWeight = _gains.lower;
    const std::array<double, 4>& o = _gains.ring;

    // Source k for k <= selector < k + 1 (1 ... 32); none (silence) otherwise.
    const double* s = _zero.data();
    if (_selector >= 1.0 && _selector < 33.0)
        s = inputOr(inputs, numInputs, static_cast<Index>(_selector) - 1);

    // Ring outputs o2, o3, o4, o1 go to the ring's buses 1, 2, 3, 4.
    static constexpr int kBusOf[4] = {1, 2, 3, 0};
    // Azimuth 0 with elevation 0 ends on buses 1, 2, 5 and 6, each at 0.707 * 0.707 = 0.5; the
    // four squares add up to 1.
    for (int ring = 0; ring < 2; ++ring) {
        const double w = ring == 0 ? upperWeight : lowerWeight;
        for (int b = 0; b < 4; ++b) {
            const double gain = o[static_cast<std::size_t>(kBusOf[b])];
            BusTerms& bus = buses[ring * 4 + b];
            if (gain == 0.0 || w == 0.0 || bus.count == BusTerms::kMost)
                continue; // adds exact zeros only
            // Only the pointer is kept, so the input must stay valid and unchanged until the terms
            // are summed.
            bus.source[bus.count] = s;
            bus.w[bus.count] = w;
            bus.gain[bus.count] = gain;
            ++bus.count;
        }
    }
    endBlock();
}

void Subpatcher_3302::processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload)
{
    updateTime(time);
    Box* box = nullptr;
    int which = -1;
    const char* names[4] = {kNumber59, kNumber169, kNumber60, kNumber170};
    Box* boxes[4] = {&_b59, &_b169, &_b60, &_b170};
    for (int k = 0; k < 4; ++k)
        if (hashString(names[k]) == objectId) {
            box = boxes[k];
            which = k;
        }
    if (box == nullptr)
        return;
    if (tag == kFormat) {
        box->format = numberBoxFormat(payload);
    } else if (tag == kValin) {
        // A value for box 59 or 60 is passed on to 169 or 170; one sent straight to 169 or 170
        // leaves the first box as it was.
        switch (which) {
        case 0: number_obj_59_value_set(payload); break;
        case 1: number_obj_169_value_set(payload); break;
        case 2: number_obj_60_value_set(payload); break;
        default: number_obj_170_value_set(payload); break;
        }
    }
}

void Subpatcher_3302::processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time)
{
    updateTime(time);
    if (tag == kStartupBang && objectId == hashString(kLoadbang2))
        startupAction();
}

void Subpatcher_3302::processClockEvent(MillisecondTime time, ClockId clock, bool, ParameterValue)
{
    updateTime(time);
    if (clock == kStartupClock)
        startupAction();
}

ConstCharPointer Subpatcher_3302::resolveTag(MessageTag tag) const
{
    for (const char* t : {kNumber59, kNumber169, kNumber60, kNumber170, kLoadbang2, "valin", "valout", "format",
                          "setup", "startupbang"})
        if (hashString(t) == tag)
            return t;
    return nullptr;
}

// Voice 3 takes item 4 as azimuth and item 5 as elevation. A list too short for the voice leaves
// its direction unchanged, and offsets are added before the boxes apply their formats.
void Subpatcher_3302::positionsIn(Values positions) noexcept
{
    // Elevations first, then azimuths; the voice keeps the pair whose index + 1
    // is its route compare value (its voice number once started).
    for (std::size_t i = 1; i < positions.size(); i += 2)
        if (static_cast<double>(i / 2) + 1.0 == _routeCompare)
            number_obj_60_value_set(positions[i] + _elOffset);
    for (std::size_t i = 0; i < positions.size(); i += 2)
        if (static_cast<double>(i / 2) + 1.0 == _routeCompare)
            number_obj_59_value_set(positions[i] + _azOffset);
}

void Subpatcher_3302::number_obj_59_value_set(double v) noexcept
{
    v = numberBoxValue(v, _b59.format);
    _b59.value = v;
    number_obj_169_value_set(v);
}

void Subpatcher_3302::number_obj_169_value_set(double v) noexcept
{
    v = numberBoxValue(v, _b169.format);
    _b169.value = v;
    _z = v;
}

void Subpatcher_3302::number_obj_60_value_set(double v) noexcept
{
    v = numberBoxValue(v, _b60.format);
    _b60.value = v;
    number_obj_170_value_set(v);
}

void Subpatcher_3302::number_obj_170_value_set(double v) noexcept
{
    v = numberBoxValue(v, _b170.format);
    _b170.value = v;
    // The limits act on _y alone: a box value of 70 stays 70 in the box and gives _y = 45. A NaN
    // fails both comparisons and gives _minY.
    _y = v > _maxY ? _maxY : (_minY < v ? v : _minY);
}

// Reached from the start-up clock or the loadbang message, and needs voiceNumber set by then.
// Voice 5 sends its unmute pair {5, 0}, then reads input 5 and the fifth pair of each direction
// list. Running it again unmutes the voice anew.
void Subpatcher_3302::startupAction() noexcept
{
    if (_root != nullptr) {
        const double message[2] = {static_cast<double>(voiceNumber), 0.0};
        _root->updateTime(_currentTime);
        _root->vpab_mute_set(Values(message, 2));
    }
    _selector = static_cast<double>(voiceNumber);
    _routeCompare = static_cast<double>(voiceNumber);
}

} // namespace GRAPH::contour
