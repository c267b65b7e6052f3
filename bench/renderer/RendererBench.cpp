// The binaural renderer side by side with two anchors on the same work, each in its
// best configuration on this machine:
//  - zita-convolver in vector mode with FFTW-measured plans, partitions of the
//    block (zero latency; everything runs in the calling thread);
//  - a uniformly partitioned overlap-save convolution on FFTW3 (single precision):
//    partitions of the block, r2c / c2r plans found by FFTW_PATIENT, aligned
//    buffers, a frequency-domain delay line per source, products accumulated in
//    the frequency domain per output, one inverse transform per output.
// Same sources, same responses, same block, one thread. Every figure is CPU
// seconds per audio second: the engines run in alternated rounds (A B C A B C ...)
// and each prints the median and the best of its rounds, with the ratios of the
// medians. The last column is the physical limit: the floating-point operations
// of the cheapest uniformly partitioned scheme for the case at this CPU's measured
// AVX2 peak (two fused multiply-adds of eight floats per cycle and core).
// Then the memory of a prepared renderer at several block sizes.
//
//   renderer_bench [--seconds S] [--rounds R] [--quick] [--case RATE BLOCK SOURCES]
//                  [--renderer-only | --only renderer|zita|fftw] [--check]
// --only runs one engine alone (for profiling: under an instruction counter that
// collects timeRun, its instructions per block).
// --check renders a few hundred blocks of noise through the three engines and
// fails when their outputs differ (the renderer's comes H samples later and scaled
// by 44100 / rate); it keeps the benchmark from rotting unseen.
#include "renderer/BinauralRenderer.h"
#include "resources/BinaryData.h"

#include "castor/grid.h"
#include "castor/hrirtools.h"

#include <fftw3.h>
#include <zita-convolver.h>

#include "bench/BenchSupport.h"

#include <immintrin.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>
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
// FFTW3 uniformly partitioned overlap-save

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

// Spectra in split form, one vector of 16 floats at a time (one AVX-512 register,
// two AVX2 ones): o1 += x h1 and o2 += x h2 for every kept spectrum x of a source,
// the outputs held in registers across the source's partitions.
typedef float V16 __attribute__((vector_size(64)));

__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void
accumulateSource(const float* const* x, const float* const* h1, const float* const* h2, int parts, std::size_t row,
                 std::size_t bins, float* o1, float* o2)
{
    for (std::size_t k = 0; k < bins; k += 16) {
        V16 r1 = *reinterpret_cast<const V16*>(o1 + k), i1 = *reinterpret_cast<const V16*>(o1 + row + k);
        V16 r2 = *reinterpret_cast<const V16*>(o2 + k), i2 = *reinterpret_cast<const V16*>(o2 + row + k);
        for (int p = 0; p < parts; ++p) {
            const V16 a = *reinterpret_cast<const V16*>(x[p] + k), b = *reinterpret_cast<const V16*>(x[p] + row + k);
            const V16 c = *reinterpret_cast<const V16*>(h1[p] + k), d = *reinterpret_cast<const V16*>(h1[p] + row + k);
            const V16 e = *reinterpret_cast<const V16*>(h2[p] + k), f = *reinterpret_cast<const V16*>(h2[p] + row + k);
            r1 += a * c - b * d;
            i1 += a * d + b * c;
            r2 += a * e - b * f;
            i2 += a * f + b * e;
        }
        *reinterpret_cast<V16*>(o1 + k) = r1;
        *reinterpret_cast<V16*>(o1 + row + k) = i1;
        *reinterpret_cast<V16*>(o2 + k) = r2;
        *reinterpret_cast<V16*>(o2 + row + k) = i2;
    }
}

class FftwConvolver {
public:
    FftwConvolver(const Responses& r, int block, unsigned flags)
        : b(block), n(2 * block), bins(static_cast<std::size_t>(block + 1)), row((bins + 15) / 16 * 16),
          parts((r.taps + block - 1) / block), sources(static_cast<int>(r.output.size())), outputOf(r.output)
    {
        time = fftwFloats(static_cast<std::size_t>(n));
        history = fftwFloats(static_cast<std::size_t>(sources * n));
        filters = fftwFloats(static_cast<std::size_t>(sources * 2 * parts) * 2 * row);
        delay = fftwFloats(static_cast<std::size_t>(sources * parts) * 2 * row);
        acc = fftwFloats(outputs * 2 * row);
        fftwf_iodim dim{n, 1, 1};
        // planning overwrites the arrays it is given: before anything is in them
        forward = fftwf_plan_guru_split_dft_r2c(1, &dim, 0, nullptr, time.get(), acc.get(), acc.get() + row, flags);
        inverse = fftwf_plan_guru_split_dft_c2r(1, &dim, 0, nullptr, acc.get(), acc.get() + row, time.get(), flags);
        for (int i = 0; i < sources; ++i)
            for (int e = 0; e < 2; ++e)
                for (int p = 0; p < parts; ++p) {
                    std::fill_n(time.get(), n, 0.0f);
                    const int first = p * b, count = std::min(b, r.taps - first);
                    std::copy_n(r.ear[e][static_cast<std::size_t>(i)] + first, count, time.get());
                    float* h = filter(i, e, p);
                    fftwf_execute_split_dft_r2c(forward, time.get(), h, h + row);
                }
        std::fill_n(acc.get(), outputs * 2 * row, 0.0f);
    }
    ~FftwConvolver()
    {
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
    }
    FftwConvolver(const FftwConvolver&) = delete;
    FftwConvolver& operator=(const FftwConvolver&) = delete;

    void process(const double* const* in, double* const* out)
    {
        head = (head + 1) % parts;
        const float* x[64];
        const float* h1[64];
        const float* h2[64];
        for (int i = 0; i < sources; ++i) {
            float* last = history.get() + static_cast<std::size_t>(i) * static_cast<std::size_t>(n);
            std::copy_n(last + b, b, last);
            for (int j = 0; j < b; ++j)
                last[b + j] = static_cast<float>(in[i][j]) * 0.5f;
            float* s = spectrum(i, head);
            fftwf_execute_split_dft_r2c(forward, last, s, s + row);
            float* o1 = acc.get() + static_cast<std::size_t>(outputOf[static_cast<std::size_t>(i)]) * 2 * row;
            for (int first = 0; first < parts; first += 64) {
                const int count = std::min(64, parts - first);
                for (int q = 0; q < count; ++q) {
                    const int p = first + q;
                    x[q] = spectrum(i, (head - p + parts) % parts);
                    h1[q] = filter(i, 0, p);
                    h2[q] = filter(i, 1, p);
                }
                accumulateSource(x, h1, h2, count, row, bins, o1, o1 + 2 * row);
            }
        }
        const float scale = 1.0f / static_cast<float>(n);
        for (int c = 0; c < outputs; ++c) {
            float* o = acc.get() + static_cast<std::size_t>(c) * 2 * row;
            fftwf_execute_split_dft_c2r(inverse, o, o + row, time.get());
            for (int j = 0; j < b; ++j)
                out[c][j] = static_cast<double>(time[static_cast<std::size_t>(b + j)] * scale);
            std::fill_n(o, 2 * row, 0.0f);
        }
    }

private:
    float* filter(int source, int ear, int part)
    {
        return filters.get() + static_cast<std::size_t>((source * 2 + ear) * parts + part) * 2 * row;
    }
    float* spectrum(int source, int slot)
    {
        return delay.get() + static_cast<std::size_t>(source * parts + slot) * 2 * row;
    }

    int b, n;
    std::size_t bins, row;
    int parts, sources, head = 0;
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
// The physical limit

// Floating-point operations per second of the cheapest uniformly partitioned
// convolution of `sources` inputs into `outputs` through two responses of `taps`
// each: per partition of P samples, a real transform of 2P (2.5 n log2 n
// operations) per input and per output, and eight per complex multiply-add of
// every bin of every part of both ears' responses. The partition is the best for
// the case, whatever the latency.
double cheapestFlops(int rate, int taps, int sources)
{
    double best = 1e300;
    for (int p = 16; p <= 16384; p *= 2) {
        const double fft = 2.5 * 2 * p * std::log2(2.0 * p);
        const double parts = std::ceil(static_cast<double>(taps) / p);
        const double perPartition = (sources + outputs) * fft + 2.0 * sources * parts * (p + 1) * 8.0;
        best = std::min(best, perPartition * rate / p);
    }
    return best;
}

// Twelve independent chains of fused multiply-adds of eight floats: enough to fill
// both FMA pipes through their latency.
__attribute__((target("avx2,fma"), noinline)) double fmaFlopsPerSecond(long rounds)
{
    __m256 acc[12];
    for (int i = 0; i < 12; ++i)
        acc[i] = _mm256_set1_ps(1.0f + 0.001f * static_cast<float>(i));
    const __m256 m = _mm256_set1_ps(0.999999f), a = _mm256_set1_ps(1e-7f);
    const double t0 = threadCpu();
    for (long r = 0; r < rounds; ++r)
        for (int i = 0; i < 12; ++i) {
            acc[i] = _mm256_fmadd_ps(acc[i], m, a);
            __asm__ volatile("" : "+x"(acc[i]));
        }
    const double used = threadCpu() - t0;
    float sum = 0;
    for (int i = 0; i < 12; ++i)
        sum += _mm256_cvtss_f32(acc[i]);
    __asm__ volatile("" ::"x"(sum));
    return static_cast<double>(rounds) * 12 * 8 * 2 / std::max(used, 1e-9);
}

// The best of a few measurements (0 when the CPU has no AVX2 with FMA).
double avx2Peak()
{
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma"))
        return 0;
    double best = 0;
    for (int i = 0; i < 5; ++i)
        best = std::max(best, fmaFlopsPerSecond(20'000'000));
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

// The three engines on the same noise: the anchors must agree with each other, and
// the renderer with them H samples later, scaled by 44100 / rate. Returns false
// and says where when they do not.
bool checkCase(int rate, int block, int count, unsigned flags)
{
    const Scene s = makeScene(count);
    const Responses resp = responsesOf(dataset(rate), s);
    const int blocks = std::max(64, 8192 / block), length = blocks * block, h = block / 2;
    const auto input = makeNoise(count, length, 3);
    BinauralRenderer r(&BinaryData::getNamedResource);
    r.prepare(rate, block, formats);
    FftwConvolver fftw(resp, block, flags);
    ZitaConvolver zita(resp, block);
    std::vector<std::vector<double>> out[3];
    for (auto& o : out)
        o.assign(outputs, std::vector<double>(static_cast<std::size_t>(length)));
    for (int b = 0; b < blocks; ++b) {
        std::vector<const double*> in;
        for (const auto& x : input)
            in.push_back(x.data() + b * block);
        double* op[3][outputs];
        for (int e = 0; e < 3; ++e)
            for (int c = 0; c < outputs; ++c)
                op[e][c] = out[e][static_cast<std::size_t>(c)].data() + b * block;
        r.setSources(s.azimuth, s.elevation, {}, s.pair);
        r.render(in.data(), count, op[0], outputs);
        fftw.process(in.data(), op[1]);
        zita.process(in.data(), op[2]);
    }
    const double outScale = 44100.0 / rate;
    double peak = 0, renderError = 0, anchorError = 0;
    for (int c = 0; c < outputs; ++c)
        for (int t = h; t < length; ++t) {
            const std::size_t k = static_cast<std::size_t>(t);
            const double a = out[1][static_cast<std::size_t>(c)][k - static_cast<std::size_t>(h)];
            peak = std::max(peak, std::abs(a));
            renderError = std::max(renderError, std::abs(out[0][static_cast<std::size_t>(c)][k] / outScale - a));
            anchorError = std::max(anchorError,
                                   std::abs(out[2][static_cast<std::size_t>(c)][k - static_cast<std::size_t>(h)] - a));
        }
    const bool ok = peak > 0.1 && renderError < 1e-4 * peak && anchorError < 1e-4 * peak;
    std::printf("check %-6d %-5d %-3d peak %.3f  renderer-fftw %.2e  zita-fftw %.2e  %s\n", rate, block, count, peak,
                renderError, anchorError, ok ? "ok" : "DIFFERENT");
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 10.0; // of audio: a tenth of a second of CPU or more per round
    int rounds = 5;
    bool quick = false, rendererOnly = false, check = false;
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
        else if (std::strcmp(argv[i], "--renderer-only") == 0)
            rendererOnly = true; // for profiling the renderer alone
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
        else if (std::strcmp(argv[i], "--case") == 0 && i + 3 < argc) {
            onlyRate = std::atoi(argv[++i]);
            onlyBlock = std::atoi(argv[++i]);
            onlyCount = std::atoi(argv[++i]);
        }
    }
    if (quick) {
        seconds = std::min(seconds, 0.25);
        rounds = std::min(rounds, 3);
    }
    auto wanted = [&](int rate, int block, int count) {
        return onlyRate == 0 || (rate == onlyRate && block == onlyBlock && count == onlyCount);
    };
    if (check) {
        bool ok = true;
        for (int rate : {48000, 96000})
            for (int block : {64, 512})
                if (wanted(rate, block, 12))
                    ok = checkCase(rate, block, 12, FFTW_ESTIMATE) && ok;
        return ok ? 0 : 1;
    }
    const unsigned planning = quick ? FFTW_MEASURE : FFTW_PATIENT;

    const double peak = rendererOnly || !only.empty() ? 0.0 : avx2Peak();
    std::printf("Renderer against anchors: CPU seconds per audio second, median (best) of %d alternated rounds of "
                "%.2f s\n",
                rounds, seconds);
    std::printf("zita: zita-convolver, vector mode, measured plans; fftw: FFTW3 uniformly partitioned, %s plans; "
                "both in partitions of the block\n",
                quick ? "FFTW_MEASURE" : "FFTW_PATIENT");
    std::printf("limit: the cheapest partitioned scheme's operations at the measured AVX2 peak of %.1f GFLOP/s\n",
                peak / 1e9);
    std::printf("%-6s %-5s %-7s %-18s %-18s %-18s %-9s %-9s %-9s %-9s\n", "rate", "block", "sources", "renderer",
                "zita", "fftw", "r/zita", "r/fftw", "limit", "r/limit");
    for (int rate : {48000, 96000})
        for (int block : {64, 512})
            for (int count : {12, 40}) {
                if (!wanted(rate, block, count))
                    continue;
                const Scene s = makeScene(count);
                const Responses resp = responsesOf(dataset(rate), s);
                const auto noise = makeNoise(count, block, 1);
                std::vector<const double*> in;
                for (const auto& x : noise)
                    in.push_back(x.data());
                Io io(block);

                BinauralRenderer r(&BinaryData::getNamedResource);
                r.prepare(rate, block, formats);
                std::vector<std::function<void()>> steps;
                auto runs = [&](const char* engine) {
                    return only.empty() ? !rendererOnly || std::strcmp(engine, "renderer") == 0 : only == engine;
                };
                if (runs("renderer"))
                    steps.push_back([&] {
                        r.setSources(s.azimuth, s.elevation, {}, s.pair);
                        r.render(in.data(), count, io.op.data(), outputs);
                    });
                std::unique_ptr<ZitaConvolver> zita;
                std::unique_ptr<FftwConvolver> fftw;
                if (runs("zita")) {
                    zita = std::make_unique<ZitaConvolver>(resp, block);
                    steps.push_back([&] { zita->process(in.data(), io.op.data()); });
                }
                if (runs("fftw")) {
                    fftw = std::make_unique<FftwConvolver>(resp, block, planning);
                    steps.push_back([&] { fftw->process(in.data(), io.op.data()); });
                }
                const int blocks = std::max(1, static_cast<int>(seconds * rate / block));
                const double audio = static_cast<double>(blocks) * block / rate;
                for (auto& step : steps) // warm-up
                    timeRun(step, blocks / 4 + 1, audio);
                std::vector<std::vector<double>> figures(steps.size());
                for (int round = 0; round < rounds; ++round)
                    for (std::size_t e = 0; e < steps.size(); ++e)
                        figures[e].push_back(timeRun(steps[e], blocks, audio));
                double med[3] = {}, best[3] = {};
                for (std::size_t e = 0; e < steps.size(); ++e) {
                    med[e] = median(figures[e]);
                    best[e] = qvlbench::best(figures[e]);
                }
                const double limit = peak > 0 ? cheapestFlops(rate, resp.taps, count) / peak : 0;
                char cell[3][32];
                for (int e = 0; e < 3; ++e)
                    std::snprintf(cell[e], sizeof cell[e], "%.5f (%.5f)", med[e], best[e]);
                auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
                std::printf("%-6d %-5d %-7d %-18s %-18s %-18s %-9.2f %-9.2f %-9.5f %-9.1f\n", rate, block, count,
                            cell[0], cell[1], cell[2], ratio(med[0], med[1]), ratio(med[0], med[2]), limit,
                            ratio(med[0], limit));
                std::fflush(stdout);
            }

    if (onlyRate != 0 || quick)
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
