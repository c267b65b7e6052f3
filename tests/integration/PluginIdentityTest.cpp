// The built VST3 as a host sees it: identity, buses, and rendering at odd blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/integration/HostRunner.h"

using qvltest::runHost;

namespace {

// The file name holds channels and kind but not the length, so a later call with the same two
// overwrites the file: use it before asking for another length. The check is an EXPECT because
// gtest's ASSERT macros cannot be used in a function that returns a value.
std::string makeInput(int channels, const std::string& kind, double seconds = 1.0)
{
    const std::string path = qvltest::scratchDir() + "/in-" + std::to_string(channels) + "-" + kind + ".wav";
    auto r = runHost({"generate", "--out", path, "--channels", std::to_string(channels), "--kind", kind, "--seconds",
                      std::to_string(seconds)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return path;
}

} // namespace

TEST(PluginIdentity, InfoReportsNameVendorVersionCategoryAndChannels)
{
    auto r = runHost({"info", qvltest::pluginPath()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Looking up a key in an array or a string would throw, so the answer must be an object before
    // the fields are read.
    ASSERT_TRUE(r.json.is_object()) << r.out;
    EXPECT_EQ(r.json["name"], "Quenvale Zuzuzor");
    EXPECT_EQ(r.json["vendor"], "KAVRO by Velmarch");
    EXPECT_EQ(r.json["version"], "1.0.0.5");
    EXPECT_EQ(r.json["category"], "Fx");
    EXPECT_EQ(r.json["inputs"], 32);
    EXPECT_EQ(r.json["outputs"], 2);
    // This comes before the buses are read: operator[] on a non-const object inserts a missing key
    // as null, and contains would then find it.
    for (const char* key : {"buses", "parameters", "latency"})
        EXPECT_TRUE(r.json.contains(key)) << key;
    ASSERT_GE(r.json["buses"].size(), 2u);
    EXPECT_EQ(r.json["buses"][0]["name"], "Input");
    EXPECT_EQ(r.json["buses"][0]["channels"], 32);
}

TEST(PluginIdentity, Renders32ChannelsAtOddAndVaryingBlocks)
{
    const auto input = makeInput(32, "noise", 0.5);
    for (std::string block : {"512", "441", "random"}) {
        SCOPED_TRACE(block);
        const auto out = qvltest::scratchDir() + "/out-32-" + block + ".wav";
        auto r = runHost({"render", qvltest::pluginPath(), "--in", input, "--out", out, "--block", block});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Half a second at 48 kHz is 24000 frames; the count must not depend on the block size,
        // even where 441 does not divide it.
        EXPECT_EQ(r.json["inFrames"], 24000);
        ASSERT_EQ(r.json["peak"].size(), 2u);
        // 32 channels of noise must be heard on both ears from the start: silence fails.
        for (std::size_t ear : {0u, 1u}) {
            // get<double>() throws on a value that is not a number, so the type is checked first.
            ASSERT_TRUE(r.json["peak"][ear].is_number()) << r.out;
            EXPECT_GT(r.json["rms"][ear].get<double>(), 1e-3) << "ear " << ear << ": " << r.out;
        }
    }
}

TEST(PluginIdentity, HostErrorsAreClearAndNonZero)
{
    const auto input = makeInput(2, "noise", 0.1);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Each case stops the host at another point. The README exists but is no plug-in, so it gets
    // past the missing-path error that the first case expects.
    const std::vector<Case> cases = {
        {{"info", "/nonexistent/x.vst3"}, "not found"},
        {{"render", qvltest::pluginPath(), "--in", "/nonexistent.wav", "--out", "/tmp/x.wav"}, "cannot read"},
        {{"render", qvltest::pluginPath(), "--in", input, "--out", qvltest::scratchDir() + "/y.wav", "--set",
          "NoSuchParameter=1"},
         "unknown parameter"},
        {{"info", std::string(QVL_SOURCE_DIR) + "/README.md"}, "plug-in"},
        {{"frobnicate"}, "unknown command"},
    };
    for (const auto& c : cases) {
        auto r = runHost(c.args);
        EXPECT_NE(r.exitCode, 0) << c.args[0];
        // runProgram reports a death by signal as 128 or more, so a smaller code means the host
        // ended by itself.
        EXPECT_LT(r.exitCode, 128) << "crashed: " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// The 32-bit float WAV of makeInput(32, ...) told to hold 33 channels (generate makes
// no more than the plug-in takes).
static std::string thirtyThreeChannels()
{
    const auto path = makeInput(32, "noise", 0.1), patched = path + ".33.wav";
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Writes the low n bytes of v, lowest first, as WAV stores its numbers: 33 in two bytes
    // becomes 0x21 0x00.
    auto put = [&](std::size_t at, std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    };
    // The offsets hold for a format chunk directly after the 12-byte RIFF header. All three fields
    // must agree on 33 channels: 33 * 4 = 132 bytes per frame and 6336000 per second. The data
    // size stays, so the 4800 frames of 128 bytes now read as 4654 whole frames of 132.
    put(22, 33, 2);             // channels
    put(28, 48000 * 33 * 4, 4); // bytes per second
    put(32, 33 * 4, 2);         // bytes per frame
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the host opens the file.
    std::ofstream(patched, std::ios::binary) << bytes;
    return patched;
}

TEST(PluginIdentity, RefusesOneAndThirtyThreeInputChannels)
{
    for (int channels : {1, 33}) {
        const auto input = channels == 33 ? thirtyThreeChannels() : makeInput(channels, "noise", 0.1);
        auto r =
            runHost({"render", qvltest::pluginPath(), "--in", input, "--out", qvltest::scratchDir() + "/refused.wav"});
        // Both limits together ask for an orderly refusal: neither a render that succeeds nor a
        // crash.
        EXPECT_NE(r.exitCode, 0) << channels;
        EXPECT_LT(r.exitCode, 128) << r.err;
    }
}

// The whole chain (room, renderer, post processing with its stored settings)
// gives a finite, audible headphone pair at the common rates.
TEST(PluginIdentity, StereoSourceIsFiniteAndAudibleAtEveryCommonRate)
{
    for (const char* rate : {"44100", "48000", "96000"}) {
        SCOPED_TRACE(rate);
        const std::string in = qvltest::scratchDir() + "/stereo-" + rate + ".wav";
        auto g =
            runHost({"generate", "--out", in, "--channels", "2", "--rate", rate, "--seconds", "1", "--kind", "noise"});
        ASSERT_EQ(g.exitCode, 0) << g.err;
        // The rate goes to generate and render alike, so the file and the processing agree and no
        // conversion is asked for.
        auto r = runHost({"render", qvltest::pluginPath(), "--in", in, "--out", in + ".out.wav", "--rate", rate});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        for (std::size_t c = 0; c < 2; ++c) {
            ASSERT_TRUE(r.json["peak"][c].is_number()) << r.out; // "non-finite" otherwise
            EXPECT_GT(r.json["rms"][c].get<double>(), 1e-3);
            EXPECT_LE(r.json["peak"][c].get<double>(), 1.0);
        }
    }
}
