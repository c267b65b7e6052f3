/*
 * Feeds a stereo signal through _blur, _del and three EQ bands in series, adds the scaled input,
 * and crossfades that mix with the plain input. Subpatcher_3330 times the muting: it holds a
 * pointer to its owner and switches the five stages through toggle_obj_10_value_set, so initialize
 * must run before any value arrives. contourDelivered drives that timer and the crossfade ramp
 * together, so that stages are unmuted before the mix fades in and muted only after the fade out
 * has begun. Settings, clock events and messages change gains, mutes and stage parameters, which
 * process then reads block by block.
 */
#include "patcher/post/Externaliser.h"

#include <algorithm>
#include <cmath>

namespace GRAPH::post {

namespace {
// Incoming object ids are compared with the hash of these whole strings, so changing one character
// stops its message from matching.
constexpr const char* toggle10Id = "POST/EXT/toggle_obj-10";
constexpr const char* toggle40Id = "POST/EXT/toggle_obj-40";
constexpr const char* loadMessageId = "POST/EXT/loadmess_obj-5";
constexpr const char* blurLoadBangId = "POST/EXT/Blur~/loadbang_obj-47";
} // namespace

// ---------------------------------------------------------------------------
// p_obj-109

void Subpatcher_3330::initialize(ClockPort* port, Subpatcher_3356* owner)
{
    clock = SectionClock{port};
    _owner = owner;
    _lastValue = 0.0;
    _compareResult = 0.0;
    muted = 1;
}

void Subpatcher_3330::prepareToProcess(double sampleRate, std::int64_t maxBlockSize, bool)
{
    clock.store(sampleRate, maxBlockSize);
}

void Subpatcher_3330::process(std::int64_t n) noexcept
{
    // No audio passes here; the sample counter moves on so that this clock advances with the
    // owner's.
    clock.beginBlock(n);
    clock.sampleCounter += n;
}

// Zero and non-zero take different times: x = 0 gives a compare result of 1 and schedules the mute
// delayMs later, while x = 0.3 gives 0 and unmutes at once. Without a port, a zero schedules
// nothing and the stages stay as they are.
void Subpatcher_3330::value_set(double x) noexcept
{
    _lastValue = x;
    _compareResult = x == 0.0 ? 1.0 : 0.0;
    if (_compareResult == 0.0) {
        // The room is on again: a mute still pending from an earlier 0 must not fire.
        if (clock.port)
            clock.port->flushClockEvents(this, clocks::delayedRecompute);
        // The owner gets this clock's time before the call, so that it acts at the moment of the
        // event.
        _owner->clock.updateTime(clock.currentTime);
        _owner->toggle_obj_10_value_set(0.0);
    } else if (clock.port) {
        clock.port->scheduleClockEvent(this, clocks::delayedRecompute, clock.currentTime + delayMs);
    }
}

void Subpatcher_3330::delay_bang() noexcept
{
    _owner->clock.updateTime(clock.currentTime);
    _owner->toggle_obj_10_value_set(1.0);
}

void Subpatcher_3330::onClock(double timeMs, std::int32_t clockIndex, double)
{
    clock.updateTime(timeMs);
    if (clockIndex == clocks::delayedRecompute)
        delay_bang();
}

// ---------------------------------------------------------------------------
// EXT

Subpatcher_3356::Subpatcher_3356()
    : _eq{EqBand(23, BandLayout::A), EqBand(22, BandLayout::A), EqBand(21, BandLayout::A)}
{
}

void Subpatcher_3356::initialize(ClockPort* port)
{
    clock = SectionClock{port};
    dryGain[0] = dryGain[1] = 0.0;
    wetGain[0] = wetGain[1] = 0.17;
    rampTarget = 0.0;
    // Both toggles are stored as 0 without going through writeChainMutes, so this assignment
    // unmutes no stage.
    _toggle10 = _toggle40 = 0.0;
    _ramp.assignDefaults(1.0, 30.0, 1.0);
    _loadMessage = {1.0};
    _lastSettings.clear();
    std::fill(std::begin(_lastSettingValues), std::end(_lastSettingValues), 0.0);
    muted = 1;
    _timer.initialize(port, this);
    for (auto& b : _eq)
        b.initialize(port);
    _del.initialize(port);
    _blur.initialize(port);
}

void Subpatcher_3356::objects_init(const SeedSource& seeds)
{
    _del.objects_init(seeds);
    _blur.objects_init(seeds);
}

void Subpatcher_3356::prepareToProcess(double sampleRate, std::int64_t maxBlockSize, bool force)
{
    // The work blocks are sized here, so process must not be given more than maxBlockSize samples.
    _blocks.ensure(maxBlockSize);
    clock.store(sampleRate, maxBlockSize);
    _timer.prepareToProcess(sampleRate, maxBlockSize, force);
    for (auto& b : _eq)
        b.prepareToProcess(sampleRate, maxBlockSize, force);
    _del.prepareToProcess(sampleRate, maxBlockSize, force);
    _blur.prepareToProcess(sampleRate, maxBlockSize, force);
}

void Subpatcher_3356::process(const double* in1, const double* in2, double* out1, double* out2, std::int64_t n) noexcept
{
    clock.beginBlock(n);
    _blocks.bind(in1, in2, out1, out2);
    double* A = _blocks[0];
    double* B = _blocks[1];
    double* C = _blocks[2];
    double* D = _blocks[3];
    double* E = _blocks[4];

    // A holds the dry left signal until the wet part is added; the right one is scaled later, when
    // C is free.
    scale_perform(dryGain[0], in1, A, n);

    // The five work blocks are reused from stage to stage, so a muted stage must write zeros, or
    // the next would read old samples. A muted stage therefore cuts the wet path and does not pass
    // its input on.
    auto silence = [n](double* o1, double* o2) {
        zero_perform(o1, n);
        zero_perform(o2, n);
    };
    if (_blur.muted == 0)
        _blur.process(in1, in2, B, C, n);
    else
        silence(B, C);
    if (_del.muted == 0)
        _del.process(B, C, D, E, n);
    else
        silence(D, E);
    // The three bands together where all run and keep their coefficients, else one by one.
    EqBand* const chain[3] = {&_eq[2], &_eq[1], &_eq[0]};
    const bool allOn = _eq[2].muted == 0 && _eq[1].muted == 0 && _eq[0].muted == 0;
    // A false answer means that nothing has run, so D and E still hold the delay's output for the
    // band-by-band path. There the pairs swap as D,E to C,B to E,D to B,C, which leaves left in B
    // and right in C, just as the joint call does.
    if (!allOn || !eqband_chain_perform(chain, 3, D, E, B, C, n)) {
        if (_eq[2].muted == 0)
            _eq[2].eqband_perform(D, E, C, B, n);
        else
            silence(C, B);
        if (_eq[1].muted == 0)
            _eq[1].eqband_perform(C, B, E, D, n);
        else
            silence(E, D);
        if (_eq[0].muted == 0)
            _eq[0].eqband_perform(E, D, B, C, n);
        else
            silence(B, C);
    }

    // D is scratch for each channel's wet part. Afterwards the left mix is in B and the right mix
    // in E, which frees D for the ramp.
    scale_perform(wetGain[0], B, D, n);
    signaladder_perform(D, A, A, n);
    copy_perform(A, B, n);
    scale_perform(wetGain[1], C, D, n);
    scale_perform(dryGain[1], in2, C, n);
    signaladder_perform(D, C, C, n);
    copy_perform(C, E, n);

    // The timer runs even while the stages are muted, since it is what unmutes them.
    _timer.process(n);
    _ramp.line_tilde_perform(D, n, clock);
    // The ramp in D weighs the plain input against the mix, sample by sample, with the same curve
    // for both channels.
    crossfade_perform(D, in1, B, out1, n);
    crossfade_perform(D, in2, E, out2, n);
    clock.sampleCounter += n;
}

void Subpatcher_3356::clearSignals() noexcept
{
    _blur.clearSignals();
    _del.clearSignals();
    for (auto& b : _eq)
        b.clearSignals();
}

void Subpatcher_3356::startup() noexcept
{
    clock.refresh();
    for (auto& b : _eq)
        b.clock.refresh();
    _del.startup();
    _blur.startup();
    // The load message goes through the scheduler at the current time and arrives in onClock,
    // which sends the ramp its stored list.
    if (clock.port)
        clock.port->scheduleClockEvent(this, clocks::loadMessage, clock.currentTime);
}

// Both toggles write the same five flags, so the latest write wins whichever toggle it came from;
// non-zero means muted.
void Subpatcher_3356::writeChainMutes(double t) noexcept
{
    const std::int64_t m = t != 0.0 ? 1 : 0;
    _eq[2].muted = m;
    _del.muted = m;
    _eq[1].muted = m;
    _eq[0].muted = m;
    _blur.muted = m;
}

void Subpatcher_3356::toggle_obj_10_value_set(double v) noexcept
{
    _toggle10 = v != 0.0 ? 1.0 : 0.0;
    writeChainMutes(_toggle10);
}

void Subpatcher_3356::toggle_obj_40_value_set(double v) noexcept
{
    _toggle40 = v != 0.0 ? 1.0 : 0.0;
    writeChainMutes(_toggle40);
}

// The list goes straight to the ramp, so rampTarget keeps its former value.
void Subpatcher_3356::loadmess_obj_5_bang() noexcept { _ramp.line_tilde_segments_set(_loadMessage.view(), clock); }

void Subpatcher_3356::muteTimerValueSet(double x) noexcept
{
    _timer.clock.updateTime(clock.currentTime);
    _timer.value_set(x);
}

// For x = 1 the timer unmutes now and the ramp to 1 starts delayMs later, giving the stages time
// to run first. For x = 0 the ramp to 0 starts now and the mute follows after delayMs.
void Subpatcher_3356::contourDelivered(double x) noexcept
{
    muteTimerValueSet(x);
    if (x > 0.0) {
        if (clock.port)
            clock.port->scheduleClockEvent(this, rampOnClock, clock.currentTime + Subpatcher_3330::delayMs);
    } else {
        // The room is off: a ramp to the mix still pending from an earlier value must not fire.
        if (clock.port)
            clock.port->flushClockEvents(this, rampOnClock);
        rampTargetSet(0.0);
    }
}

// Without floatFormat the clamped value is cut to a whole number, so 0.7 becomes 0 and only 1 or
// more gives 1.
void Subpatcher_3356::rampTargetSet(double v, bool floatFormat) noexcept
{
    v = std::clamp(v, 0.0, 1.0);
    if (!floatFormat)
        v = std::trunc(v);
    rampTarget = v;
    const double target[1] = {v};
    _ramp.line_tilde_segments_set(Values(target, 1), clock);
}

// Entries are applied from the last index down to 0, so the mute toggle is written after the other
// settings. A list of three sets entries 2, 1 and 0 and leaves the rest; entries past index 6 are
// not applied.
void Subpatcher_3356::settings_list_set(Values L) noexcept
{
    _lastSettings.assign(L);
    const std::size_t m = L.size();
    if (m > 6) {
        _lastSettingValues[6] = L[6];
        // A stage's clock is brought up to this one's time before each setter, so that changes it
        // times start from now.
        _del.clock.updateTime(clock.currentTime);
        _del.setCutoff(L[6]);
    }
    if (m > 5) {
        _lastSettingValues[5] = L[5];
        _del.clock.updateTime(clock.currentTime);
        _del.setMix(L[5]);
    }
    if (m > 4) {
        _lastSettingValues[4] = L[4];
        _del.clock.updateTime(clock.currentTime);
        _del.number_obj_13_value_set(L[4]);
        _del.clock.updateTime(clock.currentTime);
        _del.number_obj_37_value_set(L[4]);
    }
    if (m > 3) {
        _lastSettingValues[3] = L[3];
        wetGain[0] = wetGain[1] = L[3];
    }
    if (m > 2) {
        _lastSettingValues[2] = L[2];
        _blur.clock.updateTime(clock.currentTime);
        _blur.setCutoffAB(L[2]);
        _blur.clock.updateTime(clock.currentTime);
        _blur.setCutoffCD(L[2]);
    }
    if (m > 1) {
        _lastSettingValues[1] = L[1];
        // The dry gain is cut to a whole number, so 0.9 gives 0, whereas the wet gain above keeps
        // its fraction.
        dryGain[0] = dryGain[1] = std::trunc(L[1]);
    }
    if (m > 0) {
        _lastSettingValues[0] = L[0];
        toggle_obj_40_value_set(std::trunc(L[0]));
    }
}

void Subpatcher_3356::onClock(double timeMs, std::int32_t clockIndex, double)
{
    clock.updateTime(timeMs);
    if (clockIndex == clocks::loadMessage)
        loadmess_obj_5_bang();
    else if (clockIndex == rampOnClock)
        rampTargetSet(1.0);
}

bool Subpatcher_3356::processNumMessage(std::uint32_t tag, std::uint32_t objectId, double value) noexcept
{
    if (tag == hashString("valin")) {
        if (objectId == hashString(toggle10Id)) {
            toggle_obj_10_value_set(value);
            return true;
        }
        if (objectId == hashString(toggle40Id)) {
            toggle_obj_40_value_set(value);
            return true;
        }
    }
    // Whatever is not one of the two toggles is offered to _del first and to _blur only if _del
    // declines; the result tells whether anyone took it.
    _del.clock.updateTime(clock.currentTime);
    if (_del.processNumMessage(tag, objectId, value))
        return true;
    _blur.clock.updateTime(clock.currentTime);
    return _blur.processNumMessage(tag, objectId, value);
}

bool Subpatcher_3356::processListMessage(std::uint32_t tag, std::uint32_t objectId, Values list) noexcept
{
    _del.clock.updateTime(clock.currentTime);
    return _del.processListMessage(tag, objectId, list);
}

bool Subpatcher_3356::processBangMessage(std::uint32_t tag, std::uint32_t objectId) noexcept
{
    if (tag != hashString("startupbang"))
        return false;
    if (objectId == hashString(loadMessageId)) {
        loadmess_obj_5_bang();
        return true;
    }
    if (objectId == hashString(blurLoadBangId)) {
        _blur.clock.updateTime(clock.currentTime);
        _blur.toggle_obj_44_bang();
        return true;
    }
    _del.clock.updateTime(clock.currentTime);
    return _del.processStartupBang(objectId);
}

} // namespace GRAPH::post
