/*
 * Turns the room's decay and size settings into delay lengths, filter coefficients and seed
 * values, and separately a level and a tilt into one filter. A number box or a delayed clock event
 * starts Subpatcher_3279, which derives a room scale, sends band levels to two ThreeBandDesigner
 * objects, delay ranges to the length generator and the decay time to the decay filter designer.
 * The generator's lengths pass back through Subpatcher_3296 to the seed pairing and the decay
 * designer. All of this runs as nested direct calls, so a receiver's time is updated before it is
 * handed values, and the order of sends decides which values a stage works with.
 */
#include "patcher/late/LateControl.h"

#include "patcher/common/Biquad.h"

#include <algorithm>

namespace GRAPH::late {

namespace {
#define QVL_CALC "CONTOUR/late/p_obj-95/p_obj-27/"
constexpr const char* kCalcNames[8] = {QVL_CALC "number_obj-29", QVL_CALC "number_obj-31",   QVL_CALC "message_obj-146",
                                       QVL_CALC "message_obj-6", QVL_CALC "message_obj-139", QVL_CALC "message_obj-127",
                                       QVL_CALC "button_obj-17", QVL_CALC "loadbang_obj-14"};
#undef QVL_CALC
constexpr MessageTag kDecayBoxId = hashString(kCalcNames[0]);
constexpr MessageTag kSizeBoxId = hashString(kCalcNames[1]);
// The order here must match the box constants: boxOf returns a position in this table, which then
// serves as the index into _boxes and as the case label in processBangMessage.
constexpr MessageTag kBoxIds[4] = {hashString(kCalcNames[2]), hashString(kCalcNames[3]), hashString(kCalcNames[4]),
                                   hashString(kCalcNames[5])};
constexpr MessageTag kButtonId = hashString(kCalcNames[6]);
constexpr MessageTag kCalcStartupId = hashString(kCalcNames[7]);
constexpr const char* kCalcTags[9] = {"startupbang", "bangin", "bangout", "valin", "valout",
                                      "format",      "listin", "listout", "setup"};

constexpr const char* kLevelBox = "CONTOUR/late/p_obj-4/number_obj-8";
constexpr const char* kTiltBox = "CONTOUR/late/p_obj-4/number_obj-10";
constexpr MessageTag kLevelBoxId = hashString(kLevelBox);
constexpr MessageTag kTiltBoxId = hashString(kTiltBox);

} // namespace

// ---------------------------------------------------------------------------
// Three-band designer

void ThreeBandDesigner::initialize()
{
    resetSection();
    _lastInput.clear();
    _stored.clear();
    // A designed rate of 0 differs from any real rate, so the first prepareToProcess computes the
    // tangents; until then both are 0.
    _designedRate = 0.0;
    _kUpper = _kLower = 0.0;
    _highReference = _midReference = _highGain = 0.0;
    _upperPole = _upperZero = _upperGain = 0.0;
    _lowerPole = _lowerZero = _combinedGain = _a1Factor = _a2Factor = 0.0;
    _coeff.fill(0.0);
    _initialised = true;
}

void ThreeBandDesigner::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    prepareSection(sampleRate, maxBlockSize, force);
    if (_sampleRate != _designedRate)
        onSampleRateChanged(_sampleRate);
}

// An empty list leaves _stored alone, so it repeats the design from the last levels received. If
// none ever arrived, the list setter returns without sending anything.
void ThreeBandDesigner::deliver(MillisecondTime senderTime, Values levels) noexcept
{
    updateTime(senderTime);
    _lastInput.assign(levels);
    if (!levels.empty())
        _stored.assign(levels);
    coeffdesigner_list_set(_stored.view());
}

void ThreeBandDesigner::onSampleRateChanged(double rate) noexcept
{
    _designedRate = rate;
    _sampleRate = rate;
    const double base = safeDiv(1000.0, rate);
    // Each tangent is tan(pi f / rate), with f = 1000 * _upperFactor for the upper band and f =
    // 1000 / _lowerDivisor for the lower. They depend on the rate alone, so new levels reuse them,
    // while a new rate has to run the whole design again.
    _kUpper = std::tan(kPi * base * _upperFactor);
    _kLower = std::tan(kPi * base / _lowerDivisor);
    if (!_lastInput.empty())
        _stored = _lastInput;
    coeffdesigner_list_set(_stored.view());
}

// Items are taken from last to first because each stage needs the one after it: item 3 is the
// reference for item 2, and item 2 for item 1. For {0, 0, -3, -6} the high gain is -6 dB, the
// upper shelf gets -3 - (-6) = 3 dB and the lower 0 - (-3) = 3 dB. A shorter list keeps the
// earlier values of the missing items; a single value only rescales the first three coefficients.
void ThreeBandDesigner::coeffdesigner_list_set(Values l) noexcept
{
    if (l.size() >= 4) {
        _highReference = l[3];
        _highGain = dbToGain(l[3]);
    }
    if (l.size() >= 3)
        coeffdesigner_band_upper(l[2]);
    if (l.size() >= 2)
        coeffdesigner_band_lower(l[1]);
    if (l.empty())
        return;
    const double g0 = dbToGain(l[0]);
    _coeff[2] = g0 * _a2Factor;
    _coeff[1] = g0 * _a1Factor;
    _coeff[0] = g0 * _combinedGain;
    _out(_currentTime, Values(_coeff.data(), _coeff.size()));
}

// Nothing reaches _coeff from here. coeffdesigner_band_lower has to follow, to combine both bands
// and to use the new _midReference; any list long enough to get here also runs it.
void ThreeBandDesigner::coeffdesigner_band_upper(double b) noexcept
{
    const contour::FirstOrderShelf upper = contour::firstOrderShelf(_kUpper, dbToGain(b - _highReference));
    _upperPole = upper.pole;
    _upperZero = upper.zero;
    _upperGain = upper.gain;
    _midReference = b;
}

void ThreeBandDesigner::coeffdesigner_band_lower(double b) noexcept
{
    const contour::FirstOrderShelf lower = contour::firstOrderShelf(_kLower, dbToGain(b - _midReference));
    _lowerPole = lower.pole;
    // Multiplies the two first-order sections into one second-order section: the poles give their
    // sum and product, as do the zeros after scaling. Poles of -0.5 and -0.9 give -1.4 and 0.45.
    _coeff[4] = _lowerPole * _upperPole;
    _coeff[3] = _lowerPole + _upperPole;
    _lowerZero = lower.zero;
    _combinedGain = lower.gain * _highGain * _upperGain;
    _a1Factor = _combinedGain * (_lowerZero + _upperZero);
    _a2Factor = _combinedGain * _lowerZero * _upperZero;
}

// ---------------------------------------------------------------------------
// Decay filter designer

void Subpatcher_3280::initialize()
{
    resetSection();
    _lengthTable.clear();
    _decayTime = 0.0;
    _designedRate = 0.0;
    _base = _kHigh = 0.0;
    _channelValue = 0.0;
    _last.fill(0.0);
    _initialised = true;
}

void Subpatcher_3280::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    prepareSection(sampleRate, maxBlockSize, force);
    if (_sampleRate != _designedRate)
        onSampleRateChanged(_sampleRate);
}

void Subpatcher_3280::decay_set(double decayTime) noexcept
{
    _decayTime = decayTime;
    channels_design_run();
}

void Subpatcher_3280::onSampleRateChanged(double rate) noexcept
{
    _designedRate = rate;
    _sampleRate = rate;
    _base = safeDiv(1000.0, rate);
    _kHigh = std::tan(kPi * _base * 8.0);
    channels_design_run();
}

// Designs all eight filters and sends one message for each. For a channel value of 80 and a decay
// time of 2, f = 40 / -16 = -2.5 dB and h = -5 - 6 = -11 dB, so the shelf is given 8.5 dB and the
// whole is scaled by -11 dB.
void Subpatcher_3280::channels_design_run() noexcept
{
    for (std::size_t i = 0; i < 8; ++i) {
        // Channels past the end of the table repeat the last value taken: with three entries,
        // channels 4 to 8 use the third. With an empty table the value left from the previous run
        // stays in use, 0 after initialize.
        if (i < _lengthTable.n)
            _channelValue = _lengthTable.v[i];
        const double f = safeDiv(_channelValue, _decayTime) / -16.0;
        const double h = f * 2.0 - 6.0;
        const contour::FirstOrderShelf shelf = contour::firstOrderShelf(_kHigh, dbToGain(f - h));
        const double p = shelf.pole;
        const double zero = shelf.zero;
        const double a = dbToGain(h) * shelf.gain;
        // The factor qq appears in the numerator and in the denominator, so it cancels in the
        // response and the shelf alone shapes the sound, while the message keeps the form of a
        // full second-order section. At 48000 Hz q is about 0.0164 and qq about -0.968.
        const double q = std::tan(kPi * _base / 4.0);
        const double qq = safeDiv(q - 1.0, q + 1.0);
        _last = {a, a * (qq + zero), a * qq * zero, qq + p, qq * p};
        // The channel number counts from 1 and precedes the five coefficients.
        const double message[6] = {static_cast<double>(i + 1), _last[0], _last[1], _last[2], _last[3], _last[4]};
        _out(_currentTime, Values(message, 6));
    }
}

// ---------------------------------------------------------------------------
// Delay-length generator

void Subpatcher_3281::initialize()
{
    resetSection();
    _low.fill(0.0);
    _high.fill(1.0);
    _rateFactor = 44100.0;
    _lastSeenRate = 0.0;
    _initialised = true;
}

// Sends nothing by itself: lengths at the new rate go out when ranges next arrive. Subpatcher_3279
// brings that about by arming its delayed recompute when it sees a new rate.
void Subpatcher_3281::takeRate(double rate) noexcept
{
    _lastSeenRate = rate;
    _rateFactor = rate;
}

void Subpatcher_3281::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    prepareSection(sampleRate, maxBlockSize, force);
    if (_sampleRate != _lastSeenRate)
        takeRate(_sampleRate);
}

// The list holds low and high for three sets in turn. Sets run from the last to the first, and in
// each the high end is stored before the low end, because only the low end starts runSet. With
// five values, the third set runs with its new low and its previous high.
void Subpatcher_3281::delay_ranges_unpack_set(Values r) noexcept
{
    const std::size_t n = std::min<std::size_t>(r.size(), 6);
    for (int set = 2; set >= 0; --set) {
        const std::size_t lo = static_cast<std::size_t>(2 * set);
        if (n > lo + 1)
            _high[static_cast<std::size_t>(set)] = r[lo + 1];
        if (n > lo) {
            _low[static_cast<std::size_t>(set)] = r[lo];
            runSet(set);
        }
    }
}

void Subpatcher_3281::runSet(int set) noexcept
{
    const std::size_t s = static_cast<std::size_t>(set);
    double millis[8];
    double samples[8];
    for (int n = 1; n <= 8; ++n) {
        // The first length is the low end and the eighth the high end; the exponent crowds the
        // others toward the low end. For 50 to 300, the second is 50 + 250 * (1/7)^1.41, about
        // 66.1 ms, or about 3172 samples at 48000 Hz.
        const double ms = scaleValue(static_cast<double>(n), 1.0, 8.0, _low[s], _high[s], 1.41);
        millis[n - 1] = ms;
        samples[n - 1] = (ms * 0.001) * _rateFactor;
    }
    switch (set) {
    case 0: _out.set1Samples(_currentTime, Values(samples, 8)); break;
    case 1: _out.set2Samples(_currentTime, Values(samples, 8)); break;
    default:
        // The milliseconds go out before the samples. They return through set3MillisIn to the
        // decay filter designer, ahead of the decay_set call with which room_scale_set ends.
        _out.set3Millis(_currentTime, Values(millis, 8));
        _out.set3Samples(_currentTime, Values(samples, 8));
        break;
    }
}

// ---------------------------------------------------------------------------
// Seed pairing

void SeedPairVoice::initialize()
{
    resetSection();
    _left = _right = 0.0;
    _pairMultiplier = 1.0;
    _selector = _code = 0.0;
    _initialised = true;
}

// Pairs a with the right value already held, so right_set must come first when both change. The
// selector is 2 when a is at least the right value and 1 otherwise.
double SeedPairVoice::pair_szudzik_set(double a) noexcept
{
    _left = a;
    _selector = (a >= _right ? 1.0 : 0.0) + 1.0;
    _code = pairCode(a, _right);
    return safeDiv(_pairMultiplier, _code);
}

SeedPairVoice& Subpatcher_3284::voice(std::size_t k) noexcept
{
    switch (k) {
    case 0: return _v260;
    case 1: return _v246;
    case 2: return _v247;
    default: return _v248;
    }
}

void Subpatcher_3284::initialize()
{
    resetSection();
    _join.fill(0.0);
    initializeChildren();
    _initialised = true;
}

// Pairs run from the last to the first, right value before left, and only pair 0 sends, so eight
// values cause one output of four results. With five values, the third pair joins its new left to
// the old right, and the fourth result stays as it was.
void Subpatcher_3284::seed_pairs_unpack_set(Values l) noexcept
{
    const std::size_t n = std::min<std::size_t>(l.size(), 8);
    for (std::size_t p = 4; p-- > 0;) {
        SeedPairVoice& v = voice(p);
        v.updateTime(_currentTime);
        if (n > 2 * p + 1)
            v.right_set(l[2 * p + 1]);
        if (n > 2 * p) {
            _join[p] = v.pair_szudzik_set(l[2 * p]);
            updateTime(v.currentTime());
            if (p == 0)
                _out(_currentTime, Values(_join.data(), _join.size()));
        }
    }
}

// ---------------------------------------------------------------------------
// Room-control calculator

void Subpatcher_3279::initialize()
{
    resetSection();
    _decayBox = NumberBox{};
    _sizeBox = NumberBox{};
    _inputPair = {50.0, 50.0};
    for (auto& b : _boxes)
        b.clear();
    _gainA = SmallList<4>{0.0, 0.0, -3.0, -6.0};
    _gainB = SmallList<4>{0.0, 0.0, -3.0, -6.0};
    _join.fill(0.0);
    _decayT = 0.0;
    _sizeS = 1.0;
    _roomScale = 0.0;
    _offset = 0.0;
    _recomputeDelay = 100.0;
    // Any value but 0 makes arm leave earlier recomputes in the queue, so each arming leads to its
    // own event.
    _keepPending = 1.0;
    _lastSampleRate = 0.0;
    _prepared = false;
    _initialised = true;
}

void Subpatcher_3279::initializeObjects() noexcept
{
    // These levels equal the ones the curves in room_scale_dispatch start from at a scale of 2.5,
    // so with unchanged boxes the gains do not jump where the curves take over.
    _boxes[kBox146] = SmallList<8>{0.0};
    _boxes[kBox6] = SmallList<8>{0.0};
    _boxes[kBox139] = SmallList<8>{-3.0};
    _boxes[kBox127] = SmallList<8>{-6.0};
    _decayBox.format = 6;
    _sizeBox.format = 6;
}

void Subpatcher_3279::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    const bool changed = prepareSection(sampleRate, maxBlockSize, force);
    if (!_prepared || changed)
        samplerate_watch_set(_sampleRate);
    _prepared = true;
}

// Asks for a recompute _recomputeDelay after the section's current time, so callers update the
// time first. Without an engine the request is dropped.
void Subpatcher_3279::arm() noexcept
{
    EngineInterface* e = getEngine();
    if (e == nullptr)
        return;
    if (_keepPending == 0.0)
        e->flushClockEvents(this, kRecomputeClock, false);
    e->scheduleClockEvent(this, kRecomputeClock, _currentTime + _recomputeDelay);
}

void Subpatcher_3279::samplerate_watch_set(double rate) noexcept
{
    if (rate == _lastSampleRate)
        return;
    _lastSampleRate = rate;
    arm();
}

void Subpatcher_3279::recompute_trigger_bang() noexcept
{
    // Noting the rate first keeps samplerate_watch_set from arming a second time for the same
    // rate.
    _lastSampleRate = _sampleRate;
    arm();
}

void Subpatcher_3279::processClockEvent(MillisecondTime time, ClockId clock, bool, ParameterValue)
{
    updateTime(time);
    if (clock == kRecomputeClock)
        input_pair_unpack_set(Values(_inputPair.data(), _inputPair.size()));
    else if (clock == kLoadBangClock)
        recompute_trigger_bang();
}

int Subpatcher_3279::boxOf(MessageTag objectId) const noexcept
{
    for (int b = 0; b < kBoxCount; ++b)
        if (objectId == kBoxIds[b])
            return b;
    return -1;
}

void Subpatcher_3279::processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload)
{
    updateTime(time);
    if (tag == kTagValin) {
        if (objectId == kDecayBoxId)
            number_obj_29_value_set(payload);
        else if (objectId == kSizeBoxId)
            number_obj_31_value_set(payload);
    } else if (tag == kTagFormat) {
        if (objectId == kDecayBoxId)
            _decayBox.format = numberBoxFormat(payload);
        else if (objectId == kSizeBoxId)
            _sizeBox.format = numberBoxFormat(payload);
    } else if (tag == kTagListin) {
        const int b = boxOf(objectId);
        // Only stores the level. It takes effect at a later bang on the box, or at the next
        // recompute whose room scale is at most 2.5.
        if (b >= 0)
            _boxes[static_cast<std::size_t>(b)] = SmallList<8>{payload};
    }
}

void Subpatcher_3279::processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload)
{
    updateTime(time);
    if (tag != kTagListin)
        return;
    const int b = boxOf(objectId);
    if (b >= 0)
        _boxes[static_cast<std::size_t>(b)].assign(valuesOf(payload));
}

void Subpatcher_3279::processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time)
{
    updateTime(time);
    // Boxes 146 and 6 act at once. Boxes 139 and 127 only write items 2 and 3 of both gain lists,
    // which go out with the next delivery of each list.
    if (tag == kTagListin) {
        switch (boxOf(objectId)) {
        case kBox146:
            if (!_boxes[kBox146].empty())
                setOffset(_boxes[kBox146].first());
            break;
        case kBox6:
            if (!_boxes[kBox6].empty())
                gain_list_b_item0_set(_boxes[kBox6].first());
            break;
        case kBox139: message_obj_139_bang(); break;
        case kBox127: message_obj_127_bang(); break;
        default: break;
        }
    } else if (tag == kTagBangin && objectId == kButtonId) {
        arm();
    } else if (tag == kTagStartupbang && objectId == kCalcStartupId) {
        recompute_trigger_bang();
    }
}

ConstCharPointer Subpatcher_3279::resolveTag(MessageTag tag) const
{
    for (const char* t : kCalcTags)
        if (tag == hashString(t))
            return t;
    for (const char* t : kCalcNames)
        if (tag == hashString(t))
            return t;
    return nullptr;
}

void Subpatcher_3279::number_obj_29_value_set(double v) noexcept
{
    _inputPair[0] = _decayBox.take(v);
    input_pair_unpack_set(Values(_inputPair.data(), _inputPair.size()));
}

void Subpatcher_3279::number_obj_31_value_set(double v) noexcept
{
    _inputPair[1] = _sizeBox.take(v);
    input_pair_unpack_set(Values(_inputPair.data(), _inputPair.size()));
}

// Size is worked out before decay because room_scale_set multiplies by _sizeS. The default pair of
// 50 and 50 gives a size of 0.5 + 1.5 / 3 = 1.0 and a decay of about 0.125 + 4.875 * 0.3846 = 2.0.
void Subpatcher_3279::input_pair_unpack_set(Values l) noexcept
{
    const std::size_t n = std::min<std::size_t>(l.size(), 2);
    if (n >= 2)
        _sizeS = scaleValue(l[1], 0.0, 100.0, 0.5, 2.0, 1.584961);
    if (n >= 1)
        room_scale_set(scaleValue(l[0], 0.0, 100.0, 0.125, 5.0, 1.378512));
}

void Subpatcher_3279::room_scale_set(double t) noexcept
{
    _decayT = t;
    const double product = t * _sizeS;
    // The limits apply to the scale only; the decay designer below still gets t itself. A decay of
    // 5 with a size of 2 gives the product 10, a scale of 5.5 and a decay time of 5.
    const double x = product > 5.5 ? 5.5 : std::max(0.0625, product);
    _roomScale = x;
    // Must run before the generator is called, since it fills _join[1] to _join[5]; _join[0] is
    // added right after it.
    room_scale_dispatch(x);
    // The two curves meet at 20 for a scale of 2: the value climbs there from 5 at 0.0625, then
    // falls to 15 at 5.5.
    const double first = (x >= 0.0625 && x <= 2.0) ? scaleValue(x, 0.0625, 2.0, 5.0, 20.0, 0.33)
                                                   : scaleValue(x, 2.0, 5.5, 20.0, 15.0, 4.7);
    _join[0] = first + _offset;
    if (_links.generator != nullptr) {
        if (_links.parent != nullptr)
            _links.parent->updateTime(_currentTime);
        _links.generator->updateTime(_currentTime);
        _links.generator->delay_ranges_unpack_set(Values(_join.data(), _join.size()));
    }
    if (_links.decayDesigner != nullptr) {
        if (_links.parent != nullptr)
            _links.parent->updateTime(_currentTime);
        _links.decayDesigner->updateTime(_currentTime);
        _links.decayDesigner->decay_set(t);
    }
}

// Up to a scale of 2.5 the boxes supply the levels; above it, straight lines do. At a scale of 4,
// halfway to 5.5, the high item is -7.5, the mid item -4.5 and item 0 is -3. Items 2 and 3 are
// written before item 0 because setting item 0 delivers _gainB.
void Subpatcher_3279::room_scale_dispatch(double x) noexcept
{
    const bool boxes = x >= 0.0 && x <= 2.5;
    if (boxes) {
        message_obj_127_bang();
        message_obj_139_bang();
        if (!_boxes[kBox6].empty())
            gain_list_b_item0_set(_boxes[kBox6].first());
    } else {
        const double high = scaleValue(x, 2.5, 5.5, -6.0, -9.0, 1.0);
        _gainB.put(3, high);
        _gainA.put(3, high);
        const double mid = scaleValue(x, 2.5, 5.5, -3.0, -6.0, 1.0);
        _gainB.put(2, mid);
        _gainA.put(2, mid);
        gain_list_b_item0_set(scaleValue(x, 2.5, 5.5, 0.0, -6.0, 1.0));
    }
    gain_list_a_send();
    if (boxes) {
        if (!_boxes[kBox146].empty())
            setOffset(_boxes[kBox146].first());
    } else {
        // Stands ahead of the loop below, which adds _offset to its five values, as room_scale_set
        // then does for _join[0].
        setOffset(scaleValue(x, 2.5, 5.5, 0.0, 30.0, 1.0));
    }
    struct Chain {
        double o0, o1, e;
    };
    // Each row gives the value at a scale of 0.0625, the value at 5.5 and the exponent between
    // them. At 5.5, _join[1] to _join[5] are 65, 50, 175, 150 and 300 before the offset. The
    // generator reads _join as low and high pairs, so rows 2 and 3 bound its second set, and rows
    // 4 and 5 its third.
    static constexpr Chain kChains[5] = {{10, 65, 0.59}, {1, 50, 0.89}, {5, 175, 1.0}, {1, 150, 1.02}, {50, 300, 0.49}};
    for (int c = 5; c >= 1; --c) {
        const Chain& ch = kChains[c - 1];
        _join[static_cast<std::size_t>(c)] = scaleValue(x, 0.0625, 5.5, ch.o0, ch.o1, ch.e) + _offset;
    }
}

// Item 0 is the trigger of this list: the other items are written silently and travel with it. The
// value is kept even when no designer is linked.
void Subpatcher_3279::gain_list_b_item0_set(double v) noexcept
{
    _gainB.put(0, v);
    if (_links.designerB == nullptr)
        return;
    if (_links.parent != nullptr)
        _links.parent->updateTime(_currentTime);
    _links.designerB->deliver(_currentTime, _gainB.view());
}

void Subpatcher_3279::gain_list_a_send() noexcept
{
    if (_links.designerA == nullptr)
        return;
    if (_links.parent != nullptr)
        _links.parent->updateTime(_currentTime);
    _links.designerA->deliver(_currentTime, _gainA.view());
}

void Subpatcher_3279::message_obj_139_bang() noexcept
{
    if (_boxes[kBox139].empty())
        return;
    _gainB.put(2, _boxes[kBox139].first());
    _gainA.put(2, _boxes[kBox139].first());
}

void Subpatcher_3279::message_obj_127_bang() noexcept
{
    if (_boxes[kBox127].empty())
        return;
    _gainB.put(3, _boxes[kBox127].first());
    _gainA.put(3, _boxes[kBox127].first());
}

// ---------------------------------------------------------------------------
// Control section

Subpatcher_3296::Subpatcher_3296() noexcept { _p27.link({this, &_p35, &_p36, &_p29, &_p7}); }

void Subpatcher_3296::setOutputs(ListHook set2Samples, ListHook set3Samples, ListHook bankB, ListHook bankC,
                                 ListHook seeds, ListHook designerA) noexcept
{
    // Two of the four outputs come back here, set 1 for the seed pairing and the set 3
    // milliseconds for the decay designer. The hooks hold this object's address, so it must stay
    // in place for as long as they may be called.
    _p36.setOutputs({hookTo<Subpatcher_3296, &Subpatcher_3296::set1In>(this), set2Samples,
                     hookTo<Subpatcher_3296, &Subpatcher_3296::set3MillisIn>(this), set3Samples});
    _p29.setOutput(bankB);
    _p7.setOutput(designerA);
    _p35.setOutput(bankC);
    _p4.setOutput(seeds);
}

void Subpatcher_3296::set1In(MillisecondTime time, Values lengths)
{
    updateTime(time);
    _p4.updateTime(time);
    _p4.seed_pairs_unpack_set(lengths);
}

void Subpatcher_3296::set3MillisIn(MillisecondTime time, Values lengths)
{
    updateTime(time);
    _p35.updateTime(time);
    _p35.lengths_set(lengths);
}

void Subpatcher_3296::initialize()
{
    resetSection();
    initializeChildren();
    _initialised = true;
}

void Subpatcher_3296::startup()
{
    updateTime(engineTime());
    // For Subpatcher_3279 the load event only arms the recompute, so its first values follow after
    // a further delay. _p4 gets no load event: it works only when set 1 lengths arrive.
    for (Section* c : {static_cast<Section*>(&_p27), static_cast<Section*>(&_p35), static_cast<Section*>(&_p36),
                       static_cast<Section*>(&_p29), static_cast<Section*>(&_p7)}) {
        c->updateTime(engineTime());
        scheduleClock(c, kLoadBangClock, c->currentTime());
    }
    _p4.updateTime(engineTime());
}

// ---------------------------------------------------------------------------
// Level and tilt formatter

void Subpatcher_3290::initialize()
{
    resetSection();
    _levelBox = NumberBox{};
    _tiltBox = NumberBox{};
    // Four items must exist from the start, because put drops a write past the end of the list.
    _levels = SmallList<4>{0.0, 0.0, 0.0, 0.0};
    _levelOut = _tiltOffset = 0.0;
    initializeChildren();
    _initialised = true;
}

void Subpatcher_3290::initializeObjects() noexcept
{
    _levelBox.format = 6;
    _tiltBox.format = 6;
}

void Subpatcher_3290::processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload)
{
    updateTime(time);
    if (tag == kTagValin) {
        if (objectId == kLevelBoxId)
            number_obj_8_value_set(payload);
        else if (objectId == kTiltBoxId)
            number_obj_10_value_set(payload);
    } else if (tag == kTagFormat) {
        if (objectId == kLevelBoxId)
            _levelBox.format = numberBoxFormat(payload);
        else if (objectId == kTiltBoxId)
            _tiltBox.format = numberBoxFormat(payload);
    }
    _designer.processNumMessage(tag, objectId, time, payload);
}

ConstCharPointer Subpatcher_3290::resolveTag(MessageTag tag) const
{
    if (tag == kLevelBoxId)
        return kLevelBox;
    if (tag == kTiltBoxId)
        return kTiltBox;
    for (const char* t : {"setup", "valin", "format", "valout"})
        if (tag == hashString(t))
            return t;
    return ParentSection::resolveTag(tag);
}

void Subpatcher_3290::number_obj_8_value_set(double x) noexcept
{
    x = _levelBox.take(x);
    double level;
    if (x >= -100.0 && x <= 0.0) {
        // From -100 to 0 the gain is the square of 1 + x / 100: -50 gives 0.25, about -12 dB. At
        // -100 the gain is 0, which has no logarithm, so -999 stands in; tiny positive gains stop
        // at -100 dB. Above 0 the level is linear, so 50 gives 4.5 dB.
        const double d = 1.0 - (x * 0.01 * -1.0);
        const double gain = powerOrZero(std::pow(d, 2.0));
        level = gain > 0.0 ? 20.0 * std::log10(std::max(gain, 1e-10)) : -999.0;
    } else {
        level = x * 0.09;
    }
    level_set(level);
}

// Raises item 3 and lowers item 1 by the same amount, and lowers the overall level with the size
// of the tilt: 50 gives 6, -6 and an offset of -2.85. The designer runs three times, and only the
// last run, from level_set, has all the new values.
void Subpatcher_3290::number_obj_10_value_set(double y) noexcept
{
    y = _tiltBox.take(y);
    const double t = y * 0.12;
    _levels.put(3, t);
    sendToDesigner();
    _levels.put(1, t * -1.0);
    sendToDesigner();
    _tiltOffset = std::fabs(y) * -0.057;
    level_set(_levelOut);
}

void Subpatcher_3290::level_set(double v) noexcept
{
    // The level is kept without the tilt offset, so that a later tilt can add its own offset to
    // it; storing the sum would pile up the offsets.
    _levelOut = v;
    _levels.put(0, v + _tiltOffset);
    sendToDesigner();
}

void Subpatcher_3290::sendToDesigner() noexcept { _designer.deliver(_currentTime, _levels.view()); }

} // namespace GRAPH::late
