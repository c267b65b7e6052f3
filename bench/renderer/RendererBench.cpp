// The binaural renderer side by side with two anchors on the same work: a plain
// uniformly partitioned overlap-save convolution on KISS FFT (our reference) and
// zita-convolver (FFTW inside; used by this benchmark only). Same sources, same
// responses, same block, one thread. Prints CPU seconds per audio second and the
// ratios, then the memory of a prepared renderer at several block sizes.
//
//   renderer_bench [--seconds S] [--quick] [--case RATE BLOCK SOURCES] [--renderer-only]
#include "renderer/BinauralRenderer.h"
#include "renderer/BinaryData.h"

#include "castor/grid.h"
#include "castor/hrirtools.h"

#include <kissfft/kiss_fftr.h>
#include <zita-convolver.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> formats = {"hrtf_movie_hd_%i_bino", "hrtf_music_hd_%i_bino"};

// CPU seconds of the whole process (a convolver's helper threads count too).
double processCpu()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec)
           + 1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

struct Scene {
    std::vector<float> azimuth, elevation, pair;
    std::vector<std::vector<double>> input;
};

// `count` sources spread around the listener; the first two on pair 0, the rest
// on pair 1. Every source carries noise.
Scene makeScene(int count, int block)
{
    Scene s;
    std::mt19937 gen(1);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int i = 0; i < count; ++i) {
        s.azimuth.push_back(static_cast<float>(-180 + (i * 360) / count));
        s.elevation.push_back(static_cast<float>((i % 5) * 20 - 40));
        s.pair.push_back(i < 2 ? 0.0f : 1.0f);
        std::vector<double> x(static_cast<std::size_t>(block));
        for (double& v : x)
            v = u(gen);
        s.input.push_back(std::move(x));
    }
    return s;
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

// Uniformly partitioned overlap-save on KISS FFT: partitions of one block, FFT of
// two blocks, a frequency-domain delay line per source.
class PartitionedConvolver {
public:
    PartitionedConvolver(const Responses& r, int block) : b(block), n(2 * block), bins(block + 1)
    {
        fwd = kiss_fftr_alloc(n, 0, nullptr, nullptr);
        inv = kiss_fftr_alloc(n, 1, nullptr, nullptr);
        parts = (r.taps + b - 1) / b;
        sources = static_cast<int>(r.output.size());
        outputOf = r.output;
        std::vector<float> time(static_cast<std::size_t>(n));
        for (int i = 0; i < sources; ++i)
            for (int e = 0; e < 2; ++e)
                for (int p = 0; p < parts; ++p) {
                    std::fill(time.begin(), time.end(), 0.0f);
                    for (int j = 0; j < b && p * b + j < r.taps; ++j)
                        time[static_cast<std::size_t>(j)] = r.ear[e][static_cast<std::size_t>(i)][p * b + j];
                    std::vector<kiss_fft_cpx> h(static_cast<std::size_t>(bins));
                    kiss_fftr(fwd, time.data(), h.data());
                    filters.push_back(std::move(h));
                }
        delay.assign(static_cast<std::size_t>(sources * parts), std::vector<kiss_fft_cpx>(static_cast<std::size_t>(bins)));
        last.assign(static_cast<std::size_t>(sources), std::vector<float>(static_cast<std::size_t>(n), 0.0f));
        acc.assign(4, std::vector<kiss_fft_cpx>(static_cast<std::size_t>(bins)));
        time_.assign(static_cast<std::size_t>(n), 0.0f);
    }
    ~PartitionedConvolver()
    {
        kiss_fftr_free(fwd);
        kiss_fftr_free(inv);
    }
    PartitionedConvolver(const PartitionedConvolver&) = delete;
    PartitionedConvolver& operator=(const PartitionedConvolver&) = delete;

    void process(const double* const* in, double* const* out)
    {
        for (auto& a : acc)
            std::fill(a.begin(), a.end(), kiss_fft_cpx{0, 0});
        head = (head + parts - 1) % parts;
        for (int i = 0; i < sources; ++i) {
            std::vector<float>& x = last[static_cast<std::size_t>(i)];
            std::copy(x.begin() + b, x.end(), x.begin());
            for (int j = 0; j < b; ++j)
                x[static_cast<std::size_t>(b + j)] = static_cast<float>(in[i][j]) * 0.5f;
            kiss_fftr(fwd, x.data(), delay[static_cast<std::size_t>(i * parts + head)].data());
            for (int e = 0; e < 2; ++e) {
                kiss_fft_cpx* o = acc[static_cast<std::size_t>(outputOf[static_cast<std::size_t>(i)] + e)].data();
                for (int p = 0; p < parts; ++p) {
                    const kiss_fft_cpx* xs = delay[static_cast<std::size_t>(i * parts + (head + p) % parts)].data();
                    const kiss_fft_cpx* h = filters[static_cast<std::size_t>((i * 2 + e) * parts + p)].data();
                    for (int k = 0; k < bins; ++k) {
                        o[k].r += xs[k].r * h[k].r - xs[k].i * h[k].i;
                        o[k].i += xs[k].r * h[k].i + xs[k].i * h[k].r;
                    }
                }
            }
        }
        for (int c = 0; c < 4; ++c) {
            kiss_fftri(inv, acc[static_cast<std::size_t>(c)].data(), time_.data());
            for (int j = 0; j < b; ++j)
                out[c][j] = static_cast<double>(time_[static_cast<std::size_t>(b + j)]) / n;
        }
    }

private:
    int b, n, bins, parts = 1, sources = 0, head = 0;
    kiss_fftr_cfg fwd, inv;
    std::vector<int> outputOf;
    std::vector<std::vector<kiss_fft_cpx>> filters, delay, acc;
    std::vector<std::vector<float>> last;
    std::vector<float> time_;
};

// zita-convolver with one partition size (the block), so that all work runs in
// the calling thread, as the renderer's does.
class ZitaConvolver {
public:
    ZitaConvolver(const Responses& r, int block) : b(block)
    {
        const auto sources = static_cast<unsigned>(r.output.size());
        const unsigned part = static_cast<unsigned>(std::max<int>(block, Convproc::MINPART));
        conv.configure(sources, 4, static_cast<unsigned>(r.taps), static_cast<unsigned>(block), part, part, 0.0f);
        for (unsigned i = 0; i < sources; ++i)
            for (int e = 0; e < 2; ++e)
                conv.impdata_create(i, static_cast<unsigned>(r.output[i] + e), 1,
                                    const_cast<float*>(r.ear[e][i]), 0, r.taps);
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
        for (unsigned c = 0; c < 4; ++c) {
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

struct Io {
    Io(const Scene& s, int block) : out(4, std::vector<double>(static_cast<std::size_t>(block)))
    {
        for (const auto& x : s.input)
            in.push_back(x.data());
        for (auto& o : out)
            op.push_back(o.data());
    }
    std::vector<const double*> in;
    std::vector<std::vector<double>> out;
    std::vector<double*> op;
};

// CPU seconds per audio second of `step` (one block), the least of `repeats` runs
// of `seconds` of audio each, after a warm-up.
double measure(const std::function<void()>& step, int rate, int block, double seconds, int repeats)
{
    const int blocks = static_cast<int>(seconds * rate / block);
    for (int b = 0; b < blocks / 4; ++b)
        step();
    double best = 1e30;
    for (int r = 0; r < repeats; ++r) {
        const double t0 = processCpu();
        for (int b = 0; b < blocks; ++b)
            step();
        best = std::min(best, (processCpu() - t0) / (static_cast<double>(blocks) * block / rate));
    }
    return best;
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
        BinauralRenderer a;
        a.prepare(rate, block, formats);
        const std::size_t first = residentBytes();
        BinauralRenderer b;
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

} // namespace

int main(int argc, char** argv)
{
    double seconds = 4.0;
    bool quick = false, rendererOnly = false;
    int onlyRate = 0, onlyBlock = 0, onlyCount = 0; // --case: one line of the table
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--renderer-only") == 0)
            rendererOnly = true; // for profiling the renderer alone
        else if (std::strcmp(argv[i], "--case") == 0 && i + 3 < argc) {
            onlyRate = std::atoi(argv[++i]);
            onlyBlock = std::atoi(argv[++i]);
            onlyCount = std::atoi(argv[++i]);
        }
    }
    const int repeats = quick ? 1 : 3;
    if (quick)
        seconds = std::min(seconds, 1.0);

    std::printf("Renderer against anchors: CPU seconds per audio second (least of %d runs of %.1f s)\n", repeats,
                seconds);
    std::printf("%-7s %-6s %-8s %-10s %-10s %-10s %-14s %-14s\n", "rate", "block", "sources", "renderer", "upols",
                "zita", "renderer/zita", "renderer/upols");
    for (int rate : {48000, 96000})
        for (int block : {64, 512})
            for (int count : {12, 40}) {
                if (onlyRate != 0 && (rate != onlyRate || block != onlyBlock || count != onlyCount))
                    continue;
                const Scene s = makeScene(count, block);
                const Responses resp = responsesOf(dataset(rate), s);
                Io io(s, block);

                BinauralRenderer r;
                r.prepare(rate, block, formats);
                const double renderer = measure(
                    [&] {
                        r.setSources(s.azimuth, s.elevation, {}, s.pair);
                        r.render(io.in.data(), count, io.op.data(), 4);
                    },
                    rate, block, seconds, repeats);

                double reference = 0, z = 0;
                if (!rendererOnly) {
                    PartitionedConvolver upols(resp, block);
                    reference = measure([&] { upols.process(io.in.data(), io.op.data()); }, rate, block, seconds,
                                        repeats);
                    ZitaConvolver zita(resp, block);
                    z = measure([&] { zita.process(io.in.data(), io.op.data()); }, rate, block, seconds, repeats);
                }

                std::printf("%-7d %-6d %-8d %-10.5f %-10.5f %-10.5f %-14.2f %-14.2f\n", rate, block, count, renderer,
                            reference, z, renderer / z, renderer / reference);
                std::fflush(stdout);
            }

    if (onlyRate != 0)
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
