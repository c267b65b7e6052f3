// Sample rates as hosts set them up, through the built VST3 in a raw host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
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

// Mended: setupProcessing took any rate, and setActive at 1e9 Hz then allocated until
// the system ended the host. A rate no host uses is refused, and the last good set-up
// stays in force.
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

// Mended: at a rate the datasets are not made for the output was silent without a word.
// It is said on the standard error stream (and the log and the page, from the same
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

} // namespace
