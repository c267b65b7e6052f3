/*
 * Runs the post-processing chain and routes settings and messages to its sections. Audio is
 * guarded, the second ear pair passes through _pobj9 and is added to the first, and the sum goes
 * through the unmuted equaliser banks, the externaliser, the mode and volume gains, the limiter
 * and finally the activity indicator. The stages share one set of scratch blocks that are reused
 * along the way, so their order cannot be changed freely. Setters first move this section's clock
 * and then the clock of the section they address. prepareToProcess must have sized the blocks
 * before process produces anything.
 */
#include "patcher/post/PostSection.h"
#include "runtime/SampleGuard.h"
#include "runtime/SimdClones.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#define QVL_POST_HAS_MXCSR 1
#endif

namespace GRAPH::post {

namespace {

// Movie ids are the Music ids plus 100. The layouts differ at the third entry alone, which is A
// for Music and B for Movie.
constexpr double musicIds[6] = {116, 115, 114, 113, 112, 111};
constexpr double movieIds[6] = {216, 215, 214, 213, 212, 211};
constexpr BandLayout bankLayouts[6] = {BandLayout::A, BandLayout::A, BandLayout::A,
                                       BandLayout::B, BandLayout::B, BandLayout::C};
constexpr BandLayout movieLayouts[6] = {BandLayout::A, BandLayout::A, BandLayout::B,
                                        BandLayout::B, BandLayout::B, BandLayout::C};
constexpr const char* toggle19Id = "POST/toggle_obj-19";
constexpr const char* toggle20Id = "POST/toggle_obj-20";

// Flushes denormals to zero (and treats denormal inputs as zero) while in scope.
class DenormalGuard {
public:
    DenormalGuard() noexcept
    {
#ifdef QVL_POST_HAS_MXCSR
        _saved = _mm_getcsr();
        // 0x8000 is flush-to-zero and 0x0040 is denormals-are-zero. OR-ing them in keeps the
        // caller's rounding mode and exception masks.
        _mm_setcsr(_saved | 0x8040u);
#endif
    }
    ~DenormalGuard()
    {
#ifdef QVL_POST_HAS_MXCSR
        // Writes back the whole saved register, so the caller's floating-point mode returns and
        // status flags raised inside the scope are dropped.
        _mm_setcsr(_saved);
#endif
    }
    // A copy would restore the saved register a second time, possibly after other code had changed
    // it.
    DenormalGuard(const DenormalGuard&) = delete;
    DenormalGuard& operator=(const DenormalGuard&) = delete;

private:
    unsigned _saved = 0;
};

// Broken samples become silence (see SampleGuard.h), on the widest vectors.
QVL_SIMD_CLONES("arch=x86-64-v4", "avx2", "default")
void guardRun(const double* src, double* dst, std::int64_t n) noexcept { guardInputRun(src, dst, n); }

// out = (in + a) + 0: signaladder_perform into a, then copy_perform from a, in one pass.
QVL_SIMD_CLONES("avx2", "default")
void addAndCopy(const double* in, const double* a, double* out, std::int64_t n) noexcept
{
    // The added +0 turns a negative zero into a positive one: (-0 + -0) is -0, and -0 + 0 is +0.
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = (in[i] + a[i]) + 0.0;
}

// x = second (first x): two scale_perform passes in one.
QVL_SIMD_CLONES("avx2", "default")
void scaleTwice(double first, double second, double* x, std::int64_t n) noexcept
{
    // The brackets keep the rounding of two separate passes; multiplying the two gains together
    // first could change the last bit.
    for (std::int64_t i = 0; i < n; ++i)
        x[i] = second * (first * x[i]);
}

} // namespace

Subpatcher_3391::Subpatcher_3391()
    : _music(musicIds, bankLayouts, "POST/MUSIC/EQ[5]/message_obj-13"),
      _movie(movieIds, movieLayouts, "POST/MOVIE/EQ[5]/message_obj-13")
{
}

void Subpatcher_3391::initialize(ClockPort* port)
{
    clock = SectionClock{port};
    modeGain[0] = modeGain[1] = 1.0;
    volumeGain[0] = volumeGain[1] = 1.0;
    // Both toggles start at 0 and take mode-dependent values once modeValueSet or a "valin"
    // message arrives.
    toggle19 = toggle20 = 0.0;
    _modeCopies[0] = _modeCopies[1] = 0.0;
    _modeDifference = 1.0;
    _volumeCopy = 1.0;
    _limiterValue = 0.0;
    _modeGainList.clear();
    muted = 1;
    _music.initialize(port);
    _ext.initialize(port);
    _lim.initialize(port);
    _movie.initialize(port);
    _led.initialize(port);
    _pobj9.initialize(port);
}

// Only the externaliser takes the seed source.
void Subpatcher_3391::objects_init(const SeedSource& seeds) { _ext.objects_init(seeds); }

void Subpatcher_3391::prepareToProcess(double sampleRate, std::int64_t maxBlockSize, bool force)
{
    _blocks.ensure(maxBlockSize);
    clock.store(sampleRate, maxBlockSize);
    _music.prepareToProcess(sampleRate, maxBlockSize, force);
    _ext.prepareToProcess(sampleRate, maxBlockSize, force);
    _lim.prepareToProcess(sampleRate, maxBlockSize, force);
    _movie.prepareToProcess(sampleRate, maxBlockSize, force);
    _led.prepareToProcess(sampleRate, maxBlockSize, force);
    _pobj9.prepareToProcess(sampleRate, maxBlockSize, force);
}

void Subpatcher_3391::clearSignals() noexcept
{
    // The limiter settles its gain through silence, with denormals flushed as in process.
    DenormalGuard guard;
    _pobj9.clearSignals();
    _music.clearSignals();
    _movie.clearSignals();
    _ext.clearSignals();
    _lim.clearSignals();
}

void Subpatcher_3391::startup() noexcept
{
    clock.refresh();
    _music.clock.refresh();
    _ext.startup();
    _movie.clock.refresh();
    _pobj9.clock.refresh();
    _pobj9.child().startup();
}

void Subpatcher_3391::process(const double* const* inputs, std::int64_t numIn, double* const* outputs,
                              std::int64_t numOut, std::int64_t n) noexcept
{
    DenormalGuard guard;
    // A missing array or a channel beyond the count becomes null here, and processBlock passes
    // every such pointer through _blocks.in or _blocks.out before using it.
    auto in = [&](std::int64_t k) -> const double* { return (inputs && k < numIn) ? inputs[k] : nullptr; };
    auto out = [&](std::int64_t k) -> double* { return (outputs && k < numOut) ? outputs[k] : nullptr; };
    // The minimum of 1 keeps the loop step positive. With 512 prepared frames, a call for 1000
    // runs as 512 and then 488.
    const std::int64_t chunk = std::max<std::int64_t>(1, static_cast<std::int64_t>(_blocks.size()));
    // Before the blocks have been sized the call returns and leaves the outputs untouched.
    if (_blocks.size() == 0)
        return;
    // A block longer than prepared runs in prepared-size pieces.
    for (std::int64_t start = 0; start < n; start += chunk) {
        const std::int64_t m = std::min(chunk, n - start);
        // Null must stay null: adding the offset would produce a pointer that looks like a real
        // channel.
        auto at = [start](auto* p) { return p ? p + start : p; };
        processBlock(at(in(0)), at(in(1)), at(in(2)), at(in(3)), at(out(0)), at(out(1)), at(out(2)), m);
    }
}

void Subpatcher_3391::processBlock(const double* in1, const double* in2, const double* in3, const double* in4,
                                   double* out1, double* out2, double* out3, std::int64_t n) noexcept
{
    clock.beginBlock(n);
    // Non-finite or huge input never reaches the equalisers, the delays or the limiter.
    const double* ins[4] = {in1, in2, in3, in4};
    // Blocks 8 to 11 hold the guarded inputs and 0 to 7 are working space. All four inputs are
    // copied before any output is written, so a caller may use the same buffers for input and
    // output.
    for (std::size_t k = 0; k < 4; ++k) {
        double* guarded = _blocks[8 + k];
        guardRun(_blocks.in(ins[k]), guarded, n);
        ins[k] = guarded;
    }
    in1 = ins[0];
    in2 = ins[1];
    in3 = ins[2];
    in4 = ins[3];
    out1 = _blocks.out(out1);
    out2 = _blocks.out(out2);
    out3 = _blocks.out(out3);
    double* A = _blocks[0];
    double* B = _blocks[1];
    double* C = _blocks[2];
    double* D = _blocks[3];
    double* E = _blocks[4];
    double* F = _blocks[5];
    double* G = _blocks[6];
    double* H = _blocks[7];

    // Has to come first, since its result in A and B is mixed into the first ear pair before
    // equalisation.
    _pobj9.process(in3, in4, A, B, n);
    addAndCopy(in1, A, C, n);
    addAndCopy(in2, B, D, n);
    // The two banks summed; a muted bank gives silence (+0), and x + 0 is copy_perform's x.
    if (_music.muted == 0)
        _music.process(C, D, E, F, n);
    // Music fills E and F, Movie fills G and H. A skipped bank leaves old samples in its blocks,
    // so the branches below must read only the pair that was written in this pass.
    if (_movie.muted == 0)
        _movie.process(C, D, G, H, n);
    if (_music.muted == 0 && _movie.muted == 0) {
        signaladder_perform(E, G, G, n);
        signaladder_perform(F, H, H, n);
    } else if (_music.muted == 0) {
        copy_perform(E, G, n);
        copy_perform(F, H, n);
    } else if (_movie.muted == 0) {
        // Copying a block onto itself still matters: the copy adds +0, giving the same zeros as a
        // sum with a silent bank.
        copy_perform(G, G, n);
        copy_perform(H, H, n);
    } else {
        // With both banks muted the later stages still run, fed with zeros.
        zero_perform(G, n);
        zero_perform(H, n);
    }
    // Left goes to D and right to C, whose earlier contents the banks have finished reading. The
    // swapped order continues through the gains and the limiter.
    _ext.process(G, H, D, C, n);
    // (mode, then volume; F is written again by the limiter)
    scaleTwice(modeGain[0], volumeGain[0], D, n);
    scaleTwice(modeGain[1], volumeGain[1], C, n);
    _lim.process(D, C, out1, out2, F, E, n);
    // The limiter left its left gain state in F and its right one in E. Two gains of 1 sum to 2,
    // while 1 and 0.8 give 1.8, so one signal tells the indicator about both channels.
    signaladder_perform(E, F, F, n);
    _led.process(F, out3, n);
    // Advances after the sections have run, once per piece, so a split block still counts each
    // frame once.
    clock.sampleCounter += n;
}

// ---------------------------------------------------------------------------
// Settings

void Subpatcher_3391::modeValueSet(double time, double v) noexcept
{
    clock.updateTime(time);
    _modeCopies[0] = _modeCopies[1] = v;
    // Mode 0 gives a difference of 1, which mutes Movie and leaves Music playing; mode 1 does the
    // reverse. A value that is neither, such as 0.5, makes both tests non-zero and mutes both
    // banks.
    _modeDifference = 1.0 - v;
    toggle19 = _modeDifference != 0.0 ? 1.0 : 0.0;
    _movie.muted = toggle19 != 0.0 ? 1 : 0;
    toggle20 = v != 0.0 ? 1.0 : 0.0;
    _music.muted = toggle20 != 0.0 ? 1 : 0;
}

void Subpatcher_3391::post_mode_gain_set(double time, Values list) noexcept
{
    clock.updateTime(time);
    _modeGainList.assign(list);
    // Both channels share one gain. It is a plain factor on the externaliser's output, so 0
    // silences everything that follows.
    modeGain[0] = modeGain[1] = firstOrZero(list);
}

void Subpatcher_3391::volumeSet(double time, double dB) noexcept
{
    // Limits the range before converting, so 24 dB is treated as 18 dB, a gain of about 7.94.
    // volumeGainSet takes a linear gain and has no limit of its own, so its direct callers must
    // keep to the range.
    volumeGainSet(time, dbToGain(std::clamp(dB, -18.0, 18.0)));
}

void Subpatcher_3391::volumeGainSet(double time, double g) noexcept
{
    clock.updateTime(time);
    // Applied as a constant over each processed block, without a ramp, so a change takes effect as
    // a step at the next block.
    volumeGain[0] = volumeGain[1] = g;
    _volumeCopy = g;
}

void Subpatcher_3391::limiterValueSet(double time, double v) noexcept
{
    clock.updateTime(time);
    // Child clocks receive this section's stored time, not the raw argument, so parent and child
    // agree whatever updateTime made of it. The other setters follow the same pattern.
    _lim.clock.updateTime(clock.currentTime);
    _lim.limiterValueSet(v);
    _limiterValue = v;
    _led.clock.updateTime(clock.currentTime);
    // The indicator gets the same value as the limiter, because its gates depend on the switch as
    // well as on the gains.
    _led.limiterValueSet(v);
}

void Subpatcher_3391::limiter_settings_set(double time, Values list) noexcept
{
    clock.updateTime(time);
    _lim.clock.updateTime(clock.currentTime);
    _lim.limiter_settings_set(list);
}

void Subpatcher_3391::externaliser_settings_set(double time, Values list) noexcept
{
    clock.updateTime(time);
    _ext.clock.updateTime(clock.currentTime);
    _ext.settings_list_set(list);
}

void Subpatcher_3391::eqSettingsBroadcast(double time, Values list) noexcept
{
    clock.updateTime(time);
    _music.clock.updateTime(clock.currentTime);
    // The list is offered to both banks whether or not they are muted, so a later mode change does
    // not depend on a fresh broadcast.
    _music.offerSettings(list);
    clock.updateTime(time);
    for (int k = 0; k < 3; ++k) {
        _ext.clock.updateTime(clock.currentTime);
        EqBand& b = _ext.band(k);
        // Time passes down three levels here, from this section to the externaliser to the band,
        // before the band sees the list.
        b.clock.updateTime(_ext.clock.currentTime);
        b.selectListIn(list);
        b.filterListIn(list);
    }
    clock.updateTime(time);
    _movie.clock.updateTime(clock.currentTime);
    _movie.offerSettings(list);
}

void Subpatcher_3391::contourDelivered(double time, double x) noexcept
{
    clock.updateTime(time);
    _ext.clock.updateTime(clock.currentTime);
    _ext.contourDelivered(x);
}

void Subpatcher_3391::muteTimerValueSet(double time, double x) noexcept
{
    clock.updateTime(time);
    _ext.clock.updateTime(clock.currentTime);
    _ext.muteTimerValueSet(x);
}

void Subpatcher_3391::externaliserRampSet(double time, double v, bool floatFormat) noexcept
{
    clock.updateTime(time);
    _ext.clock.updateTime(clock.currentTime);
    _ext.rampTargetSet(v, floatFormat);
}

void Subpatcher_3391::delay_wrapper_list_set(double time, Values list) noexcept
{
    clock.updateTime(time);
    _pobj9.clock.updateTime(clock.currentTime);
    _pobj9.delay_wrapper_list_set(list);
}

// ---------------------------------------------------------------------------
// Messages

bool Subpatcher_3391::processNumMessage(std::uint32_t tag, std::uint32_t objectId, double time, double value) noexcept
{
    clock.updateTime(time);
    bool taken = false;
    if (tag == hashString("valin")) {
        if (objectId == hashString(toggle20Id)) {
            // Sets one bank's mute directly and leaves the other toggle and the stored mode alone.
            // Through these messages both banks can therefore play, or both be muted, whatever the
            // mode says.
            toggle20 = value != 0.0 ? 1.0 : 0.0;
            _music.muted = toggle20 != 0.0 ? 1 : 0;
            taken = true;
        } else if (objectId == hashString(toggle19Id)) {
            toggle19 = value != 0.0 ? 1.0 : 0.0;
            _movie.muted = toggle19 != 0.0 ? 1 : 0;
            taken = true;
        }
    }
    if (tag == hashString("listin")) {
        // A single number reaches the message boxes as a list of one element.
        const double one[1] = {value};
        // The call stands to the left of ||, so it runs even when an earlier receiver has taken
        // the message; swapping the operands would skip it.
        taken = _music.band(5).messageBoxListIn(objectId, Values(one, 1)) || taken;
        taken = _movie.band(5).messageBoxListIn(objectId, Values(one, 1)) || taken;
    }
    _ext.clock.updateTime(clock.currentTime);
    return _ext.processNumMessage(tag, objectId, value) || taken;
}

bool Subpatcher_3391::processListMessage(std::uint32_t tag, std::uint32_t objectId, double time, Values list) noexcept
{
    clock.updateTime(time);
    bool taken = false;
    if (tag == hashString("listin")) {
        taken = _music.band(5).messageBoxListIn(objectId, list) || taken;
        taken = _movie.band(5).messageBoxListIn(objectId, list) || taken;
    }
    _ext.clock.updateTime(clock.currentTime);
    // The externaliser is offered every list message, including those with other tags or already
    // taken by a bank. The result is true if anyone took it.
    return _ext.processListMessage(tag, objectId, list) || taken;
}

bool Subpatcher_3391::processBangMessage(std::uint32_t tag, std::uint32_t objectId, double time) noexcept
{
    clock.updateTime(time);
    _ext.clock.updateTime(clock.currentTime);
    // Unlike numbers and lists, a bang stops at the first taker: _pobj9's child sees it only if
    // the externaliser declined it and the tag is "startupbang".
    if (_ext.processBangMessage(tag, objectId))
        return true;
    if (tag != hashString("startupbang"))
        return false;
    _pobj9.clock.updateTime(clock.currentTime);
    // The child's clock is set from its parent's, so the parent has to be updated first.
    _pobj9.child().clock.updateTime(_pobj9.clock.currentTime);
    return _pobj9.child().processStartupBang(objectId);
}

} // namespace GRAPH::post
