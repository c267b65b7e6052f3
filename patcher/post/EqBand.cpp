/*
 * Designs biquad coefficients and runs stereo EQ bands, singly or as a chain of three or six. A
 * band selects its input (channels or their sum/difference pair), filters it, optionally decodes
 * it and selects its output. Setting lists only change selectors and filter settings; the filters
 * pick these up while processing and redesign after a count-down. When no filter has a change
 * pending, a whole chain runs in one vectorised loop with the same arithmetic; otherwise the bands
 * run one after another. Bands have to be initialized and prepared before they process.
 */
#include "patcher/post/EqBand.h"

#include <algorithm>
#include <cmath>

#include "patcher/common/PathLanes.h"
#include "patcher/common/SignalBlocks.h"
#include "runtime/RuntimeBasics.h"

namespace GRAPH::post {

// ---------------------------------------------------------------------------
// Sum/difference matrix

void SumDifferenceMatrix::prepareToProcess(double sampleRate, std::int64_t maxBlockSize)
{
    _blocks.ensure(maxBlockSize);
    clock.store(sampleRate, maxBlockSize);
}

// out1 receives factor * (in1 + in2) and out2 factor * (in1 - in2). Both go through one scratch
// block, so the difference must be scaled out before the sum is formed.
void SumDifferenceMatrix::msmatrix_perform(const double* in1, const double* in2, double* out1, double* out2,
                                           std::int64_t n) noexcept
{
    clock.beginBlock(n);
    _blocks.bind(in1, in2, out1, out2);
    double* buffer = _blocks[0];
    signalsubtractor_perform(in1, in2, buffer, n);
    scale_perform(factor, buffer, out2, n);
    signaladder_perform(in1, in2, buffer, n);
    scale_perform(factor, buffer, out1, n);
    clock.sampleCounter += n;
}

// ---------------------------------------------------------------------------
// Coefficient designer

bool designBiquad(std::int64_t type, double frequency, double gain, double q, double fs,
                  BiquadCoefficients& out) noexcept
{
    // An unknown type is refused before anything is written, so `out` keeps its former
    // coefficients.
    if (type < 0 || type > 15)
        return false;
    // Limits the frequency to 1 Hz .. half the sample rate. A NaN also ends at 1 Hz, because
    // std::max keeps its first argument when the comparison fails.
    const double f = frequency > fs * 0.5 ? fs * 0.5 : std::max(1.0, frequency);
    const double w = 6.283185307179586 / fs * f;
    const double c = std::cos(w);
    const double s = std::sin(w);
    // Keeps a zero or negative Q from dividing by zero or turning alpha negative.
    const double qq = std::max(q, 1e-9);
    const double alpha = s * 0.5 / qq;
    // I, K and L are already divided by 1 + alpha, so the leading feedback coefficient is 1 and is
    // not stored. For 12000 Hz at 48000 Hz and Q 0.5: c = 0, s = 1, alpha = 1, I = 0.5, K = 0, L =
    // 0, and the low-pass becomes 0.25, 0.5, 0.25, which passes a constant signal at gain 1.
    const double I = 1.0 / (1.0 + alpha);
    const double K = -2.0 * c * I;
    const double L = (1.0 - alpha) * I;
    const double A = gain > 0.0 ? std::sqrt(gain) : 0.0;
    const double C = gain > 0.0 ? 1.0 / gain : 0.0;
    // For a positive gain this equals gain * I, the factor of the types that scale their output:
    // gain 2 with alpha 1 gives 1 / (0.5 + 0.5) = 1.
    const double M = 1.0 / (alpha * C + C);
    const double G = gain;

    BiquadCoefficients k;
    // Most types share this feedback pair, since their gain touches just the forward side; the
    // peak and shelf cases replace it.
    k.b1 = K;
    k.b2 = L;
    auto forward = [&k](double a0, double a1, double a2) {
        k.a0 = a0;
        k.a1 = a1;
        k.a2 = a2;
    };
    switch (type) {
    case LowPass: forward((1.0 - c) / 2.0 * I, (1.0 - c) * I, (1.0 - c) / 2.0 * I); break;
    case HighPass: forward((1.0 + c) / 2.0 * I, -(1.0 + c) * I, (1.0 + c) / 2.0 * I); break;
    case BandPass: forward(alpha * I, 0.0, -alpha * I); break;
    case BandStop: forward(I, K, I); break;
    // The forward side takes alpha * A and the feedback side alpha / A, so the gain at the centre
    // is A * A, the requested linear gain. With c = 0, alpha = 1 and gain 4: a0 = 2, a2 = -0.667,
    // b2 = 0.333, and the centre gets 2.667 / 0.667 = 4. At gain 1 both sides agree and the signal
    // passes unchanged.
    case Peak: {
        const double R = A != 0.0 ? 1.0 / A : 0.0;
        const double P = 1.0 / (1.0 + alpha * R);
        forward((1.0 + A * alpha) * P, -2.0 * c * P, (1.0 - A * alpha) * P);
        k.b1 = -2.0 * c * P;
        k.b2 = (1.0 - alpha * R) * P;
        break;
    }
    case LowShelf:
    case HighShelf: {
        // A high Q with a strong gain makes t negative: gain 4 (A = 2) and Q 10 give 0.5 - 1 =
        // -0.5. The slope term is then held at 0, as the root would be NaN. The two shelves differ
        // in the signs before c, which swaps the raised end of the spectrum.
        const double t = (A * A + 1.0) / qq - (A - 1.0) * (A - 1.0);
        const double r = t > 0.0 ? std::sqrt(t) : 0.0;
        const double S = r * s;
        if (type == LowShelf) {
            const double N = 1.0 / ((A + 1.0) + (A - 1.0) * c + S);
            forward(A * ((A + 1.0) - (A - 1.0) * c + S) * N, 2.0 * A * ((A - 1.0) - (A + 1.0) * c) * N,
                    A * ((A + 1.0) - (A - 1.0) * c - S) * N);
            k.b1 = -2.0 * ((A - 1.0) + (A + 1.0) * c) * N;
            k.b2 = ((A + 1.0) + (A - 1.0) * c - S) * N;
        } else {
            const double N = 1.0 / ((A + 1.0) - (A - 1.0) * c + S);
            forward(A * ((A + 1.0) + (A - 1.0) * c + S) * N, -2.0 * A * ((A - 1.0) + (A + 1.0) * c) * N,
                    A * ((A + 1.0) + (A - 1.0) * c - S) * N);
            k.b1 = 2.0 * ((A - 1.0) - (A + 1.0) * c) * N;
            k.b2 = ((A + 1.0) - (A - 1.0) * c - S) * N;
        }
        break;
    }
    // Multiplying by qq cancels the division inside alpha, so the centre gain is Q here, where
    // BandPass has 1.
    case ResonantBandPass: forward(alpha * qq * I, 0.0, -alpha * qq * I); break;
    // The forward coefficients are the feedback ones in reverse order, which leaves the level of
    // each frequency alone and turns its phase.
    case AllPass: forward(L, K, 1.0); break;
    case LowPassGain: forward((1.0 - c) / 2.0 * M, (1.0 - c) * M, (1.0 - c) / 2.0 * M); break;
    case HighPassGain: forward((1.0 + c) / 2.0 * M, -(1.0 + c) * M, (1.0 + c) / 2.0 * M); break;
    case BandPassGain: forward(alpha * G * I, 0.0, -alpha * G * I); break;
    case BandStopGain: forward(M, -2.0 * c * M, M); break;
    case ResonantGain: forward(alpha * G * qq * I, 0.0, -alpha * G * qq * I); break;
    case AllPassGain: forward((1.0 - alpha) * M, -2.0 * c * M, G); break;
    default: // Off
        k = BiquadCoefficients{1.0, 0.0, 0.0, 0.0, 0.0};
        break;
    }
    out = k;
    return true;
}

// Remembers the values designed from, so that later settings can be compared with them and
// prepareToProcess() can repeat the design at another rate. Restarting the count-down makes the
// next change wait for reloadCount samples. An out-of-range type leaves the coefficients as they
// were but is still recorded.
void CoefficientDesigner::compute(double f, double g, double q, std::int64_t t, double sampleRate) noexcept
{
    designBiquad(t, f, g, q, sampleRate, coeffs);
    designedRate = sampleRate;
    countdown = reloadCount;
    lastFrequency = f;
    lastGain = g;
    lastQ = q;
    lastType = t;
}

// Keeps the last two inputs and outputs as history and works on local copies. The input is read
// before the output is written, so both may be the same buffer. The check at the end looks at the
// sum of the four values, as one NaN or infinity makes it non-finite; the samples already written
// stay, and the next run starts from rest.
void BiquadState::run(const BiquadCoefficients& c, const double* in, double* out, std::int64_t n) noexcept
{
    double sx1 = x1, sx2 = x2, sy1 = y1, sy2 = y2;
    for (std::int64_t i = 0; i < n; ++i) {
        const double x = in[i];
        const double y = c.a0 * x + c.a1 * sx1 + c.a2 * sx2 - (c.b1 * sy1 + c.b2 * sy2);
        sx2 = sx1;
        sx1 = x;
        sy2 = sy1;
        sy1 = y;
        out[i] = y;
    }
    if (!std::isfinite(sx1 + sx2 + sy1 + sy2)) // a non-finite history never stays
        sx1 = sx2 = sy1 = sy2 = 0.0;
    x1 = sx1;
    x2 = sx2;
    y1 = sy1;
    y2 = sy2;
}

// Splits the block where the coefficients change. The count-down moves just while a change is
// pending and limits redesigns while settings keep moving. With 64 samples left on it and a block
// of 100, samples 0 to 63 use the old coefficients, sample 64 runs right after the redesign, and
// the remaining 35 follow in one go.
void BandFilter::process(const double* in, double* out, std::int64_t n, double sampleRate) noexcept
{
    const FilterSettings& s = settings;
    CoefficientDesigner& d = designer;
    std::int64_t i = 0;
    while (i < n) {
        if (d.changed(s.frequency, s.gain, s.q, s.type)) {
            if (d.countdown > 0) {
                // A pending change: the count-down runs with the old coefficients.
                const std::int64_t run = std::min(d.countdown, n - i);
                d.countdown -= run;
                biquad.run(d.coeffs, in + i, out + i, run);
                i += run;
                continue;
            }
            d.compute(s.frequency, s.gain, s.q, s.type, sampleRate);
            biquad.run(d.coeffs, in + i, out + i, 1);
            ++i;
            continue;
        }
        biquad.run(d.coeffs, in + i, out + i, n - i);
        break;
    }
}

namespace {

typedef double Pair __attribute__((vector_size(16)));

// Two filters that keep their coefficients for the block, over their own
// channels side by side: the same results per channel as BandFilter::process.
// No input may be the other channel's output.
void runSteadyPair(BandFilter& f, BandFilter& g, const double* in1, const double* in2, double* out1, double* out2,
                   std::int64_t n) noexcept
{
    // Lane 0 belongs to f and lane 1 to g. The expression keeps the order of operations of
    // BiquadState::run, on which the equal results depend; a change to one has to be made in the
    // other.
    const BiquadCoefficients& c = f.designer.coeffs;
    const BiquadCoefficients& d = g.designer.coeffs;
    BiquadState& s = f.biquad;
    BiquadState& t = g.biquad;
    const Pair a0 = {c.a0, d.a0}, a1 = {c.a1, d.a1}, a2 = {c.a2, d.a2}, b1 = {c.b1, d.b1}, b2 = {c.b2, d.b2};
    Pair x1 = {s.x1, t.x1}, x2 = {s.x2, t.x2}, y1 = {s.y1, t.y1}, y2 = {s.y2, t.y2};
    for (std::int64_t i = 0; i < n; ++i) {
        const Pair x = {in1[i], in2[i]};
        const Pair y = a0 * x + a1 * x1 + a2 * x2 - (b1 * y1 + b2 * y2);
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        out1[i] = y[0];
        out2[i] = y[1];
    }
    BiquadState* states[2] = {&s, &t};
    for (int k = 0; k < 2; ++k) {
        BiquadState& h = *states[k];
        h.x1 = x1[k];
        h.x2 = x2[k];
        h.y1 = y1[k];
        h.y2 = y2[k];
        if (!std::isfinite(h.x1 + h.x2 + h.y1 + h.y2)) // a non-finite history never stays
            h.x1 = h.x2 = h.y1 = h.y2 = 0.0;
    }
}

// True if the coefficients hold for the whole block. The count-down need not be looked at, since
// it matters only with a change pending.
bool steady(const BandFilter& f) noexcept
{
    const FilterSettings& s = f.settings;
    return !f.designer.changed(s.frequency, s.gain, s.q, s.type);
}

// The mask lanes are as wide as a double, so -1 covers a sample's bits completely and a bitwise
// AND keeps or clears it.
typedef long long PairMask __attribute__((vector_size(16)));

// A selector's lane masks: all ones in `first` for the first signal (1 <= v < 2), in
// `second` for the second (2 <= v < 3); neither for silence.
void selection(double v, int lane, PairMask& first, PairMask& second) noexcept
{
    first[lane] = v >= 1.0 && v < 2.0 ? -1 : 0;
    second[lane] = v >= 2.0 && v < 3.0 ? -1 : 0;
}

// The same ranges as the masks above, as a number: 1.7 gives 1, 2.0 gives 2, and 0, 3 or NaN give
// 0 for silence.
int selection(double v) noexcept { return v >= 1.0 && v < 2.0 ? 1 : (v >= 2.0 && v < 3.0 ? 2 : 0); }

// Per lane the first, the second or +0: the chosen samples' own bits.
[[gnu::always_inline]] inline Pair chosen(PairMask first, PairMask second, Pair a, Pair b) noexcept
{
    return reinterpret_cast<Pair>((first & reinterpret_cast<PairMask>(a)) | (second & reinterpret_cast<PairMask>(b)));
}

// What a band of a chain does with its pair: filters left and right (two filters),
// filters the sum of a sum/difference pair and decodes the pair (one filter), or
// anything its selectors allow.
enum class ChainKind { leftRight, sumDifference, other };

// One band of a chain: its two filters side by side (lane 1 unused in a one-filter
// band) and its selectors' choices per channel.
struct ChainBand {
    Pair a0, a1, a2, b1, b2;
    PairMask inFirst, inSecond;         // input: the channel or the sum/difference pair
    PairMask keep, pass;                // filtered channel 2, or channel 2 as it came (one-filter band)
    PairMask decodeFirst, decodeSecond; // decoded: the filtered pair or its sum/difference
    PairMask outFirst, outSecond;       // output: the band's input or its decoded pair
    ChainKind kind;
};

// The sum/difference pair of a pair, as the matrix forms it (a - b taken as a + (-b),
// the same sum).
[[gnu::always_inline]] inline Pair sumDifference(Pair v) noexcept
{
    const Pair k = {SumDifferenceMatrix::factor, SumDifferenceMatrix::factor};
    const Pair flip = {1.0, -1.0};
    return k * (Pair{v[0], v[0]} + flip * Pair{v[1], v[1]});
}

// One band on one sample pair: its arithmetic as eqband_perform's stages do it.
[[gnu::always_inline]] inline Pair chainStep(const ChainBand& s, ChainKind kind, Pair& x1, Pair& x2, Pair& y1, Pair& y2,
                                             Pair lr) noexcept
{
    // With a kind known at compile time these tests vanish, and the two fixed kinds skip the masks
    // entirely. They are correct only for bands whose selectors eqband_chain_perform has matched
    // to that kind.
    const Pair sd = kind == ChainKind::leftRight ? lr : sumDifference(lr);
    const Pair x = kind == ChainKind::leftRight       ? lr
                   : kind == ChainKind::sumDifference ? sd
                                                      : chosen(s.inFirst, s.inSecond, lr, sd);
    const Pair y = s.a0 * x + s.a1 * x1 + s.a2 * x2 - (s.b1 * y1 + s.b2 * y2);
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    if (kind == ChainKind::leftRight)
        return y;
    // Lane 0 is the filtered sum; lane 1 takes the difference from the input, as a one-filter band
    // leaves it unfiltered. Forming sum and difference again leads back to left and right.
    if (kind == ChainKind::sumDifference)
        return sumDifference(Pair{y[0], x[1]});
    // Lane 1 takes the filtered or the untouched sample, depending on whether the band has a
    // second filter. Output selectors then choose between the band's input and the decoded pair.
    const Pair f = chosen(s.keep, s.pass, y, x);
    return chosen(s.outFirst, s.outSecond, lr, chosen(s.decodeFirst, s.decodeSecond, f, sumDifference(f)));
}

// The chain as a wavefront: step i takes band b over sample i - b, so that the bands
// of one step do not wait for each other; waiting[b] holds band b's next input.
// Edged: the steps at the start and end, where some bands have no sample. Kinds:
// two bits per band, band b's kind, or 3 where the band's own kind is read.
template <bool Edged, std::uint32_t Kinds, std::size_t Count>
[[gnu::always_inline]] inline void chainSteps(const ChainBand (&bands)[Count], Pair (&x1)[Count], Pair (&x2)[Count],
                                              Pair (&y1)[Count], Pair (&y2)[Count], Pair (&waiting)[Count],
                                              const double* in1, const double* in2, double* out1, double* out2,
                                              std::int64_t from, std::int64_t to, std::int64_t n) noexcept
{
    constexpr auto last = static_cast<std::int64_t>(Count) - 1;
    for (std::int64_t i = from; i < to; ++i) {
        if (!Edged || i < n)
            waiting[0] = Pair{in1[i], in2[i]};
#pragma GCC unroll 6
        // The last band goes first: it has to take waiting[b] before band b - 1 puts its next
        // result there. With three bands, step 5 handles sample 3 in band 2, sample 4 in band 1
        // and sample 5 in band 0. Outputs are thus written behind the input position, so an output
        // may be an input's own buffer.
        for (std::int64_t b = last; b >= 0; --b) {
            const std::int64_t j = i - b;
            if (Edged && (j < 0 || j >= n))
                continue;
            const auto k = static_cast<std::size_t>(b);
            const std::uint32_t fixed = (Kinds >> (2 * b)) & 3u;
            const ChainKind kind = fixed == 3u ? bands[k].kind : static_cast<ChainKind>(fixed);
            const Pair o = chainStep(bands[k], kind, x1[k], x2[k], y1[k], y2[k], waiting[k]);
            if (b < last) {
                waiting[k + 1] = o;
            } else {
                out1[j] = o[0];
                out2[j] = o[1];
            }
        }
    }
}

template <std::uint32_t Kinds, std::size_t Count>
[[gnu::always_inline]] inline void runChain(const ChainBand (&bands)[Count], Pair (&x1)[Count], Pair (&x2)[Count],
                                            Pair (&y1)[Count], Pair (&y2)[Count], const double* in1, const double* in2,
                                            double* out1, double* out2, std::int64_t n) noexcept
{
    // The last band lags the first by `fill` samples. With six bands and n = 64, steps 0 to 4 fill
    // the pipeline, 5 to 63 run without edge tests and 64 to 68 drain it. A block of up to `fill`
    // samples has no full step, so the edged version does it all; n = 0 leaves outputs and
    // histories untouched.
    constexpr auto fill = static_cast<std::int64_t>(Count) - 1;
    Pair waiting[Count] = {};
    if (n <= fill) {
        chainSteps<true, Kinds>(bands, x1, x2, y1, y2, waiting, in1, in2, out1, out2, 0, n + fill, n);
        return;
    }
    chainSteps<true, Kinds>(bands, x1, x2, y1, y2, waiting, in1, in2, out1, out2, 0, fill, n);
    chainSteps<false, Kinds>(bands, x1, x2, y1, y2, waiting, in1, in2, out1, out2, fill, n, n);
    chainSteps<true, Kinds>(bands, x1, x2, y1, y2, waiting, in1, in2, out1, out2, n, n + fill, n);
}

// The chain's histories into registers, the chain run, and the histories back.
template <std::size_t Count, std::uint32_t Kinds>
[[gnu::always_inline]] inline void runChainOf(const ChainBand* steps, BiquadState* const (*states)[2],
                                              const double* in1, const double* in2, double* out1, double* out2,
                                              std::int64_t n) noexcept
{
    ChainBand bands[Count];
    Pair x1[Count], x2[Count], y1[Count], y2[Count];
    for (std::size_t b = 0; b < Count; ++b) {
        bands[b] = steps[b];
        const BiquadState& s = *states[b][0];
        const BiquadState& t = *states[b][1];
        x1[b] = Pair{s.x1, t.x1};
        x2[b] = Pair{s.x2, t.x2};
        y1[b] = Pair{s.y1, t.y1};
        y2[b] = Pair{s.y2, t.y2};
    }
    runChain<Kinds>(bands, x1, x2, y1, y2, in1, in2, out1, out2, n);
    // Lane 1 is written back only for a two-filter band, recognised by its keep mask. In a
    // one-filter band that lane points to a placeholder state shared by such bands.
    for (std::size_t b = 0; b < Count; ++b)
        for (std::size_t lane = 0; lane < (bands[b].keep[1] != 0 ? 2u : 1u); ++lane) {
            BiquadState& h = *states[b][lane];
            h.x1 = x1[b][lane];
            h.x2 = x2[b][lane];
            h.y1 = y1[b][lane];
            h.y2 = y2[b][lane];
            if (!std::isfinite(h.x1 + h.x2 + h.y1 + h.y2)) // a non-finite history never stays
                h.x1 = h.x2 = h.y1 = h.y2 = 0.0;
        }
}

// The stored banks' and the externaliser's chains with their kinds fixed; any other
// chain reads them as it runs. Compiled for each kernel path: the same operations on
// every value (no fused multiply-adds), so the same bits, in the encodings of the
// path the process runs (three-operand forms, no register copies).
template <SimdPath>
[[gnu::always_inline]] inline void chainsBody(const ChainBand* steps, BiquadState* const (*states)[2], int count,
                                              std::uint32_t kinds, const double* in1, const double* in2, double* out1,
                                              double* out2, std::int64_t n)
{
    // Two bits per band, the first band lowest. 0x15 is 01 01 01 for bands 0 to 2 and 00 for bands
    // 3 to 5: three sum/difference bands, then three left/right ones; 0x55 has four and two. The
    // `any` values hold 3 in each place, so the kind is read from the band at run time.
    constexpr std::uint32_t music = 0x15, movie = 0x55, anySix = 0xfff, anyThree = 0x3f;
    if (count == 6 && kinds == music)
        runChainOf<6, music>(steps, states, in1, in2, out1, out2, n);
    else if (count == 6 && kinds == movie)
        runChainOf<6, movie>(steps, states, in1, in2, out1, out2, n);
    else if (count == 6)
        runChainOf<6, anySix>(steps, states, in1, in2, out1, out2, n);
    else if (kinds == 0)
        runChainOf<3, 0>(steps, states, in1, in2, out1, out2, n);
    else
        runChainOf<3, anyThree>(steps, states, in1, in2, out1, out2, n);
}

QVL_SIMD_KERNEL(chains,
                (const ChainBand* steps, BiquadState* const (*states)[2], int count, std::uint32_t kinds,
                 const double* in1, const double* in2, double* out1, double* out2, std::int64_t n),
                (steps, states, count, kinds, in1, in2, out1, out2, n))

} // namespace

// ---------------------------------------------------------------------------
// EQ band

EqBand::EqBand(double bandId, BandLayout layout, const char* messageBoxId)
    : _bandId(bandId), _layout(layout), _messageBoxId(messageBoxId)
{
    assignDefaults();
}

// With the selectors at 1 the output is taken from the band's input, so a band without settings
// passes its channels unchanged. The clock is rebuilt but keeps its port, which is why
// initialize() stores the port first.
void EqBand::assignDefaults() noexcept
{
    inputSelect1 = inputSelect2 = decodeSelect1 = decodeSelect2 = outputSelect1 = outputSelect2 = 1.0;
    for (auto& f : _filters) {
        f.settings = FilterSettings{};
        f.designer = CoefficientDesigner{};
        f.biquad = BiquadState{};
    }
    clock = SectionClock{clock.port};
    _lastSelectList.clear();
    _lastFilterList.clear();
    _messageBox.clear();
    muted = 1;
}

void EqBand::initialize(ClockPort* port)
{
    clock.port = port;
    assignDefaults();
    _ms.clock = SectionClock{port};
    _st.clock = SectionClock{port};
    _ms.muted = 1;
    _st.muted = 1;
    _initialized = true;
}

void EqBand::prepareToProcess(double sampleRate, std::int64_t maxBlockSize, bool force)
{
    // A new rate, a new block size or `force` clears the filter histories and sets the redesign
    // count-down length to one block.
    _blocks.ensure(maxBlockSize);
    bool changed = false;
    if (sampleRate != clock.sampleRate) {
        clock.blockSize = clock.maxBlockSize = maxBlockSize;
        clock.sampleRate = sampleRate;
        clock.invSampleRate = 1.0 / sampleRate;
        changed = true;
    } else if (maxBlockSize != clock.maxBlockSize || force) {
        changed = true;
        if (maxBlockSize != clock.maxBlockSize)
            clock.blockSize = clock.maxBlockSize = maxBlockSize;
    }
    for (auto& f : _filters) {
        if (!f.designer.prepared || changed) {
            f.designer.reloadCount = clock.blockSize;
            f.designer.prepared = true;
        }
        if (!f.biquad.prepared || changed) {
            f.biquad.clearHistory();
            f.biquad.prepared = true;
        }
        // Coefficients follow the sample rate: a designed filter keeps its frequency.
        CoefficientDesigner& d = f.designer;
        // The coefficients depend on frequency divided by rate, so 12000 Hz designed at 48000 Hz
        // would move to 24000 Hz at 96000 Hz. The design is repeated from the last designed values
        // and not from the current settings, so a pending change stays pending. A rate of 0 marks
        // a filter not designed yet.
        if (d.designedRate != 0.0 && d.designedRate != sampleRate) {
            designBiquad(d.lastType, d.lastFrequency, d.lastGain, d.lastQ, sampleRate, d.coeffs);
            d.designedRate = sampleRate;
        }
    }
    _ms.prepareToProcess(sampleRate, maxBlockSize);
    _st.prepareToProcess(sampleRate, maxBlockSize);
}

// Signal path: input selectors, filter or filters, decoding matrix, output selectors, for each
// channel separately. Matrices whose result no selector takes are skipped, but their clocks still
// advance. The selected signals are handed on as pointers and copied at the very end.
void EqBand::eqband_perform(const double* in1, const double* in2, double* out1, double* out2, std::int64_t n) noexcept
{
    clock.beginBlock(n);
    const double* L = _blocks.in(in1);
    const double* R = _blocks.in(in2);
    out1 = _blocks.out(out1);
    out2 = _blocks.out(out2);
    double* t1 = _blocks[0];
    double* t2 = _blocks[1];
    double* y1 = _blocks[2];
    double* y2 = _blocks[3];
    double* m1 = _blocks[4];
    double* m2 = _blocks[5];

    // A sum/difference pair is formed only when a selector takes it.
    auto takesSecond = [](double v) { return v >= 2.0 && v < 3.0; };
    if (takesSecond(inputSelect1) || takesSecond(inputSelect2))
        _st.msmatrix_perform(L, R, t1, t2, n);
    else
        _st.skip(n);
    const double* c1 = _blocks.in(selectSignal(inputSelect1, L, t1));
    const double* c2 = _blocks.in(selectSignal(inputSelect2, R, t2));
    // A one-filter band leaves channel 2 unfiltered: decoding and output then read the selected
    // input directly.
    const double* y2in = c2;
    if (_layout == BandLayout::A) {
        // Running the filters in step needs fixed coefficients and a second input outside y1;
        // filter by filter, the second one would read what the first has written there.
        if (steady(_filters[0]) && steady(_filters[1]) && !(c2 < y1 + n && y1 < c2 + n)) {
            runSteadyPair(_filters[0], _filters[1], c1, c2, y1, y2, n);
        } else {
            _filters[0].process(c1, y1, n, clock.sampleRate);
            _filters[1].process(c2, y2, n, clock.sampleRate);
        }
        y2in = y2;
    } else {
        _filters[0].process(c1, y1, n, clock.sampleRate);
    }
    // Decoding counts for a channel only if its output selector takes the decoded side and its
    // decode selector takes the matrix. Otherwise m1 and m2 hold old samples, which no selector
    // picks.
    if ((takesSecond(outputSelect1) && takesSecond(decodeSelect1)) ||
        (takesSecond(outputSelect2) && takesSecond(decodeSelect2)))
        _ms.msmatrix_perform(y1, y2in, m1, m2, n);
    else
        _ms.skip(n);

    const double* o1 = selectSignal(outputSelect1, L, selectSignal(decodeSelect1, y1, m1));
    const double* o2 = selectSignal(outputSelect2, R, selectSignal(decodeSelect2, y2in, m2));
    auto write = [n](const double* src, double* dst) {
        // A null source stands for a selector set to silence.
        if (src == nullptr)
            zero_perform(dst, n);
        else if (src != dst)
            std::copy(src, src + n, dst);
    };
    // Output 1 goes first unless it would overwrite what output 2 reads.
    if (o2 == out1) {
        write(o2, out2);
        write(o1, out1);
    } else {
        write(o1, out1);
        write(o2, out2);
    }
    clock.sampleCounter += n;
}

bool eqband_chain_perform(EqBand* const* bands, int count, const double* in1, const double* in2, double* out1,
                          double* out2, std::int64_t n) noexcept
{
    // The lengths of the chains there are: the banks' six bands and the externaliser's three.
    constexpr int most = 6;
    // The tests up to here change nothing, so after `false` the caller can run the same block band
    // by band from the same state. A single filter with a pending change is enough to refuse the
    // chain.
    if (count != 3 && count != most)
        return false;
    for (int b = 0; b < count; ++b) {
        const EqBand& band = *bands[b];
        if (!steady(band._filters[0]) || (band._layout == BandLayout::A && !steady(band._filters[1])))
            return false;
    }
    ChainBand steps[most];
    BiquadState unused;
    BiquadState* states[most][2];
    for (int b = 0; b < count; ++b) {
        EqBand& band = *bands[b];
        const bool pair = band._layout == BandLayout::A;
        const BiquadCoefficients& c = band._filters[0].designer.coeffs;
        const BiquadCoefficients d = pair ? band._filters[1].designer.coeffs : BiquadCoefficients{};
        ChainBand& step = steps[b];
        step.a0 = Pair{c.a0, d.a0};
        step.a1 = Pair{c.a1, d.a1};
        step.a2 = Pair{c.a2, d.a2};
        step.b1 = Pair{c.b1, d.b1};
        step.b2 = Pair{c.b2, d.b2};
        selection(band.inputSelect1, 0, step.inFirst, step.inSecond);
        selection(band.inputSelect2, 1, step.inFirst, step.inSecond);
        selection(band.decodeSelect1, 0, step.decodeFirst, step.decodeSecond);
        selection(band.decodeSelect2, 1, step.decodeFirst, step.decodeSecond);
        selection(band.outputSelect1, 0, step.outFirst, step.outSecond);
        selection(band.outputSelect2, 1, step.outFirst, step.outSecond);
        // Channel 2 is kept from the filter in a two-filter band and passed from the input in a
        // one-filter band; channel 1 is filtered in both.
        step.keep = PairMask{-1, pair ? -1 : 0};
        step.pass = PairMask{0, pair ? 0 : -1};
        // Compares the selectors' choices and not their values, so 1.4 counts as 1. The fast kinds
        // demand decoded output on both channels plus matching input and decode choices; any other
        // combination goes through the masks.
        const auto is = [](double v, double choice) { return selection(v) == selection(choice); };
        const bool plain = is(band.outputSelect1, 2.0) && is(band.outputSelect2, 2.0);
        const bool leftRight = pair && plain && is(band.inputSelect1, 1.0) && is(band.inputSelect2, 1.0) &&
                               is(band.decodeSelect1, 1.0) && is(band.decodeSelect2, 1.0);
        const bool sumDiff = !pair && plain && is(band.inputSelect1, 2.0) && is(band.inputSelect2, 2.0) &&
                             is(band.decodeSelect1, 2.0) && is(band.decodeSelect2, 2.0);
        step.kind = leftRight ? ChainKind::leftRight : (sumDiff ? ChainKind::sumDifference : ChainKind::other);
        states[b][0] = &band._filters[0].biquad;
        states[b][1] = pair ? &band._filters[1].biquad : &unused;
        // The band's clocks move on as its stages' would.
        band.clock.beginBlock(n);
        band._st.skip(n);
        band._ms.skip(n);
        band.clock.sampleCounter += n;
    }
    // Packs the kinds for the dispatch in chainsBody: three sum/difference bands followed by three
    // left/right ones give 1 + 4 + 16 = 0x15.
    std::uint32_t kinds = 0;
    for (int b = 0; b < count; ++b)
        kinds |= static_cast<std::uint32_t>(steps[b].kind) << (2 * b);
    chains(steps, states, count, kinds, in1, in2, out1, out2, n);
    return true;
}

void EqBand::clearSignals() noexcept
{
    for (auto& f : _filters)
        f.biquad.clearHistory();
}

// A group is type, frequency in Hz, gain in dB and Q. A short group changes just the items it has,
// so a single value sets the type alone. Gain is stored as a linear factor, 6 dB as about 2. The
// type is limited to 0 .. 15, the range designBiquad accepts: 17 becomes 15. Nothing is designed
// here; the filter notices the change when it next processes.
void EqBand::applyFilterGroup(FilterSettings& f, Values g) noexcept
{
    // Last item first: Q, gain, frequency, type.
    if (g.size() > 3)
        f.q = g[3];
    if (g.size() > 2)
        f.gain = dbToGain(g[2]);
    if (g.size() > 1)
        f.frequency = g[1];
    if (g.size() > 0)
        f.type = std::clamp<std::int64_t>(truncToInt64(g[0]), 0, 15);
}

// Reacts to lists that begin with exactly this band's id. The id alone repeats the last stored
// list and does nothing if there is none. After the id come the output and the decode choice, set
// for both channels together.
void EqBand::selectListIn(Values list) noexcept
{
    if (list.empty() || list[0] != _bandId)
        return;
    Values rest = list.subspan(1);
    if (rest.empty())
        rest = _lastSelectList.view();
    else
        _lastSelectList.assign(rest);
    if (rest.size() > 1)
        decodeSelect1 = decodeSelect2 = rest[1];
    if (rest.size() > 0)
        outputSelect1 = outputSelect2 = rest[0];
}

// After the id, item 1 is the input choice, items 2 to 5 are the first filter's group and items 6
// to 9 the second's, which only layout A reads. Item 0 is left to selectListIn. The id alone
// repeats the last list, and missing items keep their values.
void EqBand::filterListIn(Values list) noexcept
{
    if (list.empty() || list[0] != _bandId)
        return;
    Values rest = list.subspan(1);
    if (rest.empty())
        rest = _lastFilterList.view();
    else
        _lastFilterList.assign(rest);
    if (_layout == BandLayout::C && !rest.empty())
        _messageBox.assign(rest);
    if (rest.size() > 2) {
        const Values settings = rest.subspan(2);
        const Values first = settings.subspan(0, std::min<std::size_t>(4, settings.size()));
        if (_layout == BandLayout::A && settings.size() > 4) {
            const Values second = settings.subspan(4, std::min<std::size_t>(4, settings.size() - 4));
            applyFilterGroup(_filters[1].settings, second);
        }
        applyFilterGroup(_filters[0].settings, first);
    }
    if (rest.size() > 1)
        inputSelect1 = inputSelect2 = rest[1];
}

// Stores the list for display data only: neither selectors nor filters change. Returns false for
// bands of another layout, without an id or with a different one, so the message can be offered
// elsewhere.
bool EqBand::messageBoxListIn(std::uint32_t objectId, Values list) noexcept
{
    if (_layout != BandLayout::C || _messageBoxId == nullptr || objectId != hashString(_messageBoxId))
        return false;
    _messageBox.assign(list);
    return true;
}

// ---------------------------------------------------------------------------
// EQ bank

EqBank::EqBank(const double (&ids)[6], const BandLayout (&layouts)[6], const char* messageBoxId)
    : _bands{EqBand(ids[0], layouts[0]), EqBand(ids[1], layouts[1]), EqBand(ids[2], layouts[2]),
             EqBand(ids[3], layouts[3]), EqBand(ids[4], layouts[4]), EqBand(ids[5], layouts[5], messageBoxId)}
{
}

void EqBank::initialize(ClockPort* port)
{
    clock = SectionClock{port};
    for (auto& b : _bands)
        b.initialize(port);
    muted = 1;
}

void EqBank::prepareToProcess(double sampleRate, std::int64_t maxBlockSize, bool force)
{
    _blocks.ensure(maxBlockSize);
    clock.store(sampleRate, maxBlockSize);
    for (auto& b : _bands)
        b.prepareToProcess(sampleRate, maxBlockSize, force);
}

void EqBank::process(const double* in1, const double* in2, double* out1, double* out2, std::int64_t n) noexcept
{
    clock.beginBlock(n);
    _blocks.bind(in1, in2, out1, out2);
    double* a1 = _blocks[0];
    double* a2 = _blocks[1];
    double* b1 = _blocks[2];
    double* b2 = _blocks[3];
    // The signal meets band 5 first and band 0 last. This order and the calls further down have to
    // agree, or the sound would change whenever a setting forces the slower route.
    EqBand* const chain[6] = {&_bands[5], &_bands[4], &_bands[3], &_bands[2], &_bands[1], &_bands[0]};
    if (eqband_chain_perform(chain, 6, in1, in2, out1, out2, n)) {
        clock.sampleCounter += n;
        return;
    }
    // The slower route, taken while a filter has a change pending. Bands alternate between the
    // pairs a and b, so none writes into the buffers it reads.
    _bands[5].eqband_perform(in1, in2, a1, a2, n);
    _bands[4].eqband_perform(a1, a2, b1, b2, n);
    _bands[3].eqband_perform(b1, b2, a1, a2, n);
    _bands[2].eqband_perform(a1, a2, b1, b2, n);
    _bands[1].eqband_perform(b1, b2, a1, a2, n);
    _bands[0].eqband_perform(a1, a2, out1, out2, n);
    clock.sampleCounter += n;
}

void EqBank::clearSignals() noexcept
{
    for (auto& b : _bands)
        b.clearSignals();
}

// Both readers get the same list, so its second item after the id sets the decode and the input
// choice alike. {id, 2, 1, ...} therefore selects decoded output, left/right input and no matrix,
// the fast left/right kind in a two-filter band; {id, 2, 2, ...} gives the sum/difference kind in
// a one-filter band. Bands with other ids ignore the list.
void EqBank::offerSettings(Values list) noexcept
{
    for (auto& b : _bands) {
        b.clock.updateTime(clock.currentTime);
        b.selectListIn(list);
        b.filterListIn(list);
    }
}

} // namespace GRAPH::post
