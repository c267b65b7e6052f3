// The browser view with the real helper and WebKit, on a private Xvfb: the test
// page from memory (two ES modules of its own plus the JUCE front-end library),
// native functions, events, 404s, refused navigations, what the window shows,
// and that no browser process outlives its host.

#include "tests/webview/ProcessTools.h"
#include "tests/webview/RecordingView.h"
#include "tests/webview/TestPage.h"
#include "tests/webview/XvfbAndJuce.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

namespace {
using namespace VX;
using namespace std::chrono_literals;

// Runs during static initialisation, before RUN_ALL_TESTS, so the environment is set up before the
// first test and torn down after the last. googletest owns the object, which must not be deleted
// here.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new TestSupport::XvfbAndJuce);

// Must differ from TestPage::background by 8 or more in at least one channel, or near() could not
// tell the bare window from the page.
const juce::Colour windowColour{10, 20, 90};

using TestSupport::waitUntil;

struct Window : juce::Component {
    void paint(juce::Graphics& g) override { g.fillAll(windowColour); }
};

// googletest builds a new fixture for each test, so every test gets its own view and a freshly
// loaded page. Results come back through callbacks, which is why the helpers and tests poll with
// waitUntil instead of reading a value straight after asking for it.
class BrowserView : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT ends SetUp and skips the test body, but TearDown still runs, so TearDown
        // has to cope with a view that was never made.
        ASSERT_TRUE(TestPage::frontEndLibraryFolder().getChildFile("index.js").existsAsFile())
            << "web/node_modules is missing: run scripts/setup.sh";

        // Taken before this test has any window; TearDown compares against it rather than against
        // zero, so errors from earlier tests are not counted here.
        errorsAtStart = TestSupport::windowErrorCount();
        window.setOpaque(true);
        window.setBounds(100, 80, 700, 460);
        window.addToDesktop(0);
        window.setVisible(true);
        window.addAndMakeVisible(holder);
        holder.setBounds(20, 30, 400, 300);

        // Recording starts after the test's own window is shown and before the view is
        // constructed, so it covers the whole time in which the browser could put up a window of
        // its own.
        auto* rootMaps = TestSupport::startRootMapRecorder();
        const auto started = std::chrono::steady_clock::now();
        // As the editor does it: visible, added, navigated, and at zero size until the page asks.
        view = std::make_unique<TestSupport::RecordingView>(
            TestPage::makeOptions(juce::File(QVL_WEBVIEW_HELPER), &requested, &echoed));
        view->setVisible(true);
        // addChildComponent leaves the visible flag alone, so the view arrives already visible;
        // z-order 0 puts it behind any siblings.
        holder.addChildComponent(*view, 0);
        view->goToURL(WebBrowserComponent::getResourceProviderRoot());
        view->setBounds(0, 0, 0, 0);

        ASSERT_TRUE(waitUntil([&] { return !view->finished.isEmpty(); }, 60s)) << "the page did not load";
        const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        std::cout << "[ measure  ] construction to pageFinishedLoading: " << ms << " ms" << std::endl;
        RecordProperty("startup_ms", static_cast<int>(ms));

        // The end of loading does not mean that the page's native call and its fetch have been
        // answered, so both results are polled. The window.testState test gives null instead of a
        // script error while the modules have not run, and isArray comes first because null has no
        // elements to index.
        ASSERT_TRUE(waitUntil([&] {
            const auto s = evaluate("window.testState ? [testState.added, testState.missingStatus] : null");
            return s.isArray() && !s[0].isVoid() && !s[1].isVoid();
        })) << "the page's modules did not run";
        EXPECT_TRUE(waitUntil([&] { return evaluate("document.visibilityState").toString() == "visible"; }))
            << "the page is not visible at zero size";
        view->setBounds(holder.getLocalBounds());
        // The new size reaches the page asynchronously, so the script is repeated until it reports
        // the holder's 400 by 300.
        ASSERT_TRUE(waitUntil([&] {
            return evaluate("[innerWidth, innerHeight]") == juce::var(juce::Array<juce::var>{400, 300});
        })) << "the page did not get the view's size";

        // The browser's window appeared only inside the editor, never on the desktop by itself.
        EXPECT_TRUE(TestSupport::stopRootMapRecorder(rootMaps).empty());
    }

    void TearDown() override
    {
        // The view goes first, while its parent window still exists. X errors arrive
        // asynchronously, so the 200 ms wait, whose condition is never true, gives late ones time
        // to be counted before the comparison.
        view.reset();
        window.removeFromDesktop();
        waitUntil([] { return false; }, 200ms);
        EXPECT_EQ(TestSupport::windowErrorCount(), errorsAtStart) << "X errors from the view's windows";
    }

    // Turns the asynchronous call into a blocking one. A script that throws is recorded as a test
    // failure even inside a polling loop that later succeeds, so polled scripts must be valid from
    // the first attempt, hence forms such as "testState.small || null".
    juce::var evaluate(const juce::String& script)
    {
        // Shared: an answer may still arrive after this call has given up waiting.
        auto result = std::make_shared<std::optional<WebBrowserComponent::EvaluationResult>>();
        view->evaluateJavascript(script, [result](const auto& r) { *result = r; });
        // ADD_FAILURE and EXPECT are used because ASSERT macros need a function that returns void.
        // After a timeout the caller gets a void var, and the test goes on.
        if (!waitUntil([&] { return result->has_value(); }, 30s)) {
            ADD_FAILURE() << "no answer to " << script;
            return {};
        }
        EXPECT_TRUE((*result)->succeeded) << (*result)->error;
        return (*result)->result;
    }

    // The colour on screen at a point of the given component.
    juce::Colour screenColourAt(juce::Component& c, juce::Point<int> local)
    {
        const auto file = juce::File::createTempFile(".png");
        // The page is drawn by another X client, so a snapshot of the JUCE component would not
        // contain it; the whole root window is captured instead.
        const auto cmd = "import -display " + juce::String(std::getenv("DISPLAY")) + " -window root " +
                         file.getFullPathName().quoted();
        EXPECT_EQ(std::system(cmd.toRawUTF8()), 0) << "screenshot failed";
        const auto image = juce::ImageFileFormat::loadFrom(file);
        file.deleteFile();
        // The picture covers the whole screen, so the point must be in screen coordinates. With
        // the window at (100, 80) and the holder at (20, 30), the view's point (200, 150) is pixel
        // (320, 260).
        const auto p = c.localPointToGlobal(local);
        return image.isValid() ? image.getPixelAt(p.x, p.y) : juce::Colour();
    }

    // Whether the screen shows the colour there, once both X clients have painted.
    ::testing::AssertionResult shows(juce::Component& c, juce::Point<int> local, juce::Colour expected)
    {
        juce::Colour seen;
        // Each attempt takes a new screenshot and keeps its colour in seen, so a failure reports
        // the last colour found.
        const bool ok = waitUntil([&] { return near(seen = screenColourAt(c, local), expected); }, 30s);
        if (ok)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "saw " << seen.toDisplayString(false) << ", expected " << expected.toDisplayString(false);
    }

    static bool near(juce::Colour a, juce::Colour b)
    {
        // Each channel may be off by at most 7: a red of 10 matches 17 but not 18. Alpha is
        // ignored.
        return std::abs(a.getRed() - b.getRed()) < 8 && std::abs(a.getGreen() - b.getGreen()) < 8 &&
               std::abs(a.getBlue() - b.getBlue()) < 8;
    }

    Window window;
    juce::Component holder;
    // Holds pointers to requested and echoed, which are declared later and so destroyed earlier.
    // The reset in TearDown ends the view while both still exist.
    std::unique_ptr<TestSupport::RecordingView> view;
    juce::StringArray requested;
    juce::Array<juce::var> echoed;
    int errorsAtStart = 0;
};

TEST_F(BrowserView, PageLoadsItsModulesCallsNativeFunctionsAndGets404ForMissingFiles)
{
    const auto state = evaluate("testState");
    // Comparing the one-line JSON text checks order and element types as well as the values.
    EXPECT_EQ(juce::JSON::toString(state["modules"], true), R"(["util", "main"])");
    EXPECT_EQ(static_cast<double>(state["added"]), 5.0);
    EXPECT_EQ(static_cast<int>(state["missingStatus"]), 404);
    EXPECT_EQ(state["resourceAddress"].toString(), "juce://juce.backend/x.js");

    const auto init = state["init"];
    EXPECT_EQ(juce::JSON::toString(init["vendorName"], true), R"(["KAVRO by Velmarch"])");
    EXPECT_EQ(juce::JSON::toString(init["__juce__platform"], true), R"(["linux"])");
    EXPECT_EQ(juce::JSON::toString(init["__juce__functions"], true), R"(["add", "echo"])");

    for (const auto* path :
         {"/", "/js/main.js", "/js/util.js", "/js/juce/index.js", "/js/juce/check_native_interop.js", "/missing.js"})
        EXPECT_TRUE(requested.contains(path)) << path;

    // Live documents are asked for on every request, never answered from a cache.
    evaluate(R"JS((async () => {
        const counts = [];
        for (let i = 0; i < 3; ++i)
          counts.push((await (await fetch("live.json")).json()).count);
        testState.liveCounts = counts;
      })(), 0)JS");
    // The async script returns 0 at once and leaves its result in testState, so the counts have to
    // be polled. Each fetch is awaited before the next, which makes 1, 2, 3 the only order
    // possible when every request reaches the provider.
    ASSERT_TRUE(waitUntil([&] { return evaluate("testState.liveCounts || null").isArray(); }));
    EXPECT_EQ(juce::JSON::toString(evaluate("testState.liveCounts"), true), "[1, 2, 3]");
}

TEST_F(BrowserView, EventsReachThePageAndAwkwardTextSurvivesTheRoundTrip)
{
    // Quotes, backslashes, line breaks and the two Unicode line separators can end a script string
    // early, and the emoji needs a surrogate pair in UTF-16. Text that escaped its string could
    // set window.hacked, which is checked below.
    const auto tricky =
        juce::String::fromUTF8("quote \" ' back\\slash \\\" CR\r LF\n U+2028 \u2028 U+2029 \u2029 "
                               "emoji 😀 </script><script>window.hacked=1</script> \"); window.hacked=1; (\"");
    view->emitEventIfBrowserIsVisible("testEvent", tricky);
    view->emitEventIfBrowserIsVisible("testEvent", juce::JSON::parse(R"({"n": 2, "list": [1, "b"]})"));

    ASSERT_TRUE(waitUntil([&] { return echoed.size() == 2; })) << "the page did not echo the events";
    EXPECT_EQ(echoed[0].toString(), tricky); // C++ -> page -> C++
    EXPECT_EQ(static_cast<int>(echoed[1]["n"]), 2);

    // The page gets its answer only after the native function has recorded the value, so this
    // third leg needs a wait of its own.
    ASSERT_TRUE(waitUntil([&] { return static_cast<int>(evaluate("testState.echoes.length")) == 2; }));
    EXPECT_EQ(evaluate("testState.echoes[0]").toString(), tricky); // ... -> page again
    EXPECT_EQ(evaluate("typeof window.hacked").toString(), "undefined");

    // Hidden: events are dropped; shown again: they arrive.
    view->setVisible(false);
    view->emitEventIfBrowserIsVisible("testEvent", "while hidden");
    view->setVisible(true);
    view->emitEventIfBrowserIsVisible("testEvent", "after");
    // Had the hidden event been delivered, it would have come first and taken index 2, so finding
    // "after" there shows that it was dropped.
    ASSERT_TRUE(waitUntil([&] { return echoed.size() == 3; }));
    EXPECT_EQ(echoed[2].toString(), "after");
}

TEST_F(BrowserView, NavigationsAndWindowsOutsideTheRootAreRefused)
{
    view->goToURL("https://example.com/");
    // The trailing 0 gives evaluate a plain number instead of the value of the assignment or of
    // window.open.
    evaluate("location.href = 'https://example.com/page'; 0");
    evaluate("window.open('https://example.com/popup'); 0");
    // The braces keep f out of the page's global scope.
    evaluate("{ const f = document.createElement('iframe'); f.src = 'https://example.com/frame'; "
             "document.body.appendChild(f); } 0");

    // At least four, since one attempt may be reported more than once; the loop below then looks
    // for each address.
    ASSERT_TRUE(waitUntil([&] { return view->refused.size() >= 4; })) << view->refused.joinIntoString(", ");
    for (const auto* url :
         {"https://example.com/", "https://example.com/page", "https://example.com/popup", "https://example.com/frame"})
        EXPECT_TRUE(view->refused.contains(url)) << url;

    // Something that must not happen cannot be polled for, so a navigation let through by mistake
    // gets 300 ms to replace the page before the address is read.
    waitUntil([] { return false; }, 300ms);
    EXPECT_EQ(evaluate("location.href").toString(), "juce://juce.backend/");
    EXPECT_EQ(static_cast<double>(evaluate("testState.added")), 5.0); // still the same document

    // Dialogs open no windows and do not block the page: they answer as dismissed.
    EXPECT_EQ(juce::JSON::toString(evaluate("alert('a'); [confirm('b'), prompt('c')]"), true), "[false, null]");
}

TEST_F(BrowserView, TheWindowShowsThePageAndFollowsMovesAndHiding)
{
    // Kept in the view's own coordinates; shows() converts it at each attempt, so it stays right
    // when the holder moves.
    const auto centre = view->getLocalBounds().getCentre();
    EXPECT_TRUE(shows(*view, centre, TestPage::background));

    // An ancestor moves: the page moves with it.
    holder.setTopLeftPosition(200, 100);
    EXPECT_TRUE(shows(*view, centre, TestPage::background)) << "after the holder moved";
    // Window point (30, 40) was (10, 10) inside the holder at (20, 30). The holder now starts at
    // (200, 100), so nothing covers that point any more.
    EXPECT_TRUE(shows(window, {30, 40}, windowColour)) << "where the view was before";

    // Zero size again: no window operation fails; then back.
    const auto errorsBefore = TestSupport::windowErrorCount();
    view->setSize(0, 0);
    waitUntil([] { return false; }, 500ms);
    EXPECT_EQ(TestSupport::windowErrorCount(), errorsBefore) << "X errors at zero size";
    view->setSize(400, 300);
    EXPECT_TRUE(shows(*view, centre, TestPage::background)) << "after zero size";

    // Resized: the page fills the new size.
    view->setSize(360, 260);
    // This point is 10 pixels inside the bottom right corner of the new size.
    EXPECT_TRUE(shows(*view, {350, 250}, TestPage::background)) << "after resizing";

    // Hidden: the window shows through; shown again: the page is back.
    view->setVisible(false);
    EXPECT_TRUE(shows(*view, centre, windowColour)) << "while hidden";
    view->setVisible(true);
    EXPECT_TRUE(shows(*view, centre, TestPage::background)) << "shown again";
}

TEST_F(BrowserView, MouseAndKeyboardReachThePage)
{
    // Must lie on the input field as the test page lays it out. With the holder at (20, 30) and
    // the window at (100, 80), it is screen point (180, 132).
    const auto field = view->localPointToGlobal(juce::Point<int>{60, 22});
    // On Linux the native handle is the X11 window id carried in a pointer, hence the cast to an
    // integer.
    const auto topLevel = reinterpret_cast<unsigned long>(window.getPeer()->getNativeHandle());
    ASSERT_TRUE(TestSupport::click(topLevel, field.x, field.y));
    // Typing has to wait for this, because keys sent before the field has focus would not end up
    // in it.
    ASSERT_TRUE(waitUntil(
        [&] { return evaluate("document.hasFocus() && document.activeElement.id").toString() == "field"; }, 30s))
        << "the click did not focus the page's field";
    EXPECT_GE(static_cast<int>(evaluate("testState.pointerDowns")), 1);

    ASSERT_TRUE(TestSupport::type("abc"));
    EXPECT_TRUE(waitUntil([&] { return evaluate("document.getElementById('field').value").toString() == "abc"; }, 30s))
        << "typed: " << evaluate("document.getElementById('field').value").toString().quoted();
}

TEST_F(BrowserView, ScriptMessagesFromOtherOriginsAreDropped)
{
    // A sandboxed frame has an opaque origin of its own; it must not reach native functions.
    evaluate(R"JS({ window.addEventListener("message", (e) => { testState.frameRan = e.data; });
        const f = document.createElement("iframe");
        f.sandbox = "allow-scripts";
        f.src = "frame.html";
        document.body.appendChild(f); } 0)JS");
    // Shows that the frame's script did run; otherwise the missing echo below would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return evaluate("testState.frameRan || ''").toString() == "frame ran"; }, 30s));

    // A message the page itself sends afterwards arrives; the frame's never did.
    evaluate("window.__JUCE__.backend.emitEvent('__juce__invoke', { name: 'echo', params: ['from the page'], resultId: "
             "98 }); 0");
    ASSERT_TRUE(waitUntil([&] { return echoed.contains("from the page"); }, 30s));
    EXPECT_FALSE(echoed.contains("from the frame"));
}

// A call whose message is larger than the plug-in takes fails in the page, at once
// and without reaching the plug-in; the page's calls go on working.
TEST_F(BrowserView, ANativeCallTooLargeToSendFailsInThePage)
{
    evaluate(R"JS(testState.large = null;
        testEcho("x".repeat(5 * 1024 * 1024)).then(() => { testState.large = "answered"; },
                                                  (e) => { testState.large = "failed: " + e.message; }); 0)JS");
    // Both outcomes store a string over the initial null, so the wait ends whether the call
    // succeeds or fails, and the next check tells which.
    ASSERT_TRUE(waitUntil([&] { return evaluate("testState.large").isString(); }, 30s)) << "the call never settled";
    EXPECT_TRUE(evaluate("testState.large").toString().startsWith("failed: the call of echo was too large"))
        << evaluate("testState.large").toString();
    EXPECT_TRUE(echoed.isEmpty());

    evaluate("testEcho('small').then((r) => { testState.small = r; }); 0");
    EXPECT_TRUE(waitUntil([&] { return evaluate("testState.small || null").toString() == "small"; }, 30s));
}

//==============================================================================
struct Probe {
    FILE* out = nullptr;
    // Stays -1 until start() has read it; the destructor relies on that.
    int pid = -1;
    double loadedMs = 0;
    int helper = -1;

    // The probe and its browser get an empty home folder of their own. (JUCE asks
    // gsettings for the desktop theme, whose dconf cache would land there too.)
    bool start(bool gpu, const juce::File& home)
    {
        // The shell puts the command in the background and prints its process id. Because of exec,
        // and because env in turn replaces itself with the probe, that id is the probe's own and
        // not a shell's, so killing it hits the host. The XDG variables are unset because they
        // would override the folders under HOME.
        const auto cmd =
            "exec env -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_CONFIG_HOME GSETTINGS_BACKEND=memory HOME=" +
            home.getFullPathName().quoted().toStdString() + " " + QVL_WEBVIEW_PROBE + " " + QVL_WEBVIEW_HELPER +
            (gpu ? "" : " --no-gpu") + " & echo $!";
        out = popen(cmd.c_str(), "r");
        // Reads the shell's line first, then blocks until the probe reports or the pipe closes.
        // For "4711" followed by "loaded 812.5 helper 4720", pid is 4711, loadedMs 812.5 and
        // helper 4720. If the second read fails, pid is already set, so the destructor can still
        // end the probe.
        return out != nullptr && std::fscanf(out, "%d", &pid) == 1 &&
               std::fscanf(out, " loaded %lf helper %d", &loadedMs, &helper) == 2;
    }
    ~Probe()
    {
        // The check matters: kill with -1 would signal every process this user may signal, and
        // with 0 the test's own process group.
        if (pid > 0)
            kill(pid, SIGKILL); // normally already killed by the test
        if (out != nullptr)
            pclose(out);
    }
};

TEST(BrowserProcesses, KillingTheHostEndsTheHelperAndItsWebKitProcesses)
{
    for (const bool gpu : {true, false}) {
        // Only supplies an unused name; the folder is created under it below and removed at the
        // end of the round.
        const juce::TemporaryFile homeName;
        const auto home = homeName.getFile();
        ASSERT_TRUE(home.createDirectory());
        Probe probe;
        ASSERT_TRUE(probe.start(gpu, home)) << "the probe did not load its page";
        // Must be listed while the host is alive: once it dies, its children get another parent
        // and can no longer be found from its id.
        const auto browser = TestSupport::descendantsOf(probe.pid);
        ASSERT_FALSE(browser.empty());

        // PSS divides shared pages among the processes using them, so its sum is meaningful; the
        // RSS sum counts a shared page once for each process.
        long totalKiB = 0, totalRssKiB = 0;
        std::cout << "[ measure  ] " << (gpu ? "GPU compositing on" : "GPU compositing off")
                  << ": start-up to pageFinishedLoading " << probe.loadedMs << " ms" << std::endl;
        for (int pid : browser) {
            const auto kib = TestSupport::pssKiB(pid), rss = TestSupport::rssKiB(pid);
            totalKiB += kib;
            totalRssKiB += rss;
            std::cout << "[ measure  ]   " << pid << " " << TestSupport::commandOf(pid) << " PSS " << kib / 1024
                      << " MiB, RSS " << rss / 1024 << " MiB" << std::endl;
        }
        std::cout << "[ measure  ]   browser processes together: PSS " << totalKiB / 1024 << " MiB, RSS "
                  << totalRssKiB / 1024 << " MiB (host: PSS " << TestSupport::pssKiB(probe.pid) / 1024 << " MiB)"
                  << std::endl;

        // SIGKILL cannot be caught, so the host runs no clean-up code and the browser processes
        // have to end without its help.
        kill(probe.pid, SIGKILL);
        const auto killed = std::chrono::steady_clock::now();
        bool allGone = false;
        // The 5 ms poll bounds how finely the shutdown time is measured. A plain sleep will do, as
        // the processes watched are not driven from this thread.
        while (std::chrono::steady_clock::now() - killed < 10s) {
            allGone = std::none_of(browser.begin(), browser.end(), TestSupport::isAlive);
            if (allGone)
                break;
            std::this_thread::sleep_for(5ms);
        }
        const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - killed).count();
        std::cout << "[ measure  ]   all " << browser.size() << " browser processes gone " << ms << " ms after the kill"
                  << std::endl;
        // Not an ASSERT, so the disk check and the removal of the folder still happen when a
        // process survives.
        EXPECT_TRUE(allGone);

        // Nothing of the browser's (cache, storage, cookies) was written to disk;
        // an empty ~/.cache folder may be created.
        const auto written = home.findChildFiles(juce::File::findFiles, true);
        juce::StringArray names;
        for (const auto& f : written)
            names.add(f.getRelativePathFrom(home));
        EXPECT_TRUE(names.isEmpty()) << names.joinIntoString(", ");
        home.deleteRecursively();
    }
}
} // namespace
