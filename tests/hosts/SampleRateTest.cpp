// Sample rates as hosts set them up, through the built VST3 in a raw host.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/hosts/RawHost.h"
#include "tests/integration/HostRunner.h"

namespace {

using qvltest::RawHost;

std::vector<std::vector<float>> steadyInput(double rate)
{
    return std::vector<std::vector<float>>(2, std::vector<float>(static_cast<std::size_t>(rate / 4), 0.25f));
}

float loudest(const std::vector<std::vector<float>>& out)
{
    float peak = 0.0f;
    for (const auto& c : out)
        for (const float v : c)
            peak = std::max(peak, std::fabs(v));
    return peak;
}

// A rate no host uses (zero, negative, NaN, infinite, past 768 kHz) is refused by
// setupProcessing, and the last good set-up stays in force: an activation after a
// refused 1e9 Hz runs at 44.1 kHz with that rate's latency and sound.
TEST(SampleRates, RatesNoHostUsesAreRefusedAndTheLastGoodSetupStays)
{
    RawHost host(qvltest::pluginPath());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const double bad : {0.0, -48000.0, nan, inf, 768000.5, 1.0e9})
        EXPECT_EQ(host.setupOnly(bad, 512), Steinberg::kResultFalse) << bad;
    for (const double good : {8000.0, 768000.0, 44100.0})
        EXPECT_EQ(host.setupOnly(good, 512), Steinberg::kResultOk) << good;
    EXPECT_EQ(host.setupOnly(1.0e9, 512), Steinberg::kResultFalse);
    EXPECT_EQ(host.setActiveOnly(true), Steinberg::kResultOk);
    RawHost reference(qvltest::pluginPath());
    reference.activate(44100.0, 512);
    EXPECT_EQ(host.latency(), reference.latency());
    EXPECT_GT(loudest(host.render(steadyInput(44100.0), 512)), 0.01f);
    host.setActiveOnly(false);
}

// At a rate the datasets are not made for the output is silent, and that is said on
// the standard error stream (and the log and the page, from the same
// prepare); at a supported rate again nothing is said and the sound is back.
TEST(SampleRates, AnUnsupportedRateIsSaidAndSilent)
{
    RawHost host(qvltest::pluginPath());
    for (const double rate : {22050.0, 352800.0}) {
        SCOPED_TRACE(rate);
        testing::internal::CaptureStderr();
        host.activate(rate, 512);
        const std::string said = testing::internal::GetCapturedStderr();
        char expected[64];
        std::snprintf(expected, sizeof expected, "No sound at %.7g kHz", rate / 1000.0);
        EXPECT_NE(said.find(expected), std::string::npos) << said;
        EXPECT_EQ(loudest(host.render(steadyInput(rate), 512)), 0.0f);
        host.deactivate();
    }
    testing::internal::CaptureStderr();
    host.activate(48000.0, 512);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("No sound"), std::string::npos) << said;
    EXPECT_GT(loudest(host.render(steadyInput(48000.0), 512)), 0.01f);
}

// At a rate the datasets are not made for, where the output is silent anyway, an
// activation prepares no engine (its rate-sized buffers cost a tenth of a second and
// more at 352.8 kHz). What the user sets meanwhile (the controller, the blocks'
// automation, a program) is saved as set, and at a supported rate again the plug-in
// sounds as one set up there. The blocks there take the automation they bring, an
// engine never prepared as well, so nothing piles up in its queue.
TEST(SampleRates, AnUnsupportedRatePreparesNoEngineAndKeepsWhatIsSet)
{
    const double rate = 352800.0;
    auto setWhileActive = [](RawHost& h, double at) {
        h.chooseProgram(3);
        h.setParameter("Volume", 0.25); // -9 dB
        // The host's automation of the Orientation, through the blocks alone: a change
        // in every short block, more than the engine takes at once, ending at 45 degrees.
        const auto input = steadyInput(at);
        const long frames = static_cast<long>(input[0].size());
        constexpr int block = 16;
        std::vector<RawHost::Point> points;
        for (long frame = 0; frame + block < frames; frame += block)
            points.push_back({"Orientation", frame, (frame / block) % 2 == 0 ? 0.25 : 0.75});
        points.push_back({"Orientation", frames - 1, 0.625});
        return h.render(input, block, points);
    };
    std::vector<std::uint8_t> wanted;
    {
        // The same settings made at a supported rate.
        RawHost reference(qvltest::pluginPath());
        reference.activate(48000.0, 512);
        setWhileActive(reference, 48000.0);
        wanted = reference.save();
    }
    ASSERT_EQ(RawHost::savedValue(wanted, "Volume"), -9.0);
    ASSERT_EQ(RawHost::savedValue(wanted, "Orientation"), 45.0);
    std::vector<std::vector<float>> wantedSound;
    {
        // And the sound of a plug-in given them before its first activation.
        RawHost reference(qvltest::pluginPath());
        ASSERT_TRUE(reference.restore(wanted));
        reference.activate(48000.0, 512);
        wantedSound = reference.render(steadyInput(48000.0), 512);
    }
    ASSERT_GT(loudest(wantedSound), 0.01f);

    for (const bool soundedBefore : {false, true}) {
        SCOPED_TRACE(soundedBefore ? "after sound at 48 kHz" : "a first activation");
        RawHost host(qvltest::pluginPath());
        if (soundedBefore) {
            host.activate(48000.0, 512);
            ASSERT_GT(loudest(host.render(steadyInput(48000.0), 512)), 0.01f);
            host.deactivate();
        }
        const auto preparations = RawHost::moduleCount("enginePreparations");
        const auto warmUps = RawHost::moduleCount("warmUps");
        testing::internal::CaptureStderr(); // the rate's notice
        host.activate(rate, 512);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(RawHost::moduleCount("enginePreparations"), preparations);
        EXPECT_EQ(RawHost::moduleCount("warmUps"), warmUps);
        const auto queuedBefore = RawHost::moduleCount("eventsQueued");
        const auto takenBefore = RawHost::moduleCount("eventsTaken");
        EXPECT_EQ(loudest(setWhileActive(host, rate)), 0.0f);
        // The silent blocks took the automation they brought, an engine never prepared
        // as well: nothing piles up in the queue while the host stays at this rate.
        // (The taken count is read first: an event is counted as queued before it can
        // be taken.)
        const auto taken = RawHost::moduleCount("eventsTaken") - takenBefore;
        const auto queued = RawHost::moduleCount("eventsQueued") - queuedBefore;
        EXPECT_GT(queued, 5000u);
        EXPECT_GE(taken + 64, queued) << taken << " of " << queued;
        // Nor do the blocks touch the heap there, an engine that has run included, whose
        // reports to the message thread these blocks outrun.
        EXPECT_EQ(host.renderHeapCalls(), 0u);
        const auto saved = host.save();
        for (const char* name : {"Volume", "Orientation", "Contour", "Mode"})
            EXPECT_EQ(RawHost::savedValue(saved, name), RawHost::savedValue(wanted, name)) << name;
        host.deactivate();

        host.activate(48000.0, 512);
        EXPECT_GT(RawHost::moduleCount("enginePreparations"), preparations);
        // The engine came there by another way (its clock, its ramps), so the samples
        // differ a little: the level (9 dB below the default Volume's) is the same.
        const float peak = loudest(host.render(steadyInput(48000.0), 512));
        EXPECT_NEAR(peak, loudest(wantedSound), 1e-4f * peak);
        EXPECT_EQ(RawHost::savedValue(host.save(), "Volume"), -9.0);
    }
}

} // namespace

namespace {

std::vector<std::vector<float>> noise(std::size_t frames, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-0.1f, 0.1f);
    std::vector<std::vector<float>> out(2, std::vector<float>(frames));
    for (auto& c : out)
        for (float& v : c)
            v = sample(random);
    return out;
}

} // namespace

// A first activation at a rate makes both Modes' datasets ready: a Mode changed by the
// first blocks takes nothing from the audio thread's heap, and sounds as one chosen
// before the activation.
TEST(SampleRates, AModeChangedRightAfterANewRateSoundsAsOneChosenBefore)
{
    const double rate = 44100.0; // a rate with a second layout for whole blocks
    const int block = 512;
    const auto first = noise(static_cast<std::size_t>(rate / 2), 1);
    const auto then = noise(static_cast<std::size_t>(rate * 2), 2);
    auto run = [&](bool before, std::size_t& heapCalls) {
        RawHost host(qvltest::pluginPath());
        host.setParameter("Contour", 0.0); // no room: the same samples in every run
        if (before)
            host.setParameter("Mode", 1.0);
        host.activate(rate, block);
        host.render(first, block, {{"Mode", 0, 1.0}});
        heapCalls = host.renderHeapCalls();
        auto out = host.render(then, block);
        heapCalls += host.renderHeapCalls();
        host.deactivate();
        return out;
    };
    std::size_t heapCalls = 0, referenceHeapCalls = 0;
    const auto got = run(false, heapCalls);
    const auto want = run(true, referenceHeapCalls);
    EXPECT_EQ(heapCalls, 0u);
    EXPECT_EQ(referenceHeapCalls, 0u);
    // What sounded before the change reached the renderer dies away in post processing
    // within a second: from then on the two are the same.
    const float peak = loudest(want);
    ASSERT_GT(peak, 0.01f);
    for (std::size_t c = 0; c < 2; ++c) {
        float apart = 0.0f;
        for (std::size_t i = static_cast<std::size_t>(rate); i < want[c].size(); ++i)
            apart = std::max(apart, std::fabs(got[c][i] - want[c][i]));
        EXPECT_LE(apart, 1e-6f * peak) << "channel " << c;
    }
}
