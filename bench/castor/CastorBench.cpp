// Transform and dataset-reading costs of the castor toolkit.
#include "castor/binowriter.h"
#include "castor/fftfilt.h"
#include "castor/hrirtools.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <sstream>

namespace {

// One forward transform of a half-filled frame (the renderer's source frame).
void forward(benchmark::State& state)
{
    const auto n = static_cast<std::int32_t>(state.range(0));
    castor::fftfilt f(n);
    castor::matrix<float> frame(1, static_cast<std::uint64_t>(n / 2));
    for (std::uint64_t k = 0; k < frame.numel(); ++k)
        frame(k) = std::sin(0.01f * float(k));
    castor::matrix<std::complex<float>> bins;
    for (auto _ : state) {
        f.fftforward(frame, bins);
        benchmark::DoNotOptimize(bins.data());
    }
}
BENCHMARK(forward)->Arg(1024)->Arg(2048);

// One inverse transform with the overlap-add tail, two output channels.
void backward(benchmark::State& state)
{
    const auto n = static_cast<std::int32_t>(state.range(0));
    castor::fftfilt f(n);
    castor::matrix<float> frame(2, static_cast<std::uint64_t>(n), 0.5f), out(2, static_cast<std::uint64_t>(n / 2));
    castor::matrix<std::complex<float>> bins;
    f.fftforward(frame, bins);
    for (auto _ : state) {
        f.fftbackward(bins, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(backward)->Arg(1024)->Arg(2048);

// The grid cell of one direction, as the renderer looks up every source.
void gridCell(benchmark::State& state)
{
    float az = -3.0f, el = -1.2f;
    std::uint64_t cell = 0;
    for (auto _ : state) {
        az = az > 3.0f ? -3.0f : az + 0.013f;
        el = el > 1.2f ? -1.2f : el + 0.007f;
        benchmark::DoNotOptimize(castor::sph2idx(az, el, cell));
        benchmark::DoNotOptimize(cell);
    }
}
BENCHMARK(gridCell);

// Reading a full-size 192 kHz dataset (8766 directions of 558 taps) from memory,
// with the restoring step, peak scaling and the table check.
void readLargestDataset(benchmark::State& state)
{
    const std::uint64_t n = castor::bino::shippedDirections, t = 558;
    castor::matrix<float> az(1, n), el(1, n, 0.0f), left(n, t), right(n, t);
    for (std::uint64_t i = 0; i < n; ++i)
        az(i) = float(i % 360) * castor::grid::degree;
    for (std::uint64_t k = 0; k < left.numel(); ++k)
        left(k) = right(k) = std::sin(0.001f * float(k));
    castor::matrix<std::int32_t> table(1, castor::grid::cells);
    for (std::uint64_t c = 0; c < castor::grid::cells; ++c)
        table(c) = std::int32_t(c % 360);
    std::ostringstream out;
    castor::bino::writebin(out, 192000, az, el, left, right, table);
    const std::string bytes = out.str();
    for (auto _ : state) {
        castor::membuf buf(bytes.data(), bytes.size());
        std::istream in(&buf);
        castor::hrirtools<float> set(in);
        if (set.status != 1)
            state.SkipWithError("dataset rejected");
        benchmark::DoNotOptimize(set.left.data());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(bytes.size()));
}
BENCHMARK(readLargestDataset)->Unit(benchmark::kMillisecond);

} // namespace
