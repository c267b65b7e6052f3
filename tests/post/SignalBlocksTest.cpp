#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "patcher/common/SignalBlocks.h"

using namespace GRAPH::post;

namespace {

std::vector<double> runLine(LineTilde& line, SectionClock& clock, std::int64_t total, std::int64_t block)
{
    std::vector<double> out(static_cast<std::size_t>(total));
    for (std::int64_t i = 0; i < total; i += block) {
        clock.blockSize = block;
        line.line_tilde_perform(out.data() + i, block, clock);
        clock.sampleCounter += block;
    }
    return out;
}

SectionClock clockAt(double rate)
{
    SectionClock c;
    c.sampleRate = rate;
    c.invSampleRate = 1.0 / rate;
    return c;
}

} // namespace

TEST(Crossfade, PositionIsClampedToTheTwoInputs)
{
    struct Case {
        double position, expected;
    };
    // a = 2, b = 10
    const Case cases[] = {{0.5, 6.0}, {-3.0, 2.0}, {7.0, 10.0}, {0.0, 2.0}, {1.0, 10.0}, {0.25, 4.0}};
    for (const Case& c : cases) {
        const double p = c.position, a = 2.0, b = 10.0;
        double out = 0.0;
        crossfade_perform(&p, &a, &b, &out, 1);
        EXPECT_DOUBLE_EQ(out, c.expected) << "position " << c.position;
    }
}

// Runs at one position (a fade at rest) and runs that move, odd lengths, scaled and
// not: every sample as the weights of its own position give it.
TEST(Crossfade, RunsGiveEachSampleTheWeightsOfItsPosition)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        double held; // the position of most samples
        int movedAt; // a sample at another position (-1: none)
        double movedTo;
    };
    for (const Case c : {Case{"at a", 0.0, -1, 0.0}, Case{"at b", 1.0, -1, 0.0}, Case{"between", 0.3, -1, 0.0},
                         Case{"below the range", -0.0, -1, 0.0}, Case{"beyond it", 2.5, -1, 0.0},
                         Case{"not a number", nan, -1, 0.0}, Case{"moved last", 0.0, 10, 1.0},
                         Case{"moved first", 1.0, 0, 0.5}, Case{"moved in a vector", 0.25, 5, 0.75}}) {
        for (int n : {1, 4, 7, 11}) {
            std::vector<double> p(static_cast<std::size_t>(n), c.held), a(p.size()), b(p.size());
            if (c.movedAt >= 0 && c.movedAt < n)
                p[static_cast<std::size_t>(c.movedAt)] = c.movedTo;
            for (std::size_t i = 0; i < p.size(); ++i) {
                a[i] = 1.0 + static_cast<double>(i);
                b[i] = -3.0 / (1.0 + static_cast<double>(i));
            }
            std::vector<double> out(p.size()), scaled(p.size());
            crossfade_perform(p.data(), a.data(), b.data(), out.data(), n);
            crossfade_scale_perform(p.data(), a.data(), b.data(), 0.7, scaled.data(), n);
            for (std::size_t i = 0; i < p.size(); ++i) {
                double wa, wb;
                crossfadeWeights(p[i], wa, wb);
                const double expected = wa * a[i] + wb * b[i];
                EXPECT_TRUE(std::memcmp(&out[i], &expected, sizeof expected) == 0 ||
                            (out[i] != out[i] && expected != expected))
                    << c.name << ", " << n << " samples, at " << i << ": " << out[i] << " for " << expected;
                const double expectedScaled = 0.7 * expected;
                EXPECT_TRUE(std::memcmp(&scaled[i], &expectedScaled, sizeof expected) == 0 ||
                            (scaled[i] != scaled[i] && expected != expected))
                    << c.name << ", scaled, " << n << " samples, at " << i;
            }
        }
    }
}

TEST(Crossfade, InPlaceOnEitherInput)
{
    std::vector<double> p{0.0, 0.5, 1.0}, a{1.0, 1.0, 1.0}, b{3.0, 3.0, 3.0};
    crossfade_perform(p.data(), a.data(), b.data(), a.data(), 3);
    EXPECT_EQ(a, (std::vector<double>{1.0, 2.0, 3.0}));
}

TEST(LineTilde, OneTargetRampsOverTheDefaultTimeInExactSamples)
{
    LineTilde line;
    line.assignDefaults(0.0, 30.0, 1.0);
    SectionClock clock = clockAt(48000.0);
    clock.blockSize = 64;
    const double one[1] = {1.0};
    line.line_tilde_segments_set(Values(one, 1), clock);
    const auto out = runLine(line, clock, 1600, 64);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_NEAR(out[720], 0.5, 1e-12);
    EXPECT_LT(out[1439], 1.0);
    EXPECT_NEAR(out[1439], 1439.0 / 1440.0, 1e-12);
    EXPECT_EQ(out[1440], 1.0);
    EXPECT_EQ(out[1599], 1.0);
    EXPECT_EQ(line.pendingSegments(), 0u);
}

TEST(LineTilde, SecondTargetCutsTheRampAtItsCurrentValue)
{
    LineTilde line;
    line.assignDefaults(0.0, 30.0, 1.0);
    SectionClock clock = clockAt(48000.0);
    clock.blockSize = 720;
    const double one[1] = {1.0};
    line.line_tilde_segments_set(Values(one, 1), clock);
    std::vector<double> out(720 * 4);
    line.line_tilde_perform(out.data(), 720, clock);
    clock.sampleCounter += 720;
    // Halfway: a new target 0, arriving at the start of the next block.
    const double zero[1] = {0.0};
    line.line_tilde_segments_set(Values(zero, 1), clock);
    for (int b = 1; b < 4; ++b) {
        line.line_tilde_perform(out.data() + 720 * b, 720, clock);
        clock.sampleCounter += 720;
    }
    EXPECT_NEAR(out[720], 0.5, 1e-12);        // starts where the first ramp stood
    EXPECT_NEAR(out[720 + 720], 0.25, 1e-12); // halfway down
    EXPECT_NEAR(out[720 + 1439], 0.5 / 1440.0, 1e-12);
    EXPECT_EQ(out[720 + 1440], 0.0);
}

TEST(LineTilde, EventOffsetHoldsTheValueUntilTheEvent)
{
    LineTilde line;
    line.assignDefaults(0.25, 30.0, 1.0);
    SectionClock clock = clockAt(1000.0); // one sample per ms
    clock.blockSize = 16;
    clock.sampleOffset = 4;
    const double list[2] = {1.0, 2.0}; // to 1 over 2 ms = 2 samples
    line.line_tilde_segments_set(Values(list, 2), clock);
    EXPECT_EQ(line.defaultTime(), 2.0); // the keep-time flag keeps the new time
    std::vector<double> out(16);
    line.line_tilde_perform(out.data(), 16, clock);
    EXPECT_EQ(out[3], 0.25);
    EXPECT_EQ(out[4], 0.25);
    EXPECT_DOUBLE_EQ(out[5], 0.625);
    EXPECT_EQ(out[6], 1.0);
}

TEST(LineTilde, ZeroTimeRampsOverOneSampleAndJumpWithoutDefaultTime)
{
    LineTilde line;
    line.assignDefaults(3.0, 0.0, 0.0);
    SectionClock clock = clockAt(48000.0);
    clock.blockSize = 4;
    const double list[2] = {0.0, 0.0};
    line.line_tilde_segments_set(Values(list, 2), clock);
    auto out = runLine(line, clock, 4, 4);
    EXPECT_EQ(out[0], 3.0);
    EXPECT_EQ(out[1], 0.0);

    // A single value without a default time jumps at once.
    const double jump[1] = {7.0};
    line.line_tilde_segments_set(Values(jump, 1), clock);
    out = runLine(line, clock, 4, 4);
    EXPECT_EQ(out[0], 7.0);
}

TEST(DelayTilde, SizesFollowTheSampleRate)
{
    DelayTilde d;
    d.initialize("delaytilde_27_del_bufferobj");
    d.delaytilde_dspsetup(44100.0, 100.0, 50.0);
    EXPECT_EQ(d.buffer().maxDelay(), 4410);
    EXPECT_EQ(d.buffer().length(), 8192);
    EXPECT_EQ(d.rampLength(), 2205);
    EXPECT_STREQ(d.buffer().dataRef().getName(), "delaytilde_27_del_bufferobj");

    d.delaytilde_dspsetup(48000.0, 50.0, 50.0);
    EXPECT_EQ(d.buffer().maxDelay(), 2400);
    EXPECT_EQ(d.buffer().length(), 4096);
}

TEST(DelayTilde, DelayBelowOneReadsOneSampleBackOnceWritten)
{
    DelayTilde d;
    d.initialize("delaytilde_25_del_bufferobj");
    d.delaytilde_dspsetup(44100.0, 100.0, 50.0);
    // Nothing written: a delay of 0 reads the current (empty) position.
    EXPECT_EQ(d.delaytilde_del_read(0.0), 0.0);
    const double delay[3] = {0.0, 0.0, 0.0};
    const double in[3] = {5.0, 6.0, 7.0};
    double out[3];
    d.delaytilde_perform(delay, in, out, 3);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[1], 5.0);
    EXPECT_EQ(out[2], 6.0);
    EXPECT_EQ(d.delaytilde_del_read(0.3), 7.0);
    EXPECT_DOUBLE_EQ(d.delaytilde_del_read(1.5), 6.5);
    EXPECT_TRUE(std::isnan(d.delaytilde_del_read(std::numeric_limits<double>::quiet_NaN())));
}

TEST(DelayTilde, DelayChangeCrossfadesTapsOverTheRamp)
{
    DelayTilde d;
    d.initialize("delaytilde_26_del_bufferobj");
    d.delaytilde_dspsetup(1000.0, 100.0, 8.0); // ramp 8 samples
    // An input that counts samples, so that a tap's value tells its delay.
    const int total = 80;
    std::vector<double> delay(total, 10.0), in(total), out(total);
    for (std::size_t i = 0; i < total; ++i)
        in[i] = static_cast<double>(i);
    for (std::size_t i = 40; i < total; ++i)
        delay[i] = 20.0;
    d.delaytilde_perform(delay.data(), in.data(), out.data(), total);
    EXPECT_EQ(out[39], 29.0);
    EXPECT_EQ(out[40], 30.0); // the switching sample still plays the 10-sample tap
    // then 7 samples move linearly from the old tap to the new one
    for (int j = 1; j <= 7; ++j) {
        const double k = (7.0 - (j - 1)) / 8.0;
        const double expected = (40 + j - 10) * k + (40 + j - 20) * (1.0 - k);
        EXPECT_DOUBLE_EQ(out[static_cast<std::size_t>(40 + j)], expected) << j;
    }
    EXPECT_EQ(out[48], 28.0);
    EXPECT_EQ(out[79], 59.0);
}

// The block-wise reads at a held delay give bit for bit what reading and writing
// one sample at a time gives, whatever the delay, the reader's place and the run.
TEST(DelayBuffer, HeldDelayRunsMatchSampleBySample)
{
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<double> delays = {0.0,
                                  0.4,
                                  1.0,
                                  1.5,
                                  2.0,
                                  7.25,
                                  8.999,
                                  9.0,
                                  100.3,
                                  1439.999999,
                                  1440.0,
                                  5000.0,
                                  1023.0 + 1e-12,
                                  2047.75,
                                  1.0 + 1e-13,
                                  std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::infinity()};
    for (int k = 0; k < 40; ++k)
        delays.push_back(std::uniform_real_distribution<double>(1.0, 1500.0)(gen));
    for (const double delay : delays) {
        DelayBuffer fast, slow;
        fast.initialize("delaytilde_test_fast");
        slow.initialize("delaytilde_test_slow");
        fast.setup(1440); // 2048 frames
        slow.setup(1440);
        std::vector<double> in(700), a(700), b(700);
        for (int round = 0; round < 12; ++round) {
            const auto n = static_cast<std::int64_t>(1 + gen() % 700);
            for (auto& v : in)
                v = value(gen);
            fast.readWriteHeld(delay, in.data(), a.data(), n);
            for (std::int64_t i = 0; i < n; ++i) {
                b[static_cast<std::size_t>(i)] = slow.read(delay);
                slow.write(in[static_cast<std::size_t>(i)]);
            }
            for (std::int64_t i = 0; i < n; ++i) {
                const double x = a[static_cast<std::size_t>(i)], y = b[static_cast<std::size_t>(i)];
                ASSERT_TRUE(x == y || (std::isnan(x) && std::isnan(y)))
                    << "delay " << delay << " round " << round << " sample " << i << ": " << x << " vs " << y;
            }
            ASSERT_EQ(fast.reader(), slow.reader());
            ASSERT_EQ(fast.writer(), slow.writer());
        }
    }
}

// A line reads a fractional delay with a rounding that depends on where its ring
// stands: two silent lines at different places, given the same sound, differ in the
// last bits. Rewound, they read alike, sample for sample, as a fresh line does; a
// line never written stays unwritten.
TEST(DelayBuffer, RewoundSilentLinesReadAlike)
{
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    const double delays[] = {1439.3719, 733.12345678901, 97.777777777, 1023.0 + 1e-9};
    std::vector<double> in(6000);
    for (auto& v : in)
        v = value(gen);
    const auto render = [&](DelayBuffer& line, double delay) {
        std::vector<double> out(in.size());
        for (std::size_t i = 0; i < in.size(); ++i) {
            out[i] = line.read(delay);
            line.write(in[i]);
        }
        return out;
    };
    const auto silence = [](DelayBuffer& line, int n) {
        for (int i = 0; i < n; ++i)
            line.write(0.0);
    };
    bool apartUnrewound = false;
    for (const double delay : delays) {
        SCOPED_TRACE(delay);
        DelayBuffer a, b, c, d;
        a.initialize("delaytilde_rewind_a");
        b.initialize("delaytilde_rewind_b");
        c.initialize("delaytilde_rewind_c");
        d.initialize("delaytilde_rewind_d");
        for (DelayBuffer* line : {&a, &b, &c, &d})
            line->setup(1440); // 2048 frames
        silence(a, 300);
        silence(b, 1900);
        silence(c, 300);
        silence(d, 1900);
        a.rewind();
        b.rewind();
        EXPECT_EQ(a.reader(), b.reader());
        EXPECT_EQ(a.writer(), b.writer());
        EXPECT_NE(a.reader(), a.writer()); // still written
        EXPECT_EQ(render(a, delay), render(b, delay));
        apartUnrewound = apartUnrewound || render(c, delay) != render(d, delay);
    }
    EXPECT_TRUE(apartUnrewound);

    DelayBuffer unwritten;
    unwritten.initialize("delaytilde_rewind_unwritten");
    unwritten.setup(1440);
    unwritten.rewind();
    EXPECT_EQ(unwritten.reader(), unwritten.writer());
}

// Delay changes with their crossfades, taken block-wise, give bit for bit what the
// delay line gives one sample at a time: ramps that change the delay every sample,
// holds, short delays, fades longer than a block and across the buffer's end, in
// place and into another block.
TEST(DelayTilde, FadesMatchSampleBySample)
{
    struct Reference { // the line one sample at a time
        DelayBuffer buffer;
        double current = -1.0, previous = 0.0, remaining = 0.0, ramp = 0.0;
        double operator()(double d, double x)
        {
            if (current == -1.0)
                current = d;
            double y;
            if (remaining > 0.0) {
                const double k = remaining / ramp;
                const double a = buffer.read(current);
                remaining -= 1.0;
                y = buffer.read(previous) * k + a * (1.0 - k);
            } else if (d != current) {
                previous = current;
                current = d;
                remaining = ramp - 1.0;
                y = buffer.read(previous);
            } else {
                y = buffer.read(current);
            }
            buffer.write(std::isfinite(x) ? x : 0.0);
            return y;
        }
    };
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (const double rampMs : {50.0, 1.0}) {
        DelayTilde line;
        line.initialize("delaytilde_fade_test");
        line.delaytilde_dspsetup(48000.0, 50.0, rampMs); // 4096 frames
        Reference ref;
        ref.buffer.initialize("delaytilde_fade_test_ref");
        ref.buffer.setup(2400);
        ref.ramp = static_cast<double>(line.rampLength());
        const std::size_t total = 30000;
        std::vector<double> delay(total), in(total), out(total);
        for (std::size_t i = 0; i < total; ++i) {
            const double t = static_cast<double>(i);
            const std::size_t part = (i / 3000) % 5;
            delay[i] = part == 0   ? 36.0 + 24.0 * t / 30000.0           // a ramp: a new delay every sample
                       : part == 1 ? 57.25                               // held
                       : part == 2 ? 3.5                                 // shorter than a run
                       : part == 3 ? 2000.0 - 0.01 * t                   // long, across the buffer's end
                                   : std::floor(t / 700.0) * 5.0 + 10.0; // steps
            in[i] = value(gen);
        }
        std::size_t at = 0;
        for (std::size_t round = 0; at < total; ++round) {
            const std::size_t n = std::min<std::size_t>(total - at, 1 + gen() % 300);
            if (round % 2 == 0) {
                std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), n,
                            out.begin() + static_cast<std::ptrdiff_t>(at));
                line.delaytilde_perform(delay.data() + at, out.data() + at, out.data() + at,
                                        static_cast<std::int64_t>(n));
            } else {
                line.delaytilde_perform(delay.data() + at, in.data() + at, out.data() + at,
                                        static_cast<std::int64_t>(n));
            }
            at += n;
        }
        for (std::size_t i = 0; i < total; ++i)
            ASSERT_EQ(out[i], ref(delay[i], in[i])) << rampMs << " ms, sample " << i;
        EXPECT_EQ(line.buffer().reader(), ref.buffer.reader());
    }
}

// The bank's channels against each filter run alone, bit for bit, for the counts
// that take its different kernels (1 to 4, 5 to 7 and 8 side by side), block
// lengths shorter and longer than its runs and not a multiple of four, each
// channel with its own cut-off and history, filtered in place and not, over
// several blocks (the histories carried on).
TEST(OnePole, BankGivesEachChannelTheSamplesOfItsOwnFilter)
{
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int count : {1, 2, 3, 5, 8}) {
        for (std::int64_t n : {std::int64_t{7}, std::int64_t{70}, std::int64_t{512}}) {
            for (bool inPlace : {false, true}) {
                SCOPED_TRACE(testing::Message() << count << " channels, " << n << " samples, in place " << inPlace);
                const auto size = static_cast<std::size_t>(n);
                std::vector<OnePole> bank(8), alone(8);
                for (int k = 0; k < count; ++k)
                    bank[static_cast<std::size_t>(k)].cutoff = alone[static_cast<std::size_t>(k)].cutoff =
                        300.0 + 1700.0 * k;
                for (int block = 0; block < 3; ++block) {
                    std::vector<std::vector<double>> in(8, std::vector<double>(size)), out = in, expected = in;
                    for (auto& ch : in)
                        for (double& x : ch)
                            x = u(gen);
                    OnePole* filters[8];
                    const double* ins[8];
                    double* outs[8];
                    for (std::size_t k = 0; k < 8; ++k) {
                        alone[k].perform(in[k].data(), expected[k].data(), n, 48000.0);
                        if (inPlace)
                            out[k] = in[k];
                        filters[k] = &bank[k];
                        ins[k] = inPlace ? out[k].data() : in[k].data();
                        outs[k] = out[k].data();
                    }
                    OnePole::performBank(filters, ins, outs, count, n, 48000.0);
                    for (std::size_t k = 0; k < static_cast<std::size_t>(count); ++k)
                        for (std::size_t i = 0; i < size; ++i)
                            ASSERT_EQ(out[k][i], expected[k][i]) << "channel " << k << " sample " << i;
                }
            }
        }
    }
}
