// Damaged saved states: whatever bytes a host hands the plug-in to restore, it refuses
// them cleanly (the host survives, the state stays as it was).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "plugin/StateFraming.h"
#include "tests/integration/HostRunner.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
const std::string marker = "JUCEPrivateData";

void put(Bytes& b, const std::string& s, bool terminate)
{
    b.insert(b.end(), s.begin(), s.end());
    if (terminate)
        b.push_back(0);
}

void putSize(Bytes& b, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A processor state, then the framework's framing with a private tree holding one
// boolean property, exactly as the framework writes it.
Bytes framed(const std::string& processorState, const Bytes& tree)
{
    Bytes b;
    put(b, processorState, true);
    putSize(b, 0);
    b.insert(b.end(), tree.begin(), tree.end());
    putSize(b, tree.size());
    put(b, marker, false);
    return b;
}

Bytes bypassTree()
{
    Bytes t;
    put(t, marker, true);
    t.insert(t.end(), {1, 1}); // one property
    put(t, "Bypass", true);
    t.insert(t.end(), {1, 1, 2}); // a value of one byte
    t.push_back(0);               // no children
    return t;
}

// The private tree with one "Bypass" property holding these value bytes (its size
// included), or with the given properties and children written as they are.
Bytes treeWithValue(const Bytes& value)
{
    Bytes t;
    put(t, marker, true);
    t.insert(t.end(), {1, 1});
    put(t, "Bypass", true);
    t.insert(t.end(), value.begin(), value.end());
    t.push_back(0);
    return t;
}

// A value the framework's reader takes as arrays nested `depth` deep around a boolean.
Bytes nestedArrays(int depth)
{
    Bytes v;
    for (int i = 0; i < depth; ++i)
        v.insert(v.end(), {1, 1, 7, 1, 1}); // a size, the array kind, one element
    v.insert(v.end(), {1, 1, 2});
    return v;
}

// An array value that claims `count` elements and holds none.
Bytes arrayClaiming(std::uint32_t count)
{
    return {1,
            6,
            7,
            4,
            static_cast<std::uint8_t>(count),
            static_cast<std::uint8_t>(count >> 8),
            static_cast<std::uint8_t>(count >> 16),
            static_cast<std::uint8_t>(count >> 24)};
}

// Private trees the framework's own reader cannot take safely, or that hold anything
// other than what the framework writes there.
struct BadTree {
    const char* what;
    Bytes tree;
};
std::vector<BadTree> badPrivateTrees()
{
    Bytes twoProperties = bypassTree();
    twoProperties[marker.size() + 2] = 2;
    twoProperties.pop_back();
    put(twoProperties, "Bypass", true);
    twoProperties.insert(twoProperties.end(), {1, 1, 2, 0});
    Bytes otherName = bypassTree();
    otherName[marker.size() + 3] = 'X';
    Bytes child = bypassTree();
    child.back() = 1;
    child.push_back(1); // one child
    put(child, marker, true);
    child.insert(child.end(), {0, 0});
    return {
        {"arrays nested 52000 deep", treeWithValue(nestedArrays(52000))},
        {"arrays nested 20000 deep", treeWithValue(nestedArrays(20000))},
        {"arrays nested 1000 deep", treeWithValue(nestedArrays(1000))},
        {"an array of 10^8 elements", treeWithValue(arrayClaiming(100000000u))},
        {"an array of 2^31-1 elements", treeWithValue(arrayClaiming(0x7fffffffu))},
        {"a text", treeWithValue({1, 3, 5, 'o', 'n'})},
        {"a blob", treeWithValue({1, 2, 8, 1})},
        {"a boolean of two bytes", treeWithValue({1, 2, 2, 0})},
        {"two properties", twoProperties},
        {"another property", otherName},
        {"a child tree", child},
    };
}

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const Bytes& b)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

TEST(StateFraming, RefusesFramingThatPointsOutsideTheBlockOrADamagedTree)
{
    const Bytes good = framed(R"({"graph":"{}"})", bypassTree());
    EXPECT_TRUE(VX::checkStateFraming(good.data(), good.size()).ok);

    const Bytes plain = {'{', '}', 0};
    EXPECT_TRUE(VX::checkStateFraming(plain.data(), plain.size()).ok) << "no framing: passed on as it is";
    EXPECT_FALSE(VX::checkStateFraming(nullptr, 0).ok);

    struct Damage {
        const char* what;
        std::function<void(Bytes&)> apply;
    };
    const std::size_t treeAt = good.size() - marker.size() - 8 - bypassTree().size();
    const auto setSize = [](Bytes& b, std::uint64_t v) {
        const std::size_t at = b.size() - marker.size() - 8;
        for (std::size_t i = 0; i < 8; ++i)
            b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    const std::vector<Damage> damages = {
        {"size far beyond the block", [&](Bytes& b) { setSize(b, 0x7fffffff00000000ull); }},
        {"size of the whole block", [&](Bytes& b) { setSize(b, b.size()); }},
        {"size one past the room there is", [&](Bytes& b) { setSize(b, b.size() - marker.size() - 16 + 1); }},
        {"size one short", [&](Bytes& b) { setSize(b, bypassTree().size() - 1); }},
        {"tree type renamed", [&](Bytes& b) { b[treeAt] = 'X'; }},
        {"property count huge",
         [&](Bytes& b) {
             const std::size_t at = treeAt + marker.size() + 1; // the count's length byte
             b[at] = 4;
             b.insert(b.begin() + static_cast<long>(at) + 1, {0xff, 0xff, 0xff});
             setSize(b, bypassTree().size() + 3);
         }},
    };
    for (const auto& d : damages) {
        Bytes b = good;
        d.apply(b);
        const auto check = VX::checkStateFraming(b.data(), b.size());
        EXPECT_FALSE(check.ok) << d.what;
        EXPECT_FALSE(check.reason.empty()) << d.what;
    }

    // The private tree holds one "Bypass" scalar as the framework writes it, or nothing.
    const Bytes soundValues[] = {
        {1, 1, 2}, {1, 1, 3}, {1, 5, 1, 1, 0, 0, 0}, {0}, {1, 9, 4, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}};
    for (const auto& v : soundValues) {
        const Bytes b = framed(R"({"graph":"{}"})", treeWithValue(v));
        EXPECT_TRUE(VX::checkStateFraming(b.data(), b.size()).ok) << int(v[0]) << " " << v.size();
    }
    Bytes noProperties;
    put(noProperties, marker, true);
    noProperties.insert(noProperties.end(), {0, 0});
    const Bytes empty = framed(R"({"graph":"{}"})", noProperties);
    EXPECT_TRUE(VX::checkStateFraming(empty.data(), empty.size()).ok);
    for (const auto& bad : badPrivateTrees()) {
        const Bytes b = framed(R"({"graph":"{}"})", bad.tree);
        const auto check = VX::checkStateFraming(b.data(), b.size());
        EXPECT_FALSE(check.ok) << bad.what;
        EXPECT_EQ(check.reason, "its private data is damaged") << bad.what;
    }
}

// A valid state saved by the plug-in, and mutated copies of it.
class DamagedStates : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = qvltest::scratchDir() + "/states";
        std::filesystem::create_directories(dir + "/mutated");
        valid = dir + "/valid.state";
        auto r = qvltest::runProgram(
            QVL_REPLAY_EXE, {qvltest::pluginPath(), "--channels", "2", "--seconds", "0.05", "--state-out", valid});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        const Bytes state = readFile(valid);
        ASSERT_GT(state.size(), 64u);

        std::mt19937 rng(20261214);
        auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
        int count = 0;
        auto save = [&](const Bytes& b) {
            char name[32];
            std::snprintf(name, sizeof name, "/m%03d", count++);
            writeFile(dir + "/mutated" + name, b);
        };
        const std::size_t tail = marker.size() + 8;
        for (int i = 0; i < 40; ++i) { // bytes of the framing's tail
            Bytes b = state;
            for (int k = 0; k < 1 + i % 3; ++k)
                b[b.size() - 1 - pick(tail + 40)] = static_cast<std::uint8_t>(rng());
            save(b);
        }
        for (int i = 0; i < 20; ++i) { // the size field alone, to values near and far
            Bytes b = state;
            const std::size_t at = b.size() - tail;
            b[at + pick(8)] = static_cast<std::uint8_t>(rng());
            save(b);
        }
        for (int i = 0; i < 30; ++i) { // anywhere
            Bytes b = state;
            for (int k = 0; k < 1 + i % 5; ++k)
                b[pick(b.size())] = static_cast<std::uint8_t>(rng());
            save(b);
        }
        for (int i = 0; i < 15; ++i) { // cut short
            Bytes b = state;
            b.resize(pick(b.size()));
            save(b);
        }
        for (int i = 0; i < 15; ++i) { // noise, some with the framing's marker at the end
            Bytes b(1 + pick(4096));
            for (auto& x : b)
                x = static_cast<std::uint8_t>(rng());
            if (i % 2 == 0)
                b.insert(b.end(), marker.begin(), marker.end());
            save(b);
        }
        numMutated = count;
    }

    static inline std::string dir, valid;
    static inline int numMutated = 0;
};

TEST_F(DamagedStates, RawHostSurvivesEveryRestoreAndRefusedOnesChangeNothing)
{
    auto r = qvltest::runProgram(QVL_REPLAY_EXE, {qvltest::pluginPath(), "--channels", "2", "--seconds", "0.2",
                                                  "--state-in", valid, "--restore-each", dir + "/mutated"});
    ASSERT_EQ(r.exitCode, 0) << "the host did not survive: " << r.out << r.err;
    EXPECT_EQ(r.json["stateRestored"], true) << "the valid state must restore";
    const auto& restores = r.json["restores"];
    ASSERT_EQ(restores.size(), static_cast<std::size_t>(numMutated));
    int refused = 0;
    for (const auto& x : restores) {
        if (x["accepted"] == true)
            continue;
        ++refused;
        EXPECT_EQ(x["unchanged"], true) << x.dump();
    }
    EXPECT_GE(refused, 40) << "the framing's damage at least must be refused";
    // The plug-in still renders afterwards.
    EXPECT_GT(r.json["levels"]["peak"][0].get<double>(), 0.0);
    EXPECT_NE(r.err.find("a saved state was refused"), std::string::npos);
}

// Private data that the framework's reader would recurse into until the stack runs out,
// or allocate for until memory runs out, or that silently turns Bypass on: refused
// before the framework reads it, and the state stays as it was.
TEST_F(DamagedStates, PrivateDataTheFrameworkCannotReadSafelyIsRefused)
{
    const Bytes state = readFile(valid);
    const std::size_t tail = marker.size() + 8;
    std::uint64_t treeSize = 0;
    for (int i = 0; i < 8; ++i)
        treeSize |= static_cast<std::uint64_t>(state[state.size() - tail + static_cast<std::size_t>(i)]) << (8 * i);
    ASSERT_LT(treeSize + tail + 8, state.size());
    // The processor's own state, without its zero byte (put back by framed()).
    const std::string processorState(state.begin(), state.end() - static_cast<long>(tail + treeSize + 8 + 1));
    const Bytes savedTree(state.end() - static_cast<long>(tail + treeSize), state.end() - static_cast<long>(tail));
    ASSERT_EQ(framed(processorState, savedTree), state) << "the valid state is framed as expected";

    const auto folder = dir + "/private";
    std::filesystem::create_directories(folder);
    const auto bad = badPrivateTrees();
    for (std::size_t i = 0; i < bad.size(); ++i)
        writeFile(folder + "/p" + std::to_string(10 + i), framed(processorState, bad[i].tree));
    const auto start = std::chrono::steady_clock::now();
    auto r = qvltest::runProgram(QVL_REPLAY_EXE, {qvltest::pluginPath(), "--channels", "2", "--seconds", "0.05",
                                                  "--state-in", valid, "--restore-each", folder});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("  %zu damaged private trees restored in one host run of %.2f s\n", bad.size(), seconds);
    ASSERT_EQ(r.exitCode, 0) << "the host did not survive: " << r.err.substr(0, 2000);
    const auto& restores = r.json["restores"];
    ASSERT_EQ(restores.size(), bad.size());
    for (std::size_t i = 0; i < bad.size(); ++i) {
        EXPECT_EQ(restores[i]["accepted"], false) << bad[i].what;
        EXPECT_EQ(restores[i]["unchanged"], true) << bad[i].what << ": Bypass or the state changed";
    }
}

// The framework's own host keeps the component's state inside a document of its own,
// as text (six bits a character, the last bytes last). Changing characters just before
// the end of that text damages the tail of the plug-in's block, where its framing
// names the size of the private data.
TEST_F(DamagedStates, FrameworkHostSurvivesDamagedFramingAndSaysWhy)
{
    const auto input = qvltest::scratchDir() + "/state-in.wav";
    ASSERT_EQ(qvltest::runHost({"generate", "--out", input, "--channels", "2", "--seconds", "0.05"}).exitCode, 0);
    const auto saved = dir + "/framework.state";
    auto first = qvltest::runHost({"render", qvltest::pluginPath(), "--in", input, "--out",
                                   qvltest::scratchDir() + "/state-out.wav", "--state-out", saved});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const Bytes state = readFile(saved);
    const std::string end = "</IComponent>";
    const auto it = std::search(state.begin(), state.end(), end.begin(), end.end());
    ASSERT_NE(it, state.end()) << "no component state in the saved document";
    const auto endAt = static_cast<std::size_t>(it - state.begin());
    int refused = 0;
    for (std::size_t back : {21u, 22u, 23u, 25u, 27u, 29u}) {
        SCOPED_TRACE(back);
        Bytes b = state;
        auto& c = b[endAt - back];
        c = c == 'z' ? 'y' : 'z';
        const auto path = dir + "/framework-damaged.state";
        writeFile(path, b);
        auto r = qvltest::runHost({"render", qvltest::pluginPath(), "--in", input, "--out",
                                   qvltest::scratchDir() + "/state-out.wav", "--state-in", path});
        EXPECT_LT(r.exitCode, 128) << "crashed: " << r.err;
        if (r.err.find("a saved state was refused") != std::string::npos)
            ++refused;
    }
    EXPECT_GE(refused, 3);
}

} // namespace
