/*
 * Renders one block of a 24-output room and passes messages, presets and start-up on to the
 * sections that make it up. In process, 32 source inputs become eight buses A, which the early
 * voices turn into reflections C and raw taps B; the taps, joined by extra inputs, are filtered
 * into T, which feeds the late section. The late result D is then mixed with C under the early and
 * late gains, while 24 meters follow C, A and D. All these signals lie in one buffer sized by
 * prepareToProcess, so that must run before process, and n may not exceed its maxBlockSize. The
 * small kernels at the top exist once per SIMD path and give equal peaks on each.
 */
#include "patcher/contour/ContourSection.h"

#include "patcher/late/BiquadLanes.h"

#include "patcher/common/SignalBlocks.h"
#include "patcher/common/PathLanes.h"
#include "patcher/contour/PeakLanes.h"
#include "runtime/SimdClones.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace GRAPH::contour {

namespace {
// The order matters: entry k names _meters[k], and process uses meters 0-7 for the reflections C,
// 8-15 for the buses A and 16-23 for the late channels D. The hash of a name gives the meter's
// clock id, and resolveTag turns the same hash back into the name.
constexpr const char* kMeterNames[24] = {
    "CONTOUR/meter~_obj-127", "CONTOUR/meter~_obj-130", "CONTOUR/meter~_obj-131", "CONTOUR/meter~_obj-132",
    "CONTOUR/meter~_obj-133", "CONTOUR/meter~_obj-134", "CONTOUR/meter~_obj-135", "CONTOUR/meter~_obj-136",
    "CONTOUR/meter~_obj-141", "CONTOUR/meter~_obj-142", "CONTOUR/meter~_obj-143", "CONTOUR/meter~_obj-144",
    "CONTOUR/meter~_obj-145", "CONTOUR/meter~_obj-146", "CONTOUR/meter~_obj-147", "CONTOUR/meter~_obj-148",
    "CONTOUR/meter~_obj-149", "CONTOUR/meter~_obj-150", "CONTOUR/meter~_obj-151", "CONTOUR/meter~_obj-152",
    "CONTOUR/meter~_obj-153", "CONTOUR/meter~_obj-154", "CONTOUR/meter~_obj-155", "CONTOUR/meter~_obj-156"};

// Buffer layout of the 40 signals.
constexpr std::size_t kA = 0, kB = 8, kC = 16, kT = 24, kD = 32, kSignals = 40;

// Denormals flushed to zero while a block of the room renders.
class FlushDenormals {
public:
    // Works by scope: the mode lasts as long as the object lives, so process declares it first and
    // holds it until the block is finished. Without SSE both ends do nothing.
    FlushDenormals() noexcept
    {
#if defined(__SSE__) || defined(_M_X64)
        _saved = _mm_getcsr();
        // In the SSE control word, bit 15 turns denormal results into zero and bit 6 reads
        // denormal operands as zero. The OR leaves the rounding mode and the exception masks as
        // the caller set them.
        _mm_setcsr(_saved | 0x8040u);
#endif
    }
    ~FlushDenormals()
    {
#if defined(__SSE__) || defined(_M_X64)
        // Puts back the whole saved word, so the host's own floating-point mode returns however
        // the scope is left.
        _mm_setcsr(_saved);
#endif
    }

private:
    unsigned int _saved = 0;
};
} // namespace

Subpatcher_3388::Subpatcher_3388() noexcept
{
    _mute32.setRoot(this);
    for (auto& v : _vpab)
        v.setRoot(this);
    for (auto& v : _early)
        v.setRoot(this);
    _late.setSeedReceiver(this);
}

// ---------------------------------------------------------------------------
// Life cycle

void Subpatcher_3388::initialize()
{
    resetSection();
    earlyGain.fill(0.0);
    lateGain.fill(0.0);
    // A meter starts with no interval and setUp false, which makes the next prepareToProcess fill
    // in the interval even when the sample rate has not changed.
    for (std::size_t k = 0; k < _meters.size(); ++k)
        _meters[k] = Meter{0.0, 0, 0, false, clockIdOf(hashString(kMeterNames[k]))};
    muteFlag = 1;
    _vpabTarget = _earlyTarget = 0.0;

    initializeChild(_mute32);
    for (std::size_t k = 0; k < _vpab.size(); ++k) {
        initializeChild(_vpab[k]);
        // Voice numbers start at 1, because the mute messages use 0 to address all voices:
        // _vpab[0] is voice 1.
        _vpab[k].voiceNumber = k + 1;
    }
    for (std::size_t k = 0; k < _early.size(); ++k) {
        initializeChild(_early[k]);
        _early[k].setVoiceNumber(k + 1);
    }
    initializeChild(_late);
    initializeChild(_pobj7);
    _initialised = true;
}

void Subpatcher_3388::initializeObjects()
{
    for (auto& v : _vpab)
        v.setFormats(0, 0, 6, 6);
    for (auto& v : _early)
        v.initializeObjects();
    _late.initializeObjects();
}

void Subpatcher_3388::clearSignals() noexcept
{
    // The buses and the other signal blocks are rewritten in every block before they
    // are read, and the panner voices hold no sound. A meter's peak goes back to 0,
    // as after a report; its countdown to the next report runs on.
    for (Meter& m : _meters)
        m.peak = 0.0;
    for (auto& v : _early)
        v.clearSignals();
    _pobj7.clearSignals();
    _late.clearSignals();
}

// Moves only the early voices and the late section; the filter stage, which clearSignals does
// reach, is left alone here.
void Subpatcher_3388::rewindSignals() noexcept
{
    for (auto& v : _early)
        v.rewindSignals();
    _late.rewindSignals();
}

void Subpatcher_3388::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    const bool changed = prepareSection(sampleRate, maxBlockSize, force);
    // One row per signal, each maxBlockSize samples long. process takes its A, B, C, T and D
    // pointers from these rows anew in each block, so a resize leaves no old pointer in use there.
    _signals.resize(kSignals, static_cast<std::size_t>(maxBlockSize));
    for (Meter& m : _meters) {
        // A countdown already under way is kept when nothing changed; it restarts only for a new
        // meter or a changed setup.
        if (!m.setUp || changed) {
            // 50 ms in samples, cut to a whole number: at 48000 Hz this gives 2400.
            m.interval = m.countdown = post::truncToInt64(sampleRate * 50.0 * 0.001);
            m.setUp = true;
        }
    }
    forEachChild([&](Section& c) { c.prepareToProcess(sampleRate, maxBlockSize, force); });
}

// Each object is given the engine's time before its start-up clock is scheduled, since the clock
// is set for the object's own currentTime(). In the other order it would be set for whatever time
// the object held before.
void Subpatcher_3388::startup()
{
    updateTime(engineTime());
    for (auto& v : _vpab) {
        v.updateTime(engineTime());
        scheduleClock(&v, kStartupClock, v.currentTime());
    }
    for (auto& v : _early) {
        // The time is read once per voice, so the voice, its routing, its filter stage and the
        // designer in it all stand at the same moment.
        const MillisecondTime now = engineTime();
        v.updateTime(now);
        v.routing().updateTime(now);
        v.filterStage().updateTime(now);
        v.filterStage().designer().updateTime(now);
        scheduleClock(&v.filterStage().designer(), kStartupClock, v.filterStage().designer().currentTime());
        // The network starts after the designer's clock is scheduled and before the voice's own,
        // so the clocks are queued from the inner objects outwards.
        v.network().startup();
        scheduleClock(&v, kStartupClock, v.currentTime());
    }
    _late.startup();
    _pobj7.updateTime(engineTime());
    _pobj7.designer().updateTime(engineTime());
    scheduleClock(&_pobj7.designer(), kStartupClock, _pobj7.designer().currentTime());
}

// ---------------------------------------------------------------------------
// Process

namespace {
// The running peak on one kernel path: four running peaks of a vector each (a NaN
// never replaces a peak), then the largest lane. The largest magnitude is the same
// whatever order the samples are compared in, so every path gives the same value.
template <SimdPath Path> [[gnu::always_inline]] inline double runningPeakBody(double peak, const double* x, Index n)
{
    using Lanes = typename PathLanes<Path>::Doubles;
    constexpr Index lanes = PathLanes<Path>::count;
    // All four peaks start from the peak so far. A vector that sees no samples then still holds a
    // valid candidate, and n = 0 gives the old peak back.
    PeakLanes<Path> p[4] = {PeakLanes<Path>(peak), PeakLanes<Path>(peak), PeakLanes<Path>(peak), PeakLanes<Path>(peak)};
    Index i = 0;
    const auto step = [&](PeakLanes<Path>& q, const double* at) noexcept [[gnu::always_inline]] {
        Lanes a;
        // Copying the bytes loads a vector from any address, so the signal needs no vector
        // alignment.
        __builtin_memcpy(&a, at, sizeof a);
        q.take(a);
    };
    // Taking four vectors a round into separate peaks keeps one comparison from waiting for the
    // one before. With 4 lanes and n = 23, this loop takes 16 samples, the next one 4, and the
    // last one the remaining 3.
    for (; i + 4 * lanes <= n; i += 4 * lanes)
        for (Index k = 0; k < 4; ++k)
            step(p[k], x + i + k * lanes);
    for (; i + lanes <= n; i += lanes)
        step(p[0], x + i);
    for (; i < n; ++i)
        p[0].take(x[i]);
    double q = p[0].peak();
    for (Index k = 1; k < 4; ++k) {
        const double r = p[k].peak();
        // The comparison is written so that q stays when r is not greater, which also holds when r
        // is not a number.
        q = r > q ? r : q;
    }
    return q;
}

// The shared body is inlined into a function that carries the target attribute, so its vector code
// is built for that instruction set. It may therefore run only where simdPath() has chosen this
// path.
QVL_TARGET_AVX512 double runningPeakAvx512(double peak, const double* x, Index n) noexcept
{
    return runningPeakBody<SimdPath::avx512>(peak, x, n);
}
QVL_TARGET_AVX2 double runningPeakAvx512OnAvx2(double peak, const double* x, Index n) noexcept
{
    return runningPeakBody<SimdPath::avx512OnAvx2>(peak, x, n);
}
QVL_TARGET_AVX2 double runningPeakAvx2(double peak, const double* x, Index n) noexcept
{
    return runningPeakBody<SimdPath::avx2>(peak, x, n);
}
} // namespace

namespace {
// room[i] = gE early[i] + late[i] gL, and the running peak of late (*peak)
template <SimdPath Path>
[[gnu::always_inline]] inline void roomChannelBody(double gE, const double* early, double gL, const double* late,
                                                   double* room, Index n, double* peak)
{
    using Lanes = typename PathLanes<Path>::Doubles;
    constexpr Index lanes = PathLanes<Path>::count;
    // Continues from the caller's peak and writes the result back at the end, so the meter's
    // maximum spans blocks until meterCount reports it.
    PeakLanes<Path> p(*peak);
    Index i = 0;
    for (; i + lanes <= n; i += lanes) {
        Lanes e, l;
        __builtin_memcpy(&e, early + i, sizeof e);
        __builtin_memcpy(&l, late + i, sizeof l);
        // The peak is taken from late before gL is applied, so the meter shows the late section's
        // level whatever the room gain is.
        p.take(l);
        const Lanes y = gE * e + l * gL;
        __builtin_memcpy(room + i, &y, sizeof y);
    }
    // The samples left over after the last full vector get the same sum one by one; with n below
    // the lane count, this loop does all the work.
    for (; i < n; ++i) {
        p.take(late[i]);
        room[i] = gE * early[i] + late[i] * gL;
    }
    *peak = p.peak();
}

QVL_SIMD_KERNEL(roomChannel,
                (double gE, const double* early, double gL, const double* late, double* room, Index n, double* peak),
                (gE, early, gL, late, room, n, peak))

// out_j = sum over the voices, in voice order from +0, of (0 + ga_j a) + gb_j b,
// leaving out the pairs marked skip: the voices' own additions into zeroed
// outputs, with the sums kept in registers.
template <SimdPath Path>
[[gnu::always_inline]] inline void voiceMixesBody(const Subpatcher_3303::HeldMixes* m, int count, double* const* out,
                                                  Index n, double* peaks)
{
    using Lanes = typename PathLanes<Path>::Doubles;
    constexpr Index lanes = PathLanes<Path>::count;
    const Lanes zero = {};
    // peaks is both input and output: eight running peaks come in, and the larger values go back
    // after the last sample.
    PeakLanes<Path> peak[8] = {PeakLanes<Path>(peaks[0]), PeakLanes<Path>(peaks[1]), PeakLanes<Path>(peaks[2]),
                               PeakLanes<Path>(peaks[3]), PeakLanes<Path>(peaks[4]), PeakLanes<Path>(peaks[5]),
                               PeakLanes<Path>(peaks[6]), PeakLanes<Path>(peaks[7])};
    Index i = 0;
    for (; i + lanes <= n; i += lanes) {
        Lanes acc[8];
        // The sums start at zero for each vector and are stored rather than added, so the outputs
        // need no clearing beforehand. With count = 0 the outputs become silence.
        for (Lanes& a : acc)
            a = zero;
        for (int v = 0; v < count; ++v) {
            Lanes x, z;
            __builtin_memcpy(&x, m[v].a + i, sizeof x);
            __builtin_memcpy(&z, m[v].b + i, sizeof z);
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j)
                if (!m[v].skip[j]) {
                    // Adding to zero first turns a product of -0 into +0, just as the scalar loop
                    // below does by starting y at 0.0. With ga = 0.5, gb = 0.25 and a = b = 1, the
                    // voice adds 0.75 to this output.
                    Lanes y = zero + m[v].ga[j] * x;
                    y = y + m[v].gb[j] * z;
                    acc[j] = acc[j] + y;
                }
        }
        for (int j = 0; j < 8; ++j) {
            __builtin_memcpy(out[j] + i, &acc[j], sizeof acc[j]);
            peak[j].take(acc[j]);
        }
    }
    // Keeps the voice order and the grouping of the additions used above. Floating-point sums
    // depend on both, so a change in one loop must be made in the other too.
    for (; i < n; ++i)
        for (int j = 0; j < 8; ++j) {
            double acc = 0.0;
            for (int v = 0; v < count; ++v)
                if (!m[v].skip[j]) {
                    double y = 0.0;
                    y += m[v].ga[j] * m[v].a[i];
                    y += m[v].gb[j] * m[v].b[i];
                    acc += y;
                }
            out[j][i] = acc;
            peak[j].take(acc);
        }
    for (int j = 0; j < 8; ++j)
        peaks[j] = peak[j].peak();
}

QVL_SIMD_KERNEL(voiceMixes,
                (const Subpatcher_3303::HeldMixes* m, int count, double* const* out, Index n, double* peaks),
                (m, count, out, n, peaks))

// Whether signal k of a caller's list is there.
template <typename Signal> bool given(Signal* const* signals, Index count, Index k) noexcept
{
    // Tests the list, then the count, then the entry, so a null list or a short one is never
    // indexed.
    return signals != nullptr && k < count && signals[k] != nullptr;
}
} // namespace

// Picks the kernel at run time. The base path leaves the switch and runs the body built with the
// file's ordinary instruction set, which is also where a value outside the cases would end.
double runningPeak(double peak, const double* x, Index n) noexcept
{
    switch (simdPath()) {
    case SimdPath::avx512: return runningPeakAvx512(peak, x, n);
    case SimdPath::avx512OnAvx2: return runningPeakAvx512OnAvx2(peak, x, n);
    case SimdPath::avx2: return runningPeakAvx2(peak, x, n);
    case SimdPath::base: break;
    }
    return runningPeakBody<SimdPath::base>(peak, x, n);
}

void Subpatcher_3388::meter_tilde_perform(Meter& m, const double* x, Index n) noexcept
{
    m.peak = runningPeak(m.peak, x, n);
    meterCount(m, n);
}

// Counts in whole blocks, so a report comes at the end of the first block that brings the
// countdown to 0 or below. With an interval of 2400 and blocks of 512, the fifth block leaves -160
// and reports; the overshoot is dropped, which makes the real spacing 2560 samples.
void Subpatcher_3388::meterCount(Meter& m, Index n) noexcept
{
    m.countdown -= static_cast<std::int64_t>(n);
    if (m.countdown > 0)
        return;
    // The event is set n samples after _currentTime, in milliseconds: 512 samples at 48000 Hz add
    // about 10.67. The peak travels as the event's value, so it must be sent before the reset
    // below. With no engine, nothing is sent but the peak and the countdown still restart.
    if (EngineInterface* e = getEngine())
        e->scheduleClockEventWithValue(this, m.clock, _currentTime + static_cast<double>(n) * 1000.0 / _sampleRate,
                                       m.peak);
    m.peak = 0.0;
    m.countdown = m.interval;
}

void Subpatcher_3388::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                              Index numOutputs, Index n)
{
    FlushDenormals ftz;
    beginBlock(n);
    _mute32.process(nullptr, 0, nullptr, 0, n);

    double* A[8];
    double* B[8];
    double* C[8];
    double* T[8];
    double* D[16];
    for (std::size_t k = 0; k < 8; ++k) {
        A[k] = _signals[kA + k];
        B[k] = _signals[kB + k];
        C[k] = _signals[kC + k];
        T[k] = _signals[kT + k];
        D[k] = _signals[kD + k];
        D[8 + k] = outputOr(outputs, numOutputs, 16 + k); // late outputs 9-16 straight to outputs 17-24
    }

    // Panner array: every voice adds into the zeroed buses, all eight buses formed in
    // one pass over the voices.
    const double* sources[32];
    for (Index k = 0; k < 32; ++k)
        sources[k] = inputOr(inputs, numInputs, k);
    // (The terms are kept between blocks only so that they need no clearing: a voice's
    // terms take the fields its buses use.)
    VoiceTerms* voiceTerms = _voiceTerms.data();
    int adding = 0;
    for (auto& v : _vpab) {
        BusTerms collected[8];
        v.collect(sources, 32, collected, n, _currentTime);
        // adding moves on only when the voice has terms to add. A slot that was refused is used
        // again by the next voice, so the terms stay packed at the front in voice order.
        if (voiceTermsOf(collected, voiceTerms[adding]))
            ++adding;
    }
    // The buses' meters take their peaks as the buses are formed.
    double busPeaks[8];
    // The peaks are worked on in a local copy and stored back near the end of the block, just
    // before meterCount may report and reset them.
    for (std::size_t k = 0; k < 8; ++k)
        busPeaks[k] = _meters[8 + k].peak;
    setBusesFromVoices(voiceTerms, adding, A, n, busPeaks);

    // Early voices: each adds into C1..C8 (reflections) and B1..B8 (raw taps).
    for (std::size_t k = 0; k < 8; ++k)
        std::fill(B[k], B[k] + n, 0.0);
    const double* buses[8];
    // Used only when the voices are mixed one by one further down: entries 0-7 point to the
    // reflections C, 8-15 to the raw taps B.
    double* earlyOut[16];
    for (std::size_t k = 0; k < 8; ++k) {
        buses[k] = A[k];
        earlyOut[k] = C[k];
        earlyOut[8 + k] = B[k];
    }
    // The voices' filter sections side by side, between the two halves of every voice.
    constexpr std::size_t voices = kEarlyVoices;
    const double* mixes[2 * voices];
    double* filtered[2 * voices];
    Biquad* sections[2 * voices];
    bool active[voices];
    int count = 0;
    // The raw taps added into B1..B8 voice by voice, in voice order: the delay
    // networks of all voices in one pass where they can, else each in turn.
    Subpatcher_3303::Front fronts[voices];
    Subpatcher_3273* networks[voices];
    const double* networkIn[voices];
    EarlyDelayStore::MixedOutputs networkOut[voices];
    int sounding = 0;
    for (std::size_t k = 0; k < voices; ++k) {
        // The answer decides whether the voice takes part in the rest of the block; each later
        // step skips a voice whose flag is false.
        active[k] = _early[k].frontStart(buses, 8, n, B, fronts[k]);
        if (active[k]) {
            // The lists for the shared pass are packed, so entry `sounding` need not belong to
            // voice k. If only voices 0 and 3 are active, they take entries 0 and 1.
            networks[sounding] = &_early[k].network();
            networkIn[sounding] = fronts[k].selected;
            networkOut[sounding] = fronts[k].taps;
            ++sounding;
        }
    }
    const bool together = Subpatcher_3273::processMixed(networks, networkIn, networkOut, sounding, n);
    for (std::size_t k = 0; k < voices; ++k) {
        if (!active[k])
            continue;
        const double* m[2];
        double* f[2];
        Biquad* s[2];
        // When the shared pass has run, the short circuit keeps each network from running a second
        // time on the same block. Otherwise each network tries alone, and frontEnd is told through
        // `mixed` whether the taps have already been added.
        const bool mixed = together || _early[k].network().processMixed(fronts[k].selected, fronts[k].taps, n);
        _early[k].frontEnd(fronts[k], mixed, n, m, f, s, B);
        // count runs on across the voices, so the two sections of each active voice lie side by
        // side without gaps: three active voices give six entries.
        for (std::size_t j = 0; j < 2; ++j, ++count) {
            mixes[count] = m[j];
            filtered[count] = f[j];
            sections[count] = s[j];
        }
    }
    // The raw taps on outputs 2-9 (none written for an output not given).
    for (std::size_t k = 0; k < 8; ++k)
        if (given(outputs, numOutputs, 1 + k))
            std::copy(B[k], B[k] + n, outputs[1 + k]);
    // Extra inputs 33 and 42-48 join the raw taps before the filter stage. An input
    // not given is silence, and adding +0 changes no sum of taps: such a sum starts
    // at +0 and so is never -0.
    for (std::size_t k = 0; k < 8; ++k) {
        // Counted from 0, the channels take inputs 32 and then 41 to 47: k = 0 gives 32, k = 1
        // gives 41. Inputs 33 to 40 in between go to the late section further down.
        const Index extra = k == 0 ? 32 : 40 + k;
        if (given(inputs, numInputs, extra))
            post::signaladder_perform(B[k], inputs[extra], B[k], static_cast<std::int64_t>(n));
    }
    // The voices' sections in one pass; then the filter stage's eight (raw taps into
    // T) in one pass with the late section's bank A behind them (T into its first
    // stage): their coefficients change only between blocks.
    late::biquad_lanes_perform(mixes, filtered, sections, count, n, _zero.data(), _discard.data());
    Biquad* stageSections[8];
    // Hands out the stage's eight sections for the cascade below. filterBack must follow once the
    // cascade has used them.
    _pobj7.filterFront(n, stageSections);
    {
        const double* stageIn[8];
        double* bankAOut[8];
        Biquad* bankA[8];
        for (std::size_t k = 0; k < 8; ++k) {
            stageIn[k] = B[k];
            // Bank A writes into the late section's own buffers, before that section's process is
            // called for this block.
            bankAOut[k] = _late.bankAOutput(static_cast<int>(k));
            bankA[k] = _late.bankAChannel(static_cast<int>(k));
        }
        late::biquad_cascade_perform(stageIn, T, bankAOut, stageSections, bankA, n);
        // Tells the late section that its bank A has already been run for this block, so this has
        // to come before _late.process.
        _late.bankAFiltered();
    }
    _pobj7.filterBack(n);
    // The voices' reflections into C1..C8: in one pass when no voice's gains move.
    bool held = true;
    // A single active voice with moving gains sends all voices down the one-by-one path; inactive
    // voices have no say. With no active voice, held stays true and voiceMixes, given zero voices,
    // fills C with silence.
    for (std::size_t k = 0; k < voices; ++k)
        held = held && (!active[k] || _early[k].gainsHeld());
    double reflectionPeaks[8];
    if (held) {
        Subpatcher_3303::HeldMixes mixesHeld[voices];
        int voicesHeld = 0;
        for (std::size_t k = 0; k < voices; ++k)
            if (active[k])
                _early[k].processBackHeld(n, mixesHeld[voicesHeld++]);
        // voiceMixes finds the new peaks while it forms C, which spares a second pass over the
        // signal. The other branch leaves this array unset, and the meters there read C
        // themselves.
        for (std::size_t k = 0; k < 8; ++k)
            reflectionPeaks[k] = _meters[k].peak;
        voiceMixes(mixesHeld, voicesHeld, C, n, reflectionPeaks);
    } else {
        // processBack is called once per voice on the same outputs, so C must start from zero
        // here, unlike in the branch above.
        for (std::size_t k = 0; k < 8; ++k)
            std::fill(C[k], C[k] + n, 0.0);
        for (std::size_t k = 0; k < voices; ++k)
            if (active[k])
                _early[k].processBack(earlyOut, 16, n, false);
    }

    for (std::size_t k = 0; k < 8; ++k) {
        if (held) {
            _meters[k].peak = reflectionPeaks[k];
            meterCount(_meters[k], n);
        } else {
            meter_tilde_perform(_meters[k], C[k], n);
        }
    }
    for (std::size_t k = 0; k < 8; ++k) {
        // The peak has to be stored before meterCount, which may send it and set it back to 0.
        _meters[8 + k].peak = busPeaks[k];
        meterCount(_meters[8 + k], n);
    }

    // The first eight late inputs are the filtered taps T; the other eight come from the caller's
    // inputs 34 to 41, counted from 1.
    const double* lateIn[16];
    for (std::size_t k = 0; k < 8; ++k) {
        lateIn[k] = T[k];
        lateIn[8 + k] = inputOr(inputs, numInputs, 33 + k);
    }
    _late.process(lateIn, 16, D, 16, n);

    for (std::size_t k = 0; k < 8; ++k) {
        // the late channel's meter takes its peak as the room channel is formed
        roomChannel(earlyGain[k], C[k], lateGain[k], D[k], outputOr(outputs, numOutputs, k == 0 ? 0 : 8 + k), n,
                    &_meters[16 + k].peak);
        // Counts after the mix has brought the peak up to date with this block.
        meterCount(_meters[16 + k], n);
    }
    endBlock();
}

// ---------------------------------------------------------------------------
// Voice arrays

void Subpatcher_3388::vpab_mute_set(Values m) noexcept
{
    // The first item is the voice, the second the flag. Voice 0 sets the flag on all voices, voice
    // 3 sets _vpab[2], and a number above kVoices sets none. The unsigned word makes v - 1 a valid
    // index once 0 has been ruled out.
    const std::uint64_t v = toVoiceWord(item(m, 0));
    const std::uint64_t f = toVoiceWord(item(m, 1));
    if (v == 0) {
        for (auto& voice : _vpab)
            voice.muteFlag = f;
    } else if (v <= static_cast<std::uint64_t>(kVoices)) {
        _vpab[v - 1].muteFlag = f;
    }
    const double pair[2] = {item(m, 0), item(m, 1)};
    vpab_voices_mute_in(Values(pair, 2));
    vpab_voices_updateTime();
}

void Subpatcher_3388::vpab_voices_mute_in(Values m) noexcept
{
    for (auto& voice : _vpab)
        voice.updateTime(_currentTime);
    const double first = item(m, 0);
    for (auto& voice : _vpab)
        if (first == 0.0 || static_cast<double>(voice.voiceNumber) == first)
            (void)item(m, 1);
}

void Subpatcher_3388::vpab_voices_updateTime() noexcept
{
    for (auto& voice : _vpab)
        voice.updateTime(_currentTime);
}

// Addresses voices as vpab_mute_set does, with kEarlyVoices as the upper limit.
void Subpatcher_3388::early_mute_set(Values m) noexcept
{
    const std::uint64_t v = toVoiceWord(item(m, 0));
    const std::uint64_t f = toVoiceWord(item(m, 1));
    if (v == 0) {
        for (auto& voice : _early)
            voice.muteFlag = f;
    } else if (v <= static_cast<std::uint64_t>(kEarlyVoices)) {
        _early[v - 1].muteFlag = f;
    }
    const double pair[2] = {item(m, 0), item(m, 1)};
    early_voices_mute_in(Values(pair, 2));
    early_voices_updateTime();
}

void Subpatcher_3388::early_voices_mute_in(Values m) noexcept
{
    for (auto& voice : _early)
        voice.updateTime(_currentTime);
    const double first = item(m, 0);
    for (auto& voice : _early)
        if (first == 0.0 || static_cast<double>(voice.voiceNumber) == first)
            (void)item(m, 1);
}

void Subpatcher_3388::early_voices_updateTime() noexcept
{
    for (auto& voice : _early)
        voice.updateTime(_currentTime);
}

void Subpatcher_3388::contour_positions_set(const list& positions) noexcept
{
    _mute32.updateTime(_currentTime);
    // The count sent is the number of entries in the list, and it goes out before any panner voice
    // receives its positions.
    _mute32.uzi_count_set(static_cast<double>(positions.size()));
    for (auto& voice : _vpab) {
        voice.updateTime(_currentTime);
        // Each voice gets the whole list, not a slice of its own.
        voice.positionsIn(valuesOf(positions));
    }
}

// ---------------------------------------------------------------------------
// List store inputs

void Subpatcher_3388::early_mix_list_set(const list& settings) noexcept
{
    // The voices' time is brought up to date first, so that what the list sets off in them happens
    // at this section's current time.
    early_voices_updateTime();
    for (auto& voice : _early)
        voice.spreadListIn(settings);
}

void Subpatcher_3388::early_filter_list_set(const list& settings) noexcept
{
    for (auto& voice : _early)
        voice.filterStage().updateTime(_currentTime);
    for (auto& voice : _early) {
        voice.filterStage().updateTime(voice.currentTime());
        voice.filterStage().filterstage_control_list_set(settings);
    }
}

void Subpatcher_3388::filterstage_control_list_set(const list& settings) noexcept
{
    // The receiving section is moved to the current time before it takes the list; the two late
    // list inputs below keep the same order.
    _pobj7.updateTime(_currentTime);
    _pobj7.filterstage_control_list_set(settings);
}

void Subpatcher_3388::late_output_list_set(const list& settings) noexcept
{
    _late.updateTime(_currentTime);
    _late.late_output_list_set(settings);
}

void Subpatcher_3388::late_levels_list_set(const list& settings) noexcept
{
    _late.updateTime(_currentTime);
    _late.late_levels_list_set(settings);
}

// Sets all early and late gains to one value. process uses a gain unchanged for a whole block, so
// a new value takes hold as a step at the next block, without a ramp.
void Subpatcher_3388::room_gain_out(double gain) noexcept
{
    earlyGain.fill(gain);
    updateTime(_currentTime);
    lateGain.fill(gain);
}

void Subpatcher_3388::lateSeedsIn(MillisecondTime time, const list& seeds)
{
    updateTime(time);
    early_voices_pairs_list_set(seeds);
}

// Gives the same list to the distributor of each early voice's network. The time is handed down a
// chain, voice to network to distributor, each step reading the one before, so the order of the
// updates must stay.
void Subpatcher_3388::early_voices_pairs_list_set(const list& pairs) noexcept
{
    early_voices_updateTime();
    for (auto& voice : _early) {
        Subpatcher_3273& network = voice.network();
        network.updateTime(voice.currentTime());
        network.distributor().updateTime(network.currentTime());
        network.distributor().early_pairs_list_set(valuesOf(pairs));
    }
}

// ---------------------------------------------------------------------------
// Events and presets

void Subpatcher_3388::processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload)
{
    updateTime(time);
    forEachChild([&](Section& c) { c.processNumMessage(tag, objectId, time, payload); });
}

void Subpatcher_3388::processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload)
{
    updateTime(time);
    forEachChild([&](Section& c) { c.processListMessage(tag, objectId, time, payload); });
}

void Subpatcher_3388::processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time)
{
    updateTime(time);
    forEachChild([&](Section& c) { c.processBangMessage(tag, objectId, time); });
}

void Subpatcher_3388::processDataViewUpdate(DataRefIndex index, MillisecondTime time)
{
    // Passed on to the children without moving this section's own time, unlike the messages above.
    forEachChild([&](Section& c) { c.processDataViewUpdate(index, time); });
}

// Finds the text behind a hash by hashing the known names and comparing. The own names come first,
// then the children in this order, and the first match wins; only the first voice of each array is
// asked. A tag that nobody knows gives null.
ConstCharPointer Subpatcher_3388::resolveTag(MessageTag tag) const
{
    for (const char* name : kMeterNames)
        if (hashString(name) == tag)
            return name;
    if (tag == hashString("setup"))
        return "setup";
    if (tag == hashString("peak"))
        return "peak";
    for (const Section* c : {static_cast<const Section*>(&_mute32), static_cast<const Section*>(&_vpab[0]),
                             static_cast<const Section*>(&_early[0]), static_cast<const Section*>(&_late),
                             static_cast<const Section*>(&_pobj7)})
        if (ConstCharPointer t = c->resolveTag(tag))
            return t;
    return nullptr;
}

// The state is laid out under "__sps", with one entry per child and an indexed list for each voice
// array. The index starts at 0, so voice 1 is stored at 0. setPreset reads the same keys, so a key
// renamed in one must be renamed in the other.
void Subpatcher_3388::getPreset(PatcherStateInterface& state)
{
    updateTime(engineTime());
    auto& sps = state.getSubState("__sps");
    _mute32.getPreset(sps.getSubState("mute32"));
    for (std::size_t k = 0; k < _vpab.size(); ++k)
        _vpab[k].getPreset(sps.getSubStateAt("vpab", k));
    for (std::size_t k = 0; k < _early.size(); ++k)
        _early[k].getPreset(sps.getSubStateAt("early", k));
    _late.getPreset(sps.getSubState("late"));
    _pobj7.getPreset(sps.getSubState("p_obj-7"));
}

// Restores the children in the order they were saved, each with the event time. The gains and the
// mute flag of this section itself are not part of what these two methods store.
void Subpatcher_3388::setPreset(MillisecondTime time, PatcherStateInterface& state)
{
    auto& sps = state.getSubState("__sps");
    _mute32.setPreset(time, sps.getSubState("mute32"));
    for (std::size_t k = 0; k < _vpab.size(); ++k)
        _vpab[k].setPreset(time, sps.getSubStateAt("vpab", k));
    for (std::size_t k = 0; k < _early.size(); ++k)
        _early[k].setPreset(time, sps.getSubStateAt("early", k));
    _late.setPreset(time, sps.getSubState("late"));
    _pobj7.setPreset(time, sps.getSubState("p_obj-7"));
}

} // namespace GRAPH::contour
