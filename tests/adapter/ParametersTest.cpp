/*
 * Checks how the adapter presents a patcher's parameters to a plugin host: identifiers, defaults,
 * texts, step counts and the metadata that shapes a parameter. The fixture tests build a processor
 * with make(), then either compare its parameters with a table of expectations or follow a value
 * from setValue through a processed block to the patcher. The factory test needs no processor and
 * hands JSON and a small parameter face straight to the factory.
 */
#include "tests/adapter/AdapterFixture.h"

#include "runtime/juce/JuceAudioParameters.h"

using namespace qvltest;

namespace {
// The default is on the host's normalized 0..1 scale, not in the patcher's own units. One id
// serves both as the parameter's ID and as its displayed name.
struct Expected {
    const char* id;
    const char* hashed;
    float defaultValue;
    int steps; // JUCE's step count
    const char* label;
};
// Rows follow the patcher's parameter order, because row i is compared with host parameter i.
// Contour starts at 1 in a range of 0..3, hence 1/3; Orientation starts at 0 in -180..180, hence
// 0.5.
const Expected kExpected[6] = {
    {"Mode", "hashed_0x35999b63", 0.0f, 2, ""},
    {"Contour", "hashed_0x263fd53a", 1.0f / 3.0f, 4, ""},
    {"Orientation", "hashed_0xa5ac9330", 0.5f, juce::AudioProcessor::getDefaultNumParameterSteps(), ""},
    {"Limiter", "hashed_0xe766e2a8", 1.0f, 2, ""},
    {"Head Tracker", "hashed_0x49d04198", 0.0f, 2, ""},
    {"Volume", "hashed_0xc1501e5a", 0.5f, juce::AudioProcessor::getDefaultNumParameterSteps(), "dB"},
};
} // namespace

TEST_F(AdapterTest, SixHostParametersWithTheirIdentifiers)
{
    auto p = make();
    const auto& params = p->getParameters();
    ASSERT_EQ(params.size(), 6);
    for (int i = 0; i < 6; ++i) {
        auto* param = dynamic_cast<GRAPH::FloatParameter*>(params[i]);
        // Stops the test here, since the lines below dereference the cast's result.
        ASSERT_NE(param, nullptr) << i;
        EXPECT_EQ(param->paramID, kExpected[i].hashed) << i;
        EXPECT_EQ(param->getParameterID(), kExpected[i].id) << i;
        EXPECT_EQ(param->getName(100), kExpected[i].id) << i;
        EXPECT_FLOAT_EQ(param->getDefaultValue(), kExpected[i].defaultValue) << i;
        EXPECT_EQ(param->getNumSteps(), kExpected[i].steps) << i;
        EXPECT_EQ(param->getLabel(), kExpected[i].label) << i;
        EXPECT_TRUE(param->isAutomatable()) << i;
        EXPECT_EQ(p->hostParameterIndexFor(static_cast<GRAPH::ParameterIndex>(i)), i);
    }
    // getText takes a normalized value. 0.4 on Mode's range 0..1 rounds to 0, the first text; 2/3
    // on Contour's 0..3 is 2; 0.25 on Orientation is -180 + 0.25 * 360 = -90.
    EXPECT_EQ(params[0]->getText(0.4f, 100), "Music");
    EXPECT_EQ(params[0]->getText(1.0f, 100), "Movie");
    EXPECT_EQ(params[1]->getText(2.0f / 3.0f, 100), "2");
    EXPECT_EQ(params[3]->getText(1.0f, 2), "ON");
    EXPECT_EQ(params[4]->getText(0.0f, 100), "off");
    EXPECT_EQ(params[5]->getText(0.5f, 100), "0.00");
    EXPECT_EQ(params[2]->getText(0.25f, 100), "-90.00");
    // Back from text to the normalized scale: (-12 + 18) / 36 = 1/6.
    EXPECT_FLOAT_EQ(params[5]->getValueForText("-12"), 1.0f / 6.0f);
    // Enumerated texts convert both ways; an unknown text keeps the value.
    for (int i : {0, 3, 4}) {
        SCOPED_TRACE(i);
        for (float v : {0.0f, 1.0f}) {
            const auto text = params[i]->getText(v, 100);
            EXPECT_FLOAT_EQ(params[i]->getValueForText(text), v) << text;
            // Matching must ignore letter case and surrounding blanks.
            EXPECT_FLOAT_EQ(params[i]->getValueForText(" " + text.toLowerCase() + " "), v) << text;
        }
        // "1" is none of these texts, so it has to be read as a number within 0..1; 7 lies outside
        // that range and leaves the value as it was.
        EXPECT_FLOAT_EQ(params[i]->getValueForText("1"), 1.0f);
        EXPECT_FLOAT_EQ(params[i]->getValueForText("no such text"), params[i]->getValue());
        EXPECT_FLOAT_EQ(params[i]->getValueForText("7"), params[i]->getValue());
    }
    EXPECT_FLOAT_EQ(params[0]->getValueForText("Movie"), 1.0f);
    EXPECT_FLOAT_EQ(params[3]->getValueForText("ON"), 1.0f);
    EXPECT_EQ(params[0]->getName(2), "Mo");
}

TEST_F(AdapterTest, SettingTheReportedValueSendsNothing)
{
    auto p = make();
    p->prepareToPlay(48000.0, 512);
    // Lets start-up settle before the count is taken, so that the differences below come from
    // setValue alone.
    runBlock(*p);
    pump();
    auto* volume = p->getParameters()[5];
    auto& patcher = patcherOf(*p);
    const int before = patcher.valueSets[5];
    volume->setValue(volume->getValue());
    runBlock(*p);
    EXPECT_EQ(patcher.valueSets[5], before); // the patcher never saw a value
    volume->setValue(1.0f);
    EXPECT_FLOAT_EQ(volume->getValue(), 1.0f); // the shadow value follows at once
    runBlock(*p);
    EXPECT_EQ(patcher.valueSets[5], before + 1);
    // The normalized 1.0 arrives in the patcher's units: -18 + 1.0 * 36 = 18.
    EXPECT_DOUBLE_EQ(patcher.getParameterValue(5), 18.0);
}

TEST(HostParameterIds, LeadingZerosAreKept)
{
    // Find a text whose hash is below 0x10000000.
    std::string text;
    // A hash below 0x10000000 has a zero as its first of eight hex digits. About one text in
    // sixteen should qualify if hashes spread evenly, and the assertion after the loop catches a
    // search that ran out.
    for (int i = 0; i < 100000; ++i) {
        text = "p" + std::to_string(i);
        if (GRAPH::hashString(text.c_str()) < 0x10000000u)
            break;
    }
    ASSERT_LT(GRAPH::hashString(text.c_str()), 0x10000000u);
    const auto id = GRAPH::parameterIdTextFor(text.c_str());
    // Nine characters of prefix plus eight digits; an unpadded number would make the text shorter.
    EXPECT_EQ(id.length(), 17);
    EXPECT_TRUE(id.startsWith("hashed_0x0"));
    EXPECT_EQ(GRAPH::parameterIdTextFor("Mode"), "hashed_0x35999b63");
}

namespace {
// A parameter face with one Volume-like parameter for the factory's meta rules.
class OneParameter final : public GRAPH::PatcherInterfaceImpl {
public:
    GRAPH::ParameterIndex getNumParameters() const override { return 2; }
    const char* getParameterName(GRAPH::ParameterIndex) const override { return "Volume"; }
    const char* getParameterId(GRAPH::ParameterIndex) const override { return "Volume"; }
    // Fills in just the range and the visibility; the other fields stay as the caller passed them.
    void getParameterInfo(GRAPH::ParameterIndex i, GRAPH::ParameterInfo* info) const override
    {
        info->min = -18;
        info->max = 18;
        info->visible = i == 0; // parameter 1 is invisible
    }
};
} // namespace

TEST(HostParameterFactory, MetaKeys)
{
    OneParameter face;
    // Wraps the given metadata in an entry for parameter 0, so parameter 1 has none.
    auto factoryFor = [&](const char* meta) {
        return nlohmann::json::parse(std::string(R"({"parameters":[{"index":0,"meta":)") + meta + "}]}");
    };
    {
        const auto d = factoryFor(R"({"versionhint":3,"automate":false})");
        GRAPH::JuceAudioParameterFactory f(d);
        auto p = f.parameterFor(face, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->getVersionHint(), 3);
        EXPECT_FALSE(p->isAutomatable());
        // An invisible parameter gets no host parameter, and callers must expect null.
        EXPECT_EQ(f.parameterFor(face, 1), nullptr);
    }
    {
        // Values of the wrong JSON type are not converted: the text "3" leaves the hint at 1, and
        // "no" leaves the parameter automatable.
        const auto d = factoryFor(R"({"versionhint":"3","automate":"no"})");
        GRAPH::JuceAudioParameterFactory f(d);
        auto p = f.parameterFor(face, 0);
        EXPECT_EQ(p->getVersionHint(), 1);
        EXPECT_TRUE(p->isAutomatable());
    }
    {
        // Out-of-range numbers never reach an unchecked conversion.
        const auto d = factoryFor(R"({"versionhint":1e300})");
        GRAPH::JuceAudioParameterFactory f(d);
        EXPECT_EQ(f.parameterFor(face, 0)->getVersionHint(), 1);
        const auto bad = nlohmann::json::parse(R"({"parameters":[{"index":-1e300,"meta":{}}]})");
        GRAPH::JuceAudioParameterFactory g(bad); // prints one line, goes on
        // The entry with the unusable index must not keep parameter 0 from being built.
        EXPECT_NE(g.parameterFor(face, 0), nullptr);
    }
}
