#include "patcher/contour/Panner.h"

#include "patcher/contour/ContourSection.h"
#include "runtime/SimdClones.h"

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
    double x = position * 3.0;
    if (x < 0.0)
        x = std::fmod(x, 4.0) + 4.0;
    const double p = std::fmod(x, 4.0);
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

// bus[i] = bus[i] + (s[i] w) gain
QVL_SIMD_CLONES("avx2", "default")
void addScaled(const double* s, double w, double gain, double* bus, Index frames) noexcept
{
    for (Index i = 0; i < frames; ++i)
        bus[i] = bus[i] + (s[i] * w) * gain;
}

} // namespace

void Subpatcher_3302::initialize()
{
    resetSection();
    _selector = 1.0;
    _z = 0.0;
    _y = 0.0;
    _minY = -45.0;
    _maxY = 45.0;
    _b59 = _b169 = _b60 = _b170 = Box{};
    _routeCompare = 0.0;
    _azOffset = _elOffset = 0.0;
    muteFlag = 1;
    _initialised = true;
}

void Subpatcher_3302::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    prepareSection(sampleRate, maxBlockSize, force);
}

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
    beginBlock(frames);
    if (muteFlag != 0)
        return;
    const double g = 1.0 - (_y - (-45.0)) * (1.0 / 90.0);
    const double pos = (_z - (-180.0)) * (1.0 / 360.0) * (1.1665 - (-0.1665)) + (-0.1665);
    const double upperWeight = ringWeight(g);
    const double lowerWeight = ringWeight(g - 1.0);
    const std::array<double, 4> o = ringpan4Gains(pos);

    const double* s = _zero.data();
    for (Index k = 1; k <= 32; ++k)
        if (static_cast<double>(k) <= _selector && _selector < static_cast<double>(k + 1))
            s = inputOr(inputs, numInputs, k - 1);

    // Ring outputs o2, o3, o4, o1 go to the ring's buses 1, 2, 3, 4.
    static constexpr int kBusOf[4] = {1, 2, 3, 0};
    for (int ring = 0; ring < 2; ++ring) {
        const double w = ring == 0 ? upperWeight : lowerWeight;
        for (int b = 0; b < 4; ++b) {
            const double gain = o[static_cast<std::size_t>(kBusOf[b])];
            double* bus = outputOr(outputs, numOutputs, static_cast<Index>(ring * 4 + b));
            if (gain == 0.0 || w == 0.0)
                continue; // adds exact zeros only
            addScaled(s, w, gain, bus, frames);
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
    _y = v > _maxY ? _maxY : (_minY < v ? v : _minY);
}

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
