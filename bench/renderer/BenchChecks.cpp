/*
 * Renders one noise input through the renderer and several reference convolvers and reports
 * whether their outputs agree within 1e-4 of the peak. Each check builds its engines, hands
 * renderBlocks a step that feeds the current block to each of them in turn, and compares the
 * collected outputs sample by sample. The case with held directions runs first and passes its
 * input on to the case whose directions alternate every block. Both take the renderer's own output
 * scale out before comparing.
 */
#include "bench/renderer/BenchChecks.h"

#include "bench/renderer/BenchScene.h"
#include "bench/renderer/FftwConvolver.h"
#include "bench/renderer/FramesConvolver.h"
#include "bench/renderer/SchemeConvolver.h"
#include "bench/renderer/ZitaConvolver.h"
#include "renderer/BinauralRenderer.h"
#include "resources/BinaryData.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

namespace rendererbench {

namespace {

// The outputs of `engines` engines over the whole input, block by block:
// step(b, in, out) renders block b, in every source's samples of it, out[e] the
// outputs of engine e.
template <std::size_t engines, class Step>
std::array<std::vector<std::vector<double>>, engines> renderBlocks(const std::vector<std::vector<double>>& input,
                                                                   int block, Step step)
{
    // The length comes from the first source, so there must be at least one and the others must be
    // as long. Only whole blocks are rendered; a remainder would stay at zero.
    const std::size_t length = input[0].size(), blockLength = static_cast<std::size_t>(block);
    std::array<std::vector<std::vector<double>>, engines> out;
    for (auto& o : out)
        o.assign(outputs, std::vector<double>(length));
    for (std::size_t b = 0; b < length / blockLength; ++b) {
        std::vector<const double*> in;
        for (const auto& x : input)
            in.push_back(x.data() + b * blockLength);
        // These pointers lead straight into the collected outputs, so engines write in place:
        // block 3 of 512 samples starts at sample 1536.
        double* op[engines][outputs];
        for (std::size_t e = 0; e < engines; ++e)
            for (std::size_t c = 0; c < outputs; ++c)
                op[e][c] = out[e][c].data() + b * blockLength;
        step(static_cast<int>(b), in.data(), op);
    }
    return out;
}

// The renderer with every direction changing every block against the fair anchors
// on the same noise: both must give its output, before its output scale, at the
// same time.
bool checkMoving(int rate, int block, int count, const std::vector<std::vector<double>>& input, unsigned flags,
                 const Fftw& fair)
{
    // Even blocks use the first scene and odd blocks the second. The convolvers hold the responses
    // of both and are given the index, while the renderer is told its directions again before each
    // block.
    const Scene scenes[2] = {makeScene(count), turned(makeScene(count))};
    const std::vector<Responses> resp = {responsesOf(dataset(rate), scenes[0]), responsesOf(dataset(rate), scenes[1])};
    const int length = static_cast<int>(input[0].size());
    BinauralRenderer r(&BinaryData::getNamedResource);
    r.prepare(rate, block, formats);
    FramesConvolver frames(fair, resp, block, flags);
    // The partition size is read after prepare(), so that the scheme splits its responses as the
    // prepared renderer does.
    SchemeConvolver scheme(fair, resp, block, r.blockPartitionSize(), flags);
    constexpr std::size_t engines = 3;
    const auto out = renderBlocks<engines>(input, block, [&](int b, const double* const* in, auto op) {
        const Scene& now = scenes[b % 2];
        r.setSources(now.azimuth, now.elevation, {}, now.pair);
        r.render(in, count, op[0], outputs);
        frames.process(in, op[1], b % 2);
        scheme.process(in, op[2], b % 2);
    });
    // At 48000 Hz this is 0.91875. The renderer is the reference here, so error[0] stays zero and
    // only the two convolvers are judged.
    const double outScale = 44100.0 / rate;
    double peak = 0, error[engines] = {};
    for (int c = 0; c < outputs; ++c)
        for (std::size_t k = 0; k < static_cast<std::size_t>(length); ++k) {
            const double a = out[0][static_cast<std::size_t>(c)][k] / outScale;
            peak = std::max(peak, std::abs(a));
            for (std::size_t e = 1; e < engines; ++e)
                error[e] = std::max(error[e], std::abs(out[e][static_cast<std::size_t>(c)][k] - a));
        }
    // Errors count relative to the peak, and the floor of 0.1 keeps engines that all give silence
    // from passing.
    const bool ok = peak > 0.1 && error[1] < 1e-4 * peak && error[2] < 1e-4 * peak;
    std::printf("moving %-5d %-5d %-3d peak %.3f  frames-renderer %.2e  scheme-renderer %.2e  (frames' transform %d, "
                "partition %d)  %s\n",
                rate, block, count, peak, error[1], error[2], frames.frameLayout().transform, r.blockPartitionSize(),
                ok ? "ok" : "DIFFERENT");
    return ok;
}

} // namespace

bool checkCase(int rate, int block, int count, unsigned flags, const Fftw& widest)
{
    const Scene s = makeScene(count);
    const Responses resp = responsesOf(dataset(rate), s);
    // At least 64 blocks and about 8192 samples: a block of 64 gives 128 blocks, a block of 512
    // gives 64 blocks or 32768 samples.
    const int blocks = std::max(64, 8192 / block), length = blocks * block, h = block / 2;
    const auto input = makeNoise(count, length, 3);
    BinauralRenderer r(&BinaryData::getNamedResource);
    r.prepare(rate, block, formats);
    const Fftw& linked = linkedFftw();
    FftwConvolver fftw(linked, resp, block, flags, false), many(linked, resp, block, flags, true);
    FftwConvolver wide(widest, resp, block, flags, false), wideMany(widest, resp, block, flags, true);
    ZitaConvolver zita(resp, block);
    constexpr std::size_t engines = 6;
    // The position in op fixes the meaning of error[] and of the printed columns: 0 is the
    // renderer, 1 the plain FFTW convolver that the rest are measured against.
    const auto out = renderBlocks<engines>(input, block, [&](int, const double* const* in, auto op) {
        r.setSources(s.azimuth, s.elevation, {}, s.pair);
        r.render(in, count, op[0], outputs);
        fftw.process(in, op[1]);
        many.process(in, op[2]);
        zita.process(in, op[3]);
        wide.process(in, op[4]);
        wideMany.process(in, op[5]);
    });
    const double outScale = 44100.0 / rate;
    double peak = 0, error[engines] = {};
    for (int c = 0; c < outputs; ++c)
        for (int t = h; t < length; ++t) {
            // The renderer lags by half a block, so its sample k is held against sample k - h of
            // the others. With a block of 512, its sample 256 meets their sample 0. Starting at h
            // keeps the earlier index from going below zero.
            const auto k = static_cast<std::size_t>(t), early = k - static_cast<std::size_t>(h);
            const auto& o = [&](std::size_t e) -> const std::vector<double>& {
                return out[e][static_cast<std::size_t>(c)];
            };
            const double a = o(1)[early];
            peak = std::max(peak, std::abs(a));
            error[0] = std::max(error[0], std::abs(o(0)[k] / outScale - a));
            for (std::size_t e = 2; e < engines; ++e)
                error[e] = std::max(error[e], std::abs(o(e)[early] - a));
        }
    bool ok = peak > 0.1 && error[0] < 1e-4 * peak;
    for (std::size_t e = 2; e < engines; ++e)
        ok = ok && error[e] < 1e-4 * peak;
    std::printf("check %-6d %-5d %-3d peak %.3f  renderer-fftw %.2e  fftw-many-fftw %.2e  zita-fftw %.2e  "
                "fftw-w-fftw %.2e  fftw-many-w-fftw %.2e  %s\n",
                rate, block, count, peak, error[0], error[2], error[3], error[4], error[5], ok ? "ok" : "DIFFERENT");
    // The moving check stands before the && so that it runs and prints its line even when the held
    // directions have already failed.
    return checkMoving(rate, block, count, input, flags, widest) && ok;
}

} // namespace rendererbench
