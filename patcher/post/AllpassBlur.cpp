#include "patcher/post/AllpassBlur.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime/SimdClones.h"

namespace GRAPH::post {

namespace {

constexpr const char* bufferNames[16] = {
    "allpass_tilde_01_feedForward_bufferobj", "allpass_tilde_01_feedBack_bufferobj",
    "allpass_tilde_02_feedForward_bufferobj", "allpass_tilde_02_feedBack_bufferobj",
    "allpass_tilde_03_feedForward_bufferobj", "allpass_tilde_03_feedBack_bufferobj",
    "allpass_tilde_04_feedForward_bufferobj", "allpass_tilde_04_feedBack_bufferobj",
    "allpass_tilde_05_feedForward_bufferobj", "allpass_tilde_05_feedBack_bufferobj",
    "allpass_tilde_06_feedForward_bufferobj", "allpass_tilde_06_feedBack_bufferobj",
    "allpass_tilde_07_feedForward_bufferobj", "allpass_tilde_07_feedBack_bufferobj",
    "allpass_tilde_08_feedForward_bufferobj", "allpass_tilde_08_feedBack_bufferobj",
};

constexpr const char* numberBoxIds[4] = {"POST/EXT/Blur~/number_obj-35", "POST/EXT/Blur~/number_obj-57",
                                         "POST/EXT/Blur~/number_obj-67", "POST/EXT/Blur~/number_obj-75"};
constexpr const char* toggleId = "POST/EXT/Blur~/toggle_obj-44";

// The blur's loops on the widest vectors the CPU has.
#define QVL_POST_CLONES QVL_SIMD_CLONES("arch=x86-64-v4", "avx2", "default")

// out[i] = a[i] + 0.5 b[i]
QVL_POST_CLONES
void addHalf(const double* __restrict a, const double* __restrict b, double* __restrict out, std::int64_t n) noexcept
{
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = a[i] + 0.5 * b[i];
}

// The longest run of allpass samples computed side by side.
constexpr std::int32_t maxRun = 256;

// The longest delay setting of any stage: 5.5 ms less a cosine.
constexpr double longestSettingMs = 6.5;

// Stage gains of instances 01 .. 08.
constexpr double stageGain[8] = {0.625, 0.625, 0.75, 0.75, 0.625, 0.625, 0.75, 0.75};

// cosine[i] = cos(6.28 phase[i]), the phases given in place. Within a block the
// phase moves by less than a few hundredths of a turn, so each cosine is that of
// the first phase turned by a small angle d: cos(a + d) = cos a cos d - sin a sin d,
// with cos d and sin d from their series (terms left out below 1e-19). This is
// the cosine to within a few units in the last place, at one std::cos / std::sin
// per block. A block whose phases wrap, or move further, takes std::cos per sample.
QVL_POST_CLONES
void turnedCosine(double a, double cosA, double sinA, double* x, std::int64_t n) noexcept
{
    for (std::int64_t i = 0; i < n; ++i) {
        const double d = 6.28 * x[i] - a;
        const double d2 = d * d;
        const double c =
            1.0 + d2 * (-1.0 / 2 +
                        d2 * (1.0 / 24 +
                              d2 * (-1.0 / 720 + d2 * (1.0 / 40320 + d2 * (-1.0 / 3628800 + d2 * (1.0 / 479001600))))));
        const double s =
            d * (1.0 +
                 d2 * (-1.0 / 6 +
                       d2 * (1.0 / 120 + d2 * (-1.0 / 5040 + d2 * (1.0 / 362880 + d2 * (-1.0 / 39916800 +
                                                                                        d2 * (1.0 / 6227020800.0)))))));
        x[i] = cosA * c - sinA * s;
    }
}

// The longest delay a working ring of `length` samples serves with runs of up to
// maxRun samples read side by side.
constexpr std::int64_t ringReach(std::int64_t length) noexcept { return length - maxRun - 2; }

// The delay in samples of a setting in ms, clamped to [0, maxDelay] and then to
// [1, longest] (NaN stays).
inline double lineDelay(double ms, double sampleRate, double longest) noexcept
{
    double D = ms * sampleRate * 0.001;
    D = D > static_cast<double>(AllpassTilde::maxDelay) ? static_cast<double>(AllpassTilde::maxDelay) : D;
    D = D < 0.0 ? 0.0 : D;
    return D > longest ? longest : (D < 1.0 ? 1.0 : D);
}

typedef double FourSettings __attribute__((vector_size(32)));

// The smallest of n delay settings base + sign * modulation[j] (ms); NaN when one
// of them is not finite.
// Eight running minima and sums side by side, so that no comparison or sum waits
// on the one before: each sum stays +0 until a NaN, and the minima differ from one
// running minimum only in which of two equal zeros they keep, which the +0 added
// at the end makes +0 either way: the same result (a NaN where one was). The eight
// in two vectors of four.
QVL_POST_CLONES
double shortestSetting(double base, double sign, const double* modulation, std::int64_t n) noexcept
{
    constexpr std::int64_t width = 8;
    const double ms0 = base + sign * modulation[0];
    FourSettings lo[2], bad[2];
    for (std::size_t h = 0; h < 2; ++h) {
        lo[h] = FourSettings{ms0, ms0, ms0, ms0};
        bad[h] = FourSettings{};
    }
    std::int64_t j = 0;
    for (; j + width <= n; j += width)
        for (std::size_t h = 0; h < 2; ++h) {
            FourSettings m;
            __builtin_memcpy(&m, modulation + j + 4 * static_cast<std::int64_t>(h), sizeof m);
            const FourSettings x = base + sign * m;
            lo[h] = x < lo[h] ? x : lo[h];
            bad[h] += x * 0.0; // NaN from NaN and +-Inf
        }
    double low = lo[0][0], sum = bad[0][0];
    for (; j < n; ++j) {
        const double ms = base + sign * modulation[j];
        low = ms < low ? ms : low;
        sum += ms * 0.0;
    }
    for (std::size_t k = 1; k < width; ++k) {
        low = lo[k / 4][k % 4] < low ? lo[k / 4][k % 4] : low;
        sum += bad[k / 4][k % 4];
    }
    return low + sum;
}

// The outputs of a run of allpass samples that read only what was written before
// the run (finite delay settings) are y[j] = f - g (x - b), f and b read (linear
// interpolation) from the input and output lines at the sample's clamped delay: the
// same arithmetic as a read of the lines, with 32-bit positions so that it runs
// vectorised, in two passes.
//
// First the read positions, from the settings base + sign * modulation[j] ms: the
// index below the sample's clamped delay (before the wrap into the lines) and its
// fraction; and, in the same pass, the least and greatest distance of those
// indices from their samples.
struct RunPositions {
    std::int32_t first, last;
};

// One sample's index below its read position and the fraction, the sample at
// `at` = (reader + j) AND wrap in lines of `length` samples.
inline __attribute__((always_inline)) std::int32_t
readBelow(double ms, double sampleRate, double longest, std::int32_t length, std::int32_t at, double& fraction) noexcept
{
    constexpr auto most = static_cast<double>(AllpassTilde::maxDelay);
    const double D = std::max(std::min(ms * sampleRate * 0.001, most), 0.0);
    const double d = std::min(std::max(D, 1.0), longest);
    const double r = static_cast<double>(length + at) - d; // > 0
    const auto i0 = static_cast<std::int32_t>(r);
    fraction = r - static_cast<double>(i0);
    return i0;
}

// A sample's output from its two reads, and its input and output into the lines
// (a non-finite sample as 0).
inline __attribute__((always_inline)) void settle(double f, double b, double g, double x, double& y, double& toA,
                                                  double& toC) noexcept
{
    constexpr double most = std::numeric_limits<double>::max();
    const double out = f - g * (x - b);
    y = out;
    toA = std::fabs(x) <= most ? x : 0.0;
    toC = std::fabs(out) <= most ? out : 0.0;
}
QVL_POST_CLONES
RunPositions allpassPositions(std::int32_t wrap, std::int32_t reader, double base, double sign,
                              const double* __restrict modulation, double sampleRate, double longest,
                              std::int32_t* __restrict below, double* __restrict fraction, std::int32_t n) noexcept
{
    std::int32_t first = std::numeric_limits<std::int32_t>::max(), last = std::numeric_limits<std::int32_t>::min();
    for (std::int32_t j = 0; j < n; ++j) {
        const std::int32_t i0 =
            readBelow(base + sign * modulation[j], sampleRate, longest, wrap + 1, (reader + j) & wrap, fraction[j]);
        below[j] = i0;
        first = std::min(first, i0 - j);
        last = std::max(last, i0 - j);
    }
    return {first, last};
}

// Then the outputs, where sample j reads the lines at j or j + 1 (at j + 1 where
// below[j] - j is not `first`) and the one after it, a and c pointing at the run's
// first such position: the same values read from consecutive samples rather than
// gathered. In the same pass each input goes into the input line at toA and each
// output into the output line at toC (a non-finite sample as 0): places that no
// read of the run touches, since every delay of the run exceeds its length.
QVL_POST_CLONES
void allpassRunConsecutive(const double* __restrict a, const double* __restrict c, const std::int32_t* __restrict below,
                           std::int32_t first, const double* __restrict fraction, double g, const double* __restrict in,
                           double* __restrict y, double* __restrict toA, double* __restrict toC,
                           std::int32_t n) noexcept
{
    for (std::int32_t j = 0; j < n; ++j) {
        const bool step = below[j] - j != first;
        const double a0 = a[j], a1 = a[j + 1], a2 = a[j + 2];
        const double c0 = c[j], c1 = c[j + 1], c2 = c[j + 2];
        const double fa = step ? a1 : a0, ga = step ? a2 : a1;
        const double fc = step ? c1 : c0, gc = step ? c2 : c1;
        const double f = fa + fraction[j] * (ga - fa);
        const double b = fc + fraction[j] * (gc - fc);
        settle(f, b, g, in[j], y[j], toA[j], toC[j]);
    }
}

// The same in one pass with the positions, for a run whose `first` is guessed:
// answers whether each sample's read did lie at first + j or one past it (the
// outputs are those of the two passes then, and of no use otherwise).
QVL_POST_CLONES
bool allpassRunSwept(const double* __restrict a, const double* __restrict c, std::int32_t wrap, std::int32_t reader,
                     std::int32_t first, double base, double sign, const double* __restrict modulation,
                     double sampleRate, double longest, double g, const double* __restrict in, double* __restrict y,
                     double* __restrict toA, double* __restrict toC, std::int32_t n) noexcept
{
    std::uint32_t astray = 0;
    for (std::int32_t j = 0; j < n; ++j) {
        double fraction;
        const std::int32_t i0 =
            readBelow(base + sign * modulation[j], sampleRate, longest, wrap + 1, (reader + j) & wrap, fraction);
        const auto off = static_cast<std::uint32_t>(i0 - j - first);
        astray |= off > 1u ? 1u : 0u;
        const bool step = off != 0u;
        const double a0 = a[j], a1 = a[j + 1], a2 = a[j + 2];
        const double c0 = c[j], c1 = c[j + 1], c2 = c[j + 2];
        const double fa = step ? a1 : a0, ga = step ? a2 : a1;
        const double fc = step ? c1 : c0, gc = step ? c2 : c1;
        settle(fa + fraction * (ga - fa), fc + fraction * (gc - fc), g, in[j], y[j], toA[j], toC[j]);
    }
    return astray == 0u;
}

// The outputs from any positions, gathered; the stores as above.
QVL_POST_CLONES
void allpassRunGathered(const double* __restrict a, const double* __restrict c, std::int32_t wrap,
                        const std::int32_t* __restrict below, const double* __restrict fraction, double g,
                        const double* __restrict in, double* __restrict y, double* __restrict toA,
                        double* __restrict toC, std::int32_t n) noexcept
{
    for (std::int32_t j = 0; j < n; ++j) {
        const std::int32_t p0 = below[j] & wrap, p1 = (below[j] + 1) & wrap;
        const double f = a[p0] + fraction[j] * (a[p1] - a[p0]);
        const double b = c[p0] + fraction[j] * (c[p1] - c[p0]);
        settle(f, b, g, in[j], y[j], toA[j], toC[j]);
    }
}

// A run of 1 to maxRun samples, reading only what was written before the run and
// writing its inputs and outputs into the lines from the reader on: read from
// consecutive samples when the run's read positions advance one a sample but for
// single steps and stay clear of the lines' ends (a slowly swept delay: nearly
// always), gathered otherwise. The same outputs either way.
void allpassRun(double* a, double* c, std::int32_t wrap, std::int32_t ringWrap, std::int32_t reader, double g,
                const DelaySweep& sweep, const double* in, double sampleRate, double longest, double* y,
                std::int32_t n) noexcept
{
    // A slowly swept delay's read positions stand one a sample apart but for single
    // steps, from the least of the first's and the last's: the run in one pass from
    // there, if every sample read where that supposes.
    const auto belowAt = [&](std::int32_t j, double& fraction) {
        return readBelow(sweep.base + sweep.sign * sweep.modulation[j], sampleRate, longest, wrap + 1,
                         (reader + j) & wrap, fraction);
    };
    double fraction0 = 0.0;
    const std::int32_t guess = std::min(belowAt(0, fraction0), belowAt(n - 1, fraction0) - (n - 1));
    bool inStep = true;
    for (std::int32_t j = 0; j < n && inStep;) {
        const std::int32_t to = (reader + j) & ringWrap;
        const std::int32_t start = (guess + j) & ringWrap;
        const std::int32_t m = std::min({n - j, ringWrap + 1 - to, ringWrap - start - 1});
        if (m > 0) {
            inStep = allpassRunSwept(a + start, c + start, wrap, reader + j, guess + j, sweep.base, sweep.sign,
                                     sweep.modulation + j, sampleRate, longest, g, in + j, y + j, a + to, c + to, m);
            j += m;
        } else { // a sample whose pair may straddle the rings' end, gathered wherever it reads
            double fraction = 0.0;
            const std::int32_t i0 = belowAt(j, fraction);
            allpassRunGathered(a, c, ringWrap, &i0, &fraction, g, in + j, y + j, a + to, c + to, 1);
            ++j;
        }
    }
    // Otherwise (the sweep turning within the run, the lines' positions wrapping) the
    // run again in two passes: it reads nothing the first attempt wrote.
    if (inStep)
        return;
    std::int32_t below[maxRun];
    double fraction[maxRun];
    const RunPositions p = allpassPositions(wrap, reader, sweep.base, sweep.sign, sweep.modulation, sampleRate, longest,
                                            below, fraction, n);
    const bool gathered = p.last - p.first > 1;
    // Pieces whose stores lie one after another, split where they reach the end of
    // the rings; read consecutively within a piece up to where the samples read (two
    // past the last) reach the end, the one or two samples whose pairs may straddle
    // it gathered.
    for (std::int32_t j = 0; j < n;) {
        const std::int32_t to = (reader + j) & ringWrap;
        std::int32_t m = std::min(n - j, ringWrap + 1 - to);
        const std::int32_t start = (p.first + j) & ringWrap;
        if (!gathered)
            m = std::min(m, ringWrap - start - 1);
        if (m > 0 && !gathered) {
            allpassRunConsecutive(a + start, c + start, below + j, p.first + j, fraction + j, g, in + j, y + j, a + to,
                                  c + to, m);
        } else {
            m = std::max(m, 1);
            allpassRunGathered(a, c, ringWrap, below + j, fraction + j, g, in + j, y + j, a + to, c + to, m);
        }
        j += m;
    }
}

// Takes the four phasors' sums where none left [0, 1] after the first sample.
QVL_POST_CLONES
bool finishPhases(double (&phase)[4], const double (&sum)[4], double* const (&out)[4], std::int64_t n) noexcept
{
    int outside = 0;
    for (std::size_t k = 0; k < 4; ++k)
        for (std::int64_t i = 1; i < n; ++i)
            outside |= out[k][i] >= 0.0 && out[k][i] <= 1.0 ? 0 : 1;
    if (outside != 0)
        return false;
    for (std::size_t k = 0; k < 4; ++k)
        phase[k] = sum[k];
    return true;
}

// out[i] = start + i r
QVL_POST_CLONES
void evenSteps(double start, double r, double* out, std::int64_t n) noexcept
{
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = start + static_cast<double>(i) * r;
}

// The four phasors' phases over a block where none wraps after the first sample
// (nearly always): the first wrapped as ever, then running sums alone, the four in
// the lanes of one vector, so that each sample waits on one addition. Answers false,
// leaving `phase` alone, where a sum leaves [0, 1] or is NaN (the block is then
// stepped with its wraps).
QVL_POST_CLONES
bool runningPhases(double (&phase)[4], const double (&step)[4], double* const (&out)[4], std::int64_t n) noexcept
{
    if (n <= 0)
        return false;
    double sum[4];
    for (std::size_t k = 0; k < 4; ++k) {
        double p = phase[k];
        p = p < 0.0 ? p + 1.0 : p;
        sum[k] = p > 1.0 ? p - 1.0 : p;
    }
    // Nearly always each phasor's sums stay within one binade: then they need not
    // wait on one another, and from a phase below 1 they stay inside (0, 1).
    double end[4];
    bool each = true;
    for (std::size_t k = 0; k < 4 && each; ++k)
        each = sum[k] < 1.0 && binadeSums(sum[k], step[k], out[k], n, end[k]);
    if (each) {
        for (std::size_t k = 0; k < 4; ++k)
            phase[k] = end[k];
        return true;
    }
    double s0 = sum[0], s1 = sum[1], s2 = sum[2], s3 = sum[3];
    double* o0 = out[0];
    double* o1 = out[1];
    double* o2 = out[2];
    double* o3 = out[3];
    for (std::int64_t i = 0; i < n; ++i) {
        o0[i] = s0;
        o1[i] = s1;
        o2[i] = s2;
        o3[i] = s3;
        s0 += step[0];
        s1 += step[1];
        s2 += step[2];
        s3 += step[3];
    }
    sum[0] = s0, sum[1] = s1, sum[2] = s2, sum[3] = s3;
    return finishPhases(phase, sum, out, n);
}

} // namespace

bool binadeSums(double start, double step, double* out, std::int64_t n, double& end) noexcept
{
    if (n <= 0 || !(start >= std::numeric_limits<double>::min()) || !std::isfinite(start) || !std::isfinite(step))
        return false;
    // start lies in [low, high) = [2^(e-1), 2^e), where doubles are multiples of one
    // unit. For p there, p + step is p + r plus less than half a unit, r = (start +
    // step) - start (exact: a multiple of the unit, as is every p), so it rounds to
    // p + r wherever p + r stays a unit or more inside the binade. Then the sums are
    // start + i r exactly: i r is a whole number of units below 2^52 of them. A sum
    // exactly halfway between two doubles would round by the last bit of p, and a
    // step that changes nothing leaves every sum at start.
    int e = 0;
    std::frexp(start, &e);
    const double low = std::ldexp(0.5, e), high = std::ldexp(1.0, e), unit = std::ldexp(1.0, e - 53);
    const double r = (start + step) - start;
    if (r != 0.0) {
        const double beyond = start + static_cast<double>(n + 1) * r; // rounded the way it goes: a bound
        if (!(std::fabs(step - r) < 0.5 * unit) || !(beyond >= low + unit) || !(beyond < high))
            return false;
    }
    evenSteps(start, r, out, n);
    end = start + static_cast<double>(n) * r;
    return true;
}

void blockCosine(double* x, std::int64_t n, bool wrapped) noexcept
{
    constexpr double maxTurn = 0.25; // radians from the first phase
    const double a = 6.28 * x[0];
    const double span = std::max(std::fabs(6.28 * x[n - 1] - a), std::fabs(6.28 * x[n / 2] - a));
    if (wrapped || !(span <= maxTurn)) {
        for (std::int64_t i = 0; i < n; ++i)
            x[i] = std::cos(6.28 * x[i]);
        return;
    }
    turnedCosine(a, std::cos(a), std::sin(a), x, n);
}

// ---------------------------------------------------------------------------
// allpass~

void AllpassTilde::initialize(const char* feedForwardName, const char* feedBackName)
{
    _feedForward.initialize(feedForwardName);
    _feedBack.initialize(feedBackName);
}

void AllpassTilde::allpass_tilde_dspsetup()
{
    _feedForward.setup(maxDelay);
    _feedBack.setup(maxDelay);
}

void AllpassTilde::setWorkingSpan(std::int64_t longestDelay) noexcept
{
    clearSignals();
    const std::int64_t ring = longestDelay > 0 ? nextPowerOfTwo(longestDelay + maxRun + 2) : 0;
    _ring = ring > 0 && ring < _feedForward.length() && ring < _feedBack.length() ? ring : 0;
}

void AllpassTilde::perform(const double* delayMs, const double* in, double* out, std::int64_t n,
                           double sampleRate) noexcept
{
    // 0 + 1 x is x but for the sign of a zero, which the clamp to the shortest
    // delay makes no difference to.
    performSwept(DelaySweep{0.0, 1.0, delayMs}, in, out, n, sampleRate);
}

void AllpassTilde::performSwept(const DelaySweep& sweep, const double* in, double* out, std::int64_t n,
                                double sampleRate) noexcept
{
    const double g = gain;
    const auto delayMs = [&sweep](std::int64_t k) { return sweep.base + sweep.sign * sweep.modulation[k]; };
    DelayBuffer& ff = _feedForward;
    DelayBuffer& fb = _feedBack;
    // One sample as the two lines' own reads and writes take it.
    auto step = [&](std::int64_t i) {
        double D = delayMs(i) * sampleRate * 0.001;
        if (D > static_cast<double>(maxDelay))
            D = static_cast<double>(maxDelay);
        if (D < 0.0)
            D = 0.0;
        const double x = in[i];
        const double f = ff.read(D);
        const double b = fb.read(D);
        const double y = f - g * (x - b);
        // Nothing non-finite enters the stores, so the recursion cannot keep it.
        ff.write(std::isfinite(x) ? x : 0.0);
        fb.write(std::isfinite(y) ? y : 0.0);
        out[i] = y;
    };
    std::int64_t i = 0;
    // Until both lines hold a sample (shortest delay 1 from then on), or when they
    // do not run side by side, sample by sample through the lines.
    for (; i < n && ff.reader() == ff.writer(); ++i)
        step(i);
    double* a = ff.samples();
    double* c = fb.samples();
    const std::int64_t whole = ff.length();
    if (a == nullptr || c == nullptr || whole < 2 || fb.length() != whole || ff.reader() != fb.reader() ||
        ff.writer() != fb.writer() || ff.maxDelay() != fb.maxDelay() || ff.maxDelay() > whole) {
        for (; i < n; ++i)
            step(i);
        return;
    }
    // The same reads, the position and its fraction shared by the two lines. The
    // positions run over the whole lines as ever; the samples are stored at those
    // positions, or where working rings are set, at the positions within the rings
    // (the lines' length a multiple of theirs, and no delay longer than they hold).
    const std::int64_t wrap = whole - 1;
    const bool inRings = _ring > 0 && _ring < whole;
    const std::int64_t ringWrap = inRings ? _ring - 1 : wrap;
    const double longest = static_cast<double>(inRings ? std::min(ringReach(_ring), ff.maxDelay()) : ff.maxDelay());
    std::int64_t reader = ff.reader();
    std::int64_t writer = ff.writer();
    // One sample, reading what the samples before it wrote.
    auto single = [&](std::int64_t k) {
        const double d = lineDelay(delayMs(k), sampleRate, longest);
        const double x = in[k];
        double y;
        if (d == d) {
            const double r = static_cast<double>(whole + reader) - d; // > 0
            const auto i0 = static_cast<std::int64_t>(r);
            const double frac = r - static_cast<double>(i0);
            const std::int64_t p0 = i0 & ringWrap, p1 = (i0 + 1) & ringWrap;
            const double f = a[p0] + frac * (a[p1] - a[p0]);
            const double b = c[p0] + frac * (c[p1] - c[p0]);
            y = f - g * (x - b);
        } else {
            // NaN: the read is NaN whatever the samples.
            ff.setIndices(reader, writer);
            fb.setIndices(reader, writer);
            y = ff.read(d) - g * (x - fb.read(d));
        }
        a[reader & ringWrap] = std::isfinite(x) ? x : 0.0;
        c[reader & ringWrap] = std::isfinite(y) ? y : 0.0;
        out[k] = y;
        writer = reader;
        if (++reader >= whole)
            reader = 0;
    };
    // Runs of samples whose delays all exceed the run's length read only samples
    // written before the run: their outputs are computed first, in a loop without
    // a dependence from one sample to the next, and then the run is written.
    const bool runs = longest + static_cast<double>(maxRun) <= static_cast<double>(ringWrap);
    // Outputs in place of their inputs are held apart until the run's inputs are read.
    const bool apart = out + n <= in || in + n <= out;
    double held[maxRun];
    while (i < n) {
        std::int64_t run = std::min<std::int64_t>(n - i, maxRun);
        // A non-finite setting (rare) goes sample by sample.
        const double shortest =
            runs ? lineDelay(shortestSetting(sweep.base, sweep.sign, sweep.modulation + i, run), sampleRate, longest)
                 : 0.0;
        run = shortest == shortest ? std::min(run, static_cast<std::int64_t>(shortest) - 1) : 0;
        if (run < 8) {
            for (const std::int64_t end = std::min(n, i + 8); i < end;)
                single(i++);
            continue;
        }
        double* y = apart ? out + i : held;
        allpassRun(a, c, static_cast<std::int32_t>(wrap), static_cast<std::int32_t>(ringWrap),
                   static_cast<std::int32_t>(reader), g, DelaySweep{sweep.base, sweep.sign, sweep.modulation + i},
                   in + i, sampleRate, longest, y, static_cast<std::int32_t>(run));
        if (!apart)
            std::copy(held, held + run, out + i);
        writer = (reader + run - 1) & wrap;
        reader = (reader + run) & wrap;
        i += run;
    }
    ff.setIndices(reader, writer);
    fb.setIndices(reader, writer);
}

// ---------------------------------------------------------------------------
// Blur~

void Subpatcher_3335::initialize(ClockPort* port)
{
    clock = SectionClock{port};
    for (int k = 0; k < 8; ++k) {
        _allpass[k].initialize(bufferNames[2 * k], bufferNames[2 * k + 1]);
        _allpass[k].gain = stageGain[k];
    }
    for (auto& lp : _lowpass)
        lp.cutoff = 2000.0;
    for (int k = 0; k < 4; ++k) {
        _phase[k] = 0.0;
        _rate[k] = 1.0;
        _range[k] = 1.0;
        _numberValue[k] = 0.0;
        _numberFormat[k] = 6;
    }
    _divisor = 10.0;
    _toggle = 0.0;
    _metroOn = 0.0;
    _lastTick = _nextTick = -1.0;
    _setUp = false;
    muted = 1;
}

void Subpatcher_3335::objects_init(const SeedSource& seeds)
{
    for (auto& ap : _allpass)
        ap.allpass_tilde_dspsetup();
    for (int k = 0; k < 4; ++k) {
        const double x = seeds ? seeds() : clockSeed();
        seedRandomState(x, _generator[k]);
        _numberFormat[k] = 6;
    }
}

void Subpatcher_3335::prepareToProcess(double sampleRate, std::int64_t maxBlockSize, bool force)
{
    _blocks.ensure(maxBlockSize);
    const bool changed = clock.store(sampleRate, maxBlockSize) || force;
    if (!_setUp || changed) {
        // The stages' delays swing no further than longestSettingMs (a cosine of a
        // phase, or NaN, never leaves [-1, 1]), so their lines run as short rings.
        const double reach = std::ceil(longestSettingMs * sampleRate * 0.001) + 1.0;
        const std::int64_t longest =
            reach > 0.0 && reach < static_cast<double>(AllpassTilde::maxDelay) ? static_cast<std::int64_t>(reach) : 0;
        for (auto& ap : _allpass) {
            ap.allpass_tilde_dspsetup();
            ap.setWorkingSpan(longest);
        }
        for (auto& lp : _lowpass)
            lp.reset();
        _setUp = true;
    }
}

DataRef* Subpatcher_3335::dataRefAt(std::size_t index) noexcept
{
    if (index >= dataRefCount)
        return nullptr;
    AllpassTilde& ap = _allpass[index / 2];
    return &(index % 2 == 0 ? ap.feedForward() : ap.feedBack()).dataRef();
}

void Subpatcher_3335::phasors(double* const (&cosine)[4], std::int64_t n) noexcept
{
    // The phases first, stepped and wrapped as always, in place of their cosines. The
    // four phasors side by side: their running sums do not wait for one another.
    double phase[4], step[4];
    bool wrapped[4] = {false, false, false, false};
    for (int k = 0; k < 4; ++k) {
        phase[k] = _phase[k];
        step[k] = _rate[k] * clock.invSampleRate;
    }
    if (!runningPhases(phase, step, cosine, n))
        for (std::int64_t i = 0; i < n; ++i)
            for (int k = 0; k < 4; ++k) {
                double p = phase[k];
                p = p < 0.0 ? p + 1.0 : p;
                p = p > 1.0 ? p - 1.0 : p;
                wrapped[k] = wrapped[k] || (i > 0 && p != phase[k]);
                cosine[k][i] = p;
                phase[k] = p + step[k];
            }
    for (int k = 0; k < 4; ++k) {
        _phase[k] = phase[k];
        if (n > 0)
            blockCosine(cosine[k], n, wrapped[k]);
    }
}

void Subpatcher_3335::process(const double* in1, const double* in2, double* out1, double* out2, std::int64_t n) noexcept
{
    clock.beginBlock(n);
    _blocks.bind(in1, in2, out1, out2);
    double* cos1 = _blocks[0];
    double* cos2 = _blocks[1];
    double* cos3 = _blocks[2];
    double* cos4 = _blocks[3];
    double* other = _blocks[4];
    double* t = _blocks[5];
    double* A = _blocks[6];
    double* B = _blocks[7];
    double* C = _blocks[8];
    double* D = _blocks[9];
    const double sr = clock.sampleRate;

    // The two chains' low-passes side by side (their recursions do not wait for
    // each other): each pair once both chains have reached it. The stages' order
    // within a chain is as ever; cos1 holds a chain's signal once read.
    OnePole* pair[2];
    const double* pairIn[2];
    double* pairOut[2];
    const auto lowpassPair = [&](int first, const double* firstIn, double* firstOut, int second, const double* secondIn,
                                 double* secondOut) noexcept {
        pair[0] = &_lowpass[first];
        pair[1] = &_lowpass[second];
        pairIn[0] = firstIn;
        pairIn[1] = secondIn;
        pairOut[0] = firstOut;
        pairOut[1] = secondOut;
        OnePole::performBank(pair, pairIn, pairOut, 2, n, sr);
    };

    // The settings come straight from the cosines (the held ones from zeros), and no
    // stage runs in place: each writes a block other than the one it reads.
    const double* zero = _blocks.zero();
    double* const cosines[4] = {cos1, cos2, cos3, cos4};
    phasors(cosines, n);
    _allpass[1].performSwept({4.5, 1.0, cos1}, in1, A, n, sr);    // stage 1
    _allpass[5].performSwept({4.5, 1.0, cos2}, in2, t, n, sr);    // stage 3
    _allpass[4].performSwept({5.5, -1.0, cos1}, t, other, n, sr); // stage 4
    _allpass[0].performSwept({5.5, -1.0, cos2}, A, cos1, n, sr);  // stage 2
    lowpassPair(1, other, B, 0, cos1, A);

    _allpass[3].performSwept({3.76, 1.0, cos3}, A, t, n, sr);     // stage 5
    _allpass[2].performSwept({4.58, 0.0, zero}, t, other, n, sr); // stage 6
    _allpass[7].performSwept({3.76, 1.0, cos4}, B, cos1, n, sr);  // stage 7
    _allpass[6].performSwept({3.58, 0.0, zero}, cos1, t, n, sr);  // stage 8
    lowpassPair(2, other, C, 3, t, D);
    addHalf(B, C, out2, n);
    addHalf(A, D, out1, n);
    clock.sampleCounter += n;
}

void Subpatcher_3335::clearSignals() noexcept
{
    for (auto& ap : _allpass)
        ap.clearSignals();
    for (auto& lp : _lowpass)
        lp.clearHistory();
}

void Subpatcher_3335::startup() noexcept
{
    clock.refresh();
    if (clock.port)
        clock.port->scheduleClockEvent(this, clocks::loadBang, clock.currentTime);
    if (_metroOn != 0.0)
        metro_on_set(1.0);
}

void Subpatcher_3335::toggle_obj_44_bang() noexcept
{
    _toggle = _toggle == 1.0 ? 0.0 : 1.0;
    metro_on_set(_toggle);
}

void Subpatcher_3335::metro_on_set(double v) noexcept
{
    _metroOn = v;
    if (clock.port == nullptr)
        return;
    clock.port->flushClockEvents(this, clocks::metroTick);
    if (v != 0.0)
        clock.port->scheduleClockEvent(this, clocks::metroTick, clock.currentTime);
}

void Subpatcher_3335::numberBoxSet(int k, double v) noexcept
{
    _numberValue[k] = _numberFormat[k] == 6 ? v : std::trunc(v);
    _rate[k] = _divisor != 0.0 ? _numberValue[k] / _divisor : 0.0;
}

void Subpatcher_3335::random_rates_bang() noexcept
{
    for (int k = 3; k >= 0; --k)
        numberBoxSet(k, xoshiroUnit(_generator[k]) * _range[k]);
}

void Subpatcher_3335::onClock(double timeMs, std::int32_t clockIndex, double)
{
    clock.updateTime(timeMs);
    if (clockIndex == clocks::loadBang) {
        toggle_obj_44_bang();
    } else if (clockIndex == clocks::metroTick) {
        random_rates_bang();
        if (clock.port)
            clock.port->flushClockEvents(this, clocks::metroTick);
        if (_metroOn != 0.0) {
            _lastTick = clock.currentTime;
            _nextTick = clock.currentTime + 1000.0;
            if (clock.port)
                clock.port->scheduleClockEvent(this, clocks::metroTick, clock.currentTime + 1000.0);
        }
    }
}

bool Subpatcher_3335::processNumMessage(std::uint32_t tag, std::uint32_t objectId, double value) noexcept
{
    if (tag == hashString("valin")) {
        if (objectId == hashString(toggleId)) {
            _toggle = value != 0.0 ? 1.0 : 0.0;
            metro_on_set(_toggle);
            return true;
        }
        for (int k = 0; k < 4; ++k)
            if (objectId == hashString(numberBoxIds[k])) {
                numberBoxSet(k, value);
                return true;
            }
    } else if (tag == hashString("format")) {
        for (int k = 0; k < 4; ++k)
            if (objectId == hashString(numberBoxIds[k])) {
                _numberFormat[k] = truncToInt64(std::clamp(value, 0.0, 6.0));
                return true;
            }
    }
    return false;
}

} // namespace GRAPH::post
