// What a host sees of the plug-in beyond its audio: parameter texts, and nothing of
// the plug-in's own on the host's standard output.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/integration/HostRunner.h"

namespace {

std::string textOf(const nlohmann::json& answer, const std::string& name)
{
    for (const auto& p : answer["parameters"])
        if (p["name"] == name)
            return p["text"];
    return "(no parameter " + name + ")";
}

TEST(HostFacing, EnumeratedParametersTakeTheirTextsAndUnknownValuesAreErrors)
{
    const auto input = qvltest::scratchDir() + "/texts.wav";
    ASSERT_EQ(qvltest::runHost({"generate", "--out", input, "--channels", "2", "--seconds", "0.05"}).exitCode, 0);
    const auto out = qvltest::scratchDir() + "/texts-out.wav";
    auto r = qvltest::runHost(
        {"render", qvltest::pluginPath(), "--in", input, "--out", out, "--set", "Mode=Movie", "--set", "Limiter=ON"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(textOf(r.json, "Mode"), "Movie");
    EXPECT_EQ(textOf(r.json, "Limiter"), "ON");

    auto back = qvltest::runHost(
        {"render", qvltest::pluginPath(), "--in", input, "--out", out, "--set", "mode=music", "--set", "Limiter=off"});
    // Parameter names are exact; texts are not case-sensitive.
    EXPECT_EQ(back.exitCode, 2);
    back = qvltest::runHost(
        {"render", qvltest::pluginPath(), "--in", input, "--out", out, "--set", "Mode=music", "--set", "Limiter=off"});
    ASSERT_EQ(back.exitCode, 0) << back.err;
    EXPECT_EQ(textOf(back.json, "Mode"), "Music");
    const auto limiter = textOf(back.json, "Limiter");
    EXPECT_TRUE(limiter == "OFF" || limiter == "off") << limiter;

    for (const char* bad : {"Mode=Cinema", "Limiter=maybe", "Volume=loud"}) {
        SCOPED_TRACE(bad);
        auto e = qvltest::runHost({"render", qvltest::pluginPath(), "--in", input, "--out", out, "--set", bad});
        EXPECT_EQ(e.exitCode, 2) << e.out;
        EXPECT_NE(e.err.find("is not a value of"), std::string::npos) << e.err;
    }
}

// A host that delivers fewer channel buffers than it agreed: the delivered channels
// are heard from their own loudspeakers, the missing ones are silence.
TEST(HostFacing, FewerBuffersThanAgreedStillRenderTheDeliveredChannels)
{
    auto r = qvltest::runProgram(QVL_REPLAY_EXE, {qvltest::pluginPath(), "--profile", "reaper", "--channels", "6",
                                                  "--deliver", "2", "--each", "--gap", "0.3", "--seconds", "0.1"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.json["failedBlocks"], 0);
    const auto& each = r.json["each"];
    ASSERT_EQ(each.size(), 6u);
    EXPECT_GT(each[0]["left"].get<double>() - each[0]["right"].get<double>(), 1.5);  // front left
    EXPECT_LT(each[1]["left"].get<double>() - each[1]["right"].get<double>(), -1.5); // front right
    for (std::size_t k = 2; k < 6; ++k) {
        // Not delivered: only what the room still carries of the bursts before.
        EXPECT_LT(std::max(each[k]["left"].get<double>(), each[k]["right"].get<double>()),
                  std::max(each[0]["left"].get<double>(), each[1]["right"].get<double>()) - 20.0)
            << k;
    }
}

TEST(HostFacing, TheProgramChangeParameterIsAList)
{
    auto r = qvltest::runProgram(QVL_REPLAY_EXE,
                                 {qvltest::pluginPath(), "--channels", "2", "--seconds", "0.01", "--parameters"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    int programChanges = 0;
    for (const auto& p : r.json["parameters"]) {
        if (p["programChange"] != true)
            continue;
        ++programChanges;
        EXPECT_EQ(p["list"], true) << p.dump();
        EXPECT_GT(p["stepCount"].get<int>(), 0) << p.dump();
    }
    EXPECT_EQ(programChanges, 1) << r.json["parameters"].dump();
}

TEST(HostFacing, NothingOfThePluginsOwnReachesTheHostsStandardOutput)
{
    // The replay host moves whatever the plug-in prints on stdout to stderr.
    auto r = qvltest::runProgram(QVL_REPLAY_EXE, {qvltest::pluginPath(), "--channels", "2", "--seconds", "0.05"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.find("[VX::HT]"), std::string::npos) << r.err;
}

} // namespace
