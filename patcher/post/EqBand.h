#pragma once
// EQ band: one or two second-order filters on a stereo pair, working on left and
// right or on their sum and difference; its building blocks (sum/difference matrix,
// coefficient designer, signal biquad, two-way selector); and the six-band banks.

#include <cstdint>

#include "patcher/common/PostCommon.h"

namespace GRAPH::post {

// Two-way selector: the first signal for 1 <= v < 2, the second for 2 <= v < 3,
// otherwise silence (nullptr).
inline const double* selectSignal(double v, const double* first, const double* second) noexcept
{
    if (v >= 1.0 && v < 2.0)
        return first;
    if (v >= 2.0 && v < 3.0)
        return second;
    return nullptr;
}

// Sum/difference matrix ("ST" and "MS"): out1 = 0.707 (in1 + in2), out2 = 0.707 (in1 - in2).
class SumDifferenceMatrix {
public:
    static constexpr double factor = 0.707;
    void prepareToProcess(double sampleRate, std::int64_t maxBlockSize);
    void msmatrix_perform(const double* in1, const double* in2, double* out1, double* out2, std::int64_t n) noexcept;
    // A block whose outputs nobody reads: only the clock moves on.
    void skip(std::int64_t n) noexcept
    {
        clock.beginBlock(n);
        clock.sampleCounter += n;
    }

    SectionClock clock;
    std::int64_t muted = 1;

private:
    BlockSet _blocks{1};
};

// The filter types of the designer.
enum FilterType : std::int64_t {
    LowPass = 0,
    HighPass,
    BandPass,
    BandStop,
    Peak,
    LowShelf,
    HighShelf,
    ResonantBandPass,
    AllPass,
    LowPassGain,
    HighPassGain,
    BandPassGain,
    BandStopGain,
    ResonantGain,
    AllPassGain,
    Off
};

struct BiquadCoefficients {
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, b1 = 0.0, b2 = 0.0;
};

// The designer's formulas: normalised cookbook biquads, G a linear amplitude factor.
// Answers false (and leaves c alone) for a type outside 0..15.
bool designBiquad(std::int64_t type, double frequency, double gain, double q, double sampleRate,
                  BiquadCoefficients& c) noexcept;

// Coefficient designer (filtercoeff~): recomputes only when a setting changed, and a
// change seen while the count-down runs waits until it reaches 0.
struct CoefficientDesigner {
    BiquadCoefficients coeffs;
    double lastFrequency = 0.0;
    double lastGain = 1.0;
    double lastQ = 1.0;
    std::int64_t lastType = 15;
    std::int64_t countdown = -1;
    std::int64_t reloadCount = -1;
    double designedRate = 0.0;
    bool prepared = false;

    bool changed(double f, double g, double q, std::int64_t t) const noexcept
    {
        return f != lastFrequency || g != lastGain || q != lastQ || t != lastType;
    }
    void compute(double f, double g, double q, std::int64_t t, double sampleRate) noexcept;
};

// Signal biquad state.
struct BiquadState {
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    bool prepared = false;
    void clearHistory() noexcept { x1 = x2 = y1 = y2 = 0.0; }
    void run(const BiquadCoefficients& c, const double* in, double* out, std::int64_t n) noexcept;
};

struct FilterSettings {
    std::int64_t type = 15;
    double frequency = 1000.0;
    double gain = 1.0;
    double q = 1.0;
};

// One filter of a band: its settings, designer and biquad; runs filtercoeff~ and
// biquad~ together over a block with the designer's per-sample timing.
struct BandFilter {
    FilterSettings settings;
    CoefficientDesigner designer;
    BiquadState biquad;
    void process(const double* in, double* out, std::int64_t n, double sampleRate) noexcept;
};

// Band layouts: A two filters (one per channel), B one filter on channel 1,
// C as B with a message box.
enum class BandLayout { A, B, C };

class EqBand;
// Bands in series (bands[0] first), each taking the one before's outputs, run sample
// by sample together, so that each band's recursion overlaps the next band's: the
// same samples as their eqband_perform one after another. Answers false, having run
// nothing, where a band's coefficients change within the block or the chain is
// not of three or six bands. Inputs and outputs may be the same blocks.
bool eqband_chain_perform(EqBand* const* bands, int count, const double* in1, const double* in2, double* out1,
                          double* out2, std::int64_t n) noexcept;

class EqBand {
public:
    EqBand(double bandId, BandLayout layout, const char* messageBoxId = nullptr);

    void initialize(ClockPort* port);
    void prepareToProcess(double sampleRate, std::int64_t maxBlockSize, bool force);
    void eqband_perform(const double* in1, const double* in2, double* out1, double* out2, std::int64_t n) noexcept;
    // Forgets the filters' histories; settings and coefficients stay.
    void clearSignals() noexcept;

    // The band's two list inputs (EqBandSettingsList, with the leading bandId).
    void selectListIn(Values list) noexcept;
    void filterListIn(Values list) noexcept;
    // Layout C's message box: "listin" list or number addressed to its id.
    bool messageBoxListIn(std::uint32_t objectId, Values list) noexcept;

    double bandId() const noexcept { return _bandId; }
    BandLayout layout() const noexcept { return _layout; }
    const FilterSettings& filterSettings(int k) const noexcept { return _filters[k].settings; }
    const CoefficientDesigner& designer(int k) const noexcept { return _filters[k].designer; }
    Values messageBox() const noexcept { return _messageBox.view(); }

    double inputSelect1 = 1.0, inputSelect2 = 1.0;
    double decodeSelect1 = 1.0, decodeSelect2 = 1.0;
    double outputSelect1 = 1.0, outputSelect2 = 1.0;

    SectionClock clock;
    std::int64_t muted = 1;

private:
    friend bool eqband_chain_perform(EqBand* const*, int, const double*, const double*, double*, double*,
                                     std::int64_t) noexcept;
    void assignDefaults() noexcept;
    void applyFilterGroup(FilterSettings& f, Values group) noexcept;

    double _bandId;
    BandLayout _layout;
    const char* _messageBoxId;
    SumDifferenceMatrix _ms; // "MS"
    SumDifferenceMatrix _st; // "ST"
    BandFilter _filters[2];
    BlockSet _blocks{6};
    FixedList<16> _lastSelectList;
    FixedList<16> _lastFilterList;
    FixedList<16> _messageBox;
    bool _initialized = false;
};

// A bank of six bands in series, run in reverse key order ("EQ[5]" first).
class EqBank {
public:
    // bandIds and layouts in key order "EQ" .. "EQ[5]".
    EqBank(const double (&bandIds)[6], const BandLayout (&layouts)[6], const char* messageBoxId);

    void initialize(ClockPort* port);
    void prepareToProcess(double sampleRate, std::int64_t maxBlockSize, bool force);
    void process(const double* in1, const double* in2, double* out1, double* out2, std::int64_t n) noexcept;
    void clearSignals() noexcept;
    // Offers an EqBandSettingsList to every band (first input, then second).
    void offerSettings(Values list) noexcept;

    EqBand& band(int key) noexcept { return _bands[key]; }

    SectionClock clock;
    std::int64_t muted = 1;

private:
    EqBand _bands[6];
    BlockSet _blocks{4};
};

} // namespace GRAPH::post
