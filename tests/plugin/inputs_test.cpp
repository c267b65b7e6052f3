// Outside input into the processor: the strict JSON reader, the host's saved state
// (damaged members skipped, the rest restored), the page's documents checked at the
// door, and routing values bounded before they reach the block path.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>

#include <nlohmann/json.hpp>

#include "plugin/QVLAudioProcessor.h"
#include "plugin/RoutingDocument.h"
#include "plugin/SavedState.h"
#include "plugin/StrictJson.h"
#include "tests/support/ProcessorSupport.h"

namespace {

[[maybe_unused]] auto* const juceEnvironment = ::testing::AddGlobalTestEnvironment(new qvltest::JuceGuiEnvironment);

std::unique_ptr<QVLAudioProcessor> makeProcessor(int inputs) { return qvltest::makeProcessorWithInputs(inputs); }

juce::var json(const std::string& text)
{
    auto v = VX::parseJson(text, true, 1000); // test documents may nest deeper than stored ones
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(juce::var());
}

juce::String text(const juce::var& v) { return juce::JSON::toString(v, true, 15); }

std::string stateText(juce::AudioProcessor& p)
{
    juce::MemoryBlock m;
    p.getStateInformation(m);
    return std::string(static_cast<const char*>(m.getData()));
}

void restore(juce::AudioProcessor& p, const std::string& s)
{
    p.setStateInformation(s.data(), static_cast<int>(s.size()));
}

juce::var member(const std::string& state, const char* key) { return json(state).getProperty(key, {}); }

// Prepared and one silent block run, as a host that plays does before it saves.
void prepareAndRunOneBlock(juce::AudioProcessor& p)
{
    p.prepareToPlay(48000, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    buffer.clear();
    p.processBlock(buffer, midi);
}

std::string deepArray(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

} // namespace

// ---------------------------------------------------------------------------------
// The strict reader

TEST(StrictJsonTest, ValidDocumentsReadAsTheFrameworkReadsThem)
{
    const char* documents[] = {
        R"({"routing": [0, 1], "gains": [1, 0.5, -2.5e-3], "name": "L\u00e9ft \ud83c\udfb5 \"q\" \\ \/", "on": true, "off": false, "none": null})",
        R"([1, -2147483647, 2147483648, -2147483649, 9007199254740993, 1.5e300, {"a": {"b": []}}])",
        R"({"same": 1, "same": 2})",
        "[]",
        "{}",
    };
    for (const char* d : documents) {
        const auto ours = VX::parseJson(std::string_view(d));
        ASSERT_TRUE(ours.has_value()) << d;
        EXPECT_EQ(text(*ours), text(juce::JSON::parse(juce::String::fromUTF8(d)))) << d;
    }
    // Integers keep the framework's types: int within 31 bits, 64-bit beyond.
    const auto numbers = *VX::parseJson(std::string_view("[2147483647, 2147483648, 9223372036854775807]"));
    EXPECT_TRUE(numbers[0].isInt());
    EXPECT_TRUE(numbers[1].isInt64());
    EXPECT_EQ(static_cast<juce::int64>(numbers[2]), std::numeric_limits<juce::int64>::max());
    // Scalars only where asked for.
    EXPECT_FALSE(VX::parseJson(std::string_view("\"text\"")).has_value());
    EXPECT_EQ(VX::parseJson(std::string_view("\"text\""), true)->toString(), "text");
}

TEST(StrictJsonTest, EveryOtherTextIsRefusedWithoutHarm)
{
    // Integers beyond 64 bits (signed overflow in the framework's reader) read as doubles.
    const auto big = VX::parseJson(std::string_view("[12345678901234567890, -99999999999999999999]"));
    ASSERT_TRUE(big.has_value());
    EXPECT_DOUBLE_EQ(static_cast<double>((*big)[0]), 12345678901234567890.0);
    EXPECT_DOUBLE_EQ(static_cast<double>((*big)[1]), -99999999999999999999.0);

    const std::string refused[] = {
        "",
        "[",
        "[1,]",
        "{\"a\" 1}",
        "{\"\": 1}",
        "[1e999]",
        "[NaN]",
        "[Infinity]",
        "nul",
        "[1] x",
        "[\"\xff\xfe\"]",
        "[\"\\ud800\"]",
        "// comment\n[]",
        deepArray(65),
        std::string(100000, '['),
        std::string(100000, '{'),
    };
    for (const auto& t : refused)
        EXPECT_FALSE(VX::parseJson(t, true).has_value()) << t.substr(0, 40);
    EXPECT_TRUE(VX::parseJson(deepArray(64)).has_value());
    EXPECT_EQ(VX::jsonDepth(*VX::parseJson(deepArray(64))), 64);
}

// ---------------------------------------------------------------------------------
// The page's documents at the door

TEST(PageDocumentTest, WhatIsStoredCanBeRestored)
{
    auto p = makeProcessor(2);
    const auto goodLayout = json(
        R"({"routing":[1,0],"states":[1,1],"gains":[0.5,1],"highCutFrequency":[-1,-1],"coordinates":[30,0,-30,0],"layoutType":3})");
    const auto goodUi = json(R"({"meters": {"page": "in"}})");
    ASSERT_TRUE(p->setPluginState(goodLayout));
    ASSERT_TRUE(p->setUIState(goodUi));

    std::string routing33 = R"({"routing":[)";
    for (int i = 0; i < 33; ++i)
        routing33 += (i ? ",0" : "0");
    routing33 += R"(],"states":[],"gains":[],"highCutFrequency":[],"coordinates":[]})";
    const juce::var notDocuments[] = {
        json("[1, 2]"),
        json("\"text\""),
        json("42"),
        json("true"),
        json("{\"deep\": " + deepArray(60) + "}"),
        json("{\"big\": \"" + std::string(VX::maxDocumentBytes, 'x') + "\"}"),
    };
    for (const auto& doc : notDocuments) {
        EXPECT_FALSE(p->setPluginState(doc)) << text(doc).substring(0, 60);
        EXPECT_FALSE(p->setUIState(doc)) << text(doc).substring(0, 60);
    }
    const juce::var badRoutings[] = {
        json(routing33),
        json(R"({"routing":[0],"states":[1],"gains":["x"],"highCutFrequency":[-1],"coordinates":[0,0]})"),
        json(R"({"routing":[0],"states":[1],"gains":[1],"highCutFrequency":[-1],"coordinates":[null,0]})"),
        json(R"({"routing":5,"layoutType":3})"),
    };
    for (const auto& doc : badRoutings)
        EXPECT_FALSE(p->setPluginState(doc)) << text(doc).substring(0, 60);
    // The last good documents stay, in force and in the saved state.
    EXPECT_EQ(text(p->pluginData.state.get()), text(goodLayout));
    EXPECT_EQ(p->getRoutingArrays().routing[0], 1);
    EXPECT_EQ(text(p->pluginData.uiState.get()), text(goodUi));

    // Whatever the door lets in survives a save and a restore.
    const auto deepButFine = json("{\"deep\": " + deepArray(VX::maxDocumentDepth - 1) + "}");
    ASSERT_TRUE(p->setUIState(deepButFine));
    const auto saved = stateText(*p);
    auto q = makeProcessor(2);
    restore(*q, saved);
    EXPECT_EQ(text(q->pluginData.uiState.get()), text(deepButFine));
    EXPECT_EQ(text(q->pluginData.state.get()), text(goodLayout));
}

// ---------------------------------------------------------------------------------
// The saved state

TEST(SavedStateTest, DamagedMembersAreSkippedAndTheRestIsRestored)
{
    auto p = makeProcessor(2);
    p->getParameters()[5]->setValueNotifyingHost(0.25f);
    p->getParameters()[1]->setValueNotifyingHost(1.0f);
    prepareAndRunOneBlock(*p);
    p->uiHeight = 700;
    ASSERT_TRUE(p->setPluginState(json(
        R"({"routing":[1,0],"states":[1,1],"gains":[0.5,1],"highCutFrequency":[-1,-1],"coordinates":[30,0,-30,0]})")));
    ASSERT_TRUE(p->setUIState(json(R"({"tab": 2})")));
    const auto good = stateText(*p);
    const auto graph = member(good, "graph").toString();
    const auto layout = text(member(good, "state_plugin"));
    const auto ui = text(member(good, "state_ui"));

    // A state saved by a page that stored a bad document: that member is damaged,
    // every other one must come back (before, the whole state was refused and every
    // parameter went back to its default).
    auto damaged = [&](const char* key, const std::string& value) {
        auto doc = json(good);
        doc.getDynamicObject()->setProperty(key, json(value));
        return juce::JSON::toString(doc, false, 15).toStdString();
    };
    std::string routing33 = R"({"routing":[)";
    for (int i = 0; i < 33; ++i)
        routing33 += (i ? ",0" : "0");
    routing33 += R"(],"states":[],"gains":[],"highCutFrequency":[],"coordinates":[]})";
    const std::pair<const char*, std::string> cases[] = {
        {"state_ui", "[1, 2]"},
        {"state_ui", "\"text\""},
        {"state_ui", "7"},
        {"state_ui", "{\"deep\": " + deepArray(VX::maxDocumentDepth + 5) + "}"},
        {"state_plugin", routing33},
        {"state_plugin", R"({"routing":[0],"states":[1],"gains":["x"],"highCutFrequency":[-1],"coordinates":[0,0]})"},
        {"state_plugin", R"({"routing":[0],"states":[1],"gains":[1],"highCutFrequency":[-1],"coordinates":[null,0]})"},
        {"state_plugin", "[1]"},
        {"ui_skin", "\"blue\""},
    };
    for (const auto& [key, value] : cases) {
        SCOPED_TRACE(std::string(key) + " = " + value.substr(0, 60));
        auto q = makeProcessor(2);
        restore(*q, damaged(key, value));
        const auto back = stateText(*q);
        EXPECT_EQ(member(back, "graph").toString(), graph);
        EXPECT_NEAR(q->getParameters()[5]->getValue(), 0.25f, 1e-6f);
        EXPECT_EQ(q->uiHeight.load(), 700);
        if (std::string(key) != "state_plugin") {
            EXPECT_EQ(text(member(back, "state_plugin")), layout);
            EXPECT_EQ(q->getRoutingArrays().routing[0], 1);
        }
        if (std::string(key) != "state_ui") {
            EXPECT_EQ(text(member(back, "state_ui")), ui);
        }
    }

    // A damaged graph leaves the preset; the page's documents still come back.
    auto q = makeProcessor(2);
    const auto defaults = member(stateText(*q), "graph").toString();
    for (const char* bad : {"42", "\"{broken\"", "\"[1, 2]\""}) {
        restore(*q, damaged("graph", bad));
        EXPECT_EQ(member(stateText(*q), "graph").toString(), defaults) << bad;
        EXPECT_EQ(text(q->pluginData.uiState.get()), ui) << bad;
    }

    // 20-digit numbers anywhere are read without overflow.
    restore(*q, damaged("ui_skin", "12345678901234567890"));
    EXPECT_EQ(q->uiSkin.load(), 0);
    EXPECT_EQ(q->uiHeight.load(), 700);

    // Texts that are no saved state at all change nothing.
    const auto before = stateText(*q);
    for (const std::string& t : {std::string(), std::string("not json"), std::string("[1,2,3]"),
                                 std::string(100000, '['), std::string("{\"ui_h\": 1, \"x\": \"\xff\xfe\"} x")}) {
        restore(*q, t);
        EXPECT_EQ(stateText(*q), before) << t.substr(0, 40);
    }
    // A member other than the five is not read: bytes that are not UTF-8 in it lose
    // nothing.
    restore(*q, "{\"ui_h\": 1, \"x\": \"\xff\xfe\"}");
    EXPECT_EQ(q->uiHeight.load(), 1);
}

// ---------------------------------------------------------------------------------
// Routing values are bounded before the block path

TEST(RoutingBoundsTest, FiniteValuesGiveFiniteSound)
{
    const auto doc = VX::parseRoutingDocument(
        json(R"({"routing":[0,1,0,1],"states":[1000000,-1000000,2,0],"gains":[3.4e38,0,0.5,1e300],)"
             R"("highCutFrequency":[1e-30,1e30,-1,120],"coordinates":[1e30,1e30,-540,-95,190,45,30,0]})"));
    ASSERT_TRUE(doc.has_value());
    const auto& a = doc->arrays;
    EXPECT_EQ((std::vector<int>(a.states.begin(), a.states.begin() + 4)), (std::vector<int>{1, 0, 1, 0}));
    EXPECT_FLOAT_EQ(a.gains[0], static_cast<float>(VX::maxRoutingGain));
    EXPECT_EQ(a.gains[1], 0.0f);
    EXPECT_EQ(a.gains[2], 0.5f);
    EXPECT_EQ(a.highCutFrequency[0], static_cast<float>(VX::minHighCutHz));
    EXPECT_EQ(a.highCutFrequency[1], static_cast<float>(VX::maxHighCutHz));
    EXPECT_EQ(a.highCutFrequency[2], -1.0f);
    EXPECT_EQ(a.highCutFrequency[3], 120.0f);
    for (std::size_t i = 0; i < doc->coordinates.size(); i += 2) {
        EXPECT_LE(std::abs(doc->coordinates[i]), 180.0) << i;
        EXPECT_LE(std::abs(doc->coordinates[i + 1]), 90.0) << i;
    }
    EXPECT_EQ(doc->coordinates[2], 180.0);
    EXPECT_EQ(doc->coordinates[3], -90.0);
    EXPECT_EQ(doc->coordinates[4], -170.0);

    // Through the processor: the most extreme documents the page could send, then a
    // plain one; every sample stays finite, and sound comes through at once.
    auto p = makeProcessor(2);
    p->openEditorCount = 1; // the page's routing stays in force
    p->prepareToPlay(48000, 256);
    juce::AudioBuffer<float> buffer(2, 256);
    juce::MidiBuffer midi;
    auto run = [&](int blocks) {
        float peak = 0.0f;
        for (int b = 0; b < blocks; ++b) {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 256; ++i)
                    buffer.setSample(c, i, 0.5f * std::sin(0.05f * static_cast<float>(b * 256 + i)));
            p->processBlock(buffer, midi);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 256; ++i) {
                    const float v = buffer.getSample(c, i);
                    EXPECT_TRUE(std::isfinite(v)) << "block " << b;
                    if (!std::isfinite(v))
                        return -1.0f;
                    peak = std::max(peak, std::abs(v));
                }
        }
        return peak;
    };
    for (
        const char* extreme :
        {R"({"routing":[0,1],"states":[1000000,-1000000],"gains":[3.4e38,3.4e38],"highCutFrequency":[-1,-1],"coordinates":[30,0,-30,0]})",
         R"({"routing":[0,1],"states":[1,1],"gains":[1,1],"highCutFrequency":[1e-30,1e-30],"coordinates":[1e30,1e30,-1e30,-1e30]})"}) {
        ASSERT_TRUE(p->setPluginState(json(extreme)));
        EXPECT_GE(run(40), 0.0f) << extreme;
    }
    ASSERT_TRUE(p->setPluginState(json(
        R"({"routing":[0,1],"states":[1,1],"gains":[1,1],"highCutFrequency":[-1,-1],"coordinates":[30,0,-30,0]})")));
    run(20); // the limiter and the room settle
    EXPECT_GT(run(20), 1e-3f);
    p->openEditorCount = 0;
}

// A routing entry names a host channel (0 to 31) or none (-1, an input the page left
// unlinked), and a gain is not negative. An entry out of its range silences its input
// alone (it reads as no channel, the gain as 0); the other entries stand.
TEST(RoutingBoundsTest, EntriesOutOfTheirRangeSilenceTheirInputAlone)
{
    auto read = [](const std::string& routing, const std::string& gains) {
        return VX::parseRoutingDocument(json(R"({"routing":)" + routing + R"(,"states":[1,1],"gains":)" + gains +
                                             R"(,"highCutFrequency":[-1,-1],"coordinates":[30,0,-30,0]})"));
    };
    const auto edges = read("[-1,31]", "[0,1]");
    ASSERT_TRUE(edges.has_value());
    EXPECT_EQ(edges->arrays.routing[0], -1);
    EXPECT_EQ(edges->arrays.routing[1], 31);
    const struct {
        const char *routing, *gains;
        int routed[2];
        float gain[2];
    } cases[] = {
        {"[32,1]", "[1,1]", {-1, 1}, {1.0f, 1.0f}},     {"[-2,1]", "[1,1]", {-1, 1}, {1.0f, 1.0f}},
        {"[1,-5]", "[1,1]", {1, -1}, {1.0f, 1.0f}},     {"[1000000,0]", "[1,1]", {-1, 0}, {1.0f, 1.0f}},
        {"[0,-1e300]", "[1,1]", {0, -1}, {1.0f, 1.0f}}, {"[0,1]", "[-1,1]", {0, 1}, {0.0f, 1.0f}},
        {"[0,1]", "[1,-1e-9]", {0, 1}, {1.0f, 0.0f}},   {"[0,1]", "[\"-0.5\",0.5]", {0, 1}, {0.0f, 0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.routing) + " " + c.gains);
        const auto doc = read(c.routing, c.gains);
        ASSERT_TRUE(doc.has_value());
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(doc->arrays.routing[i], c.routed[i]) << i;
            EXPECT_EQ(doc->arrays.gains[i], c.gain[i]) << i;
        }
    }
}

// ---------------------------------------------------------------------------------
// One damaged member of a saved state, or one damaged value in its preset, loses only
// itself: everything else comes back as it was saved.

namespace {

enum SavedMember { graphMember, uiHeightMember, uiSkinMember, stateUiMember, statePluginMember, numSavedMembers };
const char* const savedMemberKeys[numSavedMembers] = {"graph", "ui_h", "ui_skin", "state_ui", "state_plugin"};
using MemberValues = std::array<std::string, numSavedMembers>;

std::string jsonString(const std::string& s) { return nlohmann::json(s).dump(); }

// The saved-state text with these member values (JSON texts), and its zero byte.
std::string stateFrom(const MemberValues& values)
{
    std::string t = "{";
    for (int m = 0; m < numSavedMembers; ++m)
        t += std::string(m ? ",\r\n\"" : "\"") + savedMemberKeys[m] + "\": " + values[static_cast<std::size_t>(m)];
    return t + "}" + std::string(1, '\0');
}

// n object members "k0": 0, "k1": 0, ... without the braces.
std::string manyMembers(int n, bool escapedQuotes)
{
    const std::string q = escapedQuotes ? "\\\"" : "\"";
    std::string t;
    t.reserve(static_cast<std::size_t>(n) * 16);
    for (int i = 0; i < n; ++i)
        t += (i ? "," : "") + q + "k" + std::to_string(i) + q + ":0";
    return t;
}

// The process's resident memory at its peak since startPeakMemoryMB, which answers the
// memory resident now (both in MB).
double procStatusMB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stod(line.substr(std::strlen(field))) / 1024.0; // kB
    return 0.0;
}
double startPeakMemoryMB()
{
    std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from now
    return procStatusMB("VmRSS:");
}
double peakMemoryMB() { return procStatusMB("VmHWM:"); }

// A processor whose five members all differ from a new one's.
struct SavedSession {
    SavedSession()
    {
        auto p = makeProcessor(2);
        for (int i = 0; i < 6; ++i)
            p->getParameters()[i]->setValueNotifyingHost(parameterValues[i]);
        prepareAndRunOneBlock(*p);
        p->uiHeight = 700;
        p->uiSkin = 1;
        EXPECT_TRUE(p->setPluginState(json(
            R"({"routing":[1,0],"states":[1,1],"gains":[0.5,1],"highCutFrequency":[-1,-1],"coordinates":[30,0,-30,0]})")));
        EXPECT_TRUE(p->setUIState(json(R"({"tab": 2})")));
        const auto saved = stateText(*p);
        preset = member(saved, "graph").toString().toStdString();
        layout = text(member(saved, "state_plugin"));
        ui = text(member(saved, "state_ui"));
        values = MemberValues{jsonString(preset), std::string("700"), std::string("1"), ui.toStdString(),
                              layout.toStdString()};
    }

    // Restores a text into a new processor and checks each member: those named lost
    // are as in a new processor, every other one as saved. Answers the time taken and
    // the memory the restore took at its peak.
    struct Cost {
        double ms, mb;
    };
    Cost restoreAndCheck(const std::string& state, std::initializer_list<SavedMember> lost,
                         std::initializer_list<int> lostParameters = {}) const
    {
        auto q = makeProcessor(2);
        float defaults[6];
        for (int i = 0; i < 6; ++i)
            defaults[i] = q->getParameters()[i]->getValue();
        const double before = startPeakMemoryMB();
        const auto start = std::chrono::steady_clock::now();
        restore(*q, state);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        const double mb = peakMemoryMB() - before;
        auto isLost = [&](SavedMember m) { return std::find(lost.begin(), lost.end(), m) != lost.end(); };
        for (int i = 0; i < 6; ++i) {
            const bool parameterLost = isLost(graphMember) || std::find(lostParameters.begin(), lostParameters.end(),
                                                                        i) != lostParameters.end();
            EXPECT_NEAR(q->getParameters()[i]->getValue(), parameterLost ? defaults[i] : parameterValues[i], 1e-6f)
                << q->getParameters()[i]->getName(32);
        }
        EXPECT_EQ(q->uiHeight.load(), isLost(uiHeightMember) ? 0 : 700);
        EXPECT_EQ(q->uiSkin.load(), isLost(uiSkinMember) ? 0 : 1);
        EXPECT_EQ(text(q->pluginData.uiState.get()), isLost(stateUiMember) ? text({}) : ui);
        EXPECT_EQ(text(q->pluginData.state.get()), isLost(statePluginMember) ? text({}) : layout);
        EXPECT_EQ(q->getRoutingArrays().routing[0], isLost(statePluginMember) ? 0 : 1);
        return {ms, mb};
    }

    // Mode Movie, Contour 3, Orientation 90, Limiter off, Head Tracker on, Volume +9 dB.
    static constexpr float parameterValues[6] = {1.0f, 1.0f, 0.75f, 0.0f, 1.0f, 0.75f};
    std::string preset;
    juce::String layout, ui;
    MemberValues values;
};

// n copies of an item, separated by commas.
std::string repeated(const std::string& item, std::size_t n)
{
    std::string t;
    t.reserve(n * (item.size() + 1));
    for (std::size_t i = 0; i < n; ++i) {
        if (i)
            t += ',';
        t += item;
    }
    return t;
}

} // namespace

TEST(SavedStateTest, OneDamagedMemberLosesOnlyItself)
{
    const SavedSession session;
    const std::string deep = deepArray(300);
    const std::string big(17u << 20, 'x'); // past the 16 MB a member may take
    const std::string keys = "{" + manyMembers(1000000, false) + "}";
    const std::string graphKeys = manyMembers(1000000, true);
    const std::string emptyObjects = repeated("{}", 5000000), emptyArrays = repeated("[]", 5000000);
    const std::string zeros = repeated("0", 7000000);
    // The preset text as a JSON string, with something put in just inside its braces
    // (escaped for the string) or just before its closing quote (raw).
    auto presetWith = [&](const std::string& escapedMember) {
        return "\"{" + escapedMember + "," + session.values[graphMember].substr(2);
    };
    auto graphEndingWith = [&](const std::string& raw) {
        const auto& g = session.values[graphMember];
        return g.substr(0, g.size() - 1) + raw + "\"";
    };
    // In the preset, a damaged member put among the others (nested too deep, or too many
    // values) loses only itself; a text that breaks the preset's own string, or an object
    // of the preset itself with too many members, loses the preset.
    struct Kind {
        const char* name;
        std::function<std::string(SavedMember)> value;
        bool presetKeepsTheRest = false;
    };
    const Kind kinds[] = {
        {"nested 300 deep",
         [&](SavedMember m) {
             return m == graphMember                           ? presetWith("\\\"deep\\\":" + deep)
                    : m == uiHeightMember || m == uiSkinMember ? deep
                                                               : "{\"deep\": " + deep + "}";
         },
         true},
        {"a lone surrogate",
         [&](SavedMember m) {
             return m == graphMember                           ? graphEndingWith("\\ud800")
                    : m == uiHeightMember || m == uiSkinMember ? std::string("\"\\ud800\"")
                                                               : std::string("{\"t\": \"\\ud800\"}");
         }},
        {"a byte that is not UTF-8",
         [&](SavedMember m) {
             return m == graphMember                           ? graphEndingWith("\xff")
                    : m == uiHeightMember || m == uiSkinMember ? std::string("\"\xff\"")
                                                               : std::string("{\"t\": \"a\xff z\"}");
         }},
        {"over 16 MB",
         [&](SavedMember m) {
             return m == graphMember                           ? graphEndingWith(big)
                    : m == uiHeightMember || m == uiSkinMember ? "\"" + big + "\""
                                                               : "{\"big\": \"" + big + "\"}";
         }},
        {"a million keys", [&](SavedMember m) { return m == graphMember ? presetWith(graphKeys) : keys; }},
        // Within the size a member may take, more values than any member holds: arrays
        // of empty objects in the preset once took a time growing with the square of
        // their length, and long lists of numbers likewise.
        {"5 million empty values",
         [&](SavedMember m) {
             return m == graphMember                           ? presetWith("\\\"many\\\":[" + emptyObjects + "]")
                    : m == uiHeightMember || m == uiSkinMember ? "[" + emptyArrays + "]"
                                                               : "{\"many\": [" + emptyArrays + "]}";
         },
         true},
        {"7 million numbers",
         [&](SavedMember m) {
             return m == graphMember                           ? presetWith("\\\"many\\\":[" + zeros + "]")
                    : m == uiHeightMember || m == uiSkinMember ? "[" + zeros + "]"
                                                               : "{\"many\": [" + zeros + "]}";
         },
         true},
    };

    // Undamaged, everything comes back.
    session.restoreAndCheck(stateFrom(session.values), {});
    for (const auto& kind : kinds) {
        for (int m = 0; m < numSavedMembers; ++m) {
            const auto damaged = static_cast<SavedMember>(m);
            SCOPED_TRACE(std::string(kind.name) + " in " + savedMemberKeys[m]);
            auto values = session.values;
            values[static_cast<std::size_t>(m)] = kind.value(damaged);
            const auto cost = damaged == graphMember && kind.presetKeepsTheRest
                                  ? session.restoreAndCheck(stateFrom(values), {})
                                  : session.restoreAndCheck(stateFrom(values), {damaged});
            std::printf("  %-26s in %-13s restored in %8.1f ms, memory at its peak +%.0f MB\n", kind.name,
                        savedMemberKeys[m], cost.ms, cost.mb);
        }
    }

    // A member that is not one of the five may be as damaged as it likes.
    auto values = session.values;
    values[stateUiMember] += ", \"other\": \"\\udfff \xc0\xaf\", \"more\": " + deep;
    session.restoreAndCheck(stateFrom(values), {});
}

TEST(SavedStateTest, OneDamagedPresetValueLosesOnlyItsParameter)
{
    const SavedSession session;
    const std::regex contour(R"re("Contour":\{"value":[^}]*\})re");
    ASSERT_TRUE(std::regex_search(session.preset, contour)) << session.preset.substr(0, 200);
    // Contour's value of a wrong kind: Contour alone goes back to its default.
    for (const char* value : {"\"x\"", "[1,2]", "{\"a\":1}", "true", "null", "[]", "[\"3\"]"}) {
        SCOPED_TRACE(value);
        auto values = session.values;
        values[graphMember] = jsonString(
            std::regex_replace(session.preset, contour, std::string("\"Contour\":{\"value\":") + value + "}"));
        session.restoreAndCheck(stateFrom(values), {}, {1});
    }
    // Values the preset cannot hold at all (a list with a text in it, a blob with bad
    // data) are lost on their own; every parameter comes back.
    for (const char* member : {R"("junk":[1,"x"])", R"("blob":{"binary":true,"data":"***"})",
                               R"("blobType":{"binary":true,"type":{"type":"Float32AudioBuffer"}})"}) {
        SCOPED_TRACE(member);
        auto values = session.values;
        values[graphMember] = jsonString("{" + std::string(member) + "," + session.preset.substr(1));
        session.restoreAndCheck(stateFrom(values), {});
    }
}

// ---------------------------------------------------------------------------------
// Routing numbers written as texts

TEST(RoutingBoundsTest, NumbersWrittenAsTextsAreReadAsNumbers)
{
    const auto asNumbers = VX::parseRoutingDocument(json(
        R"({"routing":[1,0],"states":[1,0],"gains":[0.5,1],"highCutFrequency":[-1,120],"coordinates":[30,0,-30,-15.5]})"));
    const auto asTexts = VX::parseRoutingDocument(json(
        R"({"routing":["+1","0"],"states":["1"," 0 "],"gains":["0.5","+1e0"],"highCutFrequency":["-1","120.0"],"coordinates":["+30","0","-30","-15.5"]})"));
    ASSERT_TRUE(asNumbers.has_value());
    ASSERT_TRUE(asTexts.has_value());
    EXPECT_EQ(asTexts->arrays.size, 2);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(asTexts->arrays.routing[i], asNumbers->arrays.routing[i]) << i;
        EXPECT_EQ(asTexts->arrays.states[i], asNumbers->arrays.states[i]) << i;
        EXPECT_EQ(asTexts->arrays.gains[i], asNumbers->arrays.gains[i]) << i;
        EXPECT_EQ(asTexts->arrays.highCutFrequency[i], asNumbers->arrays.highCutFrequency[i]) << i;
    }
    EXPECT_EQ(asTexts->coordinates, asNumbers->coordinates);
    // Texts are bounded like numbers.
    const auto loud = VX::parseRoutingDocument(json(
        R"({"routing":["0"],"states":["1"],"gains":["1e30"],"highCutFrequency":["-1"],"coordinates":["500","95"]})"));
    ASSERT_TRUE(loud.has_value());
    EXPECT_FLOAT_EQ(loud->arrays.gains[0], static_cast<float>(VX::maxRoutingGain));
    EXPECT_EQ(loud->coordinates, (std::vector<double>{140.0, 90.0}));
    // A text that is no finite number is still refused.
    for (const char* gain : {"\"x\"", "\"+\"", "\"+-1\"", "\"++1\"", "\"1e999\"", "\"NaN\"", "\"inf\"", "\"\"",
                             "\"1,5\"", "\"0x10\"", "\"2 dB\"", "null"}) {
        const auto doc = json(std::string(R"({"routing":[0],"states":[1],"gains":[)") + gain +
                              R"(],"highCutFrequency":[-1],"coordinates":[0,0]})");
        EXPECT_FALSE(VX::parseRoutingDocument(doc).has_value()) << gain;
    }
    // Through the page's door, such a document is in force at once.
    auto p = makeProcessor(2);
    ASSERT_TRUE(p->setPluginState(json(
        R"({"routing":["1","0"],"states":["1","1"],"gains":["0.25","1"],"highCutFrequency":["-1","-1"],"coordinates":["30","0","-30","0"]})")));
    EXPECT_EQ(p->getRoutingArrays().routing[0], 1);
    EXPECT_EQ(p->getRoutingArrays().gains[0], 0.25f);
}
