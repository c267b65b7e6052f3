// The editor's rows in the opt-in HTML log. The test program runs with a data
// folder in which "log.html" exists before it starts, so logging is on.
#include "editor/QVLAudioEditor.h"
#include "plugin/HtmlLog.h"
#include "tests/editor/EditorTestSupport.h"
#include "tests/editor/FakePage.h"

#include <gtest/gtest.h>

namespace {
using namespace QvlEditorTest;

[[maybe_unused]] auto* const juceEnvironment = ::testing::AddGlobalTestEnvironment(new JuceEnvironment);

juce::String logText() { return VX::getLogFile().loadFileAsString(); }

TEST(EditorLog, RowsOfTheWindowTheBridgeAndTheStatistics)
{
    ASSERT_TRUE(VX::isLogEnabled()) << "run with log.html in " << VX::getAppDataFolder().getFullPathName();

    auto processor = makeProcessor();
    processor->prepareToPlay(48000.0, 512);
    juce::AudioProcessor::TrackProperties track;
    track.name = "Mix bus";
    processor->updateTrackProperties(track);

    FakePage page;
    ++processor->openEditorCount;
    auto editor =
        std::make_unique<QVLAudioEditor>(*processor, processor->getCoreObject(),
                                         VX::WebBrowserComponent::Options{}.withHelperSocket(page.takeViewSocket()));
    editor->stopTimer();
    page.attach(editor->getWebView());
    EXPECT_TRUE(logText().contains("Initialised interface"));
    EXPECT_TRUE(logText().contains("Resized interface: 0 0 1100 679"));
    EXPECT_EQ(logText().indexOf("Resized interface"), logText().lastIndexOf("Resized interface"))
        << "the window is sized once";

    page.call("setParamValue", juce::Array<juce::var>{2, 90});
    EXPECT_TRUE(logText().contains("Changed param #2"));
    EXPECT_FALSE(logText().contains("Changed param #9"));
    page.call("setParamValue", juce::Array<juce::var>{9, 1});
    EXPECT_FALSE(logText().contains("Changed param #9")) << "a refused call logs nothing";

    EXPECT_EQ(page.request("/lib/js/ace/ace.js").status, 404);
    EXPECT_TRUE(logText().contains("Failed to load resource lib/js/ace/ace.js"));

    // Blocks processed: one statistics line, and the statistics start again.
    juce::AudioBuffer<float> buffer(4, 512);
    juce::MidiBuffer midi;
    for (int i = 0; i < 3; ++i) {
        buffer.clear();
        buffer.setSample(1, 10, 0.5f);
        processor->processBlock(buffer, midi);
    }
    editor->timerCallback();
    const auto text = logText();
    EXPECT_TRUE(text.contains("Processed 3 buffers:\t {512, 512} samples in {4, 4} channels, peaks [")) << text;
    auto& stats = processor->blockPath.blockStats;
    EXPECT_EQ(stats.minBlockSize.load(), 2147483647);
    EXPECT_EQ(stats.maxBlockSize.load(), 0);
    EXPECT_EQ(stats.minChannelCount.load(), 2147483647);
    EXPECT_EQ(stats.maxChannelCount.load(), 0);
    EXPECT_EQ(stats.maxOutputPeak[0].load(), -100.0f);
    // No block since: no line (it could only show the values the statistics start from).
    const auto lines = logText().length();
    editor->timerCallback();
    EXPECT_FALSE(logText().contains("{2147483647, 0} samples")) << logText();
    EXPECT_EQ(logText().length(), lines);
    // The next block brings the next line, with the count kept since the prepare.
    processor->processBlock(buffer, midi);
    editor->timerCallback();
    EXPECT_TRUE(logText().contains("Processed 4 buffers:\t {512, 512} samples in {4, 4} channels")) << logText();

    // The timer coming round while the audio thread is halfway through recording a
    // block (its sizes stored, its channel count not yet): no line of half a block; the
    // line comes with the rest of it.
    const auto before = logText().length();
    stats.minBlockSize.store(256);
    stats.maxBlockSize.store(256);
    editor->timerCallback();
    EXPECT_EQ(logText().length(), before) << logText();
    stats.minChannelCount.store(4);
    stats.maxChannelCount.store(4);
    editor->timerCallback();
    EXPECT_TRUE(logText().contains("Processed 4 buffers:\t {256, 256} samples in {4, 4} channels")) << logText();
    EXPECT_FALSE(logText().contains("2147483647")) << logText();

    editor.reset();
    EXPECT_TRUE(logText().contains("Deregistered editor"));
    EXPECT_TRUE(logText().contains("Mix bus"));
    EXPECT_TRUE(logText().contains("Released interface"));
}
} // namespace
