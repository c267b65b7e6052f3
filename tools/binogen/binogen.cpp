// binogen: writes the ten ".bino" head-related impulse-response datasets (Music and
// Movie at 44100, 48000, 88200, 96000 and 192000 Hz) from the MIT KEMAR
// measurements (Gardner and Martin, MIT Media Lab, 1994) in a SOFA file.
//
//   binogen <input.sofa> <output folder> [report file]
//
// The report file lists, per kind and rate, the sample at which the frontal
// (0, 0) response peaks in each ear.
#include "tools/binogen/DirectionLayout.h"
#include "tools/binogen/HrirSynthesis.h"
#include "tools/binogen/Parallel.h"

#include "castor/binowriter.h"
#include "castor/bino.h"
#include "castor/grid.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <sstream>

namespace {

using binogen::Kind;

constexpr double toDegrees = 180.0 / std::numbers::pi;
constexpr float peakLevel = 0.9f;

// The strict comparison returns the first of equal peaks.
size_t peakIndex(const float* x, size_t n)
{
    size_t best = 0;
    for (size_t i = 1; i < n; ++i)
        if (std::abs(x[i]) > std::abs(x[best]))
            best = i;
    return best;
}

// Both ears of every direction must carry a finite, audible response.
void checkResponses(const castor::matrix<float>& ear, const char* what)
{
    for (std::uint64_t i = 0; i < ear.rows; ++i) {
        double energy = 0.0;
        for (std::uint64_t j = 0; j < ear.cols; ++j) {
            const float v = ear.row(i)[j];
            // Checked before scaling, because one infinite sample would make the common scale
            // factor zero.
            if (!std::isfinite(v))
                throw std::runtime_error(std::string("non-finite sample in the ") + what + " responses");
            energy += static_cast<double>(v) * v;
        }
        if (!(energy > 1e-12))
            throw std::runtime_error(std::string("silent ") + what + " response");
    }
}

// One factor for both ears and all directions keeps the level differences between them, which
// carry the sense of direction. A peak of 1.8 gives a factor of 0.5. The peak must not be zero,
// which checkResponses makes sure of beforehand.
void scaleToPeak(castor::matrix<float>& left, castor::matrix<float>& right)
{
    float peak = 0.0f;
    for (float v : left.values)
        peak = std::max(peak, std::abs(v));
    for (float v : right.values)
        peak = std::max(peak, std::abs(v));
    const float s = peakLevel / peak;
    for (float& v : left.values)
        v *= s;
    for (float& v : right.values)
        v *= s;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: binogen <input.sofa> <output folder> [report file]\n";
        return 2;
    }
    const auto started = std::chrono::steady_clock::now();
    try {
        const std::filesystem::path outDir = argv[2];
        std::filesystem::create_directories(outDir);
        const binogen::MeasuredSet measured = binogen::MeasuredSet::load(argv[1]);

        binogen::DirectionLayout layout = binogen::makeLayout(
            castor::bino::shippedDirections, binogen::ringElevations(-45.0, 23, 2.0));
        // The layout has to match the shipped format's ring count before its table is filled.
        if (layout.ringSize.size() != castor::bino::shippedRings)
            throw std::runtime_error("unexpected ring count");
        binogen::fillTable(layout);
        if (const int lost = binogen::firstUnreachableDirection(layout); lost >= 0)
            throw std::runtime_error("direction " + std::to_string(lost) + " is not reachable through the table");

        const std::uint64_t n = layout.azimuth.size();
        castor::matrix<float> azimut(1, n), elevation(1, n);
        std::copy(layout.azimuth.begin(), layout.azimuth.end(), azimut.values.begin());
        std::copy(layout.elevation.begin(), layout.elevation.end(), elevation.values.begin());
        castor::matrix<std::int32_t> table(1, layout.table.size());
        std::copy(layout.table.begin(), layout.table.end(), table.values.begin());
        std::uint64_t frontCell = 0;
        castor::sph2idx(0.0f, 0.0f, frontCell);
        // The table maps a cell to a direction index, so this is the row of the frontal response
        // in left and right, used for the report.
        const size_t front = static_cast<size_t>(layout.table[frontCell]);

        std::ostringstream report;
        report << "kind rate taps frontal_peak_left frontal_peak_right\n";
        for (const Kind kind : {Kind::Music, Kind::Movie}) {
            // The equaliser lives on the analysis grid and does not depend on the target rate, so
            // one serves all the rates of a kind.
            const std::vector<binogen::Complex> equaliser = measured.equaliser(kind);
            for (const auto& rate : castor::bino::shippedRates) {
                const binogen::AlignedSet set(measured, equaliser, static_cast<int>(rate.frequency),
                                              static_cast<int>(rate.taps));
                castor::matrix<float> left(n, rate.taps), right(n, rate.taps);
                // Each direction writes only its own row in each matrix, so the threads never
                // share output. The layout holds radians, while synthesise takes degrees.
                binogen::parallelChunks(n, 64, [&](size_t begin, size_t end) {
                    for (size_t i = begin; i < end; ++i)
                        set.synthesise(layout.azimuth[i] * toDegrees, layout.elevation[i] * toDegrees,
                                       left.row(i), right.row(i));
                });
                checkResponses(left, "left");
                checkResponses(right, "right");
                scaleToPeak(left, right);

                const std::string name = std::string("hrtf_") + binogen::kindName(kind) + "_hd_"
                    + std::to_string(rate.frequency) + ".bino";
                const std::filesystem::path path = outDir / name;
                // The data goes to a temporary name first, and the final name is given only after
                // the write and size checks. A failed run therefore leaves an earlier dataset of
                // that name untouched.
                const std::filesystem::path partial = outDir / (name + ".part");
                {
                    // The inner block closes the stream, and so flushes it, before the size is
                    // read; bytes still in the buffer would be missing from the count.
                    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
                    castor::bino::writebin(out, rate.frequency, azimut, elevation, left, right, table);
                    if (!out)
                        throw std::runtime_error("cannot write " + partial.string());
                }
                // A size other than the one listed for this rate stops the run before the rename.
                if (std::filesystem::file_size(partial) != rate.bytes)
                    throw std::runtime_error(name + " has an unexpected size");
                // Both names are in the same folder, so this is a plain rename that replaces an
                // existing file.
                std::filesystem::rename(partial, path);
                // Scaling by a common factor does not move a peak, so the indices also hold for
                // the unscaled responses.
                report << binogen::kindName(kind) << ' ' << rate.frequency << ' ' << rate.taps << ' '
                       << peakIndex(left.row(front), rate.taps) << ' '
                       << peakIndex(right.row(front), rate.taps) << '\n';
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::cout << report.str() << "binogen: ten datasets in " << seconds << " s\n";
        // Reached only when all the datasets are written, so a failed run writes no report.
        if (argc > 3)
            std::ofstream(argv[3]) << report.str();
    } catch (const std::exception& e) {
        // Failures while running exit with 1, a wrong call with 2, so a script can tell them
        // apart.
        std::cerr << "binogen: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
