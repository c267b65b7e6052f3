// The binaural renderer against a plain uniformly partitioned overlap-save
// convolution of the same sources with the same responses on the same FFT.
//
// One iteration renders one second of audio, so the CPU time per iteration reads
// as CPU seconds per audio second. Preparation time and the memory of one and of
// two renderers are reported as counters of BM_Prepare.
#include "renderer/BinauralRenderer.h"
#include "renderer/BinaryData.h"

#include "castor/grid.h"
#include "castor/hrirtools.h"

#include <benchmark/benchmark.h>
#include <kissfft/kiss_fftr.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> formats = {"hrtf_movie_hd_%i_bino", "hrtf_music_hd_%i_bino"};

struct Scene {
    std::vector<float> azimuth, elevation, pair;
    std::vector<std::vector<double>> input;
};

// `count` sources spread around the listener; the first two on pair 0 (the
// loudspeakers), the rest on pair 1 (the room), as the section places them.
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

// Input pointers into a scene and four output blocks.
struct Channels {
    Channels(const Scene& s, int block) : out(4, std::vector<double>(static_cast<std::size_t>(block)))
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

void BM_Renderer(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0)), block = static_cast<int>(state.range(1));
    const int count = static_cast<int>(state.range(2));
    BinauralRenderer r;
    r.prepare(rate, block, formats);
    const Scene s = makeScene(count, block);
    Channels io(s, block);
    const int blocks = rate / block;
    for (auto _ : state) {
        for (int b = 0; b < blocks; ++b) {
            r.selectDataset("hrtf_music_hd_%i_bino");
            r.setSources(s.azimuth, s.elevation, {}, s.pair);
            r.render(io.in.data(), count, io.op.data(), 4);
        }
        benchmark::DoNotOptimize(io.out[0].data());
    }
    state.SetLabel("1 s of audio per iteration");
}

// Uniformly partitioned overlap-save: partitions of one block, FFT of two blocks,
// a frequency-domain delay line per source.
class PartitionedConvolver {
public:
    PartitionedConvolver(const castor::hrirtools<float>& set, const Scene& s, int block)
        : b(block), n(2 * block), bins(block + 1)
    {
        fwd = kiss_fftr_alloc(n, 0, nullptr, nullptr);
        inv = kiss_fftr_alloc(n, 1, nullptr, nullptr);
        const int taps = static_cast<int>(set.left.cols);
        parts = (taps + b - 1) / b;
        sources = static_cast<int>(s.azimuth.size());
        std::vector<float> time(static_cast<std::size_t>(n));
        for (int i = 0; i < sources; ++i) {
            const float a = -s.azimuth[static_cast<std::size_t>(i)] * 0.017453292f;
            std::uint64_t cell = 0;
            castor::sph2idx(std::abs(a), s.elevation[static_cast<std::size_t>(i)] * 0.017453292f, cell);
            const auto d = static_cast<std::uint64_t>(set.table.values[cell]);
            const float* ears[2] = {(a > 0 ? set.left : set.right).row(d), (a > 0 ? set.right : set.left).row(d)};
            outputOf.push_back(2 * static_cast<int>(s.pair[static_cast<std::size_t>(i)]));
            for (int e = 0; e < 2; ++e)
                for (int p = 0; p < parts; ++p) {
                    std::fill(time.begin(), time.end(), 0.0f);
                    for (int j = 0; j < b && p * b + j < taps; ++j)
                        time[static_cast<std::size_t>(j)] = ears[e][p * b + j];
                    std::vector<kiss_fft_cpx> h(static_cast<std::size_t>(bins));
                    kiss_fftr(fwd, time.data(), h.data());
                    filters.push_back(std::move(h));
                }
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

const castor::hrirtools<float>& dataset(int rate)
{
    static std::unique_ptr<castor::hrirtools<float>> sets[2];
    static int rates[2] = {0, 0};
    const int slot = rate == 192000 ? 1 : 0;
    if (rates[slot] != rate) {
        const std::string name = "hrtf_music_hd_" + std::to_string(rate) + "_bino";
        int size = 0;
        const char* data = BinaryData::getNamedResource(name.c_str(), size);
        castor::membuf buf(data, static_cast<std::size_t>(size));
        std::istream in(&buf);
        sets[slot] = std::make_unique<castor::hrirtools<float>>(in);
        rates[slot] = rate;
    }
    return *sets[slot];
}

void BM_ReferenceOverlapSave(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0)), block = static_cast<int>(state.range(1));
    const int count = static_cast<int>(state.range(2));
    const Scene s = makeScene(count, block);
    PartitionedConvolver conv(dataset(rate), s, block);
    Channels io(s, block);
    const int blocks = rate / block;
    for (auto _ : state) {
        for (int b = 0; b < blocks; ++b)
            conv.process(io.in.data(), io.op.data());
        benchmark::DoNotOptimize(io.out[0].data());
    }
    state.SetLabel("1 s of audio per iteration");
}

std::size_t residentBytes()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<std::size_t>(resident) * 4096;
}

// Preparation of a first renderer (reading and transforming both datasets) and of a
// second one that shares them; memory as resident growth and as spectra held.
void BM_Prepare(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0)), block = static_cast<int>(state.range(1));
    double first = 0, second = 0, firstMem = 0, secondMem = 0, spectra = 0;
    for (auto _ : state) {
        const std::size_t before = residentBytes();
        auto t0 = std::chrono::steady_clock::now();
        auto a = std::make_unique<BinauralRenderer>();
        a->prepare(rate, block, formats);
        auto t1 = std::chrono::steady_clock::now();
        const std::size_t afterFirst = residentBytes();
        auto b = std::make_unique<BinauralRenderer>();
        b->prepare(rate, block, formats);
        auto t2 = std::chrono::steady_clock::now();
        const std::size_t afterSecond = residentBytes();
        first = std::chrono::duration<double>(t1 - t0).count();
        second = std::chrono::duration<double>(t2 - t1).count();
        firstMem = static_cast<double>(afterFirst - before) / 1e6;
        secondMem = static_cast<double>(afterSecond - afterFirst) / 1e6;
        spectra = 2.0 * static_cast<double>(a->currentDataset()->spectraBytes()) / 1e6;
    }
    state.counters["first_prepare_s"] = first;
    state.counters["second_prepare_s"] = second;
    state.counters["first_MB"] = firstMem;
    state.counters["second_MB"] = secondMem;
    state.counters["spectra_MB"] = spectra;
}

void renderCases(benchmark::internal::Benchmark* b)
{
    b->Args({48000, 512, 12})->Args({48000, 512, 40})->Args({192000, 64, 40});
    b->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(BM_Renderer)->Apply(renderCases);
BENCHMARK(BM_ReferenceOverlapSave)->Apply(renderCases);
BENCHMARK(BM_Prepare)->Args({44100, 512})->Args({48000, 512})->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
