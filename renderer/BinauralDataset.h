// One head-related dataset with the forward spectra of both ears of every measured
// direction at one transform size, immutable once built and shared between all
// renderers that use it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class BinauralDataset {
public:
    // The shared copy of the named embedded dataset at fftSize, loaded and
    // transformed when no renderer holds it. Null when there is no such resource;
    // a dataset that fails its checks gives an object with status 0.
    static std::shared_ptr<const BinauralDataset> acquire(const std::string& name, int fftSize);

    // Reads and transforms without sharing.
    static std::shared_ptr<const BinauralDataset> load(const std::string& name, int fftSize);

    // The tap count in the named resource's header, 0 when there is none.
    static int tapsOf(const std::string& name);

    // The smallest power of two at or above blockSize + taps.
    static int transformSize(int blockSize, int taps);

    std::uint8_t status = 0; // 1: read and verified
    std::string name;
    std::uint32_t frequency = 0;
    int directions = 0;
    int taps = 0;
    int fftSize = 0;
    int bins = 0;   // fftSize / 2 + 1
    int stride = 0; // bins rounded up to whole 64-byte rows

    // The measured direction of a grid cell; -1 for a cell outside the grid.
    int directionOfCell(std::uint64_t cell) const
    {
        return cell < table.size() ? table[static_cast<std::size_t>(cell)] : -1;
    }

    // Spectra of direction d: real and imaginary parts of the left, then the right ear.
    const float* leftRe(int d) const { return spectra.get() + static_cast<std::size_t>(d) * 4 * static_cast<std::size_t>(stride); }
    const float* leftIm(int d) const { return leftRe(d) + stride; }
    const float* rightRe(int d) const { return leftRe(d) + 2 * stride; }
    const float* rightIm(int d) const { return leftRe(d) + 3 * stride; }

    std::size_t spectraBytes() const
    {
        return static_cast<std::size_t>(directions) * 4 * static_cast<std::size_t>(stride) * sizeof(float);
    }

private:
    struct FreeAligned {
        void operator()(float* p) const noexcept;
    };
    std::vector<std::int32_t> table;
    std::unique_ptr<float[], FreeAligned> spectra;
};
