/*
 * Cross-mixes two channels: each input runs through a modulated delay and a one-pole low-pass and
 * joins the other channel's dry signal in the opposite output. Clock events drive two metronomes
 * whose ticks draw random delay targets; process() follows the resulting ramps sample by sample.
 * Messages set base delays, toggles and number-box modes in the same Chain state that the ticks
 * and process() use. initialize() has to come before objects_init(), since it would otherwise undo
 * the box modes and number formats chosen there.
 */
#include "patcher/post/CrossFeedDelay.h"

#include <algorithm>
#include <cmath>

namespace GRAPH::post {

namespace {
// The index into these tables is the chain index. The message handlers compare hashes of the
// strings with the incoming object id, so the order has to match _chain.
constexpr const char* numberIds[2] = {"POST/EXT/del/number_obj-13", "POST/EXT/del/number_obj-37"};
constexpr const char* toggleIds[2] = {"POST/EXT/del/toggle_obj-17", "POST/EXT/del/toggle_obj-33"};
constexpr const char* signalBoxIds[2] = {"POST/EXT/del/number~_obj-22", "POST/EXT/del/number~_obj-29"};
constexpr const char* loadMessageId = "POST/EXT/del/loadmess_obj-26";
} // namespace

// In mode 0 a changed set value starts a linear ramp of smoothingLength samples, at least one:
// over 480 samples from 0 to 1 the step is 1/480. Once the steps are used up, the next sample
// takes setValue itself, which drops the rounding error of the sums. Mode 1 leaves `current`
// alone, so a later switch to mode 0 continues from the value last generated.
void NumberTilde::numbertilde_perform(const double* in, double* out, std::int64_t n) noexcept
{
    if (mode == 1) {
        std::copy(in, in + n, out);
        return;
    }
    for (std::int64_t i = 0; i < n; ++i) {
        if (setValue != previousSet) {
            previousSet = setValue;
            if (setValue != current) {
                steps = std::max(1.0, smoothingLength);
                step = (setValue - current) / steps;
            }
        }
        if (steps > 0.0) {
            current += step;
            steps -= 1.0;
        } else {
            current = setValue;
        }
        out[i] = current;
    }
}

void Subpatcher_3334::initialize(ClockPort* port)
{
    clock = SectionClock{port};
    const std::int32_t metroClocks[2] = {clocks::metroTick25, clocks::metroTick};
    const char* delayNames[2] = {"delaytilde_25_del_bufferobj", "delaytilde_26_del_bufferobj"};
    for (int k = 0; k < 2; ++k) {
        Chain& c = _chain[k];
        c.toggle = 0.0;
        c.metroOn = 0.0;
        // The chains need different clock indices: onClock finds the chain by this number, and
        // flushing one metronome must not remove the other's tick.
        c.metroClock = metroClocks[k];
        c.numberValue = 0.0;
        c.numberFormat = 0;
        c.limit = 1.0;
        c.scaled = 0.0;
        c.left = 0.0;
        c.right = 1.0;
        c.product = 0.0;
        c.line.assignDefaults(20.0, 2000.0, 1.0);
        c.box = NumberTilde{};
        c.delay.initialize(delayNames[k]);
        c.lowpass.cutoff = 2000.0;
        c.mix = 0.0;
    }
    _loadMessage = {1.0};
    _setUp = false;
    muted = 1;
}

void Subpatcher_3334::objects_init(const SeedSource& seeds)
{
    // The lines are sized for 50 ms at the clock's present rate, 2400 samples at 48000 Hz, so the
    // clock must hold a usable rate by now.
    for (auto& c : _chain)
        c.delay.buffer().setup(truncToInt64(std::floor(clock.sampleRate * 0.05)));
    for (auto& c : _chain) {
        c.box.mode = 1;
        c.numberFormat = 6;
        // Chain 0 takes its seed first; a source that repeats its sequence therefore repeats both
        // chains' wander.
        seedRandomState(seeds ? seeds() : clockSeed(), c.generator);
    }
}

void Subpatcher_3334::prepareToProcess(double sampleRate, std::int64_t maxBlockSize, bool force)
{
    _blocks.ensure(maxBlockSize);
    // store() stands left of the || so that it runs even when `force` is set and the clock still
    // takes the new rate and size.
    const bool changed = clock.store(sampleRate, maxBlockSize) || force;
    if (!_setUp || changed) {
        for (auto& c : _chain) {
            c.box.setup(sampleRate);
            c.delay.delaytilde_dspsetup(sampleRate, 50.0, 50.0);
            c.lowpass.reset();
        }
        _setUp = true;
    }
}

DataRef* Subpatcher_3334::dataRefAt(std::size_t index) noexcept
{
    return index < 2 ? &_chain[index].delay.buffer().dataRef() : nullptr;
}

void Subpatcher_3334::mixWeights(double w, double& own, double& cross) noexcept
{
    const double p = std::clamp(w, 0.0, 1.0);
    const double a = 1.0 - std::fabs(p);
    own = (p > -1.0 && p < 1.0 && a > 0.0) ? std::sqrt(a) : 0.0;
    const double b = 1.0 - std::fabs(p - 1.0);
    cross = (p - 1.0 > -1.0 && p - 1.0 < 1.0 && b > 0.0) ? std::sqrt(b) : 0.0;
}

// Ramp and number box yield the delay in ms, which is then scaled to samples: 20 ms at 48000 Hz
// become 960. `delayed` first holds the ms values and receives audio in the last step, so it must
// not share memory with delayedInput.
void Subpatcher_3334::delayStage(Chain& c, const double* delayedInput, double* work, double* delayed,
                                 std::int64_t n) noexcept
{
    c.line.line_tilde_perform(work, n, clock);
    c.box.numbertilde_perform(work, delayed, n);
    const double toSamples = clock.sampleRate * 0.001;
    for (std::int64_t i = 0; i < n; ++i)
        work[i] = delayed[i] * toSamples;
    c.delay.delaytilde_perform(work, delayedInput, delayed, n);
}

// The mix position is read once per block. Each sample is read before the same index is written,
// so `out` may be the ownInput buffer itself.
void Subpatcher_3334::mixStage(const Chain& c, const double* ownInput, const double* filtered, double* out,
                               std::int64_t n) noexcept
{
    double own, cross;
    mixWeights(c.mix, own, cross);
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = own * ownInput[i] + cross * filtered[i];
}

// Two scratch blocks suffice because the low-pass writes over the delay times in w1, which are
// used up by then.
void Subpatcher_3334::runChain(Chain& c, const double* delayedInput, const double* ownInput, double* out,
                               std::int64_t n) noexcept
{
    double* w1 = _blocks[0];
    double* w2 = _blocks[1];
    delayStage(c, delayedInput, w1, w2, n);
    c.lowpass.perform(w2, w1, n, clock.sampleRate);
    mixStage(c, ownInput, w1, out, n);
}

void Subpatcher_3334::process(const double* in1, const double* in2, double* out1, double* out2, std::int64_t n) noexcept
{
    clock.beginBlock(n);
    _blocks.bind(in1, in2, out1, out2);
    // Tests two half-open ranges of n samples. Only out2 needs testing, because out1 is written
    // last in both branches. With in2 and out2 in one buffer, the right chain delays the mixed
    // output of the left one, and the paired branch would change that result.
    const auto overlap = [n](const double* a, const double* b) { return a < b + n && b < a + n; };
    if (overlap(out2, in1) || overlap(out2, in2)) {
        // The right chain reads what the left one wrote: one after the other.
        runChain(_chain[0], in1, in2, out2, n); // left, delayed, into the right output
        runChain(_chain[1], in2, in1, out1, n); // right, delayed, into the left output
    } else {
        // The two low-passes side by side: their recursions do not wait for each other.
        double* const work[2] = {_blocks[0], _blocks[2]};
        double* const delayed[2] = {_blocks[1], _blocks[3]};
        delayStage(_chain[0], in1, work[0], delayed[0], n);
        delayStage(_chain[1], in2, work[1], delayed[1], n);
        OnePole* const pair[2] = {&_chain[0].lowpass, &_chain[1].lowpass};
        const double* const pairIn[2] = {delayed[0], delayed[1]};
        OnePole::performBank(pair, pairIn, work, 2, n, clock.sampleRate);
        // Both delay stages have read their inputs by now and out2 overlaps neither, so in1 is
        // still intact for the last mix.
        mixStage(_chain[0], in2, work[0], out2, n);
        mixStage(_chain[1], in1, work[1], out1, n);
    }
    clock.sampleCounter += n;
}

void Subpatcher_3334::clearSignals() noexcept
{
    for (auto& c : _chain) {
        c.delay.buffer().clearSamples();
        c.lowpass.clearHistory();
    }
}

// A metronome already switched on before startup gets its tick here, since metro_on_set() can only
// store the state while there is no port. The load message later re-arms both; the flush in
// metro_on_set() prevents double ticks.
void Subpatcher_3334::startup() noexcept
{
    clock.refresh();
    if (clock.port)
        clock.port->scheduleClockEvent(this, clocks::loadMessage, clock.currentTime);
    for (int k = 0; k < 2; ++k)
        if (_chain[k].metroOn != 0.0)
            metro_on_set(k, 1.0);
}

// Maps the random value to a factor and sends the line towards factor times base delay: 0.2 gives
// 0.85, so a base of 20 ms aims at 17 ms.
void Subpatcher_3334::draw(Chain& c) noexcept
{
    const double v = xoshiroUnit(c.generator) * c.limit;
    c.scaled = 0.75 + (1.25 - 0.75) * v;
    c.left = c.scaled;
    c.product = c.scaled * c.right;
    const double target[1] = {c.product};
    c.line.line_tilde_segments_set(Values(target, 1), clock);
}

// The draw comes before `right` is stored, so it still multiplies by the previous base. Going from
// 1 to 20 ms, this draw aims at 0.75 .. 1.25 ms and the next tick at 15 .. 25 ms. Formats other
// than 6 cut the fraction: 12.7 becomes 12.
void Subpatcher_3334::baseDelaySet(Chain& c, double x) noexcept
{
    if (c.numberFormat == 6) {
        c.numberValue = x;
    } else {
        x = std::trunc(x);
        c.numberValue = x;
    }
    draw(c);
    c.right = x;
}

// Flushing first keeps at most one tick pending per chain, however often the metronome is switched
// on. The first tick is due at the current time, not after an interval.
void Subpatcher_3334::metro_on_set(int k, double v) noexcept
{
    Chain& c = _chain[k];
    c.metroOn = v;
    if (clock.port == nullptr)
        return;
    clock.port->flushClockEvents(this, c.metroClock);
    if (v != 0.0)
        clock.port->scheduleClockEvent(this, c.metroClock, clock.currentTime);
}

void Subpatcher_3334::loadmess_obj_26_bang() noexcept
{
    const double f = (!_loadMessage.empty() && _loadMessage[0] != 0.0) ? 1.0 : 0.0;
    _chain[1].toggle = f;
    metro_on_set(1, f);
    _chain[0].toggle = f;
    metro_on_set(0, f);
}

void Subpatcher_3334::onClock(double timeMs, std::int32_t clockIndex, double)
{
    // The clock takes the event's time before anything else, so the next tick is counted from this
    // tick and not from the block: 2000 is followed by 4000.
    clock.updateTime(timeMs);
    if (clockIndex == clocks::loadMessage) {
        loadmess_obj_26_bang();
        return;
    }
    for (int k = 0; k < 2; ++k) {
        Chain& c = _chain[k];
        if (clockIndex != c.metroClock)
            continue;
        draw(c);
        if (clock.port) {
            clock.port->flushClockEvents(this, c.metroClock);
            if (c.metroOn != 0.0)
                clock.port->scheduleClockEvent(this, c.metroClock, clock.currentTime + 2000.0);
        }
    }
}

bool Subpatcher_3334::processNumMessage(std::uint32_t tag, std::uint32_t objectId, double value) noexcept
{
    for (int k = 0; k < 2; ++k) {
        Chain& c = _chain[k];
        if (tag == hashString("valin") && objectId == hashString(numberIds[k])) {
            baseDelaySet(c, value);
            return true;
        }
        if (tag == hashString("valin") && objectId == hashString(toggleIds[k])) {
            c.toggle = value != 0.0 ? 1.0 : 0.0;
            metro_on_set(k, c.toggle);
            return true;
        }
        if (tag == hashString("format") && objectId == hashString(numberIds[k])) {
            c.numberFormat = truncToInt64(std::clamp(value, 0.0, 6.0));
            return true;
        }
        // Message values 1 and 2 stand for modes 0 and 1. Other values leave the mode as it is,
        // yet the message still counts as handled.
        if (tag == hashString("mode") && objectId == hashString(signalBoxIds[k])) {
            if (value == 1.0)
                c.box.mode = 0;
            else if (value == 2.0)
                c.box.mode = 1;
            return true;
        }
        if (tag == hashString("sig") && objectId == hashString(signalBoxIds[k])) {
            c.box.setValue = value;
            return true;
        }
    }
    return false;
}

bool Subpatcher_3334::processListMessage(std::uint32_t tag, std::uint32_t objectId, Values list) noexcept
{
    if (tag != hashString("sig"))
        return false;
    for (int k = 0; k < 2; ++k) {
        if (objectId == hashString(signalBoxIds[k])) {
            if (list.empty())
                reportListIndexOutOfRange();
            _chain[k].box.setValue = firstOrZero(list);
            return true;
        }
    }
    return false;
}

bool Subpatcher_3334::processStartupBang(std::uint32_t objectId) noexcept
{
    if (objectId != hashString(loadMessageId))
        return false;
    loadmess_obj_26_bang();
    return true;
}

} // namespace GRAPH::post
