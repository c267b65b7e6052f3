// The processor's cost: CPU per second of audio for a 7.1.4 input at 48000/512 (and
// at a host block that is not a power of two), and the heap held by one prepared
// instance.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include "plugin/QVLAudioProcessor.h"

namespace {

struct Juce {
    juce::ScopedJuceInitialiser_GUI init;
    Juce()
    {
        juce::DatagramSocket probe(false);
        probe.bindToPort(0);
        QVLAudioProcessor::setHeadTrackerPort(probe.getBoundPort());
    }
};

Juce& juceOnce()
{
    static Juce j;
    return j;
}

std::unique_ptr<QVLAudioProcessor> makePrepared(int block)
{
    std::unique_ptr<QVLAudioProcessor> p(static_cast<QVLAudioProcessor*>(VX::createProcessorFromDescription()));
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(juce::AudioChannelSet::create7point1point4());
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    p->setBusesLayout(layout);
    p->prepareToPlay(48000, block);
    return p;
}

// One iteration = one second of 12-channel noise at 48 kHz.
void BM_OneSecond7_1_4(benchmark::State& state)
{
    juceOnce();
    const int block = static_cast<int>(state.range(0));
    auto p = makePrepared(block);
    juce::AudioBuffer<float> buffer(12, block);
    juce::MidiBuffer midi;
    juce::Random rnd(1);
    for (auto _ : state) {
        for (int pos = 0; pos < 48000; pos += block) {
            for (int c = 0; c < 12; ++c)
                for (int i = 0; i < block; ++i)
                    buffer.setSample(c, i, (rnd.nextFloat() - 0.5f) * 0.2f);
            p->processBlock(buffer, midi);
        }
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
    }
    state.SetLabel("time per iteration = CPU per audio second");
}
BENCHMARK(BM_OneSecond7_1_4)->Arg(512)->Arg(441)->Unit(benchmark::kMillisecond);

// Heap held by one constructed and prepared instance (48000/512, 7.1.4).
void BM_MemoryPerInstance(benchmark::State& state)
{
    juceOnce();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto before = mallinfo2().uordblks;
        auto p = makePrepared(512);
        const auto after = mallinfo2().uordblks;
        bytes = after - before;
        benchmark::DoNotOptimize(p.get());
    }
    state.counters["heap_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MemoryPerInstance)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
