// The product's editor in a real window on a private Xvfb, with the browser helper
// and WebKit: a tiny page calls native functions through the view and answers an
// event, and the processor sees the effects.
#include "editor/QVLAudioEditor.h"
#include "editor/WebViewHelperProcess.h"
#include "resources/BinaryData.h"
#include "tests/editor/EditorTestSupport.h"
#include "tests/webview/ProcessTools.h"
#include "tests/webview/XvfbAndJuce.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <map>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
using namespace std::chrono_literals;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new QvlEditorTest::JuceEnvironment);

template <typename Pred> bool waitUntil(Pred pred, std::chrono::milliseconds timeout = 60s)
{
    return VX::TestSupport::waitUntil(pred, timeout);
}

// Calls native functions the way JUCE's front-end library does, and answers the
// track event by storing what it saw as the layout state.
constexpr const char* testPage = R"HTML(<!doctype html>
<html><body style="background:#123"><script>
const backend = window.__JUCE__.backend;
let nextId = 1;
function call(name, ...params) {
  return new Promise((resolve) => {
    const id = nextId++;
    const token = backend.addEventListener("__juce__complete", (reply) => {
      if (reply.promiseId !== id) return;
      backend.removeEventListener(token);
      resolve(reply.result);
    });
    backend.emitEvent("__juce__invoke", { name: name, params: params, resultId: id });
  });
}
backend.addEventListener("juce::track", (track) => call("setState", { trackInputs: track.numInputChannels }));
call("getPluginState", "Volume").then(async (state) => {
  await call("setParamValue", 2, 90);
  await call("setUIState", { volumeId: state.params[0].id, vendor: window.__JUCE__.initialisationData.vendorName[0] });
});
</script></body></html>)HTML";

class EditorWithTestPage : public QVLAudioEditor {
public:
    using QVLAudioEditor::QVLAudioEditor;

protected:
    const char* findEmbeddedResource(const char* name, int& size) const override
    {
        if (juce::String(name) != "QVL_html")
            return QVLAudioEditor::findEmbeddedResource(name, size);
        size = static_cast<int>(std::strlen(testPage));
        return testPage;
    }
};

std::unique_ptr<QVLAudioProcessor> makePreparedProcessor()
{
    auto p = QvlEditorTest::makeProcessor();
    p->prepareToPlay(48000.0, 512);
    return p;
}

TEST(EditorWindow, ThePageCallsNativeFunctionsAndAnswersEvents)
{
    auto processor = makePreparedProcessor();
    ++processor->openEditorCount; // as the editor factory does
    auto editor = std::make_unique<EditorWithTestPage>(*processor, processor->getCoreObject());
    editor->setTopLeftPosition(40, 40);
    editor->addToDesktop(0);
    editor->setVisible(true);

    ASSERT_TRUE(waitUntil([&] { return processor->pluginData.uiState.get().hasProperty("volumeId"); }))
        << "the page did not call back";
    const auto uiState = processor->pluginData.uiState.get();
    EXPECT_EQ(static_cast<int>(uiState["volumeId"]), 5);
    EXPECT_EQ(uiState["vendor"].toString(), "KAVRO by Velmarch");
    EXPECT_FLOAT_EQ(processor->getParameters()[2]->getValue(), 0.75f);
    EXPECT_EQ(editor->getWebView().getBounds(), editor->getLocalBounds()) << "the page's state request sizes the view";
    EXPECT_EQ(editor->getLocalBounds(), juce::Rectangle<int>(0, 0, 1100, 679));

    // A prepare makes the editor send the track, which the loaded page answers.
    processor->trackData.changed.store(true);
    ASSERT_TRUE(waitUntil([&] { return processor->pluginData.state.get().hasProperty("trackInputs"); }))
        << "the page did not receive the track";
    EXPECT_EQ(static_cast<int>(processor->pluginData.state.get()["trackInputs"]), 4);

    editor.reset();
    EXPECT_EQ(processor->openEditorCount.load(), 0);
}

TEST(EditorWindow, TheProcessorOpensTheProductEditor)
{
    auto processor = makePreparedProcessor();
    std::unique_ptr<juce::AudioProcessorEditor> editor(processor->createEditor());
    EXPECT_NE(dynamic_cast<QVLAudioEditor*>(editor.get()), nullptr);
    EXPECT_EQ(processor->openEditorCount.load(), 1);
    editor->addToDesktop(0);
    editor->setVisible(true);
    EXPECT_TRUE(waitUntil([&] { return dynamic_cast<QVLAudioEditor&>(*editor).getWebView().getHelperProcessId() > 0; }))
        << "the bundled helper runs";
    editor.reset();
    EXPECT_EQ(processor->openEditorCount.load(), 0);

    // Opened again, the editor has the size it was closed with: the default one too.
    editor.reset(processor->createEditor());
    EXPECT_EQ(editor->getLocalBounds(), juce::Rectangle<int>(0, 0, 1100, 679));
    editor.reset();
}
TEST(EditorWindow, TheEmbeddedPageStartsAndAsksForThePluginState)
{
    // The page and its npm packages (web/node_modules, from scripts/setup.sh) are part of the module.
    for (const char* name : {"QVL_html", "index_js"}) {
        int size = 0;
        ASSERT_NE(BinaryData::getNamedResource(name, size), nullptr) << name << " is not embedded";
    }
    auto processor = makePreparedProcessor();
    std::unique_ptr<juce::AudioProcessorEditor> editor(processor->createEditor());
    editor->setTopLeftPosition(40, 40);
    editor->addToDesktop(0);
    editor->setVisible(true);
    auto& view = dynamic_cast<QVLAudioEditor&>(*editor).getWebView();
    EXPECT_TRUE(waitUntil([&] { return view.getWidth() > 0; })) << "the page never asked for the plug-in state";
    EXPECT_EQ(view.getBounds(), editor->getLocalBounds());
}

// The processes this program has left: with it as the subreaper of its descendants,
// a browser process whose parent ended is still found among its children. Those
// that have ended are reaped; Xvfb is not counted.
std::vector<std::string> remainingBrowserProcesses()
{
    std::vector<std::string> left;
    for (const int pid : VX::TestSupport::descendantsOf(getpid())) {
        const auto name = VX::TestSupport::commandOf(pid);
        if (name == "Xvfb")
            continue;
        if (!VX::TestSupport::isAlive(pid)) {
            waitpid(pid, nullptr, WNOHANG);
            continue;
        }
        const auto stat = VX::TestSupport::procFile(pid, "stat");
        const auto close = stat.rfind(')');
        const char state = close != std::string::npos && stat.size() > close + 2 ? stat[close + 2] : '?';
        left.push_back(std::to_string(pid) + " " + name + " " + state);
    }
    return left;
}

// Signals every process this program has started but Xvfb (the browser's).
void signalBrowserProcesses(int signal)
{
    for (const int pid : VX::TestSupport::descendantsOf(getpid()))
        if (VX::TestSupport::commandOf(pid) != "Xvfb")
            kill(pid, signal);
}

// A host's window that editors are opened in, with the program as the subreaper of
// its descendants (a browser process whose parent ended is still found).
struct HostWithEditors {
    HostWithEditors()
    {
        EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        window.setBounds(40, 40, 1100, 679);
        window.addToDesktop(0);
        window.setVisible(true);
    }
    ~HostWithEditors() { prctl(PR_SET_CHILD_SUBREAPER, 0); }

    std::unique_ptr<QVLAudioProcessor> processor = makePreparedProcessor();
    juce::Component window;
};

// Closing the editor returns at once at any moment of the browser helper's life,
// from just spawned (its toolkit and WebKit still being set up) to showing the page,
// and leaves no process behind: the helper and WebKit's processes all end. The
// editor sits in a window of the host's, as in a host, which deletes it.
TEST(EditorWindow, ClosingAtAnyMomentReturnsAtOnceAndLeavesNoProcess)
{
    HostWithEditors host;
    auto& processor = host.processor;
    auto& hostWindow = host.window;
    for (const int openMs : {50, 200, 600, 1500}) {
        SCOPED_TRACE(std::to_string(openMs) + " ms after opening");
        std::unique_ptr<juce::AudioProcessorEditor> editor(processor->createEditor());
        hostWindow.addAndMakeVisible(*editor);
        waitUntil([] { return false; }, std::chrono::milliseconds(openMs));
        const int helper = dynamic_cast<QVLAudioEditor&>(*editor).getWebView().getHelperProcessId();
        ASSERT_GT(helper, 0);

        // The helper is held still, as on a machine too loaded to run it: a close that
        // waits on it to end by itself would wait (up to its deadline) however fast the
        // machine; one that does not never looks twice.
        ASSERT_EQ(kill(helper, SIGSTOP), 0);
        const auto waitsBefore = VX::WebViewHelperProcess::waitsForHelpersToEnd();
        const auto closing = std::chrono::steady_clock::now();
        editor.reset();
        const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closing).count();
        std::cout << "[ measure  ] closed " << openMs << " ms after opening in " << ms << " ms" << std::endl;
        EXPECT_EQ(VX::WebViewHelperProcess::waitsForHelpersToEnd(), waitsBefore) << "the close waited on the helper";

        // The plug-in reaps its helper as soon as it has ended, with no editor opening
        // after it: no zombie stays under the host (this program reaps only the
        // helper's own children, below).
        EXPECT_TRUE(waitUntil([&] { return !juce::File("/proc/" + juce::String(helper)).exists(); }, 20s))
            << "the ended helper " << helper << " was not reaped ("
            << (VX::TestSupport::isAlive(helper) ? "still running" : "a zombie") << ")";

        std::vector<std::string> left;
        EXPECT_TRUE(waitUntil([&] { return (left = remainingBrowserProcesses()).empty(); }, 20s))
            << "left running: " << ::testing::PrintToString(left);
    }
}

// Nothing of an editor outlives its closing by more than a second: neither the
// helper nor WebKit's network and web processes, whatever stage of its start the
// editor was closed in, over fifty editors opened and closed in one host. Every
// other time the browser's processes are held still at the closing, as on a machine
// too loaded to run them: they are ended, not left to notice by themselves that
// their connections have closed.
TEST(EditorWindow, NoProcessOfAnEditorOutlivesItsClosingByASecond)
{
    HostWithEditors host;
    auto& processor = host.processor;
    auto& hostWindow = host.window;
    constexpr int openTimesMs[] = {50, 300, 800, 1500, 2500};
    std::vector<std::string> failures;
    double longestMs = 0.0;
    int slowerThanAFifth = 0;
    for (std::size_t cycle = 0; cycle < 50; ++cycle) {
        const int openMs = openTimesMs[cycle % std::size(openTimesMs)];
        std::unique_ptr<juce::AudioProcessorEditor> editor(processor->createEditor());
        hostWindow.addAndMakeVisible(*editor);
        waitUntil([] { return false; }, std::chrono::milliseconds(openMs));
        if (cycle % 2 == 1)
            signalBrowserProcesses(SIGSTOP);
        const auto closing = std::chrono::steady_clock::now();
        editor.reset();
        std::vector<std::string> left;
        // A second in all, the count of those that took longer than a fifth of it aside.
        bool gone = waitUntil([&] { return (left = remainingBrowserProcesses()).empty(); }, 200ms);
        if (!gone) {
            ++slowerThanAFifth;
            gone = waitUntil([&] { return (left = remainingBrowserProcesses()).empty(); }, 800ms);
        }
        longestMs = std::max(
            longestMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closing).count());
        if (!gone)
            failures.push_back("cycle " + std::to_string(cycle) + ", closed " + std::to_string(openMs) +
                               " ms after opening: " + ::testing::PrintToString(left));
        // What stayed is not counted again.
        signalBrowserProcesses(SIGKILL);
        waitUntil([&] { return remainingBrowserProcesses().empty(); }, 30s);
    }
    std::cout << "[ measure  ] processes of an editor ran 0.2 s after " << slowerThanAFifth
              << " of 50 closings, 1 s after " << failures.size() << "; the last ended at most " << longestMs
              << " ms after its closing" << std::endl;
    EXPECT_TRUE(failures.empty()) << failures.size() << " of 50 closings left processes for a second:\n"
                                  << ::testing::PrintToString(failures);
}

// A window whose page cannot be shown says why and what to do, and the plug-in
// goes on working: for a helper that is missing and one whose libraries are (a
// stand-in that ends as the dynamic loader does when WebKitGTK is not installed).
TEST(EditorWindow, WithoutAWorkingBrowserHelperTheWindowSaysWhatIsMissing)
{
    const auto dir = juce::File::createTempFile("qvl-helper");
    ASSERT_TRUE(dir.createDirectory());
    const auto noLibraries = dir.getChildFile("quenvale-webview-helper");
    ASSERT_TRUE(noLibraries.replaceWithText(
        "#!/bin/sh\necho 'error while loading shared libraries: libwebkit2gtk-4.1.so.0' >&2\nexit 127\n", false, false,
        "\n"));
    ASSERT_TRUE(noLibraries.setExecutePermission(true));

    const struct {
        juce::File helper;
        const char* says;
    } cases[] = {
        {dir.getChildFile("missing/quenvale-webview-helper"), "is missing. Reinstall the plug-in"},
        {noLibraries, "Install the WebKitGTK runtime"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        auto processor = makePreparedProcessor();
        QVLAudioEditor editor(*processor, processor->getCoreObject(),
                              VX::WebBrowserComponent::Options{}.withHelperExecutable(c.helper));
        editor.addToDesktop(0);
        editor.setVisible(true);
        ASSERT_TRUE(waitUntil([&] { return editor.getBrowserProblem().isNotEmpty(); }, 30s));
        EXPECT_TRUE(editor.getBrowserProblem().contains(c.says)) << editor.getBrowserProblem();

        // The text is on screen: the window is not just black.
        const auto shot = editor.createComponentSnapshot(editor.getLocalBounds());
        int lit = 0;
        for (int y = 0; y < shot.getHeight(); y += 2)
            for (int x = 0; x < shot.getWidth(); x += 2)
                lit += shot.getPixelAt(x, y).getBrightness() > 0.3f ? 1 : 0;
        EXPECT_GT(lit, 200);

        // The plug-in still processes blocks.
        juce::AudioBuffer<float> buffer(2, 256);
        buffer.clear();
        juce::MidiBuffer midi;
        processor->processBlock(buffer, midi);
        EXPECT_GT(processor->processedBlockCount.load(), 0);
    }
    dir.deleteRecursively();
}
} // namespace
