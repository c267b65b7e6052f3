// The audio thread as a busy host drives it: blocks before prepare, non-finite
// input, saves during playback, Mode and Contour switches, and a count of the heap
// allocations and frees the audio thread makes while the message loop runs, OSC
// arrives, the meters are read, parameters move and the state is saved.
#include <gtest/gtest.h>

#include <juce_osc/juce_osc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "patcher/core/MainPatcher.h"
#include "plugin/QVLAudioProcessor.h"
#include "tests/support/AllocCounter.h"
#include "tests/support/ProcessorSupport.h"
#include "tests/plugin/HostileSamples.h"

namespace {

auto* const juceEnvironment =
    static_cast<qvltest::JuceGuiEnvironment*>(::testing::AddGlobalTestEnvironment(new qvltest::JuceGuiEnvironment));

std::unique_ptr<QVLAudioProcessor> makeProcessor(int inputs) { return qvltest::makeProcessorWithInputs(inputs); }

juce::RangedAudioParameter* parameter(juce::AudioProcessor& p, const juce::String& name)
{
    for (auto* a : p.getParameters())
        if (auto* r = dynamic_cast<juce::RangedAudioParameter*>(a); r != nullptr && r->getName(100) == name)
            return r;
    ADD_FAILURE() << "no parameter " << name;
    return nullptr;
}

void setParameter(juce::AudioProcessor& p, const juce::String& name, float value)
{
    if (auto* r = parameter(p, name))
        r->setValueNotifyingHost(r->convertTo0to1(value));
}

// A sine of 0.25 at 441 Hz on every channel, in blocks of n.
struct SineSource {
    double phase = 0.0;
    void fill(juce::AudioBuffer<float>& b, double fs)
    {
        const double step = 2.0 * juce::MathConstants<double>::pi * 441.0 / fs;
        for (int i = 0; i < b.getNumSamples(); ++i) {
            const auto v = static_cast<float>(0.25 * std::sin(phase));
            phase += step;
            for (int c = 0; c < b.getNumChannels(); ++c)
                b.setSample(c, i, v);
        }
    }
};

// The same seeded noise on every channel of every instance: broadband, so a tail's
// level hardly depends on the random delays each instance draws.
struct NoiseSource {
    std::mt19937 random{1};
    std::uniform_real_distribution<float> level{-0.43f, 0.43f}; // RMS 0.25
    void fill(juce::AudioBuffer<float>& b)
    {
        for (int i = 0; i < b.getNumSamples(); ++i) {
            const float v = level(random);
            for (int c = 0; c < b.getNumChannels(); ++c)
                b.setSample(c, i, v);
        }
    }
};

// Runs the processor on its own thread until stopped; `onBlock` sees every output.
class AudioThread {
public:
    template <typename OnBlock>
    AudioThread(QVLAudioProcessor& p, int channels, int block, double fs, OnBlock onBlock, bool paced = false)
    {
        thread = std::thread([this, &p, channels, block, fs, onBlock, paced]() mutable {
            juce::AudioBuffer<float> buffer(channels, block);
            juce::MidiBuffer midi;
            SineSource sine;
            const auto period = std::chrono::microseconds(static_cast<long long>(1e6 * block / fs));
            auto next = std::chrono::steady_clock::now();
            while (!stop.load()) {
                sine.fill(buffer, fs);
                onBlock(buffer, midi, blocks.load());
                ++blocks;
                if (paced) {
                    next += period;
                    std::this_thread::sleep_until(next);
                }
            }
        });
    }
    ~AudioThread() { finish(); }
    void finish()
    {
        stop.store(true);
        if (thread.joinable())
            thread.join();
    }
    std::atomic<int> blocks{0};

private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

void pumpMessages(int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil(ms); }

} // namespace

// A block before any prepare comes back silent at once (a host may send one; there is
// no prepared block size yet to step by).
TEST(AudioThreadTest, BlockBeforePrepareReturnsSilenceAtOnce)
{
    auto p = makeProcessor(6);
    auto done = std::async(std::launch::async, [&p] {
        juce::AudioBuffer<float> buffer(6, 512);
        SineSource().fill(buffer, 48000.0);
        juce::MidiBuffer midi;
        p->processBlock(buffer, midi);
        float peak = 0.0f;
        for (int c = 0; c < 6; ++c)
            peak = std::max(peak, buffer.getMagnitude(c, 0, 512));
        return peak;
    });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "a block before prepare never returned\n");
        std::_Exit(1); // the audio thread hangs: nothing else can be tested in this process
    }
    EXPECT_EQ(done.get(), 0.0f);
}

// Non-finite input on one channel never latches: after any burst (NaN, +-Inf, 1e30,
// denormals) the output is finite throughout and comes back to what clean input gives.
TEST(AudioThreadTest, NonFiniteBurstsNeverLatch)
{
    constexpr double fs = 48000.0;
    constexpr int block = 512, channels = 6;
    const auto& burst = hostileSamples;
    // Every Contour, each with one Mode (the VST3 test takes every pair at three rates).
    for (int contour = 0; contour <= 3; ++contour) {
        const int mode = contour % 2;
        {
            SCOPED_TRACE("Contour " + std::to_string(contour) + ", Mode " + std::to_string(mode));
            auto clean = makeProcessor(channels), dirty = makeProcessor(channels);
            for (auto* p : {clean.get(), dirty.get()}) {
                setParameter(*p, "Contour", static_cast<float>(contour));
                setParameter(*p, "Mode", static_cast<float>(mode));
                p->prepareToPlay(fs, block);
            }
            juce::AudioBuffer<float> a(channels, block), b(channels, block);
            juce::MidiBuffer midi;
            NoiseSource sa, sb;
            const int blocks = static_cast<int>(3.0 * fs / block);
            double tailClean = 0.0, tailDirty = 0.0;
            bool finite = true;
            for (int k = 0; k < blocks; ++k) {
                sa.fill(a);
                sb.fill(b);
                if (k == 20)
                    for (int c = 0; c < channels; ++c)
                        for (int i = 0; i < 64; ++i)
                            b.setSample(c, i, burst[static_cast<std::size_t>(c + i) % std::size(burst)]);
                clean->processBlock(a, midi);
                dirty->processBlock(b, midi);
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < block; ++i) {
                        const float y = b.getSample(c, i);
                        finite = finite && std::isfinite(y);
                        if (k >= blocks - static_cast<int>(0.5 * fs / block)) {
                            tailClean += a.getSample(c, i) * a.getSample(c, i);
                            tailDirty += y * y;
                        }
                    }
            }
            EXPECT_TRUE(finite);
            ASSERT_GT(tailClean, 0.0); // sound, not silence
            // Two instances draw different random delays, which move a noise tail's
            // level by well under 0.1 dB; a latched or muted output is far off.
            EXPECT_NEAR(10.0 * std::log10(tailDirty / tailClean), 0.0, 1.0);
        }
    }
}

// Saves during playback leave every block sounding (a save never skips the engine's
// run), and save the same preset as a save with the host stopped. A host whose audio
// thread stalls for a quarter of a second counts as stopped (a save may then take the
// engine for a moment), so a run in which a loaded machine starved the audio thread
// that long is repeated.
TEST(AudioThreadTest, SavingDuringPlaybackNeverSilencesABlock)
{
    constexpr double stoppedAfterMs = 250.0;
    for (int attempt = 1;; ++attempt) {
        auto p = makeProcessor(2);
        p->prepareToPlay(48000.0, 512);
        std::atomic<int> silentBlocks{0};
        std::atomic<double> longestGapMs{0.0};
        auto last = std::chrono::steady_clock::now();
        AudioThread audio(*p, 2, 512, 48000.0, [&](juce::AudioBuffer<float>& b, juce::MidiBuffer& m, int k) {
            const auto now = std::chrono::steady_clock::now();
            if (k > 100)
                longestGapMs.store(
                    std::max(longestGapMs.load(), std::chrono::duration<double, std::milli>(now - last).count()));
            last = now;
            p->processBlock(b, m);
            if (k > 100 && b.getMagnitude(0, 0, b.getNumSamples()) == 0.0f)
                ++silentBlocks;
        });
        while (audio.blocks.load() < 120)
            std::this_thread::yield();
        juce::MemoryBlock state;
        for (int i = 0; i < 46; ++i) {
            p->getStateInformation(state);
            ASSERT_GT(state.getSize(), 100u);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // A restore during playback is applied between two runs, without a silent block.
        p->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        const int restoredAt = audio.blocks.load();
        while (audio.blocks.load() < restoredAt + 10)
            std::this_thread::yield();
        audio.finish();
        if (longestGapMs.load() >= 0.8 * stoppedAfterMs && attempt < 4) {
            std::printf("the audio thread stalled for %.0f ms: run again\n", longestGapMs.load());
            continue;
        }
        EXPECT_EQ(silentBlocks.load(), 0) << "longest gap between blocks " << longestGapMs.load() << " ms";

        std::this_thread::sleep_for(std::chrono::milliseconds(400)); // the host has stopped
        juce::MemoryBlock stopped;
        p->getStateInformation(stopped);
        EXPECT_EQ(state, stopped);
        break;
    }
}

// The audio thread neither allocates nor frees however busy the host is. The cases
// that matter: lists and presets made on the message thread are freed there,
// head-tracking lists do not pile up while the host is idle, a Mode switch at a rate
// without datasets builds no string, the output crossfade's ramp queue keeps to its
// room under dense automation, and a restore's preset is made ready before the block
// that applies it. With the message loop running, OSC arriving, the
// meters read as the editor does, parameters automated, Mode and Contour switched, the
// state saved and states of another Mode and Contour restored, steady blocks neither
// allocate nor free.
TEST(AudioThreadTest, NoAllocationOrFreeOnTheAudioThreadWhileTheHostIsBusy)
{
    for (double fs : {48000.0, 96000.0}) {
        SCOPED_TRACE(fs);
        auto p = makeProcessor(12);
        p->prepareToPlay(fs, 512);
        p->openEditorCount = 1; // meters on
        std::atomic<std::size_t> allocations{0}, frees{0};
        std::atomic<bool> counting{false};
        juce::OSCSender osc;
        ASSERT_TRUE(osc.connect("127.0.0.1", juceEnvironment->trackerPort));
        // Two states to restore, each of another Mode, Contour and Volume.
        juce::MemoryBlock restores[2];
        for (int k = 0; k < 2; ++k) {
            setParameter(*p, "Mode", static_cast<float>(1 - k));
            setParameter(*p, "Contour", static_cast<float>(2 * k + 1));
            setParameter(*p, "Volume", static_cast<float>(-3 - 6 * k));
            p->getStateInformation(restores[k]);
        }
        // Idle host first: head tracking keeps arriving while no block is processed.
        for (int i = 0; i < 60; ++i) {
            osc.send("/yaw", static_cast<float>(i / 60.0));
            pumpMessages(5);
        }
        AudioThread audio(
            *p, 12, 512, fs,
            [&](juce::AudioBuffer<float>& b, juce::MidiBuffer& m, int) {
                qvltest::AllocationScope scope;
                p->processBlock(b, m);
                if (counting.load()) {
                    allocations += scope.count();
                    frees += scope.freeCount();
                }
            },
            true);

        pumpMessages(200); // the first blocks settle
        counting.store(true);
        juce::MemoryBlock state;
        auto* contour = parameter(*p, "Contour");
        ASSERT_NE(contour, nullptr);
        int restored = 0;
        const auto start = juce::Time::getMillisecondCounter();
        for (int i = 0; juce::Time::getMillisecondCounter() - start < 2500; ++i) {
            osc.send("/yaw", static_cast<float>((i % 100) / 100.0));
            osc.send("/pitch", 0.5f);
            p->blockPath.inPeaks[0].take();
            p->blockPath.outPeaks[1].take();
            p->blockPath.limiterState.exchange(false);
            setParameter(*p, "Volume", static_cast<float>(-(i % 12)));
            if (i % 40 == 10)
                setParameter(*p, "Mode", static_cast<float>((i / 40) % 2));
            if (i % 40 == 30)
                setParameter(*p, "Contour", static_cast<float>((i / 40) % 4));
            if (i % 25 == 0)
                p->getStateInformation(state);
            if (i % 25 == 12) {
                const int k = (i / 25) % 2;
                p->setStateInformation(restores[k].getData(), static_cast<int>(restores[k].getSize()));
                // In force when the call returns.
                EXPECT_EQ(contour->convertFrom0to1(contour->getValue()), static_cast<float>(2 * k + 1)) << i;
                ++restored;
            }
            pumpMessages(5);
        }
        counting.store(false);
        audio.finish();
        p->openEditorCount = 0;
        EXPECT_GT(audio.blocks.load(), 25); // blocks ran (few under a thread checker on a busy machine)
        EXPECT_GT(restored, 0);
        EXPECT_EQ(allocations.load(), 0u);
        EXPECT_EQ(frees.load(), 0u);
    }
}

// Mode and Contour switches make no step larger than the steady signal's: the dataset
// or the room changes only at the bottom of the dip. A switch joins steady stretches by
// transitions: the dip (down, the new value at its bottom, up again: 3 x 30 ms for
// "Contour", 3 x 150 ms for "Mode") and, when the room comes on, the externaliser
// fading in 500 ms later. Until then the room sounds without it, a steady state of its
// own whose largest step may be above both the one before the switch and the one after.
// Each transition's largest step stays within the steady signal's on either side of it.
// The externaliser's modulation is seeded alike in every run (it is drawn from the
// process clock otherwise), so the test always hears the same signal.
TEST(AudioThreadTest, ModeAndContourSwitchesMakeNoStep)
{
    constexpr double fs = 48000.0;
    constexpr int block = 256;
    auto p = makeProcessor(2);
    static_cast<GRAPH::mainpatcher<GRAPH::EXTERNALENGINE>&>(p->getCoreObject().getEngine().getPatcher())
        .seedModulation([] { return 4711.0; });
    p->prepareToPlay(fs, block);
    juce::AudioBuffer<float> b(2, block);
    juce::MidiBuffer midi;
    SineSource sine;
    float last = 0.0f;
    std::vector<float> steps; // of the last run, sample by sample
    auto run = [&](double seconds) {
        steps.clear();
        for (int k = 0; k < static_cast<int>(seconds * fs / block); ++k) {
            sine.fill(b, fs);
            p->processBlock(b, midi);
            for (int i = 0; i < block; ++i) {
                steps.push_back(std::fabs(b.getSample(0, i) - last));
                last = b.getSample(0, i);
            }
        }
    };
    // The largest step from `from` to `to` seconds into the last run.
    auto largest = [&](double from, double to) {
        const auto at = [&](double t) {
            return steps.begin() + std::min(static_cast<long>(t * fs), static_cast<long>(steps.size()));
        };
        return *std::max_element(at(from), at(to));
    };
    run(1.0);
    const struct {
        const char* name;
        float value;
    } switches[] = {
        {"Mode", 1}, {"Mode", 0},    {"Contour", 0}, {"Contour", 2}, {"Contour", 1},
        {"Mode", 1}, {"Contour", 0}, {"Contour", 3}, {"Mode", 0},    {"Contour", 1},
    };
    for (const auto& s : switches) {
        SCOPED_TRACE(std::string(s.name) + " " + std::to_string(s.value));
        run(0.5);
        const float before = largest(0.0, 0.5);
        setParameter(*p, s.name, s.value);
        run(2.1);
        const double dipEnd = 3.0 * (std::string(s.name) == "Mode" ? 0.15 : 0.03) + 0.01;
        const float dip = largest(0.0, dipEnd), between = largest(dipEnd, 0.52);
        const float externaliser = largest(0.52, 0.6), after = largest(0.6, 2.1);
        EXPECT_LE(dip, 1.2f * std::max(before, between)) << before << " " << between;
        EXPECT_LE(externaliser, 1.2f * std::max(between, after)) << between << " " << after;
    }
}

// Some hosts prepare with a block size of 0 and then send real blocks (steady or
// varying, up to twice the usual size). From the first such block on, no block
// allocates or frees, meters on or off, and the output sounds.
TEST(AudioThreadTest, PrepareWithBlockSizeZeroThenRealBlocksNeverAllocates)
{
    const struct {
        double fs;
        int channels;
        bool meters;
        bool varying;
    } cases[] = {
        {48000.0, 6, false, false},
        {44100.0, 2, true, true},
        {96000.0, 12, true, false},
        {96000.0, 16, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fs) + " Hz, " + std::to_string(c.channels) + " channels" +
                     (c.meters ? ", meters" : "") + (c.varying ? ", varying blocks" : ""));
        auto p = makeProcessor(c.channels);
        p->prepareToPlay(c.fs, 0);
        p->openEditorCount = c.meters ? 1 : 0;
        juce::AudioBuffer<float> b(c.channels, 1024);
        juce::MidiBuffer midi;
        NoiseSource noise;
        std::mt19937 sizes(3);
        std::size_t allocations = 0, frees = 0;
        float peak = 0.0f;
        for (int k = 0; k < 60; ++k) {
            const int n = c.varying ? std::uniform_int_distribution<int>(1, 1024)(sizes) : 512;
            b.setSize(c.channels, n, false, false, true);
            noise.fill(b);
            {
                qvltest::AllocationScope scope;
                p->processBlock(b, midi);
                allocations += scope.count();
                frees += scope.freeCount();
            }
            peak = std::max(peak, b.getMagnitude(0, 0, n));
        }
        p->openEditorCount = 0;
        EXPECT_EQ(allocations, 0u);
        EXPECT_EQ(frees, 0u);
        EXPECT_GT(peak, 0.0f); // sound, not silence
    }
}
