// The plug-in as real hosts call it: a burst on one channel at a time, for each host's
// call sequence (speaker bits, channel-buffer count, block lengths), must be heard and
// come from its own virtual loudspeaker's side, in the order of the loudspeakers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "plugin/DefaultRouting.h"
#include "tests/integration/HostRunner.h"

namespace {

struct Case {
    const char* profile;
    int channels;
    const char* blocks; // the host's block lengths
};

std::string caseName(const testing::TestParamInfo<Case>& info)
{
    return std::string(info.param.profile) + "_" + std::to_string(info.param.channels);
}

// How far left (+1) or right (-1) the default layout puts loudspeaker k; NaN for a
// loudspeaker fed through a low-pass (LFE and the like), whose side cannot be heard.
std::vector<double> lateralOfDefaultLayout(int n)
{
    const auto doc = nlohmann::json::parse(VX::defaultRoutingDocument(n));
    std::vector<double> lateral;
    for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k) {
        const double az = doc["coordinates"][2 * k].get<double>() * M_PI / 180.0;
        const double el = doc["coordinates"][2 * k + 1].get<double>() * M_PI / 180.0;
        const bool lowPassed = doc["highCutFrequency"][k].get<double>() > 0;
        lateral.push_back(lowPassed ? std::nan("") : std::sin(az) * std::cos(el));
    }
    return lateral;
}

class HostProfile : public testing::TestWithParam<Case> {};

TEST_P(HostProfile, EveryChannelIsHeardFromItsOwnLoudspeaker)
{
    const auto c = GetParam();
    auto r = qvltest::runProgram(QVL_REPLAY_EXE, {qvltest::pluginPath(), "--profile", c.profile, "--channels",
                                                  std::to_string(c.channels), "--each", "--gap", "0.3", "--seconds",
                                                  "0.1", "--blocks", c.blocks, "--seed", "3", "--surplus", "noise"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_TRUE(r.json.is_object()) << r.out;
    EXPECT_EQ(r.json["accepted"], true);
    EXPECT_EQ(r.json["agreedInputs"], c.channels);
    EXPECT_EQ(r.json["failedBlocks"], 0);
    const auto& each = r.json["each"];
    ASSERT_EQ(each.size(), static_cast<std::size_t>(c.channels));

    const auto lateral = lateralOfDefaultLayout(c.channels);
    std::vector<double> ild(static_cast<std::size_t>(c.channels));
    bool heard = true, side = true, order = true;
    for (std::size_t k = 0; k < ild.size(); ++k) {
        SCOPED_TRACE("channel " + std::to_string(k));
        const double left = each[k]["left"], right = each[k]["right"];
        ild[k] = left - right;
        // A burst of -6 dBFS RMS arrives at roughly -8 to -26 dB (low-passed ones near
        // -50); silence reads -200.
        const bool h = std::max(left, right) > -80.0;
        EXPECT_TRUE(h) << "not heard: " << left << " / " << right << " dB";
        heard = heard && h;
        bool s = true;
        if (lateral[k] > 0.3)
            s = ild[k] > 1.5;
        else if (lateral[k] < -0.3)
            s = ild[k] < -1.5;
        else if (std::abs(lateral[k]) < 0.05)
            s = std::abs(ild[k]) < 3.0;
        EXPECT_TRUE(s) << "wrong side: level difference " << ild[k] << " dB, loudspeaker lateral " << lateral[k];
        side = side && s;
    }
    // Order: a loudspeaker clearly further left than another is louder on the left.
    for (std::size_t i = 0; i < ild.size(); ++i)
        for (std::size_t j = 0; j < ild.size(); ++j)
            if (lateral[i] > lateral[j] + 0.3 && !(ild[i] > ild[j])) {
                ADD_FAILURE() << "channels " << i << " and " << j << " out of order: " << ild[i] << " vs " << ild[j]
                              << " dB";
                order = false;
            }
    std::cout << "[table] " << c.profile << " " << c.channels << " channels: heard " << (heard ? "yes" : "NO")
              << ", side " << (side ? "yes" : "NO") << ", order " << (order ? "yes" : "NO") << std::endl;
}

// Ardour 7.3 delivers the 32 buffers it scanned whatever the track width and varies
// nothing else; Reaper and a host that matches counts deliver as many as agreed. Block
// lengths vary per profile: random, a cycle of odd lengths, and steady.
const Case cases[] = {
    {"ardour", 2, "random"},
    {"ardour", 6, "random"},
    {"ardour", 12, "random"},
    {"ardour", 16, "random"},
    {"ardour", 24, "random"},
    {"ardour", 32, "random"},
    {"reaper", 2, "441,1000,64,777"},
    {"reaper", 6, "441,1000,64,777"},
    {"reaper", 12, "441,1000,64,777"},
    {"reaper", 16, "441,1000,64,777"},
    {"reaper", 24, "441,1000,64,777"},
    {"reaper", 32, "441,1000,64,777"},
    {"matched", 2, "512"},
    {"matched", 6, "512"},
    {"matched", 12, "512"},
    {"matched", 16, "512"},
    {"matched", 24, "512"},
    {"matched", 32, "512"},
};
INSTANTIATE_TEST_SUITE_P(Hosts, HostProfile, testing::ValuesIn(cases), caseName);

} // namespace
