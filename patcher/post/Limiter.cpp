#include "patcher/post/Limiter.h"
#include "runtime/SimdClones.h"

#include <algorithm>
#include <cmath>

namespace GRAPH::post {

void Subpatcher_3357::initialize(ClockPort* port)
{
    clock = SectionClock{port};
    _ch[0].delay.initialize("gen_01_delay_1_bufferobj");
    _ch[1].delay.initialize("gen_02_delay_1_bufferobj");
    for (auto& ch : _ch) {
        ch.outputGain = ch.lookahead = ch.ceiling = ch.smoothing = ch.smoothing8 = ch.release = ch.link = 0.0;
        ch.x1 = ch.y1 = ch.c = ch.s1 = ch.s2 = ch.h = 0.0;
    }
    _bypass.assignDefaults(1.0, 30.0, 1.0);
    _lastList.clear();
    std::fill(std::begin(_raw), std::end(_raw), 0.0);
    std::fill(std::begin(_hasRaw), std::end(_hasRaw), false);
    _timesRate = 0.0;
    _limiterValue = 0.0;
    _prepared = false;
    muted = 1;
}

void Subpatcher_3357::prepareToProcess(double sampleRate, std::int64_t maxBlockSize, bool force)
{
    _blocks.ensure(maxBlockSize);
    const bool changed = clock.store(sampleRate, maxBlockSize);
    if (!_prepared || changed || force) {
        for (auto& ch : _ch) {
            ch.x1 = ch.y1 = 0.0;
            ch.delay.setup(truncToInt64(std::floor(sampleRate / 10.0)));
        }
        _prepared = true;
    }
    // Times given in ms follow the sample rate.
    if (_timesRate != 0.0 && _timesRate != sampleRate)
        applyTimes();
}

void Subpatcher_3357::applyTimes() noexcept
{
    const double sr = clock.sampleRate;
    auto constant = [sr](double ms) {
        double n = ms * sr * 0.001;
        if (n == 0.0)
            n = sr;
        return std::exp(-sixtyDb / n);
    };
    for (auto& ch : _ch) {
        if (_hasRaw[2])
            ch.lookahead = _raw[2] * sr * 0.001;
        if (_hasRaw[4]) {
            ch.smoothing = constant(_raw[4]);
            const double k8 = std::pow(ch.smoothing, 0.125);
            ch.smoothing8 = std::isfinite(k8) ? k8 : 0.0;
        }
        if (_hasRaw[5]) {
            const double e = constant(_raw[5]);
            ch.release = e != 0.0 ? 1.0 / e : 0.0;
        }
    }
    _timesRate = sr;
}

void Subpatcher_3357::limiter_settings_set(Values list) noexcept
{
    _lastList.assign(list);
    // Last item first; a missing item leaves its setting alone.
    for (std::size_t k = std::min<std::size_t>(list.size(), 9); k-- > 0;) {
        const double v = list[k];
        _raw[k] = v;
        _hasRaw[k] = true;
        for (auto& ch : _ch) {
            switch (k) {
            case 1: ch.outputGain = dbToGain(v); break;
            case 3: ch.ceiling = dbToGain(v); break;
            case 6: ch.link = v; break;
            default: break;
            }
        }
    }
    if (_hasRaw[2] || _hasRaw[4] || _hasRaw[5])
        applyTimes();
}

void Subpatcher_3357::limiterValueSet(double v) noexcept
{
    _limiterValue = v;
    const double one[1] = {v};
    _bypass.line_tilde_segments_set(Values(one, 1), clock);
}

void Subpatcher_3357::onClock(double timeMs, std::int32_t, double) { clock.updateTime(timeMs); }

namespace {

// One channel's gain computer over a block, sample by sample.
class GainComputer {
public:
    explicit GainComputer(Subpatcher_3357::Channel& channel) noexcept
        : _ch(channel), _c(channel.c), _s1(channel.s1), _s2(channel.s2), _h(channel.h), _k(channel.smoothing),
          _k8(channel.smoothing8), _A(channel.lookahead), _ceiling(channel.ceiling), _r(channel.release)
    {
    }

    void step(double x, double di, double& limited, double& gain) noexcept
    {
        stepDelayed(_ch.delay.read(_A), di, limited, gain);
        _ch.delay.write(x);
    }

    // A step whose delay line is read (delayed) and written by the caller.
    void stepDelayed(double delayed, double di, double& limited, double& gain) noexcept
    {
        gain = _c;
        _s1 = _c + (_s1 - _c) * _k;
        _s2 = _s1 + (_s2 - _s1) * _k8;
        const double g = std::min(_s1, _s2);
        const double ratio = di != 0.0 ? _ceiling / di : 0.0;
        const bool over = di * _c > _ceiling;
        double y = delayed * g;
        if (y != y) // NaN passes every comparison below
            y = 0.0;
        if (y > _ceiling)
            y = _ceiling;
        if (y < -_ceiling)
            y = -_ceiling;
        limited = y;
        _h = over ? 0.0 : _h + 1.0;
        if (_h > _A)
            _c = std::max(_c, 0.001) * _r;
        const double v = over ? ratio : _c;
        _c = std::min(v, 1.0);
    }

    // Whether the gain state stays at 1 through a block whose detector values are
    // over the ceiling somewhere or not (at a gain of 1, d > the ceiling): it is 1, no
    // sample is over, the release can only hold it at 1, and the hold counter counts (a
    // whole number up to 2^53, where adding 1 leaves it).
    bool unityThrough(bool over) const noexcept
    {
        constexpr double most = 9007199254740992.0; // 2^53
        return !over && _c == 1.0 && _r >= 1.0 && _h >= 0.0 && _h <= most && _h == std::floor(_h);
    }
    // Such a block, each step as stepDelayed takes it with the gain state at 1 (it
    // stays 1 or becomes min(max(1, 0.001) r, 1) = 1, and the hold counts on): the
    // smoothers stepped until a step leaves both where they were (they then stay),
    // and the rest of the block scaled by their settled minimum at once.
    void unityBlock(const double* delayed, double* limited, double* gain, std::int64_t n) noexcept
    {
        constexpr double most = 9007199254740992.0; // 2^53
        const double ceiling = _ceiling;
        const auto limit = [ceiling](double y) noexcept {
            y = y != y ? 0.0 : y;
            y = y > ceiling ? ceiling : y;
            return y < -ceiling ? -ceiling : y;
        };
        double s1 = _s1, s2 = _s2;
        std::int64_t i = 0;
        while (i < n) {
            const double t1 = 1.0 + (s1 - 1.0) * _k;
            const double t2 = t1 + (s2 - t1) * _k8;
            limited[i] = limit(delayed[i] * std::min(t1, t2));
            gain[i] = 1.0;
            ++i;
            const bool settled = t1 == s1 && t2 == s2;
            s1 = t1;
            s2 = t2;
            if (settled)
                break;
        }
        const double g = std::min(s1, s2);
        for (; i < n; ++i) {
            limited[i] = limit(delayed[i] * g);
            gain[i] = 1.0;
        }
        _s1 = s1;
        _s2 = s2;
        _h = std::min(_h + static_cast<double>(n), most);
    }
    // A sample of silence once the hold has run out; answers whether the gain state
    // moved (a state that did not move stays so: silence is a fixed point from there).
    bool silentStep() noexcept
    {
        const double c = _c, s1 = _s1, s2 = _s2;
        double limited, gain;
        stepDelayed(0.0, 0.0, limited, gain);
        return !(_c == c && _s1 == s1 && _s2 == s2);
    }

    void finish() noexcept
    {
        // A gain state that went non-finite starts over (unity, no hold).
        if (!std::isfinite(_c) || !std::isfinite(_s1) || !std::isfinite(_s2) || !std::isfinite(_h)) {
            _c = _s1 = _s2 = 1.0;
            _h = 0.0;
        }
        _ch.c = _c;
        _ch.s1 = _s1;
        _ch.s2 = _s2;
        _ch.h = _h;
    }

private:
    Subpatcher_3357::Channel& _ch;
    double _c, _s1, _s2, _h;
    const double _k, _k8, _A, _ceiling, _r;
};

typedef double Quad __attribute__((vector_size(32)));
typedef std::int64_t QuadMask __attribute__((vector_size(32)));

// Both channels' detectors from the DC-blocked pair in one pass: a channel's magnitude
// moved toward the pair's peak by its stereo link. Answers in overLeft and overRight
// whether a channel's detector exceeds its ceiling anywhere in the block.
struct Detectors {
    double linkLeft, linkRight, ceilingLeft, ceilingRight;
    bool overLeft = false, overRight = false;
};

QVL_SIMD_CLONES("avx2", "default")
void detectorsOf(const double* bl, const double* br, double* dl, double* dr, std::int64_t n, Detectors& d) noexcept
{
    const double linkL = d.linkLeft, linkR = d.linkRight, ceilL = d.ceilingLeft, ceilR = d.ceilingRight;
    constexpr std::int64_t noSign = 0x7fffffffffffffffll;
    QuadMask overL = {0, 0, 0, 0}, overR = {0, 0, 0, 0};
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        QuadMask l, r;
        __builtin_memcpy(&l, bl + i, sizeof l);
        __builtin_memcpy(&r, br + i, sizeof r);
        // std::fabs (the sign bit cleared), and std::max(al, ar) as it picks (ar only
        // where al < ar)
        const Quad al = reinterpret_cast<Quad>(l & noSign), ar = reinterpret_cast<Quad>(r & noSign);
        const Quad peak = al < ar ? ar : al;
        const Quad right = ar + (peak - ar) * linkR;
        const Quad left = al + (peak - al) * linkL;
        overR |= right > ceilR;
        overL |= left > ceilL;
        __builtin_memcpy(dr + i, &right, sizeof right);
        __builtin_memcpy(dl + i, &left, sizeof left);
    }
    bool anyL = (overL[0] | overL[1] | overL[2] | overL[3]) != 0;
    bool anyR = (overR[0] | overR[1] | overR[2] | overR[3]) != 0;
    for (; i < n; ++i) {
        const double al = std::fabs(bl[i]), ar = std::fabs(br[i]);
        const double peak = std::max(al, ar);
        dr[i] = ar + (peak - ar) * linkR;
        dl[i] = al + (peak - al) * linkL;
        anyR = anyR || dr[i] > ceilR;
        anyL = anyL || dl[i] > ceilL;
    }
    d.overLeft = anyL;
    d.overRight = anyR;
}

} // namespace

void Subpatcher_3357::gen_limiter_perform(Channel& ch, const double* x, const double* d, double* limited, double* gain,
                                          std::int64_t n) noexcept
{
    GainComputer computer(ch);
    for (std::int64_t i = 0; i < n; ++i)
        computer.step(x[i], d[i], limited[i], gain[i]);
    computer.finish();
}

void Subpatcher_3357::clearSignals() noexcept
{
    // The hold counter of an endless silence: it counts up until a step no longer
    // changes it.
    constexpr double endlessHold = 9007199254740992.0; // 2^53
    // A bound on the settling for settings that never settle (the usual ones take a
    // few thousand steps).
    constexpr std::int64_t mostSteps = std::int64_t(1) << 22;
    for (auto& ch : _ch) {
        ch.x1 = ch.y1 = 0.0;
        ch.delay.clearSamples();
        // The smoothers' end points depend on how their rounding approaches the gain,
        // so silence is stepped through rather than set.
        ch.h = endlessHold;
        GainComputer computer(ch);
        for (std::int64_t k = 0; k < mostSteps && computer.silentStep(); ++k) {
        }
        computer.finish();
    }
}

void Subpatcher_3357::process(const double* in1, const double* in2, double* out1, double* out2, double* gainLeft,
                              double* gainRight, std::int64_t n) noexcept
{
    clock.beginBlock(n);
    _blocks.bind(in1, in2, out1, out2);
    gainLeft = _blocks.out(gainLeft);
    gainRight = _blocks.out(gainRight);
    double* bl = _blocks[0];
    double* br = _blocks[1];
    double* delayedLeft = _blocks[2];
    double* delayedRight = _blocks[3];
    double* dl = _blocks[5];
    double* dr = _blocks[6];
    double* ll = _blocks[7];
    double* lr = _blocks[8];
    double* p = _blocks[9];

    // The two channels side by side: their recursions do not wait for one another.
    {
        double xl = _ch[0].x1, yl = _ch[0].y1, xr = _ch[1].x1, yr = _ch[1].y1;
        for (std::int64_t i = 0; i < n; ++i) {
            const double x = in1[i], z = in2[i];
            const double y = x - xl + dcBlockerCoefficient * yl;
            const double w = z - xr + dcBlockerCoefficient * yr;
            xl = x;
            yl = y;
            xr = z;
            yr = w;
            bl[i] = y;
            br[i] = w;
        }
        double* state[2][2] = {{&xl, &yl}, {&xr, &yr}};
        for (int c = 0; c < 2; ++c) {
            double& x1 = *state[c][0];
            double& y1 = *state[c][1];
            if (!std::isfinite(x1) || !std::isfinite(y1))
                x1 = y1 = 0.0;
            _ch[c].x1 = x1;
            _ch[c].y1 = y1;
        }
    }
    Detectors detectors{_ch[0].link, _ch[1].link, _ch[0].ceiling, _ch[1].ceiling};
    detectorsOf(bl, br, dl, dr, n, detectors);
    // Right and left side by side, each as gen_limiter_perform would run it: the
    // lookahead lines read and written for the block first (the same reads as one
    // by one).
    _ch[1].delay.readWriteHeld(_ch[1].lookahead, br, delayedRight, n);
    _ch[0].delay.readWriteHeld(_ch[0].lookahead, bl, delayedLeft, n);
    // A channel whose gain stays at unity for the block (the signal below the
    // ceiling) takes the block at once; the others step sample by sample.
    GainComputer right(_ch[1]), left(_ch[0]);
    const bool unityRight = right.unityThrough(detectors.overRight), unityLeft = left.unityThrough(detectors.overLeft);
    if (unityRight)
        right.unityBlock(delayedRight, lr, gainRight, n);
    if (unityLeft)
        left.unityBlock(delayedLeft, ll, gainLeft, n);
    if (!unityRight && !unityLeft) {
        for (std::int64_t i = 0; i < n; ++i) {
            right.stepDelayed(delayedRight[i], dr[i], lr[i], gainRight[i]);
            left.stepDelayed(delayedLeft[i], dl[i], ll[i], gainLeft[i]);
        }
    } else if (!unityRight) {
        for (std::int64_t i = 0; i < n; ++i)
            right.stepDelayed(delayedRight[i], dr[i], lr[i], gainRight[i]);
    } else if (!unityLeft) {
        for (std::int64_t i = 0; i < n; ++i)
            left.stepDelayed(delayedLeft[i], dl[i], ll[i], gainLeft[i]);
    }
    right.finish();
    left.finish();

    _bypass.line_tilde_perform(p, n, clock);
    crossfade_scale_perform(p, in2, lr, _ch[1].outputGain, out2, n);
    crossfade_scale_perform(p, in1, ll, _ch[0].outputGain, out1, n);
    clock.sampleCounter += n;
}

// ---------------------------------------------------------------------------
// led

void Subpatcher_3359::initialize(ClockPort* port)
{
    clock = SectionClock{port};
    _selection[0] = _selection[1] = 0.0;
    _lastSelection[0] = _lastSelection[1] = -1.0;
    _gain[0] = _gain[1] = 0.0;
    muted = 1;
}

void Subpatcher_3359::prepareToProcess(double sampleRate, std::int64_t maxBlockSize, bool)
{
    _blocks.ensure(maxBlockSize);
    clock.store(sampleRate, maxBlockSize);
}

void Subpatcher_3359::process(const double* s, double* out, std::int64_t n) noexcept
{
    clock.beginBlock(n);
    s = _blocks.in(s);
    out = _blocks.out(out);
    for (int g = 0; g < 2; ++g) {
        if (_selection[g] != _lastSelection[g]) {
            _gain[g] = _selection[g] == 1.0 ? 1.0 : 0.0;
            _lastSelection[g] = _selection[g];
        }
    }
    for (std::int64_t i = 0; i < n; ++i) {
        const double a = s[i] * _gain[0];
        const double b = a * 0.5;
        const double c = 1.0 - b;
        const double d = c * _gain[1];
        out[i] = d > 0.0 ? 1.0 : 0.0;
    }
    clock.sampleCounter += n;
}

} // namespace GRAPH::post
