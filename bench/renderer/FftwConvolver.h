// The FFTW anchors with directions held.
#pragma once

#include "bench/renderer/FftwSpectra.h"

namespace rendererbench {

// A uniformly partitioned overlap-save convolution on FFTW's interleaved r2c / c2r:
// with `batched`, every source's forward transform in one plan and every output's
// inverse in another, else one plan each, executed source by source.
class FftwConvolver {
public:
    // The part count rounds up: 200 taps in blocks of 64 make 4 parts, the last with 8 taps. The
    // responses are only read during construction, but the library is kept by reference and must
    // outlive this object.
    FftwConvolver(const Fftw& library, const Responses& r, int block, unsigned flags, bool batched)
        : fftw(library), b(block), n(2 * block), row(spectrumFloats(2 * block)), parts((r.taps + block - 1) / block),
          sources(static_cast<int>(r.output.size())), many(batched), outputOf(r.output)
    {
        time = fftwFloats(static_cast<std::size_t>(outputs * n));
        history = fftwFloats(static_cast<std::size_t>(sources * n));
        filters = fftwFloats(static_cast<std::size_t>(sources * 2 * parts) * 2 * row);
        delay = fftwFloats(static_cast<std::size_t>(sources * parts) * row);
        acc = fftwFloats(outputs * row);
        auto* spectra = reinterpret_cast<fftwf_complex*>(acc.get());
        // planning overwrites the arrays it is given: before anything is in them
        const int idist = n, odist = static_cast<int>(row / 2);
        // The batched plans cover all sources or all outputs at fixed distances: n floats between
        // time windows, row / 2 complex values between spectra. The single plans are made on the
        // first window and later run on the others.
        if (many) {
            forward = fftw.plan_many_dft_r2c(1, &n, sources, history.get(), nullptr, 1, idist,
                                             reinterpret_cast<fftwf_complex*>(delay.get()), nullptr, 1, odist, flags);
            inverse = fftw.plan_many_dft_c2r(1, &n, outputs, spectra, nullptr, 1, odist, time.get(), nullptr, 1, idist,
                                             flags);
        } else {
            forward = fftw.plan_dft_r2c_1d(n, history.get(), reinterpret_cast<fftwf_complex*>(delay.get()), flags);
            inverse = fftw.plan_dft_c2r_1d(n, spectra, time.get(), flags);
        }
        // Each part of up to b taps is transformed once, here, into its own place among the
        // filters.
        PartSpectra layOut(fftw, n, row);
        for (int i = 0; i < sources; ++i)
            for (int e = 0; e < 2; ++e)
                for (int p = 0; p < parts; ++p)
                    layOut(r.ear[e][static_cast<std::size_t>(i)], p * b, std::min(b, r.taps - p * b), filter(i, e, p));
        // process() adds into these spectra and clears them only after use, so the first block
        // needs them at zero after planning.
        std::fill_n(acc.get(), outputs * row, 0.0f);
    }
    ~FftwConvolver()
    {
        fftw.destroy_plan(forward);
        fftw.destroy_plan(inverse);
    }
    // The object owns its two plans, and a copy would destroy them a second time.
    FftwConvolver(const FftwConvolver&) = delete;
    FftwConvolver& operator=(const FftwConvolver&) = delete;

    void process(const double* const* in, double* const* out)
    {
        // The slot advanced to held the oldest spectra, which the new block now overwrites.
        head = (head + 1) % parts;
        for (int i = 0; i < sources; ++i) {
            float* last = history.get() + static_cast<std::size_t>(i) * static_cast<std::size_t>(n);
            // The window slides by one block: the previous input moves to the first half and the
            // new input fills the second.
            std::copy_n(last + b, b, last);
            for (int j = 0; j < b; ++j)
                last[b + j] = static_cast<float>(in[i][j]) * 0.5f;
            // One plan serves each source in turn, which FFTW allows only for arrays aligned like
            // the planned ones.
            if (!many)
                fftw.execute_dft_r2c(forward, last, reinterpret_cast<fftwf_complex*>(spectrum(i, head)));
        }
        if (many)
            fftw.execute_dft_r2c(forward, history.get(), reinterpret_cast<fftwf_complex*>(spectrum(0, head)));
        // The pointer tables hold 64 parts, so longer responses go through in pieces: 100 parts
        // take a run of 64 and one of 36.
        const float* x[64];
        const float* h1[64];
        const float* h2[64];
        for (int i = 0; i < sources; ++i) {
            float* o1 = acc.get() + static_cast<std::size_t>(outputOf[static_cast<std::size_t>(i)]) * row;
            for (int first = 0; first < parts; first += 64) {
                const int count = std::min(64, parts - first);
                for (int q = 0; q < count; ++q) {
                    const int p = first + q;
                    // Part p meets the input of p blocks ago. With 4 parts and head at 1, part 3
                    // reads slot (1 - 3 + 4) % 4 = 2. Adding parts keeps the index from going
                    // negative.
                    x[q] = spectrum(i, (head - p + parts) % parts);
                    h1[q] = filter(i, 0, p);
                    h2[q] = filter(i, 1, p);
                }
                // The second ear's spectrum is the next output's row, so sources of the same pair
                // add up in the same two rows.
                accumulateSource(x, h1, h2, count, row, o1, o1 + row);
            }
        }
        if (many)
            fftw.execute(inverse);
        for (int c = 0; c < outputs; ++c) {
            float* o = acc.get() + static_cast<std::size_t>(c) * row;
            float* t = time.get() + static_cast<std::size_t>(c) * static_cast<std::size_t>(n);
            if (!many)
                fftw.execute_dft_c2r(inverse, reinterpret_cast<fftwf_complex*>(o), t);
            // Only the second half is kept. In the first half the circular convolution has wrapped
            // around, which is what overlap-save discards.
            for (int j = 0; j < b; ++j)
                out[c][j] = static_cast<double>(t[b + j] * scale());
            std::fill_n(o, row, 0.0f);
        }
    }

private:
    // FFTW's transforms are not normalised: forward and inverse together multiply by n.
    float scale() const { return 1.0f / static_cast<float>(n); }
    float* filter(int source, int ear, int part)
    {
        // The parts of one ear lie next to each other, each taking twice the floats of an input
        // spectrum. With 4 parts, source 1, ear 0, part 2 is entry 10.
        return filters.get() + static_cast<std::size_t>((source * 2 + ear) * parts + part) * 2 * row;
    }
    // the delay line: slot after slot, every source's spectrum of a slot side by side
    float* spectrum(int source, int slot)
    {
        return delay.get() + static_cast<std::size_t>(slot * sources + source) * row;
    }

    const Fftw& fftw;
    int b, n;
    std::size_t row; // floats of a spectrum
    int parts, sources, head = 0;
    bool many;
    std::vector<int> outputOf;
    FftwBuffer time, history, filters, delay, acc;
    fftwf_plan forward = nullptr, inverse = nullptr;
};

} // namespace rendererbench
