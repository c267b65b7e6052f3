// The host contract beyond ordinary blocks, through the built VST3 on the raw VST3
// interfaces: blocks longer than the announced maximum, process() outside the
// processing state, an audio thread that allocates nothing whatever the other threads
// do, and one footprint over prepares that vary rate, channels and block size.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "tests/integration/HostRunner.h"

namespace {

struct LongBlocks {
    int announced;      // maxSamplesPerBlock at setupProcessing
    const char* blocks; // what the host then sends
    const char* name;
};

std::string longBlocksName(const testing::TestParamInfo<LongBlocks>& info) { return info.param.name; }

// Twelve channels of noise from frame 3000 for a second, the volume stepped down to
// -18 dB at frame 20000 by automation (inside a long block).
qvltest::HostResult renderBurst(int announced, const std::string& blocks)
{
    return qvltest::runProgram(QVL_REPLAY_EXE, {qvltest::pluginPath(),
                                                "--profile",
                                                "reaper",
                                                "--channels",
                                                "12",
                                                "--signal",
                                                "burst",
                                                "--burst-ms",
                                                "1000",
                                                "--at",
                                                "3000",
                                                "--channel",
                                                "all",
                                                "--seconds",
                                                "1.4",
                                                "--blocks",
                                                blocks,
                                                "--announce",
                                                std::to_string(announced),
                                                "--step",
                                                "Volume=0@20000",
                                                "--envelope"});
}

class OverlongBlocks : public testing::TestWithParam<LongBlocks> {};

// Blocks beyond the announced maximum once corrupted the heap. They sound as the same
// samples in blocks of the announced length do: the same onset, and the same level in
// every loud 10 ms window (the externaliser's random modulation keeps the waveforms,
// and the level of the fading tail, apart).
TEST_P(OverlongBlocks, SoundAsTheSameSamplesInAnnouncedBlocks)
{
    const auto c = GetParam();
    const auto longer = renderBurst(c.announced, c.blocks);
    ASSERT_EQ(longer.exitCode, 0) << longer.out << longer.err;
    const auto reference = renderBurst(c.announced, std::to_string(c.announced));
    ASSERT_EQ(reference.exitCode, 0) << reference.out << reference.err;

    EXPECT_EQ(longer.json["failedBlocks"], 0);
    EXPECT_EQ(longer.json["levels"]["finite"], true);
    EXPECT_EQ(longer.json["latencyAtEnd"], reference.json["latencyAtEnd"]);
    EXPECT_EQ(longer.json["levels"]["firstSoundFrame"], reference.json["levels"]["firstSoundFrame"]);
    const auto& a = longer.json["envelope"]["ears"];
    const auto& b = reference.json["envelope"]["ears"];
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    for (std::size_t ear = 0; ear < 2; ++ear) {
        ASSERT_EQ(a[ear].size(), b[ear].size());
        int differing = 0;
        for (std::size_t w = 0; w < a[ear].size(); ++w) {
            const double got = a[ear][w], want = b[ear][w];
            // Loud windows agree within 1 dB; where nothing has arrived yet, nothing has.
            const bool same = want > -35.0 ? std::abs(got - want) <= 1.0 : want > -199.0 || got < -120.0;
            if (!same && ++differing <= 5)
                ADD_FAILURE() << "ear " << ear << ", window " << w << ": " << got << " dB, in announced blocks " << want
                              << " dB";
        }
        EXPECT_EQ(differing, 0) << "ear " << ear;
    }
}

const LongBlocks longBlocks[] = {
    {512, "4096", "Announced512Blocks4096"},
    {512, "1,8191", "Announced512Alternating1And8191"},
    {64, "65536", "Announced64Blocks65536"},
};
INSTANTIATE_TEST_SUITE_P(HostContract, OverlongBlocks, testing::ValuesIn(longBlocks), longBlocksName);

// process() before setupProcessing, before setActive and after setActive(false), with
// outputs the host filled with 7.0: every output sample is written, silence where the
// plug-in cannot render. Two hosts: as many buffers as agreed, and more than agreed.
TEST(HostContract, ProcessOutsideTheProcessingStateWritesSilence)
{
    const struct {
        const char* profile;
        const char* channels;
    } hosts[] = {{"reaper", "12"}, {"ardour", "6"}};
    for (const auto& h : hosts) {
        SCOPED_TRACE(h.profile);
        const auto r = qvltest::runProgram(QVL_REPLAY_EXE, {qvltest::pluginPath(), "--profile", h.profile, "--channels",
                                                            h.channels, "--unready", "--blocks", "512"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        const auto& phases = r.json["unready"];
        ASSERT_EQ(phases.size(), 4u) << r.out;
        for (const auto& p : phases) {
            SCOPED_TRACE(p["phase"].get<std::string>());
            EXPECT_EQ(p["untouchedSamples"], 0);
            if (p["phase"] != "active") {
                EXPECT_EQ(p["nonSilentSamples"], 0);
            }
        }
    }
}

// The processing thread's heap allocations and frees inside process(), counted by the
// replay host around each call into the VST3 component, while other threads work.
qvltest::HostResult countAllocations(const std::string& busy)
{
    return qvltest::runProgram(QVL_REPLAY_EXE,
                               {qvltest::pluginPath(), "--profile", "reaper", "--channels", "12", "--signal", "noise",
                                "--channel", "all", "--seconds", "1.5", "--blocks", "300,512,4096,64", "--announce",
                                "512", "--count-allocations", "--busy", busy});
}

void expectNoAllocations(const qvltest::HostResult& r)
{
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto& count = r.json["allocationCount"];
    if (count["available"] != true)
        GTEST_SKIP() << "the replay host cannot count under a sanitizer";
    EXPECT_EQ(r.json["failedBlocks"], 0);
    EXPECT_EQ(count["steady"]["allocations"], 0) << count.dump();
    EXPECT_EQ(count["steady"]["frees"], 0) << count.dump();
}

// Saves, automation in every block and head-tracker messages: nothing allocated or freed
// on the audio thread in steady blocks (the framework's block call once laid out a
// channel map per block on the heap; parameter changes posted a message per block).
// The head-tracker messages go to the port the plug-in listens on, and it takes angles
// from them.
TEST(HostContract, AudioThreadAllocatesNothingWhileSavingAutomatingAndTracking)
{
    const auto r = countAllocations("saves,automation,osc");
    expectNoAllocations(r);
    const auto& count = r.json["allocationCount"];
    EXPECT_GT(count["saves"].get<int>(), 0);
    EXPECT_GT(count["automationQueues"].get<int>(), 0);
    EXPECT_GT(count["oscMessages"].get<int>(), 0);
    EXPECT_GT(count["oscAnglesTaken"].get<int>(), 0);
}

// The same with states restored meanwhile: the block that applies a restore neither
// allocates nor frees (the preset is made ready on the restoring thread and freed
// there).
TEST(HostContract, AudioThreadAllocatesNothingWhileRestoring)
{
    const auto r = countAllocations("saves,restores,automation,osc");
    expectNoAllocations(r);
    EXPECT_GT(r.json["allocationCount"]["restores"].get<int>(), 0);
}

// Prepares that vary rate, channel count and block size, each on a thread of its own
// (hosts prepare from whichever thread is free), with one configuration coming back
// every sixth cycle. What each prepare freed stayed resident in the C library's heaps,
// and the process grew with it; now the configuration comes back to its footprint. The
// measure is the count of heap blocks the process has allocated and not freed (the
// replay host counts every malloc and free), at the later returns against the largest
// of the first three after a spread of other configurations (every rate loads its
// datasets once): a block kept by each prepare adds six between returns. At a return
// the replay host counts the fewest blocks live over half a second, so the few that
// other threads hold for a moment do not count. The resident size is printed beside it.
TEST(HostContract, RepeatedPreparesComeBackToOneFootprint)
{
    const auto r =
        qvltest::runProgram(QVL_REPLAY_EXE, {qvltest::pluginPath(), "--profile", "reaper", "--channels", "12",
                                             "--prepare-cycles", "43", "--probe-every", "6", "--cycle-max-block",
                                             "32768", "--cycle-threads", "fresh", "--seed", "3"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto& cycles = r.json["prepareCycles"];
    std::cout << "[figures] resident MB at the repeated configuration: " << cycles["probeRssMb"].dump()
              << ", heaps: " << cycles["probeHeap"].dump() << std::endl;
    const auto& probes = cycles["probeHeap"];
    ASSERT_GE(probes.size(), 7u);
    long long first = 0;
    for (std::size_t i = 1; i < 4; ++i)
        first = std::max(first, probes[i]["liveAllocations"].get<long long>());
    std::vector<long long> later;
    for (std::size_t i = 4; i < probes.size(); ++i)
        later.push_back(probes[i]["liveAllocations"].get<long long>());
    std::sort(later.begin(), later.end());
    const long long median = later[later.size() / 2];
    constexpr long long passing = 8; // blocks another thread may still hold at a return
    EXPECT_LE(median, first + passing) << "blocks not freed: first returns up to " << first << ", later " << median;
}

} // namespace
