// The audio thread's block path with a stand-in engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "plugin/BlockPath.h"
#include "tests/support/AllocCounter.h"

namespace {

// Keeps the last 4096 input samples of each channel it ran on; outputs inputs 0 and 1
// and a limiter signal.
struct RecordingEngine : VX::EngineRunner::Engine {
    static constexpr std::size_t kept = 4096;
    std::vector<std::vector<float>> inputs = std::vector<std::vector<float>>(32, std::vector<float>(kept));
    std::size_t consumed = 0; // samples run so far
    float limiter = 0.0f;
    void processEngineBlock(const float* const* in, int nIn, float* const* out, int nOut, int n) noexcept override
    {
        const auto at = [in](int c, int i) { return in[c] != nullptr ? in[c][i] : 0.0f; }; // null: silence
        for (int c = 0; c < nIn; ++c)
            for (int i = 0; i < n; ++i)
                inputs[static_cast<std::size_t>(c)][(consumed + static_cast<std::size_t>(i)) % kept] = at(c, i);
        consumed += static_cast<std::size_t>(n);
        for (int i = 0; i < n; ++i) {
            out[0][i] = at(0, i);
            out[1][i] = at(1, i);
            out[2][i] = limiter;
        }
    }
    void postInportList(GRAPH::MessageTag, GRAPH::list&&, double) override {}
};

VX::RoutingArrays identityRouting(int n)
{
    VX::RoutingArrays r;
    r.size = n;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        r.routing[i] = static_cast<int>(i);
        r.states[i] = 1;
        r.gains[i] = 1.0f;
        r.highCutFrequency[i] = -1.0f;
    }
    return r;
}

struct PathRig {
    RecordingEngine engine;
    VX::EngineRunner runner;
    VX::BlockPath path;
    juce::AudioBuffer<float> buffer;
    VX::BlockPath::BlockInfo info;

    PathRig(int channels, int block, double fs = 48000.0)
    {
        runner.setEngine(&engine);
        runner.prepare(fs, block);
        path.prepare(fs, block, {});
        buffer.setSize(channels, block);
        info.deliveredChannels = channels;
        info.numInputChannels = channels;
        path.setRouting(identityRouting(channels));
    }
    // Channel c holds the constant value (c + 1) / 100.
    void fillConstant()
    {
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(c), (c + 1) / 100.0f, buffer.getNumSamples());
    }
    std::size_t hostSamples = 0; // host samples through the path so far
    void run()
    {
        path.process(buffer, info, runner);
        hostSamples += static_cast<std::size_t>(buffer.getNumSamples());
    }
    // Host sample n (counted from the first block) as the engine got it. The runner's
    // delay sits in front of the engine: it has run on all but the last delay samples.
    float engineInputAt(int c, std::size_t n) const
    {
        const auto delay = static_cast<std::size_t>(runner.getAddedDelay());
        EXPECT_LT(n + delay, hostSamples) << "not run yet";
        return engine.inputs[static_cast<std::size_t>(c)][(n + delay) % RecordingEngine::kept];
    }
    // Sample i of the last host block as the engine got it (i < block - delay).
    float engineInput(int c, int i = 0) const
    {
        return engineInputAt(c, hostSamples - static_cast<std::size_t>(buffer.getNumSamples() - i));
    }
};

} // namespace

TEST(BlockPathTest, MissingChannelsRepeatTheLastDeliveredOne)
{
    PathRig rig(6, 128);
    rig.info.deliveredChannels = 2;
    rig.fillConstant();
    rig.run();
    EXPECT_FLOAT_EQ(rig.engineInput(0), 0.01f);
    for (int c = 1; c < 6; ++c)
        EXPECT_FLOAT_EQ(rig.engineInput(c), 0.02f) << c;
}

TEST(BlockPathTest, StatesGainsAndMeters)
{
    PathRig rig(4, 128);
    auto r = identityRouting(4);
    r.states[2] = 0;
    r.gains[1] = 0.5f;
    r.routing[3] = 9; // names no host channel
    rig.path.setRouting(r);
    rig.fillConstant();

    rig.run(); // no editor open: meters stay as they are
    EXPECT_EQ(rig.path.inPeaks[0].peek(), 0.0f);
    EXPECT_EQ(rig.path.outPeaks[0].peek(), 0.0f);

    rig.info.metersOn = true;
    rig.engine.limiter = 0.6f;
    rig.fillConstant();
    rig.run();
    EXPECT_FLOAT_EQ(rig.engineInput(1), 0.01f);
    EXPECT_EQ(rig.engineInput(2), 0.0f);                // switched off ...
    EXPECT_FLOAT_EQ(rig.path.inPeaks[2].take(), 0.03f); // ... but metered before the gain
    EXPECT_FLOAT_EQ(rig.path.inPeaks[1].take(), 0.02f);
    EXPECT_EQ(rig.path.inPeaks[3].take(), 0.0f);
    EXPECT_EQ(rig.path.inPeaks[3].peek(), 0.0f); // taken
    EXPECT_FLOAT_EQ(rig.path.outPeaks[0].take(), 0.01f);
    EXPECT_TRUE(rig.path.limiterState.exchange(false));
    // Host output: the engine's pair on channels 0 and 1 (one engine block less one
    // sample late), silence elsewhere.
    EXPECT_FLOAT_EQ(rig.buffer.getSample(0, 10), 0.01f);
    EXPECT_FLOAT_EQ(rig.buffer.getSample(1, 10), 0.01f);
    EXPECT_EQ(rig.buffer.getMagnitude(2, 0, 128), 0.0f);
    EXPECT_EQ(rig.buffer.getMagnitude(3, 0, 128), 0.0f);
}

TEST(BlockPathTest, HighCutMatchesTheFrameworkDesignAndStaysStable)
{
    float ours[5];
    VX::BlockPath::designHighCut(ours, 120.0, 48000.0);
    const auto theirs = juce::dsp::IIR::Coefficients<float>::makeLowPass(48000.0, 120.0f);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ours[i], theirs->coefficients[i]) << i;

    PathRig rig(6, 512);
    auto r = identityRouting(6);
    r.highCutFrequency[3] = 120.0f;
    r.highCutFrequency[4] = 0.0f;
    r.highCutFrequency[5] = 30000.0f; // above half the rate: clamped below it
    rig.path.setRouting(r);
    juce::dsp::IIR::Filter<float> reference(theirs);
    std::vector<float> sent, expected; // every host sample so far
    std::size_t checked = 0;
    const auto delay = static_cast<std::size_t>(rig.runner.getAddedDelay());
    // Noise, then silence through which the filter's state decays until the framework's
    // filter, snapped after each block as the path snaps its own, is exactly silent.
    for (int block = 0; block < 40; ++block) {
        juce::Random rnd(block);
        std::vector<float> noise(512);
        for (auto& v : noise)
            v = block < 12 ? rnd.nextFloat() * 2.0f - 1.0f : 0.0f;
        for (int c = 0; c < 6; ++c)
            rig.buffer.copyFrom(c, 0, noise.data(), 512);
        rig.run();
        for (float v : noise) {
            sent.push_back(v);
            expected.push_back(reference.processSample(v));
        }
        reference.snapToZero();
        for (; checked + delay < rig.hostSamples; ++checked) {
            ASSERT_EQ(rig.engineInputAt(3, checked), expected[checked]) << block << ":" << checked;
            ASSERT_EQ(rig.engineInputAt(4, checked), sent[checked]);
            ASSERT_TRUE(std::isfinite(rig.engineInputAt(5, checked)));
            ASSERT_LT(std::abs(rig.engineInputAt(5, checked)), 4.0f);
        }
    }
}

// The highest high cut a document may set, and any frequency above half the rate, must
// still design a filter whose poles lie inside the unit circle at every rate: a pole on
// or just outside it (a cut at exactly half the rate) makes the output grow over minutes.
TEST(BlockPathTest, HighCutAtTheTopOfTheRangeIsStableAtEveryRate)
{
    for (double fs : {44100.0, 48000.0, 88200.0, 96000.0, 192000.0}) {
        for (double frequency : {VX::maxHighCutHz, 0.5 * fs, 10.0 * fs}) {
            SCOPED_TRACE(testing::Message() << fs << " Hz, cut at " << frequency << " Hz");
            auto coefficients = new juce::dsp::IIR::Coefficients<float>(1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
            float* c = coefficients->getRawCoefficients();
            VX::BlockPath::designHighCut(c, frequency, fs);
            // Poles inside the unit circle: the stability triangle of a1 = c[3], a2 = c[4].
            const double a1 = c[3], a2 = c[4];
            EXPECT_LT(std::abs(a2), 1.0);
            EXPECT_LT(std::abs(a1), 1.0 + a2);

            // A minute of full-scale noise: the last second peaks no higher than the first.
            juce::dsp::IIR::Filter<float> filter(coefficients);
            juce::Random rnd(7);
            const int second = static_cast<int>(fs);
            float firstPeak = 0.0f, lastPeak = 0.0f;
            const int total = 60 * 48000; // as many samples as a minute at 48 kHz
            for (int i = 0; i < total; ++i) {
                const float y = std::abs(filter.processSample(rnd.nextFloat() * 2.0f - 1.0f));
                if (i < second)
                    firstPeak = std::max(firstPeak, y);
                else if (i >= total - second)
                    lastPeak = std::max(lastPeak, y);
            }
            ASSERT_TRUE(std::isfinite(lastPeak));
            EXPECT_LT(lastPeak, 1.1f * firstPeak);
        }
    }
}

TEST(BlockPathTest, BlocksLongerThanPreparedAreProcessedInPieces)
{
    PathRig rig(2, 64);
    rig.buffer.setSize(2, 256);
    for (int i = 0; i < 256; ++i)
        rig.buffer.setSample(0, i, static_cast<float>(i));
    rig.run();
    const int delay = rig.runner.getAddedDelay();
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(rig.buffer.getSample(0, i), i < delay ? 0.0f : static_cast<float>(i - delay));
}

// The audio side neither allocates nor locks while another thread swaps routing
// documents, and every block sees one whole set.
TEST(BlockPathTest, RoutingSwapsAreWholeAndAllocationFree)
{
    PathRig rig(8, 256);
    auto initial = identityRouting(8);
    for (std::size_t i = 0; i < 8; ++i)
        initial.gains[i] = 7.0f;
    rig.path.setRouting(initial);
    std::atomic<bool> stop{false};
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread thread;
        ~Joiner()
        {
            stop.store(true);
            thread.join();
        }
    } writer{stop, std::thread([&] {
                 for (int k = 1; !stop.load(); k = k % 7 + 1) {
                     auto r = identityRouting(8);
                     for (std::size_t i = 0; i < 8; ++i)
                         r.gains[i] = static_cast<float>(k);
                     r.highCutFrequency[7] = 100.0f * static_cast<float>(k); // designed on the audio thread
                     r.size = k + 1;
                     rig.path.setRouting(r);
                 }
             })};
    std::size_t allocations = 0;
    for (int block = 0; block < 3000; ++block) {
        for (int c = 0; c < 8; ++c)
            juce::FloatVectorOperations::fill(rig.buffer.getWritePointer(c), 1.0f, 256);
        {
            qvltest::AllocationScope scope;
            rig.run();
            allocations += scope.count();
            if (scope.count() != 0)
                ADD_FAILURE() << "allocation in block " << block;
        }
        // All routed inputs carry one gain k, and exactly k + 1 inputs are routed (input 7,
        // low-passed, is only checked to stay finite).
        const float k = rig.engineInput(0);
        ASSERT_GE(k, 1.0f);
        for (int c = 0; c < 7; ++c)
            ASSERT_EQ(rig.engineInput(c), c <= static_cast<int>(k) ? k : 0.0f) << block;
        ASSERT_TRUE(std::isfinite(rig.engineInput(7)));
    }
    EXPECT_EQ(allocations, 0u);
}

TEST(BlockPathTest, BlockBeforePrepareIsSilentAndReturns)
{
    RecordingEngine engine;
    VX::EngineRunner runner;
    runner.setEngine(&engine);
    VX::BlockPath path;
    juce::AudioBuffer<float> buffer(4, 256);
    for (int c = 0; c < 4; ++c)
        juce::FloatVectorOperations::fill(buffer.getWritePointer(c), 0.5f, 256);
    VX::BlockPath::BlockInfo info;
    info.deliveredChannels = 4;
    info.numInputChannels = 4;
    path.process(buffer, info, runner); // would never return before the fix
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(buffer.getMagnitude(c, 0, 256), 0.0f) << c;
}
