/*
 * Turns a SOFA file of measured ear responses into a left and right response for any direction at
 * a chosen sample rate. MeasuredSet::load stores each response with its spectrum and onset, and
 * groups the directions into elevation rings for interpolation. An AlignedSet then shifts,
 * equalises and resamples each measurement once, so that synthesise only mixes a few of them and
 * delays the sum. It needs the equaliser first, and it keeps a reference to the MeasuredSet, which
 * must outlive it. Onsets stay in samples at 44100 Hz until render converts them.
 */
#include "tools/binogen/HrirSynthesis.h"

#include "tools/binogen/Parallel.h"

#include <mysofa.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>

namespace binogen {

namespace {

constexpr double pi = std::numbers::pi;
constexpr int upsampling = 8;          // onset search resolution: 1/8 sample
constexpr double onsetThreshold = 0.1; // -20 dB below the response's peak
constexpr double alignedOnset = 4.0;   // where aligned responses start, samples at 44100 Hz
constexpr int pad = 16;                // half length of the fractional-delay kernel
constexpr double taperStart = 18000.0; // band edge taper, Hz

// Maps an angle into 0 to 360 degrees. fmod keeps the sign of its input, so -90 stays -90 and
// needs the added turn to become 270.
double wrapDegrees(double a)
{
    a = std::fmod(a, 360.0);
    return a < 0 ? a + 360.0 : a;
}

// Onset of a response: first crossing of the threshold, found on an 8 times
// band-limited interpolation of the response.
double findOnset(const std::vector<Complex>& bins, const RealFft& fine)
{
    std::vector<Complex> ext(static_cast<size_t>(fine.size() / 2 + 1), Complex(0, 0));
    // Bin 588 is the Nyquist bin only on the short grid. In the longer transform it would gain a
    // mirror image and count twice.
    std::copy(bins.begin(), bins.end() - 1, ext.begin()); // drop the Nyquist bin
    std::vector<double> x = fine.inverse(ext);
    double peak = 0;
    for (double v : x)
        peak = std::max(peak, std::abs(v));
    // The level is relative to the peak, so neither the loudness of a response nor the scaling of
    // the transform moves its onset.
    const double level = onsetThreshold * peak;
    for (size_t i = 1; i < x.size(); ++i) {
        if (std::abs(x[i]) >= level) {
            const double a = std::abs(x[i - 1]);
            const double b = std::abs(x[i]);
            // Interpolates linearly between the two fine samples around the crossing. With level
            // 0.1 and magnitudes 0.05 at sample 80 and 0.15 at 81, frac is 0.5 and the onset is
            // 80.5 / 8 = 10.0625. The clamp covers a response that already starts above the level.
            const double frac = b > a ? (level - a) / (b - a) : 0.0;
            return (static_cast<double>(i - 1) + std::clamp(frac, 0.0, 1.0)) / upsampling;
        }
    }
    return 0.0;
}

double binFrequency(size_t k) { return static_cast<double>(k) * measuredRate / analysisLength; }

// Power spectrum averaged over a third of an octave around every bin.
std::vector<double> smoothThirdOctave(const std::vector<double>& power)
{
    // prefix[k] holds the sum of the bins before k, so the sum of a band is one subtraction
    // however wide the band is.
    std::vector<double> prefix(power.size() + 1, 0.0);
    for (size_t k = 0; k < power.size(); ++k)
        prefix[k + 1] = prefix[k] + power[k];
    std::vector<double> out(power.size());
    const double half = std::pow(2.0, 1.0 / 6.0);
    for (size_t k = 0; k < power.size(); ++k) {
        // The band reaches a sixth of an octave to each side and is rounded outwards. For k = 10
        // it covers bins 8 to 12, five in all; for k = 0 it is bin 0 alone, so the divisor is at
        // least 1.
        const size_t lo = static_cast<size_t>(std::floor(static_cast<double>(k) / half));
        size_t hi = static_cast<size_t>(std::ceil(static_cast<double>(k) * half));
        hi = std::min(hi, power.size() - 1);
        out[k] = (prefix[hi + 1] - prefix[lo]) / static_cast<double>(hi + 1 - lo);
    }
    return out;
}

// Modified Bessel function of the first kind, order 0, by its power series.
double besselI0(double x)
{
    double sum = 1.0, term = 1.0;
    const double q = 0.25 * x * x;
    for (int k = 1; k < 40 && term > 1e-17 * sum; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
    }
    return sum;
}

// Windowed-sinc kernel value (Kaiser window, beta 8) at offset x, |x| < pad.
double kernel(double x)
{
    if (std::abs(x) >= pad)
        return 0.0;
    // The kernel is 1 at offset 0 and practically 0 at the other whole offsets, so a delay by
    // whole samples leaves the values unchanged. Offset 0 has its own case because the quotient
    // would be 0 / 0.
    const double s = x == 0.0 ? 1.0 : std::sin(pi * x) / (pi * x);
    const double r = x / pad;
    const double beta = 8.0;
    return s * besselI0(beta * std::sqrt(1.0 - r * r)) / besselI0(beta);
}

} // namespace

const char* kindName(Kind kind) { return kind == Kind::Music ? "music" : "movie"; }

MeasuredSet MeasuredSet::load(const std::string& sofaPath)
{
    int err = 0;
    // The smart pointer owns the loaded file data, so the throws below release it too.
    std::unique_ptr<MYSOFA_HRTF, void (*)(MYSOFA_HRTF*)> hrtf(mysofa_load(sofaPath.c_str(), &err), mysofa_free);
    if (!hrtf || err != MYSOFA_OK)
        throw std::runtime_error("cannot read " + sofaPath + " (libmysofa error " + std::to_string(err) + ")");
    if (hrtf->R != 2 || hrtf->DataSamplingRate.elements < 1 ||
        static_cast<int>(hrtf->DataSamplingRate.values[0]) != measuredRate)
        throw std::runtime_error("expected two receivers at 44100 Hz in " + sofaPath);
    if (hrtf->N > static_cast<unsigned>(analysisLength / 2))
        throw std::runtime_error("responses longer than the analysis allows in " + sofaPath);
    // Must run before the loop, which reads each source position as azimuth, elevation and
    // distance.
    mysofa_tospherical(hrtf.get());

    MeasuredSet set;
    RealFft analysis(analysisLength);
    RealFft fine(analysisLength * upsampling);
    for (unsigned m = 0; m < hrtf->M; ++m) {
        Measurement meas;
        meas.azimuth = wrapDegrees(hrtf->SourcePosition.values[3 * m]);
        meas.elevation = hrtf->SourcePosition.values[3 * m + 1];
        for (size_t ear = 0; ear < 2; ++ear) {
            // Responses lie by measurement, then by ear: measurement 3, ear 1 starts at (3 * 2 +
            // 1) * N.
            const float* ir = hrtf->DataIR.values + (static_cast<size_t>(m) * 2 + ear) * hrtf->N;
            meas.response[ear].assign(ir, ir + hrtf->N);
            meas.spectrum[ear] = analysis.forward(meas.response[ear]);
            meas.onset[ear] = findOnset(meas.spectrum[ear], fine);
        }
        set.data.push_back(std::move(meas));
    }

    for (int i = 0; i < static_cast<int>(set.data.size()); ++i) {
        const double el = set.data[static_cast<size_t>(i)].elevation;
        auto it = std::find_if(set.rings.begin(), set.rings.end(),
                               [&](const Ring& r) { return std::abs(r.elevation - el) < 1e-3; });
        if (it == set.rings.end()) {
            set.rings.push_back(Ring{el, {}, {}});
            // push_back may move the rings in memory, so the iterator has to be taken afresh.
            it = set.rings.end() - 1;
        }
        it->members.push_back(i);
    }
    // weights takes its limits from the first and last ring, and solidAngleWeight takes the
    // neighbours by index, so both rely on ascending elevations.
    std::sort(set.rings.begin(), set.rings.end(),
              [](const Ring& a, const Ring& b) { return a.elevation < b.elevation; });
    for (Ring& ring : set.rings) {
        std::sort(ring.members.begin(), ring.members.end(), [&](int a, int b) {
            return set.data[static_cast<size_t>(a)].azimuth < set.data[static_cast<size_t>(b)].azimuth;
        });
        // Filled only after the sort, so that azimuths[k] belongs to members[k] and the binary
        // search in appendRingWeights sees ascending values.
        for (int i : ring.members)
            ring.azimuths.push_back(set.data[static_cast<size_t>(i)].azimuth);
    }
    // weights always interpolates between a pair of rings, so it needs at least two.
    if (set.rings.size() < 2)
        throw std::runtime_error("expected several elevation rings in " + sofaPath);
    return set;
}

int MeasuredSet::find(double azimuth, double elevation) const
{
    for (int i = 0; i < static_cast<int>(data.size()); ++i) {
        const Measurement& d = data[static_cast<size_t>(i)];
        if (std::abs(d.azimuth - wrapDegrees(azimuth)) < 1e-3 && std::abs(d.elevation - elevation) < 1e-3)
            return i;
    }
    return -1;
}

// Splits scale between the two ring members on either side of the azimuth; the shares add up to
// scale. In a ring measured every 5 degrees from 0 to 355, azimuth 357.5 gives lo = 355 and hi =
// 0, a wrapped span of 5 and u = 0.5.
void MeasuredSet::appendRingWeights(const Ring& ring, double azimuth, double scale,
                                    std::vector<std::pair<int, double>>& out) const
{
    const size_t n = ring.members.size();
    if (n == 1) {
        out.emplace_back(ring.members[0], scale);
        return;
    }
    const double az = wrapDegrees(azimuth);
    // the last measured azimuth at or below az, wrapping below the first one
    size_t j =
        static_cast<size_t>(std::upper_bound(ring.azimuths.begin(), ring.azimuths.end(), az) - ring.azimuths.begin());
    // Adding n - 1 instead of subtracting 1 keeps the unsigned index from going below zero when j
    // is 0.
    const size_t lo = (j + n - 1) % n;
    const size_t hi = j % n;
    double a0 = ring.azimuths[lo];
    double a1 = ring.azimuths[hi];
    double span = wrapDegrees(a1 - a0);
    const double u = span > 0 ? wrapDegrees(az - a0) / span : 0.0;
    out.emplace_back(ring.members[lo], scale * (1.0 - u));
    out.emplace_back(ring.members[hi], scale * u);
}

std::vector<std::pair<int, double>> MeasuredSet::weights(double azimuth, double elevation) const
{
    std::vector<std::pair<int, double>> out;
    const double el = std::clamp(elevation, rings.front().elevation, rings.back().elevation);
    size_t upper = 1;
    // Stops at the first ring at or above el, or at the last ring. With rings at -40, -30 and -20
    // and el = -33, upper is 1 and t is 0.7, so the ring at -40 gets 0.3 and the one at -30 gets
    // 0.7.
    while (upper + 1 < rings.size() && rings[upper].elevation < el)
        ++upper;
    const Ring& below = rings[upper - 1];
    const Ring& above = rings[upper];
    const double t = (el - below.elevation) / (above.elevation - below.elevation);
    // A direction exactly on a ring gets no zero-weight entries from the other ring, which spares
    // render the work.
    if (t < 1.0)
        appendRingWeights(below, azimuth, 1.0 - t, out);
    if (t > 0.0)
        appendRingWeights(above, azimuth, t, out);
    return out;
}

// Share of the sphere that one measurement stands for: the band between the midpoints to the
// neighbouring rings, divided among the ring's members. A ring at 0 between rings at -10 and 10,
// with 72 members, gives (sin 5 - sin -5) / 72, about 0.0024. The shares need not add up to 1,
// because equaliser divides by a reference bin.
double MeasuredSet::solidAngleWeight(int index) const
{
    for (size_t r = 0; r < rings.size(); ++r) {
        const Ring& ring = rings[r];
        if (std::find(ring.members.begin(), ring.members.end(), index) == ring.members.end())
            continue;
        const double lo = r == 0 ? ring.elevation - 5.0 : 0.5 * (ring.elevation + rings[r - 1].elevation);
        const double hi = r + 1 == rings.size() ? 90.0 : 0.5 * (ring.elevation + rings[r + 1].elevation);
        const double band = std::sin(hi * pi / 180.0) - std::sin(lo * pi / 180.0);
        return band / static_cast<double>(ring.members.size());
    }
    return 0.0;
}

std::vector<Complex> MeasuredSet::equaliser(Kind kind) const
{
    const size_t bins = analysisLength / 2 + 1;
    std::vector<double> power(bins, 0.0);
    auto accumulate = [&](int index, double weight) {
        for (size_t ear = 0; ear < 2; ++ear) {
            const std::vector<Complex>& h = data[static_cast<size_t>(index)].spectrum[ear];
            // The factor 0.5 averages the two ears; std::norm is the squared magnitude, so powers
            // are added and phases play no part.
            for (size_t k = 0; k < bins; ++k)
                power[k] += 0.5 * weight * std::norm(h[k]);
        }
    };
    if (kind == Kind::Music) {
        const int front = find(0.0, 0.0);
        if (front < 0)
            throw std::runtime_error("the measurements lack the frontal direction");
        accumulate(front, 1.0);
    } else {
        for (int i = 0; i < static_cast<int>(data.size()); ++i)
            accumulate(i, solidAngleWeight(i));
    }
    std::vector<double> smooth = smoothThirdOctave(power);

    // Hold the ends: below 150 Hz the short responses say little, above 16 kHz the
    // measurement is unreliable.
    const auto binAt = [](double f) { return static_cast<size_t>(std::lround(f * analysisLength / measuredRate)); };
    // Bins are 37.5 Hz apart, so these are bins 4, 427 and 27.
    const size_t lowBin = binAt(150.0), highBin = binAt(16000.0), refBin = binAt(1000.0);
    std::vector<double> logGain(bins);
    for (size_t k = 0; k < bins; ++k) {
        const double p = smooth[std::clamp(k, lowBin, highBin)];
        // Inverts the response relative to 1000 Hz; the 0.5 turns a log power into a log
        // amplitude. Four times the reference power gives -0.69, a gain of one half.
        logGain[k] = -0.5 * std::log(p / smooth[refBin]);
        const double limit = 15.0 / 20.0 * std::log(10.0); // +-15 dB
        logGain[k] = std::clamp(logGain[k], -limit, limit);
    }

    // Minimum phase from the log magnitude through the folded real cepstrum.
    ComplexFft cfft(analysisLength);
    std::vector<Complex> full(analysisLength);
    // Mirrors the upper half, so index 1175 reads bin 1. A real, symmetric log spectrum has a real
    // cepstrum, which the folding below relies on.
    for (size_t k = 0; k < analysisLength; ++k)
        full[k] = logGain[k <= analysisLength / 2 ? k : analysisLength - k];
    std::vector<Complex> cep = cfft.inverse(full);
    for (auto& c : cep)
        c /= analysisLength;
    std::vector<Complex> folded(analysisLength, Complex(0, 0));
    // Folding moves the second half of the cepstrum onto the first, hence the doubling. Entries 0
    // and 588 are their own mirror images and count once. The transform of the result keeps the
    // log gain as its real part and gains the minimum phase as its imaginary part.
    folded[0] = cep[0].real();
    for (size_t n = 1; n < analysisLength / 2; ++n)
        folded[n] = 2.0 * cep[n].real();
    folded[analysisLength / 2] = cep[analysisLength / 2].real();
    std::vector<Complex> spectrum = cfft.forward(folded);
    std::vector<Complex> eq(bins);
    for (size_t k = 0; k < bins; ++k)
        eq[k] = std::exp(spectrum[k]);
    return eq;
}

AlignedSet::AlignedSet(const MeasuredSet& m, const std::vector<Complex>& eq, int sampleRate, int taps)
    : measured(m), rate(sampleRate), length(taps), ratio(static_cast<double>(sampleRate) / measuredRate)
{
    const int targetLength = analysisLength * sampleRate / measuredRate;
    // The integer division must be exact, or the bins of the two grids would lie at different
    // frequencies. 48000 Hz gives 1280 points, while 47000 Hz would give 1253.33 and is refused.
    if (targetLength * measuredRate != analysisLength * sampleRate)
        throw std::invalid_argument("unsupported sample rate");
    const size_t bins = analysisLength / 2 + 1;
    const size_t span = static_cast<size_t>(length + 2 * pad);

    // Sized before the threads start, so each one fills its own elements without a lock.
    aligned.resize(measured.measurements().size());
    parallelChunks(aligned.size(), 16, [&](size_t begin, size_t end) {
        const RealFft synthesis(targetLength); // a plan per thread: plans keep scratch space
        for (size_t i = begin; i < end; ++i) {
            const Measurement& meas = measured.measurements()[i];
            for (size_t ear = 0; ear < 2; ++ear) {
                const std::vector<Complex>& h = meas.spectrum[ear];
                // An onset at 30.5 gives an advance of 26.5; the positive phase below moves the
                // response that much earlier, to sample 4.
                const double advance = meas.onset[ear] - alignedOnset;
                // Bins above the measured band stay zero, so the longer inverse transform
                // resamples without adding content.
                std::vector<Complex> ext(static_cast<size_t>(targetLength / 2 + 1), Complex(0, 0));
                for (size_t k = 0; k + 1 < bins; ++k) {
                    const double f = binFrequency(k);
                    const double taper =
                        f <= taperStart
                            ? 1.0
                            : 0.5 * (1.0 + std::cos(pi * (f - taperStart) / (measuredRate / 2.0 - taperStart)));
                    const double phase = 2.0 * pi * static_cast<double>(k) * advance / analysisLength;
                    ext[k] = h[k] * eq[k] * taper * std::polar(1.0, phase);
                }
                std::vector<double> x = synthesis.inverse(ext);
                const double scale = static_cast<double>(targetLength) / analysisLength;
                std::vector<double>& out = aligned[i][ear];
                out.assign(span, 0.0);
                // samples -pad ... length + pad - 1, the negative ones wrapped from the end
                for (size_t j = 0; j < span; ++j) {
                    // Adding targetLength before the remainder keeps the index positive: n = -16
                    // reads the 16th sample from the end.
                    const long n = static_cast<long>(j) - pad;
                    out[j] = scale * x[static_cast<size_t>((n + targetLength) % targetLength)];
                }
            }
        }
    });
}

void AlignedSet::render(const std::vector<std::pair<int, double>>& w, int ear, float* out) const
{
    const size_t span = static_cast<size_t>(length + 2 * pad);
    std::vector<double> mix(span, 0.0);
    double onset = 0.0;
    for (const auto& [index, weight] : w) {
        const std::vector<double>& a = aligned[static_cast<size_t>(index)][static_cast<size_t>(ear)];
        for (size_t j = 0; j < span; ++j)
            mix[j] += weight * a[j];
        onset += weight * measured.measurements()[static_cast<size_t>(index)].onset[static_cast<size_t>(ear)];
    }
    // delay in target samples from the aligned start to the mixed onset
    const double delay = (onset - alignedOnset) * ratio;
    // floor rather than truncation keeps frac in 0 to 1 for negative delays too: -0.3 becomes -1
    // and 0.7. An onset of 30.5 at 48000 Hz gives a delay of about 28.84, so d = 28.
    const double whole = std::floor(delay);
    const double frac = delay - whole;
    const long d = static_cast<long>(whole);
    double taps[2 * pad];
    for (int t = -pad + 1; t <= pad; ++t)
        taps[t + pad - 1] = kernel(static_cast<double>(t) - frac);

    // A raised cosine fades out the last eighth, so that cutting at length leaves no step. For 256
    // taps it spans 32 samples and ends at about 0.0006.
    const int fade = std::max(4, length / 8);
    for (int n = 0; n < length; ++n) {
        double acc = 0.0;
        for (int t = -pad + 1; t <= pad; ++t) {
            const long m = static_cast<long>(n) - d - t; // aligned sample index
            // Samples beyond the stored margin count as zero.
            if (m < -pad || m >= static_cast<long>(length) + pad)
                continue;
            acc += taps[t + pad - 1] * mix[static_cast<size_t>(m + pad)];
        }
        const int fromEnd = length - 1 - n;
        if (fromEnd < fade)
            acc *= 0.5 * (1.0 - std::cos(pi * (fromEnd + 0.5) / fade));
        out[n] = static_cast<float>(acc);
    }
}

// Both ears share one set of weights but mix their own onsets. Nothing in the object changes, so
// several threads may call this at once.
void AlignedSet::synthesise(double azimuth, double elevation, float* left, float* right) const
{
    const auto w = measured.weights(azimuth, elevation);
    render(w, 0, left);
    render(w, 1, right);
}

} // namespace binogen
