// Hosts that give a bus's speakers their VST3 meaning (Nuendo's 7.1.4 track hands over
// Ls/Rs, the rear pair, on channels 4 and 5 and Sl/Sr, the side pair, on 6 and 7)
// against hosts that carry the file's channels in order under whatever speaker bits
// (Reaper, Ardour). A burst on each host channel in turn must sound exactly as the burst
// on the engine input of its loudspeaker does, measured with Reaper's order as the
// reference.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "tests/integration/HostRunner.h"

namespace {

struct Layout {
    const char* name;
    int channels;
    // Per host channel of the standard arrangement (in speaker-bit order): the engine
    // input of its loudspeaker (engine order: left, right, centre, LFE, side pair, rear
    // pair, wide pair, heights front, side, rear).
    std::vector<int> inputOf;
};

std::string layoutName(const testing::TestParamInfo<Layout>& info) { return info.param.name; }
void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

// Each channel's level at both ears in the window of its burst, in dB.
nlohmann::json burstsPerChannel(const char* profile, int channels, const std::vector<std::string>& more = {})
{
    // No room: its delays are drawn afresh at every prepare, and two renders with it
    // differ by up to about half a decibel per ear.
    std::vector<std::string> args{qvltest::pluginPath(),
                                  "--profile",
                                  profile,
                                  "--channels",
                                  std::to_string(channels),
                                  "--each",
                                  "--gap",
                                  "0.3",
                                  "--seconds",
                                  "0.1",
                                  "--blocks",
                                  "512",
                                  "--set",
                                  "Contour=0"};
    args.insert(args.end(), more.begin(), more.end());
    const auto r = qvltest::runProgram(QVL_REPLAY_EXE, args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(r.json.is_object()) << r.out;
    if (!r.json.is_object())
        return nlohmann::json::array();
    EXPECT_EQ(r.json["accepted"], true);
    EXPECT_EQ(r.json["agreedInputs"], channels);
    EXPECT_EQ(r.json["failedBlocks"], 0);
    EXPECT_EQ(r.json["each"].size(), static_cast<std::size_t>(channels));
    return r.json["each"];
}

// Whether host channel k sounds as the reference's channel ref did (both ears within 0.5 dB).
void expectSoundsAs(const nlohmann::json& got, int k, const nlohmann::json& reference, int ref, const char* what)
{
    const auto& g = got[static_cast<std::size_t>(k)];
    const auto& e = reference[static_cast<std::size_t>(ref)];
    const double l = g["left"], r = g["right"];
    const double rl = e["left"], rr = e["right"];
    EXPECT_TRUE(std::abs(l - rl) < 0.5 && std::abs(r - rr) < 0.5)
        << what << ": host channel " << k << " sounds " << l << " / " << r << " dB, engine input " << ref << " sounds "
        << rl << " / " << rr << " dB";
}

class SpeakerMeaning : public testing::TestWithParam<Layout> {};

TEST_P(SpeakerMeaning, EveryChannelSoundsFromItsOwnLoudspeaker)
{
    const auto& layout = GetParam();
    ASSERT_EQ(layout.inputOf.size(), static_cast<std::size_t>(layout.channels));
    // Reaper: host channel k is engine input k.
    const auto reference = burstsPerChannel("reaper", layout.channels);
    // A host that gives the speakers their meaning (Nuendo).
    const auto meaning = burstsPerChannel("standard", layout.channels);
    // The same arrangement from a host that keeps the file's order.
    const auto fileOrder = burstsPerChannel("standard", layout.channels, {"--host-name", "REAPER"});
    ASSERT_EQ(reference.size(), static_cast<std::size_t>(layout.channels));
    ASSERT_EQ(meaning.size(), reference.size());
    ASSERT_EQ(fileOrder.size(), reference.size());
    for (int k = 0; k < layout.channels; ++k) {
        expectSoundsAs(meaning, k, reference, layout.inputOf[static_cast<std::size_t>(k)], "by meaning");
        expectSoundsAs(fileOrder, k, reference, k, "in file order");
    }
}

const Layout layouts[] = {
    // L R C Ls Rs Sl Sr
    {"s7_0", 7, {0, 1, 2, 5, 6, 3, 4}},
    // L R C LFE Ls Rs Sl Sr
    {"s7_1", 8, {0, 1, 2, 3, 6, 7, 4, 5}},
    // L R C LFE Ls Rs Sl Sr Tsl Tsr
    {"s7_1_2", 10, {0, 1, 2, 3, 6, 7, 4, 5, 8, 9}},
    // L R C Ls Rs Sl Sr Tfl Tfr Trl Trr
    {"s7_0_4", 11, {0, 1, 2, 5, 6, 3, 4, 7, 8, 9, 10}},
    // L R C LFE Ls Rs Sl Sr Tfl Tfr Trl Trr
    {"s7_1_4", 12, {0, 1, 2, 3, 6, 7, 4, 5, 8, 9, 10, 11}},
    // L R C Ls Rs Lc Rc Sl Sr Tfl Tfr Trl Trr (L/R the wide pair, Lc/Rc the front pair)
    {"s9_0_4", 13, {7, 8, 2, 5, 6, 0, 1, 3, 4, 9, 10, 11, 12}},
    // L R C LFE Ls Rs Lc Rc Sl Sr Tfl Tfr Trl Trr
    {"s9_1_4", 14, {8, 9, 2, 3, 6, 7, 0, 1, 4, 5, 10, 11, 12, 13}},
    // L R C Ls Rs Lc Rc Sl Sr Tfl Tfr Trl Trr Tsl Tsr
    {"s9_0_6", 15, {7, 8, 2, 5, 6, 0, 1, 3, 4, 9, 10, 13, 14, 11, 12}},
    // L R C LFE Ls Rs Lc Rc Sl Sr Tfl Tfr Trl Trr Tsl Tsr
    {"s9_1_6", 16, {8, 9, 2, 3, 6, 7, 0, 1, 4, 5, 10, 11, 14, 15, 12, 13}},
    // L R C LFE Ls Rs Lc Rc Cs Sl Sr Tc Tfl Tfc Tfr Trl Trc Trr LFE2 Tsl Tsr Bfl Bfc Bfr
    {"s22_2", 24, {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 15, 12, 14, 13, 16, 20, 17, 9, 18, 19, 22, 21, 23}},
};
INSTANTIATE_TEST_SUITE_P(Layouts, SpeakerMeaning, testing::ValuesIn(layouts), layoutName);

} // namespace
