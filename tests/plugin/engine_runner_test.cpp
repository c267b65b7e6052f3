#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "plugin/EngineRunner.h"
#include "plugin/Latency.h"
#include "tests/support/AllocCounter.h"

namespace {

// Passes input k to output k (k < 3) and checks that every run gets one whole engine block.
struct PassThroughEngine : VX::EngineRunner::Engine {
    int expectedBlock = 0;
    int runs = 0;
    int wrongBlocks = 0;
    void processEngineBlock(const float* const* in, int nIn, float* const* out, int nOut,
                            int n) noexcept override
    {
        ++runs;
        if (n != expectedBlock)
            ++wrongBlocks;
        for (int c = 0; c < nOut; ++c)
            for (int i = 0; i < n; ++i)
                out[c][i] = c < nIn ? in[c][i] : 0.0f;
    }
    void postInportList(GRAPH::MessageTag, GRAPH::list&&, double) override {}
};

// Feeds a ramp (value = sample index + 1 on channel 0, its negative on channel 1) in
// blocks given by nextBlock and returns what came out.
template <typename NextBlock>
std::vector<float> runRamp(VX::EngineRunner& runner, int total, NextBlock nextBlock,
                           std::vector<float>* second = nullptr)
{
    std::vector<float> result;
    std::vector<float> in0, in1, out0, out1, out2;
    int pos = 0;
    while (pos < total) {
        const int n = nextBlock();
        in0.resize(n);
        in1.resize(n);
        out0.assign(n, -7.0f);
        out1.assign(n, -7.0f);
        out2.assign(n, -7.0f);
        for (int i = 0; i < n; ++i) {
            in0[i] = static_cast<float>(pos + i + 1);
            in1[i] = -in0[i];
        }
        const float* ins[2] = {in0.data(), in1.data()};
        float* outs[3] = {out0.data(), out1.data(), out2.data()};
        runner.process(ins, 2, outs, 3, n);
        result.insert(result.end(), out0.begin(), out0.end());
        if (second)
            second->insert(second->end(), out1.begin(), out1.end());
        pos += n;
    }
    return result;
}

// The output must be the ramp delayed by exactly `delay` samples: silence first, then
// every input sample once, in order.
void expectDelayedRamp(const std::vector<float>& out, int delay)
{
    ASSERT_GT(static_cast<int>(out.size()), delay);
    for (int i = 0; i < static_cast<int>(out.size()); ++i) {
        const float expected = i < delay ? 0.0f : static_cast<float>(i - delay + 1);
        ASSERT_EQ(out[i], expected) << "at sample " << i << " for delay " << delay;
    }
}

// An engine and a runner prepared for one rate and largest host block.
struct Rig {
    PassThroughEngine engine;
    VX::EngineRunner runner;
    Rig(double fs, int maxBlock)
    {
        runner.setEngine(&engine);
        runner.prepare(fs, maxBlock);
        engine.expectedBlock = runner.getEngineBlockSize();
    }
};

} // namespace

TEST(EngineRunnerTest, NextPowerOfTwo)
{
    const std::pair<int, int> cases[] = {{0, 0}, {-5, 0}, {1, 1}, {2, 2}, {3, 4}, {441, 512},
                                         {512, 512}, {513, 1024}, {1000, 1024}};
    for (auto [b, e] : cases)
        EXPECT_EQ(VX::EngineRunner::nextPowerOfTwo(b), e) << b;
}

TEST(EngineRunnerTest, LatencyTable)
{
    struct Case { double fs; int e; int latency; };
    const Case cases[] = {{44100, 512, 439}, {48000, 128, 251}, {48000, 512, 443},
                          {88200, 512, 480}, {96000, 512, 487}, {192000, 64, 354}};
    for (const auto& c : cases)
        EXPECT_EQ(VX::computeLatencySamples(c.fs, c.e), c.latency) << c.fs << "/" << c.e;
}

TEST(EngineRunnerTest, PowerOfTwoBlockEqualToPreparedTakesDirectPath)
{
    Rig rig(48000, 512);
    auto& engine = rig.engine;
    auto& runner = rig.runner;
    auto out = runRamp(runner, 512 * 8, [] { return 512; });
    expectDelayedRamp(out, 0);
    EXPECT_FALSE(runner.isOnFifoPath());
    EXPECT_EQ(runner.getAddedDelay(), 0);
    EXPECT_FALSE(runner.takePathChange());
    EXPECT_EQ(engine.runs, 8);
}

// Every steady block from 1 to the prepared maximum, prepared as a host would (with the
// block it then sends): no lost or repeated sample and a constant delay of E - 1 off the
// direct path, none on it.
TEST(EngineRunnerTest, EverySteadyBlockKeepsEverySampleAtTheReportedDelay)
{
    for (int block = 1; block <= 1024; ++block) {
        Rig rig(48000, block);
        auto& engine = rig.engine;
        auto& runner = rig.runner;
        const int e = engine.expectedBlock;
        const int delay = runner.getAddedDelay();
        ASSERT_EQ(e, std::max(32, VX::EngineRunner::nextPowerOfTwo(block)));
        ASSERT_EQ(delay, block == e ? 0 : e - 1) << block;
        auto out = runRamp(runner, 3 * e + 2 * block + 7, [block] { return block; });
        expectDelayedRamp(out, delay);
        ASSERT_EQ(engine.wrongBlocks, 0) << block;
        ASSERT_FALSE(runner.takePathChange()) << block;
    }
}

TEST(EngineRunnerTest, RandomBlocksUpToThePreparedMaximumKeepEverySample)
{
    for (int maxBlock : {441, 1000, 1024, 64}) {
        Rig rig(44100, maxBlock);
        auto& engine = rig.engine;
        auto& runner = rig.runner;
        std::mt19937 rng(1234u + static_cast<unsigned>(maxBlock));
        std::uniform_int_distribution<int> dist(1, maxBlock);
        // The first block of a power-of-two preparation may leave the direct path;
        // start with a block of another length so the whole ramp runs on one path.
        bool first = true;
        std::vector<float> right;
        auto out = runRamp(runner, 20000, [&] {
            if (first) { first = false; return maxBlock > 1 ? maxBlock - 1 : 1; }
            return dist(rng);
        }, &right);
        expectDelayedRamp(out, runner.getAddedDelay());
        EXPECT_EQ(runner.getAddedDelay(), engine.expectedBlock - 1);
        EXPECT_EQ(engine.wrongBlocks, 0);
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(right[i], -out[i]);
    }
}

// A host that prepared 512 and then sends another length moves to the FIFO path once:
// the switch is announced, nothing is lost or repeated, and the delay grows to E - 1.
TEST(EngineRunnerTest, LeavingTheDirectPathIsAnnouncedAndLosesNothing)
{
    Rig rig(48000, 512);
    auto& engine = rig.engine;
    auto& runner = rig.runner;
    int call = 0;
    const int pattern[] = {512, 512, 100, 512, 441, 17};
    auto out = runRamp(runner, 4096, [&] { return pattern[std::min(call++, 5)]; });
    EXPECT_TRUE(runner.takePathChange());
    EXPECT_FALSE(runner.takePathChange());
    EXPECT_EQ(runner.getAddedDelay(), 511);
    // The first 1024 samples came out undelayed, then 511 samples of silence, then the
    // ramp continues from 1025 without a gap.
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(out[i], static_cast<float>(i + 1));
    for (int i = 1024; i < 1024 + 511; ++i)
        ASSERT_EQ(out[i], 0.0f);
    for (int i = 1024 + 511; i < static_cast<int>(out.size()); ++i)
        ASSERT_EQ(out[i], static_cast<float>(i - 511 + 1));
    EXPECT_EQ(engine.wrongBlocks, 0);

    // prepare() returns to the direct path.
    runner.prepare(48000, 512);
    EXPECT_FALSE(runner.isOnFifoPath());
}

// Blocks longer than the prepared maximum are cut into engine blocks.
TEST(EngineRunnerTest, OversizedBlocksAreCutIntoEngineBlocks)
{
    Rig rig(48000, 256);
    auto& engine = rig.engine;
    auto& runner = rig.runner;
    auto out = runRamp(runner, 2048, [] { return 1024; });
    expectDelayedRamp(out, 0);
    EXPECT_EQ(engine.runs, 8);
}

TEST(EngineRunnerTest, ChangingChannelCountsDoesNotClearTheFifo)
{
    Rig rig(48000, 441);
    auto& runner = rig.runner;
    std::vector<float> in(441), o0(441), o1(441), o2(441);
    std::vector<float> got;
    int pos = 0;
    for (int call = 0; call < 6; ++call) {
        for (int i = 0; i < 441; ++i)
            in[i] = static_cast<float>(pos + i + 1);
        pos += 441;
        std::vector<const float*> ins(call % 2 == 0 ? 1 : 12, in.data());
        float* outs[3] = {o0.data(), o1.data(), o2.data()};
        runner.process(ins.data(), static_cast<int>(ins.size()), outs, call % 2 == 0 ? 2 : 3, 441);
        got.insert(got.end(), o0.begin(), o0.end());
    }
    expectDelayedRamp(got, 511);
}

TEST(EngineRunnerTest, NoEngineMeansNoWork)
{
    VX::EngineRunner runner;
    runner.prepare(48000, 512);
    std::vector<float> buf(512, 1.0f);
    const float* ins[1] = {buf.data()};
    float* outs[1] = {buf.data()};
    runner.process(ins, 1, outs, 1, 512);
    EXPECT_EQ(buf[0], 1.0f);
    EXPECT_EQ(runner.getLastProcessTime(), 0);
}

TEST(EngineRunnerTest, ProcessDoesNotAllocate)
{
    Rig rig(44100, 1024);
    auto& runner = rig.runner;
    std::vector<std::vector<float>> in(32, std::vector<float>(1024, 0.5f)), out(3, std::vector<float>(1024));
    std::vector<const float*> ins;
    std::vector<float*> outs;
    for (auto& c : in) ins.push_back(c.data());
    for (auto& c : out) outs.push_back(c.data());
    qvltest::AllocationScope scope;
    for (int n : {1024, 441, 1000, 1, 1024, 2048, 300})
        runner.process(ins.data(), 32, outs.data(), 3, n > 1024 ? 1024 : n);
    EXPECT_EQ(scope.count(), 0u);
}
