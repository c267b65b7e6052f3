// Head-related impulse responses between the measured KEMAR directions.
//
// The measured responses are brought to a common onset (their measured onsets are
// kept aside), equalised, and resampled to the target rate. A response for any
// direction is then the weighted mix of the aligned responses of its neighbours,
// moved to the equally weighted mix of their onsets. Mixing aligned responses keeps
// neighbouring directions from comb-filtering against each other, and the separate
// onset keeps the interaural delay moving smoothly with the direction.
#pragma once

#include "tools/binogen/Fft.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace binogen {

// The two kinds of dataset.
//  Music: free-field equalised on the frontal direction: a source straight ahead
//         has a flat spectrum, as a well-placed loudspeaker pair does in a studio.
//  Movie: diffuse-field equalised: the average over all directions is flat, so the
//         enveloping surround and room directions of a film mix stay neutral.
enum class Kind { Music, Movie };

const char* kindName(Kind kind);

// Analysis length at the measurement rate: a multiple of 147 so that every target
// rate (44100, 48000, 88200, 96000, 192000 Hz) gets a whole transform length.
constexpr int analysisLength = 1176;
constexpr int measuredRate = 44100;

struct Measurement {
    double azimuth = 0;                           // degrees, counter-clockwise from the front (left is +90)
    double elevation = 0;                         // degrees
    std::array<std::vector<double>, 2> response;  // left, right
    std::array<double, 2> onset{};                // first arrival, in samples at 44100 Hz
    std::array<std::vector<Complex>, 2> spectrum; // response on the analysis grid
};

class MeasuredSet {
public:
    // Reads a SimpleFreeFieldHRIR SOFA file at 44100 Hz; throws std::runtime_error.
    static MeasuredSet load(const std::string& sofaPath);

    const std::vector<Measurement>& measurements() const { return data; }

    // Measured directions and their weights for any direction in degrees: linear in
    // azimuth along the two neighbouring rings, linear in elevation between them.
    // Below the lowest ring the lowest ring is used.
    std::vector<std::pair<int, double>> weights(double azimuth, double elevation) const;

    // Index of the measurement at (azimuth, elevation), or -1.
    int find(double azimuth, double elevation) const;

    // Minimum-phase equaliser of a kind on the analysis grid (analysisLength / 2 + 1 bins).
    std::vector<Complex> equaliser(Kind kind) const;

private:
    struct Ring {
        double elevation;
        std::vector<int> members; // sorted by azimuth
        std::vector<double> azimuths;
    };
    void appendRingWeights(const Ring& ring, double azimuth, double scale,
                           std::vector<std::pair<int, double>>& out) const;
    double solidAngleWeight(int index) const;

    std::vector<Measurement> data;
    std::vector<Ring> rings;
};

// The measured responses of one kind, aligned and resampled to one rate.
class AlignedSet {
public:
    // equaliser: MeasuredSet::equaliser of the kind
    AlignedSet(const MeasuredSet& measured, const std::vector<Complex>& equaliser, int sampleRate, int taps);

    // Writes the left and right responses (taps samples each) of a direction in degrees.
    void synthesise(double azimuth, double elevation, float* left, float* right) const;

    int taps() const { return length; }

private:
    void render(const std::vector<std::pair<int, double>>& weights, int ear, float* out) const;

    const MeasuredSet& measured;
    int rate;
    int length;
    double ratio; // target rate / measured rate
    // per measurement and ear: samples -pad ... length + pad - 1 of the aligned response
    std::vector<std::array<std::vector<double>, 2>> aligned;
};

} // namespace binogen
