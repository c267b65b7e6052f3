// The binaural renderer side by side with anchors on the same work, each at its
// best as Debian ships it, and FFTW besides at its best on this CPU:
//  - FFTW3 (single precision) through its ordinary interleaved r2c / c2r, one plan
//    per transform found by FFTW_PATIENT: a uniformly partitioned overlap-save
//    convolution in partitions of the block, aligned buffers, a frequency-domain
//    delay line per source, products accumulated per output in the frequency
//    domain (vectorised for the widest instructions this CPU has), one inverse
//    transform per output;
//  - the same with every source's forward transform batched in one plan
//    (fftwf_plan_many_dft_r2c) and every output's inverse in another;
//  - both again (fftw-w, fftw-many-w) on FFTW built from Debian's source with the
//    codelets of the widest vectors this CPU has (AVX2 with FMA, AVX-512 where
//    there is one) and FFTW's own compiler flags for this machine
//    (bench/renderer/fftw-build.sh widest), loaded beside Debian's in the same
//    process: Debian's has SSE2 and AVX codelets only;
//  - zita-convolver in vector mode with FFTW-measured plans, partitions of the
//    block (zero latency; everything runs in the calling thread).
// Same sources, same responses, same block, one thread, one core. The renderer runs
// three ways: directions held (its steady state), every source's direction changing
// every block (a head tracker turning the scene: each change cross-fades) and
// changing every 8th block; these anchors never cross-fade, so they run with
// directions held.
// Two more anchors do the cross-fade of every change, each on the widest FFTW with
// every direction changing every block: the windowed frames done literally, and the
// renderer's own partition scheme (see "Fair anchors" in FramesConvolver.h); the
// renderer moving is set against the best of them as well as against the best anchor
// held.
// Every figure is CPU milliseconds per audio second: the engines run in alternated
// rounds (A B C ... A B C ...), each printed as the median [lowest-highest] of its
// rounds, then the ratios of the renderer's medians to the best held anchor's
// (r/best, the anchor named in "best"; mov/b, 8th/b) and of the renderer moving to
// the best fair one's (mov/f).
// The last columns are the physical limit: the floating-point operations of the
// cheapest uniformly partitioned scheme for the case within the plug-in's latency
// at the measured peak (twelve chains of multiply-adds in registers) of the kernel
// path the renderer runs (AVX-512: fused multiply-adds of sixteen floats; AVX2: of
// eight; default: SSE2 multiplies and adds of four), and the renderer's steady
// figure over it. Then the memory of a prepared renderer at several block
// sizes.
// The "FFTW:" lines name the FFTWs the anchors run and the instruction sets of their
// codelets; without a widest build (QVL_FFTW_WIDEST names its library, else the
// bench looks in this build folder's fftw-widest) its anchors are left out and the
// fair ones run Debian's. Debian's has AVX codelets and runs them on the
// renderer's default path too; for anchors whose transforms keep to SSE as that path
// does, run the bench with the build of bench/renderer/fftw-build.sh sse
// (LD_LIBRARY_PATH=DIR/lib QVL_FFTW_WIDEST=DIR/lib/libfftw3f.so QVL_SIMD=default).
// The anchors' own products still run the widest path: their loop on sixteen-float
// vectors compiles to far slower code for AVX2 or SSE2, which would make them weaker
// than a narrower CPU's anchors would be.
//
//   renderer_bench [--seconds S] [--rounds R] [--quick] [--case RATE BLOCK SOURCES]
//                  [--only ENGINE] [--check]
// ENGINE: renderer, renderer-moving, renderer-8th, fftw, fftw-many, fftw-w,
// fftw-many-w, zita, fftw-frames or fftw-scheme, alone
// (for profiling: under an instruction counter that collects timeRun, its
// instructions per block). QVL_SIMD chooses the renderer's kernel path.
// --check renders a few hundred blocks of noise through the engines and fails when
// their outputs differ (the renderer's comes H samples later and scaled by
// 44100 / rate), and the same with every direction changing every block through the
// renderer and the fair anchors; it keeps the benchmark from rotting unseen.
#include "bench/BenchSupport.h"
#include "bench/renderer/BenchChecks.h"
#include "bench/renderer/BenchMeasures.h"
#include "bench/renderer/BenchScene.h"
#include "bench/renderer/FftwConvolver.h"
#include "bench/renderer/FftwLibrary.h"
#include "bench/renderer/FramesConvolver.h"
#include "bench/renderer/PhysicalLimit.h"
#include "bench/renderer/SchemeConvolver.h"
#include "bench/renderer/ZitaConvolver.h"
#include "renderer/BinauralRenderer.h"
#include "renderer/SimdPath.h"
#include "resources/BinaryData.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace rendererbench;
using qvlbench::median;

// The renderer's ways and the anchors, in the order of the table's columns.
namespace {

const char* const engineNames[] = {"renderer", "renderer-moving", "renderer-8th", "fftw",        "fftw-many",
                                   "fftw-w",   "fftw-many-w",     "zita",         "fftw-frames", "fftw-scheme"};
// the renderer's ways, the anchors with directions held, the fair anchors with every direction moving
constexpr int engineCount = 10, firstAnchor = 3, firstFair = 8;

// "12.34 [12.01-13.20]"
std::string cell(const std::vector<double>& v)
{
    if (v.empty())
        return "-";
    char text[48];
    std::snprintf(text, sizeof text, "%.2f [%.2f-%.2f]", 1000 * median(v), 1000 * qvlbench::best(v),
                  1000 * *std::max_element(v.begin(), v.end()));
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 10.0; // of audio: a tenth of a second of CPU or more per round
    int rounds = 5;
    bool quick = false, check = false;
    std::string only;                               // one engine alone
    int onlyRate = 0, onlyBlock = 0, onlyCount = 0; // --case: one line of the table
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--check") == 0)
            check = true;
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
        else if (std::strcmp(argv[i], "--case") == 0 && i + 3 < argc) {
            onlyRate = std::atoi(argv[++i]);
            onlyBlock = std::atoi(argv[++i]);
            onlyCount = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "renderer_bench: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (!only.empty() && std::find(std::begin(engineNames), std::end(engineNames), only) == std::end(engineNames)) {
        std::fprintf(stderr, "renderer_bench: no engine %s\n", only.c_str());
        return 2;
    }
    if (quick) {
        seconds = std::min(seconds, 0.25);
        rounds = std::min(rounds, 3);
    }
    auto wanted = [&](int rate, int block, int count) {
        return onlyRate == 0 || (rate == onlyRate && block == onlyBlock && count == onlyCount);
    };
    // The widest FFTW beside Debian's: QVL_FFTW_WIDEST, else the build of
    // bench/renderer/fftw-build.sh widest in this build folder.
    const char* named = std::getenv("QVL_FFTW_WIDEST");
    const std::string widestFile = named != nullptr && *named != '\0' ? named : QVL_FFTW_WIDEST_DEFAULT;
    std::string whyNot;
    const std::unique_ptr<Fftw> loaded = loadFftw(widestFile, whyNot);
    // without it, its anchors are left out and the fair ones run Debian's
    const Fftw& widest = loaded ? *loaded : linkedFftw();
    if (check) {
        bool ok = true;
        for (int rate : {48000, 96000})
            for (int block : {64, 512})
                if (wanted(rate, block, 12))
                    ok = checkCase(rate, block, 12, FFTW_ESTIMATE, widest) && ok;
        return ok ? 0 : 1;
    }
    const unsigned planning = quick ? FFTW_MEASURE : FFTW_PATIENT;
    qvlbench::stayOnThisCore();

    const double peak = only.empty() ? pathPeak() : 0.0;
    std::printf("Renderer against anchors: CPU ms per audio second, median [lowest-highest] of %d alternated rounds "
                "of %.2f s; renderer on the %s path\n",
                rounds, seconds, simdPathName(simdPath()));
    std::printf("renderer: directions held / every direction changing every block (moving) / every 8th block; "
                "anchors with directions held\n");
    std::printf("fftw: FFTW3 interleaved r2c / c2r, one plan per transform; fftw-many: every source's transform in "
                "one plan_many; -w: the same on the widest FFTW; %s plans; zita: zita-convolver, vector mode, measured "
                "plans; all in partitions of the block\n",
                quick ? "FFTW_MEASURE" : "FFTW_PATIENT");
    std::printf("fftw-frames: the windowed frames literally; fftw-scheme: the renderer's partitions, those of a "
                "change kept twice; both on the widest FFTW with every direction changing every block (fair for "
                "moving)\n");
    std::printf("FFTW: %s\n", describe(linkedFftw()).c_str());
    if (loaded)
        std::printf("widest FFTW (-w): %s\n", describe(*loaded).c_str());
    else
        std::printf("widest FFTW (-w): none at %s (%s): bench/renderer/fftw-build.sh widest builds it; its anchors "
                    "are left out, the fair ones run the FFTW above\n",
                    widestFile.c_str(), whyNot.c_str());
    std::printf("limit: the cheapest partitioned scheme's operations (partitions of at most 1.5 blocks: the "
                "plug-in's latency) at the %s path's measured peak of %.1f GFLOP/s (one core)\n\n",
                simdPathName(simdPath()), peak / 1e9);
    std::printf("%-5s %-5s %-3s  %-21s %-21s %-21s  %-21s %-21s %-21s %-21s %-21s  %-21s %-21s  %-6s %-12s %-6s "
                "%-6s %-6s  %-6s %-6s\n",
                "rate", "block", "src", "renderer", "moving", "8th", "fftw", "fftw-many", "fftw-w", "fftw-many-w",
                "zita", "fftw-frames", "fftw-scheme", "r/best", "best", "mov/b", "8th/b", "mov/f", "limit", "r/lim");
    for (int rate : {48000, 96000})
        for (int block : {64, 512})
            for (int count : {12, 40}) {
                if (!wanted(rate, block, count))
                    continue;
                const Scene s = makeScene(count), away = turned(s);
                const Responses resp = responsesOf(dataset(rate), s);
                const auto noise = makeNoise(count, block, 1);
                std::vector<const double*> in;
                for (const auto& x : noise)
                    in.push_back(x.data());
                Io io(block);

                auto runs = [&](int e) { return only.empty() || only == engineNames[e]; };
                std::vector<std::function<void()>> steps(engineCount);
                std::unique_ptr<BinauralRenderer> renderers[firstAnchor];
                long blockCount[firstAnchor] = {};
                for (int e = 0; e < firstAnchor; ++e) {
                    if (!runs(e))
                        continue;
                    renderers[e] = std::make_unique<BinauralRenderer>(&BinaryData::getNamedResource);
                    renderers[e]->prepare(rate, block, formats);
                    const int every = e == 0 ? 0 : e == 1 ? 1 : 8; // blocks between changes, 0: none
                    steps[static_cast<std::size_t>(e)] = [&, e, every] {
                        const long b = blockCount[e]++;
                        const Scene& now = every > 0 && (b / every) % 2 == 1 ? away : s;
                        renderers[e]->setSources(now.azimuth, now.elevation, {}, now.pair);
                        renderers[e]->render(in.data(), count, io.op.data(), outputs);
                    };
                }
                // fftw, fftw-many on Debian's FFTW, then on the widest
                std::unique_ptr<FftwConvolver> convolvers[4];
                for (int k = 0; k < 4; ++k) {
                    const int e = firstAnchor + k;
                    if (!runs(e) || (k >= 2 && !loaded))
                        continue;
                    convolvers[k] = std::make_unique<FftwConvolver>(k < 2 ? linkedFftw() : widest, resp, block,
                                                                    planning, k % 2 == 1);
                    steps[static_cast<std::size_t>(e)] = [&, k] { convolvers[k]->process(in.data(), io.op.data()); };
                }
                std::unique_ptr<ZitaConvolver> zita;
                if (runs(7)) {
                    zita = std::make_unique<ZitaConvolver>(resp, block);
                    steps[7] = [&] { zita->process(in.data(), io.op.data()); };
                }
                // the fair anchors switch scenes every block, as the moving renderer
                const std::vector<Responses> scenes = {resp, responsesOf(dataset(rate), away)};
                std::unique_ptr<FramesConvolver> frames;
                std::unique_ptr<SchemeConvolver> scheme;
                long fairCount[2] = {};
                if (runs(8)) {
                    frames = std::make_unique<FramesConvolver>(widest, scenes, block, planning);
                    steps[8] = [&] { frames->process(in.data(), io.op.data(), static_cast<int>(fairCount[0]++ % 2)); };
                }
                if (runs(9)) {
                    const int partition = BinauralDataset::blockLayoutFor(block, resp.taps).partLength;
                    scheme = std::make_unique<SchemeConvolver>(widest, scenes, block, partition, planning);
                    steps[9] = [&] { scheme->process(in.data(), io.op.data(), static_cast<int>(fairCount[1]++ % 2)); };
                }
                const int blocks = std::max(1, static_cast<int>(seconds * rate / block));
                const double audio = static_cast<double>(blocks) * block / rate;
                for (auto& step : steps) // warm-up
                    if (step)
                        timeRun(step, blocks / 4 + 1, audio);
                std::vector<std::vector<double>> figures(steps.size());
                for (int round = 0; round < rounds; ++round)
                    for (std::size_t e = 0; e < steps.size(); ++e)
                        if (steps[e])
                            figures[e].push_back(timeRun(steps[e], blocks, audio));
                // the engine of the lowest median among [first, last), or -1
                auto bestOf = [&](int first, int last) {
                    int best = -1;
                    for (int e = first; e < last; ++e)
                        if (!figures[static_cast<std::size_t>(e)].empty() &&
                            (best < 0 || median(figures[static_cast<std::size_t>(e)]) <
                                             median(figures[static_cast<std::size_t>(best)])))
                            best = e;
                    return best;
                };
                const int bestAnchor = bestOf(firstAnchor, firstFair), bestFair = bestOf(firstFair, engineCount);
                auto medianOf = [&](int e) { return e < 0 ? 0.0 : median(figures[static_cast<std::size_t>(e)]); };
                const double best = medianOf(bestAnchor), fair = medianOf(bestFair);
                const double limit = peak > 0 ? cheapestFlops(rate, resp.taps, count, block) / peak : 0;
                auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
                std::printf("%-5d %-5d %-3d ", rate, block, count);
                for (int e = 0; e < engineCount; ++e)
                    std::printf("%s%-21s", e == firstAnchor || e == firstFair ? "  " : " ",
                                cell(figures[static_cast<std::size_t>(e)]).c_str());
                std::printf("  %-6.2f %-12s %-6.2f %-6.2f %-6.2f  %-6.2f %-6.2f\n", ratio(median(figures[0]), best),
                            bestAnchor < 0 ? "-" : engineNames[bestAnchor], ratio(median(figures[1]), best),
                            ratio(median(figures[2]), best), ratio(median(figures[1]), fair), 1000 * limit,
                            ratio(median(figures[0]), limit));
                std::fflush(stdout);
            }

    if (onlyRate != 0 || quick || !only.empty())
        return 0;
    std::printf("\nRenderer memory: resident growth of a prepared renderer (both datasets of the rate), MB\n");
    std::printf("%-7s %-6s %-10s %-10s\n", "rate", "block", "first", "second");
    for (int rate : {48000, 96000})
        for (int block : {64, 512, 2048, 4096}) {
            const auto [first, second] = prepareMemory(rate, block);
            std::printf("%-7d %-6d %-10.1f %-10.1f\n", rate, block, first, second);
            std::fflush(stdout);
        }
    return 0;
}
