#pragma once

#include "bench/renderer/FftwSpectra.h"

namespace rendererbench {

// Fair anchors for moving directions. The anchors with directions held never
// cross-fade, so with directions changing they do less work than the renderer;
// these two do the cross-fade of every change, on FFTW's interleaved r2c / c2r (one
// plan per transform, planned as FftwConvolver plans them), the sources switching
// between the directions of two scenes from block to block as the renderer's moving
// run does:
//  - frames: the windowed frames literally. Every hop of H = N / 2 samples, each
//    source's frame of its last N samples under the periodic sin^2 window,
//    transformed, times the response of the direction the frame starts with,
//    summed per output, transformed back and overlap-added. Each input sample is in
//    two frames, so a change cross-fades over the hop the frames of both directions
//    share. At its cheapest: every source's frame in one plan (plan_many), every
//    output's inverse in another, the responses in parts of (2^k - 1) N taps, transforms
//    of 2^k N, a frequency-domain delay line of the frames' spectra (k = 1: parts of
//    N, each through the frame 2 hops older than the last part's).
//  - scheme: the renderer's own scheme, every source's transforms of a partition in
//    one plan (plan_many), every output's in another. The input delayed by H in the renderer's
//    partitions (P, or the whole block where the renderer takes whole blocks in
//    partitions of N), a frequency-domain delay line of each source's partitions,
//    each kept with the response it sounds with; where a block's direction differs
//    from the last block's, the partitions of the hop the two frames share are kept
//    twice, under the rising half of the window for the new response and under the
//    falling half for the old.
// Both give the renderer's moving output before its output scale, H samples after
// the input as the renderer's (--check).

// The frames' transform: 2^k N for responses in parts of L = (2^k - 1) N taps (a
// frame of N convolved with a part fits it), k the cheapest for the case: per hop a
// transform of every source and output, and the products of every source's parts.
struct FramesLayout {
    int transform = 0, partLength = 0, parts = 0;
};

FramesLayout framesLayoutFor(int block, int taps, int sources);

class FramesConvolver {
public:
    FramesConvolver(const Fftw& library, const std::vector<Responses>& scenes, int block, unsigned flags)
        : fftw(library), n(block), h(block / 2), sources(static_cast<int>(scenes[0].output.size())),
          layout(framesLayoutFor(block, scenes[0].taps, sources)), m(layout.transform), row(spectrumFloats(m)),
          kept((layout.parts - 1) * layout.partLength / h + 1), sceneCount(static_cast<int>(scenes.size())),
          outputOf(scenes[0].output), window(sineSquared(block)), sceneOf(static_cast<std::size_t>(kept), -1),
          terms(static_cast<std::size_t>(3 * layout.parts))
    {
        history = fftwFloats(static_cast<std::size_t>(sources * h));
        frames = fftwFloats(static_cast<std::size_t>(sources * m));
        ring = fftwFloats(static_cast<std::size_t>(kept * sources) * row);
        filters = fftwFloats(static_cast<std::size_t>(sceneCount * sources * 2 * layout.parts) * 2 * row);
        acc = fftwFloats(outputs * row);
        time = fftwFloats(static_cast<std::size_t>(outputs * m));
        overlap = fftwFloats(static_cast<std::size_t>(outputs * m));
        // every source's frame in one plan, every output's inverse in another
        const int spectrumDistance = static_cast<int>(row / 2);
        forward =
            fftw.plan_many_dft_r2c(1, &m, sources, frames.get(), nullptr, 1, m,
                                   reinterpret_cast<fftwf_complex*>(ring.get()), nullptr, 1, spectrumDistance, flags);
        inverse = fftw.plan_many_dft_c2r(1, &m, outputs, reinterpret_cast<fftwf_complex*>(acc.get()), nullptr, 1,
                                         spectrumDistance, time.get(), nullptr, 1, m, flags);
        // planning overwrote them: the frames' zeros beyond N and the sums start empty
        std::fill_n(frames.get(), sources * m, 0.0f);
        std::fill_n(acc.get(), outputs * row, 0.0f);
        PartSpectra(fftw, m, row)
            .layOutScenes(scenes, sources, layout.parts, layout.partLength,
                          [this](int s, int i, int e, int q) { return filter(s, i, e, q); });
    }
    ~FramesConvolver()
    {
        fftw.destroy_plan(forward);
        fftw.destroy_plan(inverse);
    }
    FramesConvolver(const FramesConvolver&) = delete;
    FramesConvolver& operator=(const FramesConvolver&) = delete;

    void process(const double* const* in, double* const* out, int scene)
    {
        const float scale = 1.0f / static_cast<float>(m);
        const int apart = layout.partLength / h; // hops between the frames of neighbouring parts
        const float** x = terms.data();
        const float** h1 = x + layout.parts;
        const float** h2 = h1 + layout.parts;
        for (int offset = 0; offset < n; offset += h) {
            head = (head + 1) % kept;
            sceneOf[static_cast<std::size_t>(head)] = scene;
            for (int i = 0; i < sources; ++i) {
                float* f = frames.get() + static_cast<std::size_t>(i) * static_cast<std::size_t>(m);
                float* last = history.get() + static_cast<std::size_t>(i) * static_cast<std::size_t>(h);
                for (int j = 0; j < h; ++j) {
                    const float v = static_cast<float>(in[i][offset + j]) * 0.5f;
                    f[j] = window[static_cast<std::size_t>(j)] * last[j];
                    f[h + j] = window[static_cast<std::size_t>(h + j)] * v;
                    last[j] = v;
                }
            }
            fftw.execute_dft_r2c(forward, frames.get(), reinterpret_cast<fftwf_complex*>(spectrum(head, 0)));
            // part q through the frame q L samples older, with the response of that frame's direction
            for (int i = 0; i < sources; ++i) {
                int count = 0;
                for (int q = 0; q < layout.parts; ++q) {
                    const int slot = ((head - q * apart) % kept + kept) % kept,
                              was = sceneOf[static_cast<std::size_t>(slot)];
                    if (was < 0)
                        continue;
                    x[count] = spectrum(slot, i);
                    h1[count] = filter(was, i, 0, q);
                    h2[count++] = filter(was, i, 1, q);
                }
                accumulateTerms(x, h1, h2, count, row,
                                acc.get() + static_cast<std::size_t>(outputOf[static_cast<std::size_t>(i)]) * row);
            }
            fftw.execute(inverse);
            std::fill_n(acc.get(), outputs * row, 0.0f);
            for (int c = 0; c < outputs; ++c) {
                const float* t = time.get() + static_cast<std::size_t>(c) * static_cast<std::size_t>(m);
                float* sum = overlap.get() + static_cast<std::size_t>(c) * static_cast<std::size_t>(m);
                for (int j = 0; j < m; ++j)
                    sum[j] += t[j] * scale;
                for (int j = 0; j < h; ++j)
                    out[c][offset + j] = sum[j];
                std::copy(sum + h, sum + m, sum);
                std::fill_n(sum + m - h, h, 0.0f);
            }
        }
    }

    const FramesLayout& frameLayout() const { return layout; }

private:
    float* spectrum(int slot, int source)
    {
        return ring.get() + static_cast<std::size_t>(slot * sources + source) * row;
    }
    float* filter(int scene, int source, int ear, int part)
    {
        return filters.get() +
               static_cast<std::size_t>(((scene * sources + source) * 2 + ear) * layout.parts + part) * 2 * row;
    }

    const Fftw& fftw;
    int n, h, sources;
    FramesLayout layout;
    int m;
    std::size_t row;
    int kept; // hops of frames' spectra kept
    int sceneCount;
    std::vector<int> outputOf;
    std::vector<float> window;
    std::vector<int> sceneOf;        // the direction (scene) of every kept frame, -1: none yet
    std::vector<const float*> terms; // a source's kept frames and their parts' two responses
    FftwBuffer history, frames, ring, filters, acc, time, overlap;
    fftwf_plan forward = nullptr, inverse = nullptr;
    int head = 0;
};

} // namespace rendererbench
