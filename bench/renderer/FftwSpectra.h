// What the FFTW anchors share: buffers on whole cache lines, responses' parts laid
// out as spectra for their products, and the products summed in the frequency
// domain.
#pragma once

#include "bench/renderer/BenchScene.h"
#include "bench/renderer/FftwLibrary.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <vector>

namespace rendererbench {

// Buffers on whole cache lines (64 bytes: an AVX-512 vector).
struct FreeAligned {
    void operator()(float* p) const noexcept { std::free(p); }
};
using FftwBuffer = std::unique_ptr<float[], FreeAligned>;

FftwBuffer fftwFloats(std::size_t n);

// Spectra interleaved as FFTW gives them (re, im of a bin side by side), sixteen
// floats (eight bins) at a time: one AVX-512 register, two AVX2 ones. A response's
// spectrum is kept as two rows: its real parts, each twice (c0 c0 c1 c1 ...), and
// its imaginary parts likewise, so that x h = x c + i x d needs no shuffle inside
// the loop: o1 += x c1 and q1 += x d1 for every kept spectrum x of a source, the
// sums held in registers across the source's partitions, then o1 += i q1 once.
void accumulateSource(const float* const* x, const float* const* h1, const float* const* h2, int parts, std::size_t row,
                      float* o1, float* o2);

// Floats of an interleaved spectrum of a real transform of n, on whole vectors.
std::size_t spectrumFloats(int n);

// Responses' parts as accumulateSource takes them: `count` taps from `first` on,
// zero-padded to a transform of n, in the layout above (2 x spectrumFloats(n) floats).
class PartSpectra {
public:
    PartSpectra(const Fftw& library, int transform, std::size_t rowFloats)
        : fftw(library), n(transform), row(rowFloats), time(fftwFloats(static_cast<std::size_t>(transform))),
          spectrum(fftwFloats(rowFloats)),
          plan(fftw.plan_dft_r2c_1d(n, time.get(), reinterpret_cast<fftwf_complex*>(spectrum.get()), FFTW_ESTIMATE))
    {
    }
    ~PartSpectra() { fftw.destroy_plan(plan); }

    // Every scene's responses, each ear cut into `parts` parts of `length` taps, each
    // laid out where filter(scene, source, ear, part) says.
    template <class Destination>
    void layOutScenes(const std::vector<Responses>& scenes, int sources, int parts, int length, Destination filter)
    {
        const int taps = scenes[0].taps;
        for (std::size_t s = 0; s < scenes.size(); ++s)
            for (int i = 0; i < sources; ++i)
                for (int e = 0; e < 2; ++e)
                    for (int q = 0; q < parts; ++q)
                        (*this)(scenes[s].ear[e][static_cast<std::size_t>(i)], q * length,
                                std::min(length, taps - q * length), filter(static_cast<int>(s), i, e, q));
    }
    PartSpectra(const PartSpectra&) = delete;
    PartSpectra& operator=(const PartSpectra&) = delete;

    void operator()(const float* response, int first, int count, float* h)
    {
        std::fill_n(time.get(), n, 0.0f);
        std::copy_n(response + first, count, time.get());
        fftw.execute(plan);
        for (std::size_t k = 0; k < row / 2; ++k) {
            const std::size_t vector = k / 8 * 32, lane = k % 8 * 2;
            h[vector + lane] = h[vector + lane + 1] = spectrum[2 * k];
            h[vector + 16 + lane] = h[vector + 16 + lane + 1] = spectrum[2 * k + 1];
        }
    }

private:
    const Fftw& fftw;
    int n;
    std::size_t row;
    FftwBuffer time, spectrum;
    fftwf_plan plan;
};

// The periodic sin^2 window of n samples.
std::vector<float> sineSquared(int n);

// The frequency-domain sums of the fair anchors: `count` kept spectra x of a
// source, each with the parts of its response for the two ears, into the
// source's outputs, 64 terms at a time.
void accumulateTerms(const float* const* x, const float* const* h1, const float* const* h2, int count, std::size_t row,
                     float* o1);

} // namespace rendererbench
