#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "plugin/EngineRunner.h"
#include "tests/support/AllocCounter.h"

namespace {

// Passes input k to output k (k < 3) and checks that every run gets one whole engine block.
struct PassThroughEngine : VX::EngineRunner::Engine {
    int expectedBlock = 0;
    int runs = 0;
    int wrongBlocks = 0;
    int silentInputs = 0; // inputs given as null (silent for the whole block)
    void processEngineBlock(const float* const* in, int nIn, float* const* out, int nOut, int n) noexcept override
    {
        ++runs;
        if (n != expectedBlock)
            ++wrongBlocks;
        for (int c = 0; c < nIn; ++c)
            silentInputs += in[c] == nullptr ? 1 : 0;
        for (int c = 0; c < nOut; ++c)
            for (int i = 0; i < n; ++i)
                out[c][i] = c < nIn && in[c] != nullptr ? in[c][i] : 0.0f; // null: silence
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
        const auto length = static_cast<std::size_t>(n);
        in0.resize(length);
        in1.resize(length);
        out0.assign(length, -7.0f);
        out1.assign(length, -7.0f);
        out2.assign(length, -7.0f);
        for (int i = 0; i < n; ++i) {
            const auto k = static_cast<std::size_t>(i);
            in0[k] = static_cast<float>(pos + i + 1);
            in1[k] = -in0[k];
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
        ASSERT_EQ(out[static_cast<std::size_t>(i)], expected) << "at sample " << i << " for delay " << delay;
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
    const std::pair<int, int> cases[] = {{0, 0},     {-5, 0},    {1, 1},      {2, 2},      {3, 4},
                                         {441, 512}, {512, 512}, {513, 1024}, {1000, 1024}};
    for (auto [b, e] : cases)
        EXPECT_EQ(VX::EngineRunner::nextPowerOfTwo(b), e) << b;
}

TEST(EngineRunnerTest, EngineBlockDependsOnTheRateOnly)
{
    const std::pair<double, int> cases[] = {{44100, 128},  {48000, 128}, {88200, 256}, {96000, 256},
                                            {192000, 512}, {22050, 64},  {0, 0},       {-1, 0}};
    for (auto [fs, e] : cases) {
        EXPECT_EQ(VX::EngineRunner::engineBlockFor(fs), e) << fs;
        EXPECT_EQ(VX::EngineRunner::addedDelayFor(fs), e > 0 ? e - 1 : 0) << fs;
        for (int maxBlock : {1, 64, 441, 512, 4096}) {
            VX::EngineRunner runner;
            runner.prepare(fs, maxBlock);
            EXPECT_EQ(runner.getEngineBlockSize(), e) << fs << "/" << maxBlock;
            EXPECT_EQ(runner.getAddedDelay(), e > 0 ? e - 1 : 0) << fs << "/" << maxBlock;
            EXPECT_EQ(runner.getHostBlockSize(), maxBlock);
        }
    }
}

// Every steady block from 1 to 1024, prepared as a host would (with the block it then
// sends): the engine always gets whole engine blocks, and no sample is lost or repeated
// at the one delay of E - 1.
TEST(EngineRunnerTest, EverySteadyBlockKeepsEverySampleAtTheReportedDelay)
{
    for (int block = 1; block <= 1024; ++block) {
        Rig rig(48000, block);
        auto& engine = rig.engine;
        auto& runner = rig.runner;
        const int e = engine.expectedBlock;
        ASSERT_EQ(e, 128);
        ASSERT_EQ(runner.getAddedDelay(), e - 1) << block;
        auto out = runRamp(runner, 3 * e + 2 * block + 7, [block] { return block; });
        expectDelayedRamp(out, e - 1);
        ASSERT_EQ(engine.wrongBlocks, 0) << block;
    }
}

// Random lengths, and the patterns hosts send around locates, loop points and
// automation (full blocks, then a short one, a one-sample block, an oversized one):
// one delay from the first sample to the last, nothing lost or repeated.
TEST(EngineRunnerTest, AnyBlockPatternKeepsEverySampleAtOneDelay)
{
    for (double fs : {44100.0, 96000.0, 192000.0}) {
        for (int maxBlock : {441, 1000, 1024, 64}) {
            Rig rig(fs, maxBlock);
            auto& engine = rig.engine;
            auto& runner = rig.runner;
            std::mt19937 rng(1234u + static_cast<unsigned>(maxBlock));
            std::uniform_int_distribution<int> dist(1, maxBlock);
            std::vector<float> right;
            auto out = runRamp(
                runner, 20000, [&] { return dist(rng); }, &right);
            expectDelayedRamp(out, runner.getAddedDelay());
            EXPECT_EQ(engine.wrongBlocks, 0);
            for (std::size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(right[i], -out[i]);
        }
        Rig rig(fs, 1024);
        const int pattern[] = {1024, 1024, 100, 924, 1024, 1, 1023, 17, 4096, 1024, 333};
        int call = 0;
        auto out = runRamp(rig.runner, 30000, [&] { return pattern[call++ % 11]; });
        expectDelayedRamp(out, rig.runner.getAddedDelay());
        EXPECT_EQ(rig.engine.wrongBlocks, 0);
    }
}

// The delay sits in front of the engine: it runs on the host's first sample of every
// engine block counted from the prepare. So with host blocks of whole engine blocks (or
// halves of one) a block that begins an engine block finds nothing of its own output
// computed yet, and the parameter changes it brings can still reach that output.
TEST(EngineRunnerTest, TheEngineRunsOnTheFirstSampleOfEachEngineBlock)
{
    for (int block : {1, 64, 128, 256, 2048}) {
        Rig rig(48000, block);
        const int e = rig.engine.expectedBlock;
        int total = 0;
        runRamp(rig.runner, 4 * 2048, [&] {
            if (total % e == 0) {
                EXPECT_EQ(rig.runner.samplesToEngineBlockEnd(), 1) << block << " at " << total;
            }
            if (total > 0) {
                EXPECT_EQ(rig.engine.runs, (total - 1) / e + 1) << block << " at " << total;
            }
            total += block;
            return block;
        });
    }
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
            in[static_cast<std::size_t>(i)] = static_cast<float>(pos + i + 1);
        pos += 441;
        std::vector<const float*> ins(call % 2 == 0 ? 1 : 12, in.data());
        float* outs[3] = {o0.data(), o1.data(), o2.data()};
        runner.process(ins.data(), static_cast<int>(ins.size()), outs, call % 2 == 0 ? 2 : 3, 441);
        got.insert(got.end(), o0.begin(), o0.end());
    }
    expectDelayedRamp(got, 127);
}

// An input given in some host blocks and not in others: where it is not given it is
// silence, at the same delay as the rest, whatever the block lengths. Engine blocks that
// are silence throughout reach the engine as a null input.
TEST(EngineRunnerTest, InputsNotGivenAreSilenceAtTheSameDelay)
{
    for (int block : {1, 37, 127, 128, 300, 512}) {
        Rig rig(48000, block);
        auto& runner = rig.runner;
        const int delay = runner.getAddedDelay();
        const auto length = static_cast<std::size_t>(block);
        std::vector<float> in(length), o0(length), o1(length), o2(length), given, got;
        std::mt19937 random(static_cast<unsigned>(block));
        for (int call = 0, pos = 0; call < 40 + 2000 / block; ++call, pos += block) {
            // runs of calls with the third input and without it, of random lengths
            const bool give = (random() % 4 != 0) == (call / 3 % 2 == 0);
            for (std::size_t i = 0; i < length; ++i) {
                in[i] = static_cast<float>(pos) + static_cast<float>(i) + 1.0f;
                given.push_back(give ? in[i] : 0.0f);
            }
            const float* ins[3] = {in.data(), in.data(), in.data()};
            float* outs[3] = {o0.data(), o1.data(), o2.data()};
            runner.process(ins, give ? 3 : 2, outs, 3, block);
            got.insert(got.end(), o2.begin(), o2.end());
        }
        for (std::size_t t = 0; t < got.size(); ++t) {
            const float expected =
                t < static_cast<std::size_t>(delay) ? 0.0f : given[t - static_cast<std::size_t>(delay)];
            ASSERT_EQ(got[t], expected) << "block " << block << ", sample " << t;
        }
        EXPECT_GT(rig.engine.silentInputs, 0) << block;
    }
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
    for (auto& c : in)
        ins.push_back(c.data());
    for (auto& c : out)
        outs.push_back(c.data());
    qvltest::AllocationScope scope;
    for (int n : {1024, 441, 1000, 1, 1024, 2048, 300})
        runner.process(ins.data(), 32, outs.data(), 3, n > 1024 ? 1024 : n);
    EXPECT_EQ(scope.count(), 0u);
}
