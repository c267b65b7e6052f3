// The editor with its page played by the test: window size, native functions and
// their effect on the processor, events and their payloads, the draw document, the
// resource provider and the open-editor count.
#include "editor/PageArguments.h"
#include "editor/QVLAudioEditor.h"
#include "editor/ResourceProvider.h"
#include "plugin/HostSeam.h"
#include "resources/BinaryData.h"
#include "tests/editor/EditorTestSupport.h"
#include "tests/editor/FakePage.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <juce_osc/juce_osc.h>

#include <map>
#include <thread>

namespace {
using namespace QvlEditorTest;

[[maybe_unused]] auto* const juceEnvironment = ::testing::AddGlobalTestEnvironment(new JuceEnvironment);

struct HostScope {
    explicit HostScope(VX::HostKind kind) { VX::setHostOverride(VX::HostInfo{kind, false, "Test", {}}); }
    ~HostScope() { VX::setHostOverride(std::nullopt); }
};

template <typename... Values> juce::Array<juce::var> args(const Values&... values)
{
    juce::Array<juce::var> a;
    (a.add(juce::var(values)), ...);
    return a;
}

// The product's editor with its embedded resources replaced by a small table.
class EditorWithPageFiles : public QVLAudioEditor {
public:
    using QVLAudioEditor::QVLAudioEditor;
    std::map<std::string, std::string> files{
        {"QVL_html", "<!doctype html><title>t</title>"}, {"VX_css", "body{}"},
        {"check_native_interop_js", "export {}"},        {"Coolvetica_woff", "wOFF"},
        {"tween_esm_js", "export const T = 1;"},
    };
    mutable std::vector<std::string> lookedUp;

protected:
    const char* findEmbeddedResource(const char* name, int& size) const override
    {
        lookedUp.emplace_back(name);
        const auto it = files.find(name);
        size = it != files.end() ? static_cast<int>(it->second.size()) : 0;
        return it != files.end() ? it->second.data() : nullptr;
    }
};

class Editor : public ::testing::Test {
protected:
    void SetUp() override { processor = makeProcessor(); }

    void TearDown() override
    {
        close();
        processor.reset();
    }

    // Opens the window as the processor's editor factory does, with the page played
    // by the test; the editor's own timer is stopped and ticked by hand.
    void open()
    {
        page = std::make_unique<FakePage>();
        ++processor->openEditorCount;
        editor = std::make_unique<EditorWithPageFiles>(
            *processor, processor->getCoreObject(),
            VX::WebBrowserComponent::Options{}.withHelperSocket(page->takeViewSocket()));
        EXPECT_TRUE(editor->isTimerRunning());
        EXPECT_EQ(editor->getTimerInterval(), 47);
        editor->stopTimer();
        page->attach(editor->getWebView());
    }

    void close()
    {
        editor.reset();
        page.reset();
    }

    void prepare(double rate = 48000.0, int block = 512) { processor->prepareToPlay(rate, block); }

    void processOneBlock(float level = 0.0f, int samples = 512)
    {
        juce::AudioBuffer<float> buffer(4, samples);
        buffer.clear();
        for (int c = 0; c < 4; ++c)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(c), level, samples);
        juce::MidiBuffer midi;
        processor->processBlock(buffer, midi);
    }

    float normalisedValue(int index) const { return processor->getParameters()[index]->getValue(); }

    std::unique_ptr<QVLAudioProcessor> processor;
    std::unique_ptr<FakePage> page;
    std::unique_ptr<EditorWithPageFiles> editor;
};

//==============================================================================
TEST_F(Editor, PageStartsWithIdentityAndFunctionsAndIsServedFromTheRoot)
{
    open();
    EXPECT_EQ(page->navigate.text, "juce://juce.backend/");

    // The initialisation data travels inside the start-up script as a JSON literal.
    const auto& script = page->init.text;
    auto pos = script.find("JSON.parse(\"");
    ASSERT_NE(pos, std::string::npos);
    pos += std::string("JSON.parse(").size();
    const auto literal = readStringLiteral(script, pos);
    ASSERT_TRUE(literal.has_value());
    const auto data = juce::JSON::parse(juce::String::fromUTF8(literal->c_str()));
    EXPECT_EQ(data["vendorName"][0].toString(), "KAVRO by Velmarch");
    EXPECT_EQ(data["productName"][0].toString(), "Quenvale ZUZUZOR");
    EXPECT_EQ(data["productVersion"][0].toString(), "1.0.0");
    EXPECT_EQ(data["productBuildNumber"][0].toString(), "5");
    EXPECT_EQ(data["productBuildTimestamp"][0].toString(), "1772620535");
    EXPECT_EQ(
        juce::JSON::toString(data["__juce__functions"], true),
        R"(["setParamValue", "setSettingValue", "getPluginState", "setUIState", "setState", "checkForUpdate", "openProductURL"])");

    // The first request is for the root, which is the page.
    const auto root = page->request("/");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.mimeType, "text/html");
    EXPECT_EQ(root.body, "<!doctype html><title>t</title>");
}

TEST_F(Editor, WindowSizeFollowsTheStoredHeightWithinLimits)
{
    open();
    EXPECT_EQ(editor->getWidth(), 1100);
    EXPECT_EQ(editor->getHeight(), 679);
    EXPECT_EQ(processor->uiHeight.load(), 679);
    EXPECT_TRUE(editor->isResizable());
    EXPECT_EQ(editor->getWebView().getWidth(), 0); // until the page asks for its state

    // "ui_h" from the page: stored, then the window is sized from it.
    const struct {
        juce::var height;
        int minW, maxW, minH, maxH;
    } cases[] = {
        {5000, 1920, 1920, 1186, 1186},                                       // brought to the largest size
        {2147483647, 1920, 1920, 1186, 1186},                                 // no overflow on the way
        {1e300, 1920, 1920, 1186, 1186},      {100, 452, 452, 279, 279},      // raised to the smallest
        {800, 1294, 1294, 800, 800},          {0, 1100, 1100, 679, 679},      // default again
        {-7, 1100, 1100, 679, 679},           {"tall", 1100, 1100, 679, 679}, // not a number: 0
        {679, 1100, 1100, 679, 679},                                          // the default height: the default size
    };
    for (const auto& c : cases) {
        EXPECT_EQ(page->call("setSettingValue", args("ui_h", c.height)).toString(), "true");
        const int w = editor->getWidth(), h = editor->getHeight();
        EXPECT_GE(w, c.minW) << c.height.toString();
        EXPECT_LE(w, c.maxW) << c.height.toString();
        EXPECT_GE(h, c.minH) << c.height.toString();
        EXPECT_LE(h, c.maxH) << c.height.toString();
        EXPECT_GE(w, 452);
        EXPECT_GE(h, 279);
        EXPECT_NEAR(static_cast<double>(w) / h, 1.618034, 0.01) << c.height.toString();
        EXPECT_EQ(processor->uiHeight.load(), h) << "the window's height is what is stored";
    }

    // An unknown key changes nothing and still answers.
    EXPECT_EQ(page->call("setSettingValue", args("ui_w", 300)).toString(), "true");
    EXPECT_EQ(editor->getHeight(), 679);

    // A state saved now holds the height.
    juce::MemoryBlock saved;
    processor->getStateInformation(saved);
    EXPECT_EQ(static_cast<int>(juce::JSON::parse(saved.toString())["ui_h"]), 679);

    // Sizes a host or a drag of the window's corner proposes: the smallest, the default
    // and the largest stay as they are; others are brought to the ratio.
    const struct {
        int width, height, keptWidth, keptHeight;
    } proposed[] = {{452, 279, 452, 279}, {1100, 679, 1100, 679}, {1920, 1186, 1920, 1186}, {2400, 1186, 1920, 1186}};
    for (const auto& p : proposed) {
        editor->setBoundsConstrained(editor->getBounds().withSize(p.width, p.height));
        EXPECT_EQ(editor->getWidth(), p.keptWidth) << p.width << " x " << p.height;
        EXPECT_EQ(editor->getHeight(), p.keptHeight) << p.width << " x " << p.height;
    }
}

TEST_F(Editor, SetParamValueSetsTheHostParameterAndTheChangeComesBack)
{
    prepare();
    open();
    ASSERT_EQ(processor->getParameters().size(), 6);

    EXPECT_EQ(page->call("setParamValue", args(2, 90)).toString(), "true");
    EXPECT_FLOAT_EQ(normalisedValue(2), 0.75f); // Orientation: -180 … 180
    processOneBlock();
    const auto changes = page->take("juce::param");
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(static_cast<int>(changes.back()["id"]), 2);
    EXPECT_DOUBLE_EQ(static_cast<double>(changes.back()["value"]), 90.0);

    // Values arrive as numbers or as text, as the page's buttons send them.
    page->call("setParamValue", args(3, "1"));
    EXPECT_FLOAT_EQ(normalisedValue(3), 1.0f);

    // An index with no parameter changes nothing.
    std::vector<float> before;
    for (int i = 0; i < 6; ++i)
        before.push_back(normalisedValue(i));
    for (const auto& index : {juce::var(6), juce::var(-1), juce::var(1000000),
                              juce::var(static_cast<juce::int64>(4294967298)) /* would wrap to 2 */, juce::var(-1e300)})
        EXPECT_FALSE(static_cast<bool>(page->call("setParamValue", args(index, 0.5))));
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(normalisedValue(i), before[static_cast<std::size_t>(i)]) << i;

    // No arguments: parameter 0 to its range start.
    page->call("setParamValue", args(0, 1));
    EXPECT_NE(normalisedValue(0), 0.0f);
    page->call("setParamValue");
    EXPECT_EQ(normalisedValue(0), 0.0f);
}

// The page is outside input: the host is only ever told normalised values within
// 0 … 1, anything that is no finite number is refused, and bad documents and deeply
// nested messages are dropped without harm.
TEST_F(Editor, PageArgumentsAreCheckedBeforeTheyReachTheHost)
{
    struct Told : juce::AudioProcessorListener {
        std::vector<float> values;
        void audioProcessorParameterChanged(juce::AudioProcessor*, int, float v) override { values.push_back(v); }
        void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
    } told;
    prepare();
    open();
    processor->addListener(&told);

    // Volume (-18 … 18 dB): values outside the range are held at its ends.
    for (const auto& [value, normalised] : {std::pair{juce::var(19.0), 1.0f},
                                            {juce::var(-19.0), 0.0f},
                                            {juce::var(1e30), 1.0f},
                                            {juce::var("-1e30"), 0.0f},
                                            {juce::var(" 6 "), 2.0f / 3.0f}}) {
        EXPECT_EQ(page->call("setParamValue", args(5, value)).toString(), "true") << value.toString();
        EXPECT_NEAR(normalisedValue(5), normalised, 1e-6f) << value.toString();
    }
    const float before = normalisedValue(5);
    auto* object = new juce::DynamicObject();
    for (const auto& value :
         {juce::var("NaN"), juce::var("inf"), juce::var("-Infinity"), juce::var("1e999"), juce::var("abc"),
          juce::var("1.5x"), juce::var(""), juce::var(std::numeric_limits<double>::quiet_NaN()),
          juce::var(std::numeric_limits<double>::infinity()), juce::var(object),
          juce::var(juce::Array<juce::var>{1})}) {
        EXPECT_FALSE(static_cast<bool>(page->call("setParamValue", args(5, value)))) << value.toString();
        EXPECT_EQ(normalisedValue(5), before) << value.toString();
    }
    ASSERT_FALSE(told.values.empty());
    for (const float v : told.values)
        EXPECT_TRUE(v >= 0.0f && v <= 1.0f) << v;
    processor->removeListener(&told);

    // Documents that could not be saved and restored are refused; the good one stays.
    const auto layout = juce::JSON::parse(R"({"routing": [1, 0], "states": [1, 1], "gains": [1, 1],
        "highCutFrequency": [-1, -1], "coordinates": [30, 0, -30, 0]})");
    ASSERT_EQ(page->call("setState", args(layout)).toString(), "true");
    ASSERT_EQ(page->call("setUIState", args(layout)).toString(), "true");
    for (const char* bad :
         {"[1, 2]", "\"text\"", "3",
          R"({"routing": [0], "states": [1], "gains": [1], "highCutFrequency": [-1], "coordinates": [null, 0]})"}) {
        const auto doc = juce::JSON::fromString(bad);
        EXPECT_FALSE(static_cast<bool>(page->call("setState", args(doc)))) << bad;
        if (juce::String(bad).startsWith("{"))
            continue;
        EXPECT_FALSE(static_cast<bool>(page->call("setUIState", args(doc)))) << bad;
    }
    EXPECT_EQ(juce::JSON::toString(processor->pluginData.state.get(), true), juce::JSON::toString(layout, true));
    EXPECT_EQ(juce::JSON::toString(processor->pluginData.uiState.get(), true), juce::JSON::toString(layout, true));

    // A message nested 100 000 deep (the framework's reader recursed until the stack
    // overflowed) is dropped, and a 20-digit number is read without overflow.
    page->postFromPage(juce::String::repeatedString("[", 100000));
    page->postFromPage("{\"eventId\": \"__juce__invoke\", \"payload\": {\"name\": \"setParamValue\", "
                       "\"params\": [5, 12345678901234567890], \"resultId\": 99}}");
    EXPECT_EQ(page->call("setParamValue", args(5, 0)).toString(), "true");
    EXPECT_NEAR(normalisedValue(5), 0.5f, 1e-6f);
}

TEST_F(Editor, GetPluginStateSizesTheViewAndAnswersTheNamedParameters)
{
    prepare();
    open();
    auto state = page->call("getPluginState");
    EXPECT_EQ(editor->getWebView().getBounds(), editor->getLocalBounds());
    ASSERT_TRUE(state.isObject());
    EXPECT_EQ(
        juce::JSON::toString(state, true),
        R"({"isBypassed": false, "track": {"name": "", "numOutputChannels": 2, "numInputChannels": 4}, "settings": {}, "uiState": null, "state": null, "params": []})");

    state = page->call("getPluginState", args("Volume", "No such thing", "Mode", "Volume"));
    const auto* params = state["params"].getArray();
    ASSERT_NE(params, nullptr);
    ASSERT_EQ(params->size(), 3);
    const auto& volume = params->getReference(0);
    EXPECT_EQ(volume["name"].toString(), "Volume");
    EXPECT_EQ(static_cast<int>(volume["id"]), 5);
    EXPECT_EQ(volume["unit"].toString(), "dB");
    EXPECT_LT(static_cast<double>(volume["min"]), static_cast<double>(volume["max"]));
    EXPECT_DOUBLE_EQ(static_cast<double>(volume["value"]), processor->getCoreObject().getParameterValue(5));
    const auto& mode = params->getReference(1);
    EXPECT_EQ(mode["name"].toString(), "Mode");
    EXPECT_EQ(static_cast<int>(mode["id"]), 0);
    EXPECT_EQ(mode["unit"].toString(), "");
    EXPECT_EQ(static_cast<int>(params->getReference(2)["id"]), 5);
}

// A height the window cannot take, from the page's resize handle or from a saved
// state, is brought within its limits before the window is sized (and painted): a huge
// window on screen used to crash the host when its image was allocated.
TEST_F(Editor, HeightsBeyondWhatTheWindowCanShowAreBroughtWithinItsLimits)
{
    open();
    editor->addToDesktop(0);
    editor->setVisible(true);
    for (const juce::var& height : {juce::var(20000), juce::var(1000000), juce::var(2147483647), juce::var(1e300)}) {
        EXPECT_EQ(page->call("setSettingValue", args("ui_h", height)).toString(), "true");
        editor->repaint();
        pump(50);
        EXPECT_LE(editor->getWidth(), 1920) << height.toString();
        EXPECT_LE(editor->getHeight(), 1186) << height.toString();
        EXPECT_EQ(processor->uiHeight.load(), editor->getHeight()) << height.toString();
    }
    editor->removeFromDesktop();
    close();

    processor->uiHeight = 30000; // as a saved state may hold it
    open();
    editor->addToDesktop(0);
    editor->setVisible(true);
    pump(50);
    EXPECT_LE(editor->getHeight(), 1186);
    EXPECT_EQ(processor->uiHeight.load(), editor->getHeight());
    editor->removeFromDesktop();
}

// Every native function takes time in proportion to what it is given, and one call can
// ask for only so much: the state the page asks for at start-up, with a large stored
// document and as many names as a call may carry, comes back at once (the answer's
// JSON text used to be built by appending to a string that was copied whole each time,
// and each name was compared by a new text); a call with more names is refused whole
// (100000 names used to keep the message thread for minutes).
TEST_F(Editor, GetPluginStateAnswersInProportionToItsNamesAndRefusesTooMany)
{
    prepare();
    open();
    juce::String numbers;
    {
        juce::MemoryOutputStream out;
        out << "{\"list\": [";
        for (int i = 0; i < 100000; ++i)
            out << (i ? "," : "") << (i % 1000);
        out << "]}";
        numbers = out.toString();
    }
    const auto document = juce::JSON::parse(numbers);
    ASSERT_TRUE(processor->setUIState(document));

    for (const int count : {VX::maxRequestedNames, VX::maxRequestedNames + 1, 2500, 10000, 100000}) {
        juce::Array<juce::var> names;
        for (int i = 0; i < count; ++i)
            names.add(i % 2 == 0 ? "Volume" : "No such thing");
        const auto start = std::chrono::steady_clock::now();
        const auto state = page->call("getPluginState", names);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("  getPluginState with %d names and a %d-byte document: %s in %.3f s\n", count,
                    static_cast<int>(numbers.getNumBytesAsUTF8()), state.isObject() ? "answered" : "refused", seconds);

        if (count > VX::maxRequestedNames) {
            EXPECT_TRUE(state.isBool() && !static_cast<bool>(state)) << count;
            continue;
        }
        ASSERT_TRUE(state.isObject());
        EXPECT_EQ(juce::JSON::toString(state["uiState"], true), juce::JSON::toString(document, true));
        const auto* params = state["params"].getArray();
        ASSERT_NE(params, nullptr);
        // Every second name is a parameter's, and each is answered.
        ASSERT_EQ(params->size(), count / 2);
        EXPECT_EQ(static_cast<int>(params->getReference(count / 2 - 1)["id"]), 5);
    }
}

TEST_F(Editor, PageDocumentsOutliveTheWindowAndOnlyARestoreSendsThem)
{
    prepare();
    open();
    const auto uiState = juce::JSON::parse(R"({"view": "3d", "zoom": 1.5})");
    const auto layout = juce::JSON::parse(R"({"routing": [1, 0, 2, 3], "states": [1, 1, 1, 0],
        "gains": [1, 0.5, 1, 1], "highCutFrequency": [-1, -1, 8000, -1],
        "coordinates": [30, 0, -30, 0, 110, 0, -110, 0], "layoutName": "Quad"})");
    EXPECT_EQ(page->call("setUIState", args(uiState)).toString(), "true");
    EXPECT_EQ(page->call("setState", args(layout)).toString(), "true");

    // The layout applies to the audio path at once.
    const auto arrays = processor->getRoutingArrays();
    ASSERT_EQ(arrays.size, 4);
    EXPECT_EQ(arrays.routing[0], 1);
    EXPECT_EQ(arrays.states[3], 0);
    EXPECT_FLOAT_EQ(arrays.gains[1], 0.5f);
    EXPECT_FLOAT_EQ(arrays.highCutFrequency[2], 8000.0f);

    // The page's own documents are not sent back to it.
    processor->trackData.changed.store(false);
    editor->timerCallback();
    EXPECT_TRUE(page->take("juce::state").empty());

    // A new window answers with what the previous page sent.
    close();
    open();
    const auto state = page->call("getPluginState");
    EXPECT_EQ(juce::JSON::toString(state["uiState"], true), juce::JSON::toString(uiState, true));
    EXPECT_EQ(juce::JSON::toString(state["state"], true), juce::JSON::toString(layout, true));

    // A host restore is sent once, on the next tick.
    juce::MemoryBlock saved;
    processor->getStateInformation(saved);
    processor->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    editor->timerCallback();
    editor->timerCallback();
    const auto restored = page->take("juce::state");
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(juce::JSON::toString(restored[0]["state"], true), juce::JSON::toString(layout, true));
    EXPECT_EQ(juce::JSON::toString(restored[0]["uiState"], true), juce::JSON::toString(uiState, true));
}

// What the page did right before its window closed is kept: a burst of value
// changes, a layout and a window height sent without waiting for the answers, then
// the window closed before the message loop runs again. Closed once the view has
// read them all from its socket (none handled yet), and at once, with some still in
// the socket. After the close the processor and a save hold the last of each.
TEST_F(Editor, WhatThePageSentBeforeTheWindowClosedIsKept)
{
    prepare();
    for (const bool readFirst : {true, false})
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE((readFirst ? "read, " : "at once, ") + std::to_string(round));
            open();
            const int last = -170 + 30 * round;              // Orientation: -180 … 180
            for (int value = 180; value >= last; value -= 5) // a knob turned down
                page->callWithoutWaiting("setParamValue", args(2, value));
            const auto layout = juce::JSON::parse(R"({"routing": [)" + juce::String(round % 4) +
                                                  R"(, 0, 2, 3], "states": [1, 1, 1, 1], "gains": [1, 1, 1, 1],
                "highCutFrequency": [-1, -1, -1, -1], "coordinates": [30, 0, -30, 0, 110, 0, -110, 0],
                "layoutName": "Quad"})");
            page->callWithoutWaiting("setState", args(layout));
            const int height = 300 + round;
            page->callWithoutWaiting("setSettingValue", args("ui_h", height));
            if (readFirst) {
                ASSERT_TRUE(page->waitUntilRead());
            }
            const auto windowBefore = editor->getBounds();
            editor.reset();
            page.reset();

            const auto lastNormalised = static_cast<float>(last + 180) / 360.0f;
            EXPECT_FLOAT_EQ(normalisedValue(2), lastNormalised);
            EXPECT_EQ(processor->getRoutingArrays().routing[0], round % 4);
            EXPECT_EQ(processor->uiHeight.load(), height);
            EXPECT_NE(windowBefore.getHeight(), height); // the height came from the page

            juce::MemoryBlock saved;
            processor->getStateInformation(saved);
            auto reopened = makeProcessor();
            reopened->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
            EXPECT_FLOAT_EQ(reopened->getParameters()[2]->getValue(), lastNormalised);
            EXPECT_EQ(juce::JSON::toString(reopened->pluginData.state.get(), true), juce::JSON::toString(layout, true));
            EXPECT_EQ(reopened->uiHeight.load(), height);
        }
}

TEST_F(Editor, TrackAndUpdateReplyAreSentOnceOnTheNextTick)
{
    prepare();
    open();
    editor->timerCallback();
    editor->timerCallback();
    const auto tracks = page->take("juce::track");
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(juce::JSON::toString(tracks[0], true), R"({"name": "", "numOutputChannels": 2, "numInputChannels": 4})");

    juce::AudioProcessor::TrackProperties properties;
    properties.name = "Drums \"bus\" </script>";
    processor->updateTrackProperties(properties);
    editor->timerCallback();
    const auto renamed = page->take("juce::track");
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed[0]["name"].toString(), "Drums \"bus\" </script>");

    // The update reply: parsed, sent once; a reply that is not JSON goes as null.
    processor->onUpdateCheckResult(R"({"status": "success", "data": {"version": "1.1.0", "timestamp": "1800000000"}})");
    editor->timerCallback();
    editor->timerCallback();
    processor->onUpdateCheckResult("<html>busy</html>");
    editor->timerCallback();
    const auto replies = page->take("juce::versioncheck");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]["data"]["version"].toString(), "1.1.0");
    EXPECT_TRUE(replies[1].isVoid());
    EXPECT_TRUE(processor->pluginData.updateCheckReply.get().isEmpty());

    EXPECT_EQ(page->call("checkForUpdate").toString(), "");
}

TEST_F(Editor, EventsAreDroppedWhileTheViewIsHidden)
{
    prepare();
    open();
    editor->getWebView().setVisible(false);
    editor->timerCallback(); // the track change is taken, not kept
    editor->getWebView().setVisible(true);
    editor->timerCallback();
    EXPECT_TRUE(page->take("juce::track").empty());
    EXPECT_FALSE(processor->trackData.changed.load());

    // A finished page load shows the view again.
    editor->getWebView().setVisible(false);
    page->send({MessageType::loadFinished, 0, 0, "juce://juce.backend/", {}});
    page->settle();
    EXPECT_TRUE(editor->getWebView().isVisible());
}

// A head-tracker port that another program holds is said on the page, in words, until
// a tracker of the process binds the freed port.
TEST_F(Editor, DrawDocumentSaysWhenTheHeadTrackerCannotListen)
{
    open();
    juce::DatagramSocket other(false);
    other.setEnablePortReuse(false);
    ASSERT_TRUE(other.bindToPort(0));
    // Another program's socket: no child of this test may keep it open.
    fcntl(other.getRawSocketHandle(), F_SETFD, FD_CLOEXEC);
    const int port = other.getBoundPort();
    EXPECT_FALSE(processor->headTracker.connect(port));
    editor->timerCallback();
    const auto draws = page->take("juce::draw");
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0]["headTracker"]["problem"].toString(),
              "Head tracking is off: UDP port " + juce::String(port) + " is in use by another program.");

    other.shutdown();
    VX::HeadTracker another;
    ASSERT_TRUE(another.connect(port));
    editor->timerCallback();
    const auto after = page->take("juce::draw");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_FALSE(after[0]["headTracker"].hasProperty("problem"));
}

TEST_F(Editor, DrawDocumentCarriesAndClearsTheMeters)
{
    prepare();
    open();
    auto& meters = processor->blockPath;
    meters.inPeaks[0].raise(0.5f);
    meters.inPeaks[31].raise(0.25f);
    meters.outPeaks[1].raise(0.75f);
    meters.limiterState.store(true);
    editor->timerCallback();
    editor->timerCallback(); // the cleared block differs from what was sent
    editor->timerCallback(); // nothing changed
    const auto draws = page->take("juce::draw");
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0]["inPeaks"].size(), 32);
    EXPECT_DOUBLE_EQ(static_cast<double>(draws[0]["inPeaks"][0]), 0.5);
    EXPECT_DOUBLE_EQ(static_cast<double>(draws[0]["inPeaks"][31]), 0.25);
    EXPECT_DOUBLE_EQ(static_cast<double>(draws[0]["outPeaks"][1]), 0.75);
    EXPECT_TRUE(static_cast<bool>(draws[0]["limiterState"]));
    EXPECT_EQ(juce::JSON::toString(draws[0]["headTracker"], true),
              R"({"yaw": 0.0, "pitch": 0.0, "roll": 0.0, "enabled": false})");
    for (const auto& peak : *draws[1]["inPeaks"].getArray())
        EXPECT_EQ(static_cast<double>(peak), 0.0);
    EXPECT_FALSE(static_cast<bool>(draws[1]["limiterState"]));
    EXPECT_EQ(meters.inPeaks[0].peek(), 0.0f);
    EXPECT_FALSE(meters.limiterState.load());

    // The tracker's angles are shown only while the "Head Tracker" parameter is on;
    // turning it on changes "enabled", which is sent, with whole degrees.
    processor->headTracker.oscMessageReceived(juce::OSCMessage("/yaw", (45.6f + 180.0f) / 360.0f));
    processor->headTracker.oscMessageReceived(juce::OSCMessage("/pitch", (-20.4f + 180.0f) / 360.0f));
    editor->timerCallback();
    EXPECT_TRUE(page->take("juce::draw").empty()) << "angles while off change nothing";
    processor->getParameters()[QVLAudioEditor::headTrackerParameter]->setValueNotifyingHost(1.0f);
    editor->timerCallback();
    editor->timerCallback();
    const auto enabled = page->take("juce::draw");
    ASSERT_EQ(enabled.size(), 1u);
    EXPECT_EQ(juce::JSON::toString(enabled[0]["headTracker"], true),
              R"({"yaw": 46.0, "pitch": -20.0, "roll": 0.0, "enabled": true})");

    // A peak that is not a number never equals what was sent.
    meters.inPeaks[2].set(std::numeric_limits<float>::quiet_NaN());
    editor->timerCallback();
    EXPECT_EQ(page->take("juce::draw").size(), 1u);
}

TEST_F(Editor, DrawJsonThroughTheProviderTakesTheChange)
{
    prepare();
    open();
    processor->blockPath.outPeaks[0].raise(0.5f);
    const auto response = page->request("/draw.json");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.mimeType, "application/json");
    const auto doc = juce::JSON::parse(juce::String::fromUTF8(response.body.c_str()));
    EXPECT_DOUBLE_EQ(static_cast<double>(doc["outPeaks"][0]), 0.5);
    EXPECT_EQ(response.body.find('\n'), std::string::npos) << "one line";

    // The cleared meters are the next change; then there is nothing to send.
    const auto cleared = page->request("/draw.json");
    EXPECT_EQ(cleared.status, 200);
    EXPECT_DOUBLE_EQ(
        static_cast<double>(juce::JSON::parse(juce::String::fromUTF8(cleared.body.c_str()))["outPeaks"][0]), 0.0);
    EXPECT_EQ(page->request("/draw.json").status, 404);
    editor->timerCallback();
    EXPECT_TRUE(page->take("juce::draw").empty());
    EXPECT_EQ(page->request("/other.json").status, 404); // no such live document
    EXPECT_EQ(page->request("/package.json").status, 404);
    EXPECT_TRUE(editor->lookedUp.empty()) << "a .json path never reaches the embedded files";

    // Letter case matters: this is a file name, and there is no such file.
    EXPECT_EQ(page->request("/DRAW.JSON").status, 404);
    ASSERT_EQ(editor->lookedUp.size(), 1u);
    EXPECT_EQ(editor->lookedUp[0], "DRAW_JSON");
}

TEST_F(Editor, ProviderServesEmbeddedFilesByNameWithTheirType)
{
    open();
    const struct {
        const char* path;
        const char* mime;
        const char* body;
    } found[] = {
        {"/lib/css/VX.css", "text/css", "body{}"},
        {"/css/VX.css", "text/css", "body{}"},
        {"/lib/js/juce/check_native_interop.js", "text/javascript", "export {}"},
        {"/lib/font/Coolvetica.woff", "", "wOFF"},
        {"/lib/js/tween.esm.js", "text/javascript", "export const T = 1;"},
    };
    for (const auto& f : found) {
        const auto r = page->request(f.path);
        EXPECT_EQ(r.status, 200) << f.path;
        EXPECT_EQ(r.mimeType, f.mime) << f.path;
        EXPECT_EQ(r.body, f.body) << f.path;
    }
    EXPECT_EQ(page->request("/lib/js/ace/ace.js").status, 404);

    // The same provider on the module's real embedded resources.
    ASSERT_GT(BinaryData::getNamedResourceCount(), 0);
    const juce::String file = BinaryData::getNamedResourceOriginalFilename(BinaryData::getNamedResourceName(0));
    QVLAudioEditor plain(*processor, processor->getCoreObject(),
                         VX::WebBrowserComponent::Options{}.withHelperSocket(-2));
    const auto resource = plain.getResource("/any/folder/" + file);
    ASSERT_TRUE(resource.has_value()) << file;
    int size = 0;
    const char* data = BinaryData::getNamedResource(BinaryData::getNamedResourceName(0), size);
    ASSERT_EQ(resource->data.size(), static_cast<std::size_t>(size));
    EXPECT_EQ(std::memcmp(resource->data.data(), data, resource->data.size()), 0);
    EXPECT_EQ(resource->mimeType, VX::mimeTypeForExtension(VX::extensionOfPath(file)));
    EXPECT_FALSE(plain.getResource("/no-such-file.js").has_value());
}

TEST_F(Editor, BypassIsGuessedOnlyInLiveAndBitwig)
{
    prepare(44100.0, 4096); // five blocks: about 464 ms
    {
        HostScope host(VX::HostKind::reaper);
        open();
        EXPECT_FALSE(editor->isBypassDetected());
        const auto last = processor->engineRunner.getLastProcessTime();
        EXPECT_TRUE(editor->estimateBypass(last + 10000)); // the guess itself knows no host
        editor->timerCallback();
        EXPECT_TRUE(page->take("juce::bypass").empty());
        EXPECT_FALSE(static_cast<bool>(page->call("getPluginState")["isBypassed"]));
        close();
    }

    HostScope host(VX::HostKind::abletonLive);
    open();
    EXPECT_TRUE(editor->isBypassDetected());
    const auto last = processor->engineRunner.getLastProcessTime();
    EXPECT_FALSE(editor->estimateBypass(last + 464));
    EXPECT_TRUE(editor->estimateBypass(last + 465));

    // The host stops calling: bypassed on the next tick after the bound; back on
    // the tick after a processed block.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    editor->timerCallback();
    EXPECT_TRUE(static_cast<bool>(page->call("getPluginState")["isBypassed"]));
    processOneBlock(0.0f, 4096);
    // (a long bound from here on, so that a slow machine still ticks within it)
    processor->engineRunner.setSampleRate(2048.0);
    editor->timerCallback();
    const auto guesses = page->take("juce::bypass");
    ASSERT_EQ(guesses.size(), 2u);
    EXPECT_TRUE(static_cast<bool>(guesses[0]["isBypassed"]));
    EXPECT_FALSE(static_cast<bool>(guesses[1]["isBypassed"]));

    // Small blocks: at least 10 ms.
    processor->engineRunner.prepare(48000.0, 64);
    processor->engineRunner.touchProcessTime();
    const auto now = processor->engineRunner.getLastProcessTime();
    EXPECT_FALSE(editor->estimateBypass(now + 10));
    EXPECT_TRUE(editor->estimateBypass(now + 11));
}

TEST_F(Editor, ClosingCountsDownButNeverBelowZero)
{
    open();
    EXPECT_EQ(processor->openEditorCount.load(), 1);
    close();
    EXPECT_EQ(processor->openEditorCount.load(), 0);

    open();
    processor->openEditorCount.store(0);
    close();
    EXPECT_EQ(processor->openEditorCount.load(), 0);
}

TEST_F(Editor, ProductPageOpensOnlyTheConfiguredStoreAddress)
{
    open();
    juce::StringArray opened;
    VX::JuceAudioEditor::setURLOpener([&](const juce::URL& url) {
        opened.add(url.toString(true));
        return true;
    });

    VX::JuceAudioEditor::setProductStoreHost({});
    EXPECT_EQ(page->call("openProductURL", args("https://elsewhere.example/")).toString(), "");
    EXPECT_TRUE(opened.isEmpty()) << "no store host: nothing is opened";

    VX::JuceAudioEditor::setProductStoreHost("store.example.com");
    page->call("openProductURL", args("https://elsewhere.example/", "file:///etc/passwd"));
    EXPECT_EQ(opened, juce::StringArray({"https://store.example.com/get/qvl/"}));

    // A setting that is more than a host name is not used.
    for (const char* bad : {"https://store.example.com", "store.example.com/x", "evil.example?x=", "a b",
                            "store.example.com:99999", "user@store.example.com"}) {
        VX::JuceAudioEditor::setProductStoreHost(bad);
        EXPECT_EQ(VX::JuceAudioEditor::getProductPageURL(), "") << bad;
    }
    VX::JuceAudioEditor::setProductStoreHost("store.example.com:8443");
    EXPECT_EQ(VX::JuceAudioEditor::getProductPageURL(), "https://store.example.com:8443/get/qvl/");

    VX::JuceAudioEditor::setProductStoreHost({});
    VX::JuceAudioEditor::setURLOpener({});
}

TEST(EditorStatistics, LineFormat)
{
    EXPECT_EQ(VX::JuceAudioEditor::statisticsLine(12, 256, 512, 2, 4, 0.527f, 0.05f),
              "Processed 12 buffers:\t {256, 512} samples in {2, 4} channels, peaks [0.52, 0.05]");
    EXPECT_EQ(VX::JuceAudioEditor::statisticsLine(3, 2147483647, 0, 2147483647, 0, -100.0f, -100.0f),
              "Processed 3 buffers:\t {2147483647, 0} samples in {2147483647, 0} channels, peaks [-100.00, -100.00]");
    EXPECT_EQ(VX::JuceAudioEditor::statisticsLine(1, 1, 1, 1, 1, 1.999f, 2.0f),
              "Processed 1 buffers:\t {1, 1} samples in {1, 1} channels, peaks [1.99, 2.00]");
    EXPECT_TRUE(VX::JuceAudioEditor::statisticsLine(-1, 1, 1, 1, 1, 0.0f, 0.0f).startsWith("Processed ? buffers:"));
}
} // namespace
