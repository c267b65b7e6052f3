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
// renderer's own partition scheme (see "Fair anchors" below); the renderer moving is
// set against the best of them as well as against the best anchor held.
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
#include "renderer/BinauralRenderer.h"
#include "renderer/SimdPath.h"
#include "resources/BinaryData.h"

#include "castor/grid.h"
#include "castor/hrirtools.h"

#include <fftw3.h>
#include <zita-convolver.h>

#include "bench/BenchSupport.h"

#include <immintrin.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using qvlbench::median;
using qvlbench::processCpu;
using qvlbench::threadCpu;

const std::vector<std::string> formats = {"hrtf_movie_hd_%i_bino", "hrtf_music_hd_%i_bino"};
constexpr int outputs = 4; // two ear pairs

struct Scene {
    std::vector<float> azimuth, elevation, pair;
};

// `count` sources spread around the listener; the first two on pair 0, the rest
// on pair 1.
Scene makeScene(int count)
{
    Scene s;
    for (int i = 0; i < count; ++i) {
        s.azimuth.push_back(static_cast<float>(-180 + (i * 360) / count));
        s.elevation.push_back(static_cast<float>((i % 5) * 20 - 40));
        s.pair.push_back(i < 2 ? 0.0f : 1.0f);
    }
    return s;
}

// The scene with every source a few measured directions on: directions move
// between the two.
Scene turned(Scene s)
{
    for (float& a : s.azimuth)
        a += 15.0f;
    return s;
}

// `count` channels of `length` noise samples.
std::vector<std::vector<double>> makeNoise(int count, int length, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<std::vector<double>> x(static_cast<std::size_t>(count),
                                       std::vector<double>(static_cast<std::size_t>(length)));
    for (auto& c : x)
        for (double& v : c)
            v = u(gen);
    return x;
}

const castor::hrirtools<float>& dataset(int rate)
{
    static std::unique_ptr<castor::hrirtools<float>> set;
    static int loaded = 0;
    if (loaded != rate) {
        const std::string name = "hrtf_music_hd_" + std::to_string(rate) + "_bino";
        int size = 0;
        const char* data = BinaryData::getNamedResource(name.c_str(), size);
        castor::membuf buf(data, static_cast<std::size_t>(size));
        std::istream in(&buf);
        set = std::make_unique<castor::hrirtools<float>>(in);
        loaded = rate;
    }
    return *set;
}

// The two ears' responses of every source, in the renderer's side convention.
struct Responses {
    std::vector<const float*> ear[2];
    std::vector<int> output; // first output channel of the source's pair
    int taps = 0;
};

Responses responsesOf(const castor::hrirtools<float>& set, const Scene& s)
{
    Responses r;
    r.taps = static_cast<int>(set.left.cols);
    for (std::size_t i = 0; i < s.azimuth.size(); ++i) {
        const float a = -s.azimuth[i] * 0.017453292f;
        std::uint64_t cell = 0;
        castor::sph2idx(std::abs(a), s.elevation[i] * 0.017453292f, cell);
        const auto d = static_cast<std::uint64_t>(set.table.values[cell]);
        r.ear[0].push_back((a > 0 ? set.left : set.right).row(d));
        r.ear[1].push_back((a > 0 ? set.right : set.left).row(d));
        r.output.push_back(2 * static_cast<int>(s.pair[i]));
    }
    return r;
}

// Engines take `block` double samples of every source and write `block` double
// samples of the four outputs.
using Step = std::function<void(const double* const* in, double* const* out)>;

// ---------------------------------------------------------------------------
// FFTW libraries: the one this program links (Debian's), and a build with the
// widest codelets this CPU runs (bench/renderer/fftw-build.sh widest) loaded beside
// it with its own symbols bound to itself, so that each plans and runs apart.

struct Fftw {
    std::string name; // how the table calls its anchors' library: "" (Debian's) or "w"
    std::string file; // the library's file
    const char* version = "";
    decltype(&fftwf_plan_dft_r2c_1d) plan_dft_r2c_1d = nullptr;
    decltype(&fftwf_plan_dft_c2r_1d) plan_dft_c2r_1d = nullptr;
    decltype(&fftwf_plan_many_dft_r2c) plan_many_dft_r2c = nullptr;
    decltype(&fftwf_plan_many_dft_c2r) plan_many_dft_c2r = nullptr;
    decltype(&fftwf_execute) execute = nullptr;
    decltype(&fftwf_execute_dft_r2c) execute_dft_r2c = nullptr;
    decltype(&fftwf_execute_dft_c2r) execute_dft_c2r = nullptr;
    decltype(&fftwf_destroy_plan) destroy_plan = nullptr;
    decltype(&fftwf_sprint_plan) sprint_plan = nullptr;
};

const Fftw& linkedFftw()
{
    static const Fftw linked = [] {
        Fftw f;
        Dl_info info{};
        f.file = dladdr(reinterpret_cast<void*>(&fftwf_execute), &info) != 0 && info.dli_fname != nullptr
                     ? info.dli_fname
                     : "?";
        f.version = fftwf_version;
        f.plan_dft_r2c_1d = &fftwf_plan_dft_r2c_1d;
        f.plan_dft_c2r_1d = &fftwf_plan_dft_c2r_1d;
        f.plan_many_dft_r2c = &fftwf_plan_many_dft_r2c;
        f.plan_many_dft_c2r = &fftwf_plan_many_dft_c2r;
        f.execute = &fftwf_execute;
        f.execute_dft_r2c = &fftwf_execute_dft_r2c;
        f.execute_dft_c2r = &fftwf_execute_dft_c2r;
        f.destroy_plan = &fftwf_destroy_plan;
        f.sprint_plan = &fftwf_sprint_plan;
        return f;
    }();
    return linked;
}

// The library at `file`, or nothing (and why in `error`). RTLD_DEEPBIND: its calls
// into itself reach its own functions, not the linked library's of the same names.
std::unique_ptr<Fftw> loadFftw(const std::string& file, std::string& error)
{
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (handle == nullptr) {
        const char* why = dlerror();
        error = why != nullptr ? why : "cannot be loaded";
        return nullptr;
    }
    auto f = std::make_unique<Fftw>();
    f->name = "w";
    f->file = file;
    bool complete = true;
    auto take = [&](auto& fn, const char* symbol) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, symbol));
        complete = complete && fn != nullptr;
    };
    take(f->plan_dft_r2c_1d, "fftwf_plan_dft_r2c_1d");
    take(f->plan_dft_c2r_1d, "fftwf_plan_dft_c2r_1d");
    take(f->plan_many_dft_r2c, "fftwf_plan_many_dft_r2c");
    take(f->plan_many_dft_c2r, "fftwf_plan_many_dft_c2r");
    take(f->execute, "fftwf_execute");
    take(f->execute_dft_r2c, "fftwf_execute_dft_r2c");
    take(f->execute_dft_c2r, "fftwf_execute_dft_c2r");
    take(f->destroy_plan, "fftwf_destroy_plan");
    take(f->sprint_plan, "fftwf_sprint_plan");
    const auto* version = static_cast<const char*>(dlsym(handle, "fftwf_version"));
    if (!complete || version == nullptr) {
        error = "not a single-precision FFTW";
        return nullptr; // the handle stays open: harmless for a benchmark
    }
    f->version = version;
    return f;
}

// ---------------------------------------------------------------------------
// FFTW3, uniformly partitioned overlap-save

// Buffers on whole cache lines (64 bytes: an AVX-512 vector).
struct FreeAligned {
    void operator()(float* p) const noexcept { std::free(p); }
};
using FftwBuffer = std::unique_ptr<float[], FreeAligned>;

FftwBuffer fftwFloats(std::size_t n)
{
    const std::size_t bytes = (n * sizeof(float) + 63) / 64 * 64;
    FftwBuffer b(static_cast<float*>(std::aligned_alloc(64, bytes)));
    if (!b)
        throw std::bad_alloc();
    std::fill_n(b.get(), bytes / sizeof(float), 0.0f);
    return b;
}

// Spectra interleaved as FFTW gives them (re, im of a bin side by side), sixteen
// floats (eight bins) at a time: one AVX-512 register, two AVX2 ones. A response's
// spectrum is kept as two rows: its real parts, each twice (c0 c0 c1 c1 ...), and
// its imaginary parts likewise, so that x h = x c + i x d needs no shuffle inside
// the loop: o1 += x c1 and q1 += x d1 for every kept spectrum x of a source, the
// sums held in registers across the source's partitions, then o1 += i q1 once.
typedef float V16 __attribute__((vector_size(64)));
typedef int Mask16 __attribute__((vector_size(64)));

__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void
accumulateSource(const float* const* x, const float* const* h1, const float* const* h2, int parts, std::size_t row,
                 float* o1, float* o2)
{
    const Mask16 swapped = {1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14};
    const V16 sign = {-1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1};
    for (std::size_t k = 0; k < row; k += 16) {
        V16 r1 = {}, q1 = {}, r2 = {}, q2 = {};
        for (int p = 0; p < parts; ++p) {
            const V16 a = *reinterpret_cast<const V16*>(x[p] + k);
            r1 += a * *reinterpret_cast<const V16*>(h1[p] + 2 * k);
            q1 += a * *reinterpret_cast<const V16*>(h1[p] + 2 * k + 16);
            r2 += a * *reinterpret_cast<const V16*>(h2[p] + 2 * k);
            q2 += a * *reinterpret_cast<const V16*>(h2[p] + 2 * k + 16);
        }
        *reinterpret_cast<V16*>(o1 + k) += r1 + sign * __builtin_shuffle(q1, swapped);
        *reinterpret_cast<V16*>(o2 + k) += r2 + sign * __builtin_shuffle(q2, swapped);
    }
}

// Floats of an interleaved spectrum of a real transform of n, on whole vectors.
std::size_t spectrumFloats(int n) { return (static_cast<std::size_t>(n / 2 + 1) * 2 + 15) / 16 * 16; }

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

// A uniformly partitioned overlap-save convolution on FFTW's interleaved r2c / c2r:
// with `batched`, every source's forward transform in one plan and every output's
// inverse in another, else one plan each, executed source by source.
class FftwConvolver {
public:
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
        if (many) {
            forward = fftw.plan_many_dft_r2c(1, &n, sources, history.get(), nullptr, 1, idist,
                                             reinterpret_cast<fftwf_complex*>(delay.get()), nullptr, 1, odist, flags);
            inverse = fftw.plan_many_dft_c2r(1, &n, outputs, spectra, nullptr, 1, odist, time.get(), nullptr, 1, idist,
                                             flags);
        } else {
            forward = fftw.plan_dft_r2c_1d(n, history.get(), reinterpret_cast<fftwf_complex*>(delay.get()), flags);
            inverse = fftw.plan_dft_c2r_1d(n, spectra, time.get(), flags);
        }
        PartSpectra layOut(fftw, n, row);
        for (int i = 0; i < sources; ++i)
            for (int e = 0; e < 2; ++e)
                for (int p = 0; p < parts; ++p)
                    layOut(r.ear[e][static_cast<std::size_t>(i)], p * b, std::min(b, r.taps - p * b), filter(i, e, p));
        std::fill_n(acc.get(), outputs * row, 0.0f);
    }
    ~FftwConvolver()
    {
        fftw.destroy_plan(forward);
        fftw.destroy_plan(inverse);
    }
    FftwConvolver(const FftwConvolver&) = delete;
    FftwConvolver& operator=(const FftwConvolver&) = delete;

    void process(const double* const* in, double* const* out)
    {
        head = (head + 1) % parts;
        for (int i = 0; i < sources; ++i) {
            float* last = history.get() + static_cast<std::size_t>(i) * static_cast<std::size_t>(n);
            std::copy_n(last + b, b, last);
            for (int j = 0; j < b; ++j)
                last[b + j] = static_cast<float>(in[i][j]) * 0.5f;
            if (!many)
                fftw.execute_dft_r2c(forward, last, reinterpret_cast<fftwf_complex*>(spectrum(i, head)));
        }
        if (many)
            fftw.execute_dft_r2c(forward, history.get(), reinterpret_cast<fftwf_complex*>(spectrum(0, head)));
        const float* x[64];
        const float* h1[64];
        const float* h2[64];
        for (int i = 0; i < sources; ++i) {
            float* o1 = acc.get() + static_cast<std::size_t>(outputOf[static_cast<std::size_t>(i)]) * row;
            for (int first = 0; first < parts; first += 64) {
                const int count = std::min(64, parts - first);
                for (int q = 0; q < count; ++q) {
                    const int p = first + q;
                    x[q] = spectrum(i, (head - p + parts) % parts);
                    h1[q] = filter(i, 0, p);
                    h2[q] = filter(i, 1, p);
                }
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
            for (int j = 0; j < b; ++j)
                out[c][j] = static_cast<double>(t[b + j] * scale());
            std::fill_n(o, row, 0.0f);
        }
    }

private:
    float scale() const { return 1.0f / static_cast<float>(n); }
    float* filter(int source, int ear, int part)
    {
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

// ---------------------------------------------------------------------------
// zita-convolver in vector mode with measured FFTW plans, one partition size (the
// block) so that all the work runs in the calling thread, as the renderer's does.

class ZitaConvolver {
public:
    ZitaConvolver(const Responses& r, int block) : b(block)
    {
        const auto sources = static_cast<unsigned>(r.output.size());
        const unsigned part = static_cast<unsigned>(std::max<int>(block, Convproc::MINPART));
        conv.set_options(Convproc::OPT_VECTOR_MODE | Convproc::OPT_FFTW_MEASURE);
        // every input reaches two of the four outputs
        conv.configure(sources, outputs, static_cast<unsigned>(r.taps), static_cast<unsigned>(block), part, part, 0.5f);
        for (unsigned i = 0; i < sources; ++i)
            for (int e = 0; e < 2; ++e)
                conv.impdata_create(i, static_cast<unsigned>(r.output[i] + e), 1, const_cast<float*>(r.ear[e][i]), 0,
                                    r.taps);
        conv.start_process(0, 0);
        count = sources;
    }
    ~ZitaConvolver()
    {
        conv.stop_process();
        conv.cleanup();
    }
    ZitaConvolver(const ZitaConvolver&) = delete;
    ZitaConvolver& operator=(const ZitaConvolver&) = delete;

    void process(const double* const* in, double* const* out)
    {
        for (unsigned i = 0; i < count; ++i) {
            float* x = conv.inpdata(i);
            for (int j = 0; j < b; ++j)
                x[j] = static_cast<float>(in[i][j]) * 0.5f;
        }
        conv.process(true);
        for (unsigned c = 0; c < outputs; ++c) {
            const float* y = conv.outdata(c);
            for (int j = 0; j < b; ++j)
                out[c][j] = y[j];
        }
    }

private:
    Convproc conv;
    int b;
    unsigned count = 0;
};

// ---------------------------------------------------------------------------
// Fair anchors for moving directions. The anchors above never cross-fade, so with
// directions changing they do less work than the renderer; these two do the
// cross-fade of every change, on FFTW's interleaved r2c / c2r (one plan per
// transform, planned as above), the sources switching between the directions of
// two scenes from block to block as the renderer's moving run does:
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

// The periodic sin^2 window of n samples.
std::vector<float> sineSquared(int n)
{
    std::vector<float> w(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j) {
        const double s = std::sin(3.14159265358979323846 * j / n);
        w[static_cast<std::size_t>(j)] = static_cast<float>(s * s);
    }
    return w;
}

// The frequency-domain sums of the fair anchors: `count` kept spectra x of a
// source, each with the parts of its response for the two ears, into the
// source's outputs, 64 terms at a time.
void accumulateTerms(const float* const* x, const float* const* h1, const float* const* h2, int count, std::size_t row,
                     float* o1)
{
    for (int first = 0; first < count; first += 64)
        accumulateSource(x + first, h1 + first, h2 + first, std::min(64, count - first), row, o1, o1 + row);
}

// The frames' transform: 2^k N for responses in parts of L = (2^k - 1) N taps (a
// frame of N convolved with a part fits it), k the cheapest for the case: per hop a
// transform of every source and output, and the products of every source's parts.
struct FramesLayout {
    int transform = 0, partLength = 0, parts = 0;
};

FramesLayout framesLayoutFor(int block, int taps, int sources)
{
    FramesLayout best;
    double cheapest = 1e300;
    for (int k = 1;; ++k) {
        const int m = block << k, length = m - block, parts = (taps + length - 1) / length;
        const double cost = (sources + outputs) * 2.5 * m * std::log2(m) + sources * parts * (m / 2 + 1) * 2 * 8.0;
        if (cost < cheapest) {
            cheapest = cost;
            best = FramesLayout{m, length, parts};
        }
        if (parts == 1)
            return best;
    }
}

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

class SchemeConvolver {
public:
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
                    out[c][at + j] = t[j] * scale + last[j];
                    last[j] = t[p + j] * scale;
                }
            }
        }
        for (int i = 0; i < sources; ++i)
            for (int j = 0; j < h; ++j)
                delayed[static_cast<std::size_t>(i * n + j)] = static_cast<float>(in[i][h + j]) * 0.5f;
        before = scene;
    }

private:
    // a kept partition's spectra of every source side by side
    float* spectrum(int source, int slot, int which)
    {
        return ring.get() + static_cast<std::size_t>((slot * 2 + which) * sources + source) * row;
    }
    int& tagOf(int slot, int which) { return tags[static_cast<std::size_t>(slot * 2 + which)]; }
    float* filter(int scene, int source, int ear, int part)
    {
        return filters.get() +
               static_cast<std::size_t>(((scene * sources + source) * 2 + ear) * parts + part) * 2 * row;
    }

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

// ---------------------------------------------------------------------------
// The physical limit

// Floating-point operations per second of the cheapest uniformly partitioned
// convolution of `sources` inputs into `outputs` through two responses of `taps`
// each: per partition of P samples, a real transform of 2P (2.5 n log2 n
// operations) per input and per output, and eight per complex multiply-add of
// every bin of every part of both ears' responses. The partition is the best for
// the case within the plug-in's latency: called with blocks of `block` samples a
// scheme of partitions P (a multiple of the block) answers P - block samples late,
// and the renderer answers half a block late, so P is at most one and a half blocks.
double cheapestFlops(int rate, int taps, int sources, int block)
{
    const int latency = block / 2;
    double best = 1e300;
    for (int p = 16; p <= block + latency; p *= 2) {
        const double fft = 2.5 * 2 * p * std::log2(2.0 * p);
        const double parts = std::ceil(static_cast<double>(taps) / p);
        const double perPartition = (sources + outputs) * fft + 2.0 * sources * parts * (p + 1) * 8.0;
        best = std::min(best, perPartition * rate / p);
    }
    return best;
}

// Twelve independent chains of multiply-adds of vectors V, enough to fill the
// pipes through their latency; floating-point operations per CPU second. This file
// is compiled with contraction: a fused multiply-add where the target has one. The
// loops are unrolled whole, so that every chain lives in a register of its own (an
// array indexed in a loop would live on the stack, and the loop would measure its
// loads and stores): `objdump -d renderer_bench`, avx512Flops, shows twelve
// vfmadd...ps on %zmm registers alone in its loop.
template <class V> __attribute__((always_inline)) inline double chains(long rounds)
{
    constexpr int count = 12;
    V acc[count];
    const V m = V{} + 0.999999f, a = V{} + 1e-7f;
#pragma GCC unroll 12
    for (int i = 0; i < count; ++i)
        acc[i] = V{} + (1.0f + 0.001f * static_cast<float>(i));
    const double t0 = threadCpu();
    for (long r = 0; r < rounds; ++r) {
#pragma GCC unroll 12
        for (int i = 0; i < count; ++i) {
            acc[i] = acc[i] * m + a;
            __asm__ volatile("" : "+v"(acc[i]));
        }
    }
    const double used = threadCpu() - t0;
    float sum = 0;
#pragma GCC unroll 12
    for (int i = 0; i < count; ++i)
        sum += acc[i][0];
    __asm__ volatile("" ::"x"(sum));
    return static_cast<double>(rounds) * count * 2 * (sizeof(V) / sizeof(float)) / std::max(used, 1e-9);
}

typedef float F16 __attribute__((vector_size(64)));
typedef float F8 __attribute__((vector_size(32)));
typedef float F4 __attribute__((vector_size(16)));

__attribute__((target("arch=x86-64-v4"), noinline)) double avx512Flops(long rounds) { return chains<F16>(rounds); }
__attribute__((target("arch=x86-64-v3"), noinline)) double avx2Flops(long rounds) { return chains<F8>(rounds); }
// SSE2: multiplies and adds, no fused form
__attribute__((noinline)) double sse2Flops(long rounds) { return chains<F4>(rounds); }

// The best of a few measurements on the renderer's kernel path.
double pathPeak()
{
    double best = 0;
    for (int i = 0; i < 5; ++i) {
        const long rounds = 20'000'000;
        const SimdPath path = simdPath();
        best = std::max(best, path == SimdPath::avx512 ? avx512Flops(rounds)
                              : path == SimdPath::avx2 ? avx2Flops(rounds)
                                                       : sse2Flops(rounds));
    }
    return best;
}

// ---------------------------------------------------------------------------

struct Io {
    explicit Io(int block) : out(outputs, std::vector<double>(static_cast<std::size_t>(block)))
    {
        for (auto& o : out)
            op.push_back(o.data());
    }
    std::vector<std::vector<double>> out;
    std::vector<double*> op;
};

// CPU seconds per audio second of `blocks` blocks of `step` (not inlined: an
// instruction-counting profiler can collect exactly its calls).
__attribute__((noinline)) double timeRun(const std::function<void()>& step, int blocks, double audioSeconds)
{
    const double t0 = processCpu();
    for (int b = 0; b < blocks; ++b)
        step();
    return (processCpu() - t0) / audioSeconds;
}

std::size_t residentBytes()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Resident growth of preparing one renderer, then a second one, in a fresh child
// process (MB each).
std::pair<double, double> prepareMemory(int rate, int block)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {-1, -1};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const std::size_t before = residentBytes();
        BinauralRenderer a(&BinaryData::getNamedResource);
        a.prepare(rate, block, formats);
        const std::size_t first = residentBytes();
        BinauralRenderer b(&BinaryData::getNamedResource);
        b.prepare(rate, block, formats);
        const std::size_t second = residentBytes();
        double mb[2] = {static_cast<double>(first - before) / 1e6, static_cast<double>(second - first) / 1e6};
        if (write(fds[1], mb, sizeof mb) != static_cast<ssize_t>(sizeof mb))
            _exit(1);
        _exit(0);
    }
    close(fds[1]);
    double mb[2] = {-1, -1};
    if (read(fds[0], mb, sizeof mb) != static_cast<ssize_t>(sizeof mb))
        mb[0] = mb[1] = -1;
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return {mb[0], mb[1]};
}

// The outputs of `engines` engines over the whole input, block by block:
// step(b, in, out) renders block b, in every source's samples of it, out[e] the
// outputs of engine e.
template <std::size_t engines, class Step>
std::array<std::vector<std::vector<double>>, engines> renderBlocks(const std::vector<std::vector<double>>& input,
                                                                   int block, Step step)
{
    const std::size_t length = input[0].size(), blockLength = static_cast<std::size_t>(block);
    std::array<std::vector<std::vector<double>>, engines> out;
    for (auto& o : out)
        o.assign(outputs, std::vector<double>(length));
    for (std::size_t b = 0; b < length / blockLength; ++b) {
        std::vector<const double*> in;
        for (const auto& x : input)
            in.push_back(x.data() + b * blockLength);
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
    const Scene scenes[2] = {makeScene(count), turned(makeScene(count))};
    const std::vector<Responses> resp = {responsesOf(dataset(rate), scenes[0]), responsesOf(dataset(rate), scenes[1])};
    const int length = static_cast<int>(input[0].size());
    BinauralRenderer r(&BinaryData::getNamedResource);
    r.prepare(rate, block, formats);
    FramesConvolver frames(fair, resp, block, flags);
    SchemeConvolver scheme(fair, resp, block, r.blockPartitionSize(), flags);
    constexpr std::size_t engines = 3;
    const auto out = renderBlocks<engines>(input, block, [&](int b, const double* const* in, auto op) {
        const Scene& now = scenes[b % 2];
        r.setSources(now.azimuth, now.elevation, {}, now.pair);
        r.render(in, count, op[0], outputs);
        frames.process(in, op[1], b % 2);
        scheme.process(in, op[2], b % 2);
    });
    const double outScale = 44100.0 / rate;
    double peak = 0, error[engines] = {};
    for (int c = 0; c < outputs; ++c)
        for (std::size_t k = 0; k < static_cast<std::size_t>(length); ++k) {
            const double a = out[0][static_cast<std::size_t>(c)][k] / outScale;
            peak = std::max(peak, std::abs(a));
            for (std::size_t e = 1; e < engines; ++e)
                error[e] = std::max(error[e], std::abs(out[e][static_cast<std::size_t>(c)][k] - a));
        }
    const bool ok = peak > 0.1 && error[1] < 1e-4 * peak && error[2] < 1e-4 * peak;
    std::printf("moving %-5d %-5d %-3d peak %.3f  frames-renderer %.2e  scheme-renderer %.2e  (frames' transform %d, "
                "partition %d)  %s\n",
                rate, block, count, peak, error[1], error[2], frames.frameLayout().transform, r.blockPartitionSize(),
                ok ? "ok" : "DIFFERENT");
    return ok;
}

// The engines on the same noise: the anchors (those on the widest FFTW too) must
// agree with each other, and the renderer with them H samples later, scaled by
// 44100 / rate. Returns false and says where when they do not.
bool checkCase(int rate, int block, int count, unsigned flags, const Fftw& widest)
{
    const Scene s = makeScene(count);
    const Responses resp = responsesOf(dataset(rate), s);
    const int blocks = std::max(64, 8192 / block), length = blocks * block, h = block / 2;
    const auto input = makeNoise(count, length, 3);
    BinauralRenderer r(&BinaryData::getNamedResource);
    r.prepare(rate, block, formats);
    const Fftw& linked = linkedFftw();
    FftwConvolver fftw(linked, resp, block, flags, false), many(linked, resp, block, flags, true);
    FftwConvolver wide(widest, resp, block, flags, false), wideMany(widest, resp, block, flags, true);
    ZitaConvolver zita(resp, block);
    constexpr std::size_t engines = 6;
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
    return checkMoving(rate, block, count, input, flags, widest) && ok;
}

} // namespace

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

// An FFTW: its version, its file and the vector instruction sets of its codelets
// in a plan of a 1024-point r2c transform, e.g. "avx" (the codelets are named after
// them, n1fv_16_avx and the like): a build restricted to SSE shows "sse2".
std::string describe(const Fftw& fftw)
{
    FftwBuffer in = fftwFloats(1024), out = fftwFloats(1026);
    const fftwf_plan plan =
        fftw.plan_dft_r2c_1d(1024, in.get(), reinterpret_cast<fftwf_complex*>(out.get()), FFTW_MEASURE);
    char* text = fftw.sprint_plan(plan);
    // the set after a codelet's size: n1fv_16_avx2_128 gives avx2_128
    std::vector<std::string> sets;
    const std::string plain = text != nullptr ? text : "";
    for (std::size_t at = 0; (at = plain.find("v_", at)) != std::string::npos; at += 2) {
        std::size_t from = at + 2;
        while (from < plain.size() && std::isdigit(static_cast<unsigned char>(plain[from])))
            ++from;
        if (from == at + 2 || from >= plain.size() || plain[from] != '_')
            continue;
        std::size_t to = ++from;
        while (to < plain.size() && (std::isalnum(static_cast<unsigned char>(plain[to])) || plain[to] == '_'))
            ++to;
        if (std::find(sets.begin(), sets.end(), plain.substr(from, to - from)) == sets.end())
            sets.push_back(plain.substr(from, to - from));
    }
    std::free(text);
    fftw.destroy_plan(plan);
    std::string joined;
    for (const std::string& set : sets)
        joined += (joined.empty() ? "" : ", ") + set;
    return std::string(fftw.version) + " from " + fftw.file + "; SIMD codelets: " + (joined.empty() ? "none" : joined);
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
