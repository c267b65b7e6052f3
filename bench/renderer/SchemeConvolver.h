// The fair anchor on the renderer's own scheme (FramesConvolver.h says what the fair
// anchors do).
#pragma once

#include "bench/renderer/FftwSpectra.h"

namespace rendererbench {

// Convolves each source with its two responses in the chosen scene by partitioned overlap-add,
// cross-fading when the scene changes. The constructor turns all scenes' responses into spectra;
// process() transforms the input partition by partition into a ring, sums its products with the
// filters and transforms the sums back. Input, ring, tags, tails and the last scene carry over
// between calls, so one instance takes the consecutive blocks of one stream. The output lags the
// input by half a block.
class SchemeConvolver {
public:
    // The first scene sets the sources, outputs and taps for all, so scenes may not be empty and
    // must agree in these. parts rounds up: 100 taps in partitions of 32 give (100 + 31) / 32 = 4.
    // partition must divide block, or process() would run past the block's end.
    SchemeConvolver(const Fftw& library, const std::vector<Responses>& scenes, int block, int partition, unsigned flags)
        : fftw(library), n(block), h(block / 2), p(partition), row(spectrumFloats(2 * partition)),
          parts((scenes[0].taps + partition - 1) / partition), sources(static_cast<int>(scenes[0].output.size())),
          sceneCount(static_cast<int>(scenes.size())), outputOf(scenes[0].output), window(sineSquared(block)),
          tags(static_cast<std::size_t>(parts * 2), -1), terms(static_cast<std::size_t>(6 * parts))
    {
        delayed = fftwFloats(static_cast<std::size_t>(sources * n));
        frames = fftwFloats(static_cast<std::size_t>(2 * sources * 2 * p));
        ring = fftwFloats(static_cast<std::size_t>(sources * parts * 2) * row);
        filters = fftwFloats(static_cast<std::size_t>(sceneCount * sources * 2 * parts) * 2 * row);
        acc = fftwFloats(outputs * row);
        time = fftwFloats(static_cast<std::size_t>(outputs * 2 * p));
        tail = fftwFloats(static_cast<std::size_t>(outputs * p));
        // every source's partition in one plan, every output's inverse in another
        const int transform = 2 * p, spectrumDistance = static_cast<int>(row / 2);
        forward =
            fftw.plan_many_dft_r2c(1, &transform, sources, frames.get(), nullptr, 1, transform,
                                   reinterpret_cast<fftwf_complex*>(ring.get()), nullptr, 1, spectrumDistance, flags);
        inverse = fftw.plan_many_dft_c2r(1, &transform, outputs, reinterpret_cast<fftwf_complex*>(acc.get()), nullptr,
                                         1, spectrumDistance, time.get(), nullptr, 1, transform, flags);
        // Planning may overwrite its arrays, depending on the flags, so they are zeroed after it.
        // process() writes only the first half of each frame; the second stays the zero padding.
        // The ring needs no clearing, as its tags start at -1.
        std::fill_n(frames.get(), 2 * sources * 2 * p, 0.0f);
        std::fill_n(acc.get(), outputs * row, 0.0f);
        PartSpectra(fftw, 2 * p, row).layOutScenes(scenes, sources, parts, p, [this](int s, int i, int e, int q) {
            return filter(s, i, e, q);
        });
    }
    ~SchemeConvolver()
    {
        fftw.destroy_plan(forward);
        fftw.destroy_plan(inverse);
    }
    SchemeConvolver(const SchemeConvolver&) = delete;
    SchemeConvolver& operator=(const SchemeConvolver&) = delete;

    void process(const double* const* in, double* const* out, int scene)
    {
        // the block's delayed input: the last hop of the previous block, then this one's first
        for (int i = 0; i < sources; ++i)
            for (int j = 0; j < h; ++j)
                delayed[static_cast<std::size_t>(i * n + h + j)] = static_cast<float>(in[i][j]) * 0.5f;
        const float scale = 1.0f / static_cast<float>(2 * p);
        const float** x = terms.data();
        const float** h1 = x + 2 * parts;
        const float** h2 = h1 + 2 * parts;
        for (int at = 0; at < n; at += p) {
            head = (head + 1) % parts;
            // a change cross-fades over the hop the two frames share: the delayed block's first
            // (every source moves at once: one response for all of a kept partition's sources)
            const bool fade = scene != before && at < h;
            // With n = 128 and p = 32, a change fades the partitions at 0 and 32; those at 64 and
            // 96 take the new scene alone. Outside a fade the second tag becomes -1, which retires
            // what an earlier fade left in the slot.
            for (int which = 0; which < 2; ++which) {
                int& tag = tagOf(head, which);
                tag = which == 0 ? scene : fade ? before : -1;
                if (tag < 0)
                    continue;
                float* f = frames.get() + static_cast<std::size_t>(which * sources * 2 * p);
                for (int i = 0; i < sources; ++i) {
                    const float* d = delayed.get() + static_cast<std::size_t>(i * n + at);
                    float* weighted = f + static_cast<std::size_t>(i * 2 * p);
                    for (int j = 0; j < p; ++j) {
                        const int k = at + j; // the fall's weight beyond the shared hop is 0, the rise's 1
                        const float w = k >= h ? (which == 0 ? 1.0f : 0.0f)
                                               : window[static_cast<std::size_t>(which == 0 ? k : h + k)];
                        weighted[j] = fade ? d[j] * w : d[j];
                    }
                }
                fftw.execute_dft_r2c(forward, f, reinterpret_cast<fftwf_complex*>(spectrum(0, head, which)));
            }
            for (int i = 0; i < sources; ++i) {
                int count = 0;
                for (int q = 0; q < parts; ++q) {
                    // q counts back from the newest partition, and adding parts keeps the index
                    // from going negative: head 1, q 3 and 4 parts give slot 2. Each slot is
                    // filtered with the scene in its tag, so a change leaves earlier input ringing
                    // on its old responses.
                    const int slot = (head - q + parts) % parts;
                    for (int which = 0; which < 2; ++which) {
                        const int tag = tagOf(slot, which);
                        if (tag < 0)
                            continue;
                        x[count] = spectrum(i, slot, which);
                        h1[count] = filter(tag, i, 0, q);
                        h2[count++] = filter(tag, i, 1, q);
                    }
                }
                accumulateTerms(x, h1, h2, count, row,
                                acc.get() + static_cast<std::size_t>(outputOf[static_cast<std::size_t>(i)]) * row);
            }
            fftw.execute(inverse);
            std::fill_n(acc.get(), outputs * row, 0.0f);
            for (int c = 0; c < outputs; ++c) {
                const float* t = time.get() + static_cast<std::size_t>(c * 2 * p);
                float* last = tail.get() + static_cast<std::size_t>(c * p);
                for (int j = 0; j < p; ++j) {
                    // FFTW's transforms are unscaled, hence 1 / (2p). The first half completes the
                    // overlap kept from the partition before; the second waits for the next.
                    out[c][at + j] = t[j] * scale + last[j];
                    last[j] = t[p + j] * scale;
                }
            }
        }
        // This half of in is read after out is written, so the two must not share channels.
        for (int i = 0; i < sources; ++i)
            for (int j = 0; j < h; ++j)
                delayed[static_cast<std::size_t>(i * n + j)] = static_cast<float>(in[i][h + j]) * 0.5f;
        before = scene;
    }

private:
    // a kept partition's spectra of every source side by side
    float* spectrum(int source, int slot, int which)
    {
        // Sources lie innermost because one run of the forward plan writes them row floats apart:
        // with 3 sources, slot 2 and which 1 start at row 15.
        return ring.get() + static_cast<std::size_t>((slot * 2 + which) * sources + source) * row;
    }
    int& tagOf(int slot, int which) { return tags[static_cast<std::size_t>(slot * 2 + which)]; }
    float* filter(int scene, int source, int ear, int part)
    {
        return filters.get() +
               static_cast<std::size_t>(((scene * sources + source) * 2 + ear) * parts + part) * 2 * row;
    }

    // The destructor still uses it, so the library must outlive this object.
    const Fftw& fftw;
    int n, h, p;
    std::size_t row;
    int parts, sources, sceneCount;
    std::vector<int> outputOf;
    std::vector<float> window;
    std::vector<int> tags;           // the scene a kept spectrum sounds with, -1: none
    std::vector<const float*> terms; // a source's kept spectra and their parts' two responses
    FftwBuffer delayed, frames, ring, filters, acc, time, tail;
    fftwf_plan forward = nullptr, inverse = nullptr;
    int head = 0, before = -1;
};

} // namespace rendererbench
