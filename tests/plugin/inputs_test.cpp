// Outside input into the processor: the strict JSON reader, the host's saved state
// (damaged members skipped, the rest restored), the page's documents checked at the
// door, and routing values bounded before they reach the block path.
#include <gtest/gtest.h>

#include <cmath>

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

void restore(juce::AudioProcessor& p, const std::string& s) { p.setStateInformation(s.data(), static_cast<int>(s.size())); }

juce::var member(const std::string& state, const char* key) { return json(state).getProperty(key, {}); }

std::string deepArray(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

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
        "", "[", "[1,]", "{\"a\" 1}", "{\"\": 1}", "[1e999]", "[NaN]", "[Infinity]", "nul", "[1] x",
        "[\"\xff\xfe\"]", "[\"\\ud800\"]", "// comment\n[]", deepArray(65), std::string(100000, '['),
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
    const auto goodLayout = json(R"({"routing":[1,0],"states":[1,1],"gains":[0.5,1],"highCutFrequency":[-1,-1],"coordinates":[30,0,-30,0],"layoutType":3})");
    const auto goodUi = json(R"({"meters": {"page": "in"}})");
    ASSERT_TRUE(p->setPluginState(goodLayout));
    ASSERT_TRUE(p->setUIState(goodUi));

    std::string routing33 = R"({"routing":[)";
    for (int i = 0; i < 33; ++i)
        routing33 += (i ? ",0" : "0");
    routing33 += R"(],"states":[],"gains":[],"highCutFrequency":[],"coordinates":[]})";
    const juce::var notDocuments[] = {
        json("[1, 2]"), json("\"text\""), json("42"), json("true"),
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
    p->prepareToPlay(48000, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    buffer.clear();
    p->processBlock(buffer, midi);
    p->uiHeight = 700;
    ASSERT_TRUE(p->setPluginState(json(R"({"routing":[1,0],"states":[1,1],"gains":[0.5,1],"highCutFrequency":[-1,-1],"coordinates":[30,0,-30,0]})")));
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
                                 std::string(100000, '['), std::string("{\"ui_h\": 1, \"x\": \"\xff\xfe\"}")}) {
        restore(*q, t);
        EXPECT_EQ(stateText(*q), before) << t.substr(0, 40);
    }
}

// ---------------------------------------------------------------------------------
// Routing values are bounded before the block path

TEST(RoutingBoundsTest, FiniteValuesGiveFiniteSound)
{
    const auto doc = VX::parseRoutingDocument(json(
        R"({"routing":[0,1,0,1],"states":[1000000,-1000000,2,0],"gains":[3.4e38,-5,0.5,1e300],)"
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
    for (const char* extreme : {
             R"({"routing":[0,1],"states":[1000000,-1000000],"gains":[3.4e38,3.4e38],"highCutFrequency":[-1,-1],"coordinates":[30,0,-30,0]})",
             R"({"routing":[0,1],"states":[1,1],"gains":[1,1],"highCutFrequency":[1e-30,1e-30],"coordinates":[1e30,1e30,-1e30,-1e30]})"}) {
        ASSERT_TRUE(p->setPluginState(json(extreme)));
        EXPECT_GE(run(40), 0.0f) << extreme;
    }
    ASSERT_TRUE(p->setPluginState(json(R"({"routing":[0,1],"states":[1,1],"gains":[1,1],"highCutFrequency":[-1,-1],"coordinates":[30,0,-30,0]})")));
    run(20); // the limiter and the room settle
    EXPECT_GT(run(20), 1e-3f);
    p->openEditorCount = 0;
}
