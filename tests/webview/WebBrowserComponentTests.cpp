// The browser view's side of the protocol, with the helper faked over a socket
// pair: bootstrap script, resource dispatch, native functions, events, navigation
// and the helper going away. Generated JavaScript runs in Node.js where it matters.

#include "editor/WebBrowserComponent.h"
#include "tests/webview/NodeRunner.h"
#include "tests/webview/RecordingView.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
using namespace VX;
using namespace VX::WebViewProtocol;
using namespace std::chrono_literals;

// Keeps JUCE's message manager alive from before the first test until after the last. Resetting it
// in TearDown shuts JUCE down while main is still running, not during static destruction.
struct JuceEnvironment : ::testing::Environment {
    void SetUp() override { juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { juce.reset(); }
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};
// The initialiser of this global registers the environment before the tests are run. GoogleTest
// takes ownership of the object, so nothing here deletes it.
const auto* const juceEnvironment = ::testing::AddGlobalTestEnvironment(new JuceEnvironment);

// Runs the message loop on the calling thread for ms milliseconds. Work the view has queued for
// the message thread gets its turn here, so tests that wait for a callback must call this in a
// loop.
void pump(int ms = 5) { juce::MessageManager::getInstance()->runDispatchLoopUntil(ms); }

// The helper's end of the socket.
class FakeHelper {
public:
    // Takes ownership of the descriptor.
    explicit FakeHelper(int socket) : fd(socket) {}
    ~FakeHelper() { closeSocket(); }

    void closeSocket()
    {
        if (fd >= 0)
            close(fd);
        // Marks the descriptor as closed, so the destructor does not close the same number again
        // after a test has called closeSocket.
        fd = -1;
    }

    void send(const Message& m) { sendBytes(encode(m)); }

    void sendBytes(const std::string& bytes)
    {
        // MSG_NOSIGNAL turns a closed peer into a failed assertion instead of a SIGPIPE that ends
        // the test process. The socket blocks, so a frame larger than its buffer needs the other
        // end to be read meanwhile; this call does not run the message loop. A failed ASSERT
        // leaves this function only, and the test carries on.
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // Every message the view sent until it closed its end.
    std::vector<Message> readToEnd()
    {
        // Blocks without running the message loop, so call it once the view has closed its end. A
        // return of 0 ends the loop, EINTR is retried, and another error ends it with what had
        // arrived. Complete frames are decoded afterwards.
        std::vector<Message> out;
        char buffer[65536];
        for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) != 0;)
            if (n > 0)
                decoder.feed(buffer, static_cast<std::size_t>(n));
            else if (errno != EINTR)
                break;
        while (auto m = decoder.next())
            out.push_back(std::move(*m));
        return out;
    }

    // The next message from the view, running the message loop while waiting.
    std::optional<Message> next(std::chrono::milliseconds timeout = 5s)
    {
        // Bounds the wait, but the decoder is asked first on each round, so a message already
        // buffered is returned even when the time is up.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // One recv can bring several frames; those left over from an earlier call are handed
            // out before the socket is read again.
            if (auto m = decoder.next())
                return m;
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            pump();
            char buffer[65536];
            pollfd p{fd, POLLIN, 0};
            // Polling with a zero timeout keeps recv from blocking, which would stop the message
            // loop the view depends on. If the view has closed its end, recv returns 0 and the
            // outer loop runs on until the deadline.
            while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
                const auto n = recv(fd, buffer, sizeof(buffer), 0);
                if (n <= 0)
                    break;
                decoder.feed(buffer, static_cast<std::size_t>(n));
            }
        }
    }

    // Takes the next message whatever its type, so an unexpected one in between fails the check
    // and is used up. On a timeout the failure is recorded and a default Message returned, so the
    // caller goes on with empty fields.
    Message expect(MessageType type)
    {
        auto m = next();
        EXPECT_TRUE(m.has_value()) << "nothing arrived, expected type " << int(type);
        if (!m.has_value())
            return {};
        EXPECT_EQ(int(m->type), int(type));
        return *m;
    }

    // Runs the message loop for about 150 ms, so queued work has a chance to produce a message.
    // Tests also use it to let the view handle what was just sent.
    void expectSilence() { EXPECT_FALSE(next(150ms).has_value()); }

private:
    int fd;
    // Shared by next and readToEnd, and keeps an incomplete frame until its remaining bytes
    // arrive.
    FrameDecoder decoder;
};

WebBrowserComponent::Resource textResource(const char* body, const char* mime)
{
    WebBrowserComponent::Resource r;
    // Stops at the terminator and leaves it out, so the body cannot contain a zero byte.
    for (const char* p = body; *p != 0; ++p)
        r.data.push_back(static_cast<std::byte>(*p));
    r.mimeType = mime;
    return r;
}

// Builds the payload that answers a native call. It is compared as generated script text, so the
// properties are set in the order in which the view writes them. The returned var owns the object
// by reference count.
juce::var completion(int promiseId, const juce::var& result)
{
    auto* o = new juce::DynamicObject();
    o->setProperty("promiseId", promiseId);
    o->setProperty("result", result);
    return juce::var(o);
}

// Connects a real view to a FakeHelper in the same process. Tests call open first, then commitPage
// when events or answers are to reach the page. The view is declared after the helper and so is
// destroyed first, while the helper's end is still open.
class ViewWithFakeHelper : public ::testing::Test {
protected:
    // A test that opens a second time resets the view first, because assigning the new helper
    // closes the old socket while the old view would still be using it.
    void open(WebBrowserComponent::Options options)
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        helper = std::make_unique<FakeHelper>(sv[1]);
        view = std::make_unique<TestSupport::RecordingView>(options.withHelperSocket(sv[0]));
        view->setVisible(true);
        // init has to be the first message the view sends; it is kept because its text is the
        // bootstrap script that several tests run in Node.js.
        init = helper->expect(MessageType::init);
    }

    // A message as the page's own document sends it.
    Message scriptMessage(const juce::String& json)
    {
        // Puts the current view's key in front of the JSON, as the bootstrap script does in the
        // page. The key is read at each call, so the result belongs to the view that is open now.
        return {MessageType::scriptMessage, 0, 0, (view->getMessageKey() + json).toStdString(), {}};
    }

    // Tells the view that the document exists; until then it holds back events for the page.
    void commitPage() { helper->send({MessageType::loadCommitted, 0, 0, "juce://juce.backend/", {}}); }

    WebBrowserComponent::Options standardOptions()
    {
        // productVersion is given twice on purpose: values under one name collect into an array,
        // here ["1.0.0",2]. "twice" completes two times and "later" not at all, which leaves its
        // completion in keptCompletion for the test to call. The lambdas capture the fixture, so
        // the options must not outlive it.
        return WebBrowserComponent::Options{}
            .withNativeIntegrationEnabled()
            .withInitialisationData("vendorName", "KAVRO by Velmarch")
            .withInitialisationData("productVersion", "1.0.0")
            .withInitialisationData("productVersion", 2)
            .withNativeFunction("add",
                                [](const juce::Array<juce::var>& a, auto complete) {
                                    complete(static_cast<double>(a[0]) + static_cast<double>(a[1]));
                                })
            .withNativeFunction("twice",
                                [](const juce::Array<juce::var>&, auto complete) {
                                    complete("first");
                                    complete("second");
                                })
            .withNativeFunction(
                "later", [this](const juce::Array<juce::var>&, auto complete) { keptCompletion = std::move(complete); })
            .withEventListener("pageEvent", [this](const juce::var& payload) { pageEvents.add(payload); });
    }

    std::unique_ptr<FakeHelper> helper;
    std::unique_ptr<TestSupport::RecordingView> view;
    Message init;
    // The completion from the latest call of "later"; another call replaces it.
    WebBrowserComponent::NativeFunctionCompletion keptCompletion;
    juce::Array<juce::var> pageEvents;
};

// A stand-in for the page's window, enough for the bootstrap script.
std::string pageStub(const char* href)
{
    // Making window the global object lets the script's window properties be read as plain globals
    // in Node.js. The URL object supplies the origin that the bootstrap script depends on, and
    // posted collects what would have gone to the native side.
    return std::string("const posted = [];\n"
                       "globalThis.window = globalThis;\n"
                       "window.location = new URL('") +
           href +
           "');\n"
           "window.webkit = { messageHandlers: { qvlBackend: { postMessage: (m) => posted.push(m) } } };\n";
}

//==============================================================================
TEST_F(ViewWithFakeHelper, BootstrapDefinesTheBackendTheFrontEndLibraryExpects)
{
    open(standardOptions());
    if (!TestSupport::haveNode())
        FAIL() << "node is not installed (scripts/setup.sh installs it)";

    // Both listeners hear the first event, only b hears 7 because a has been removed, and nobody
    // hears 8. The emitEvent and postMessage calls then leave two entries in posted.
    const auto script = pageStub("juce://juce.backend/") + init.text + R"JS(
const j = window.__JUCE__;
const got = [];
const a = j.backend.addEventListener("e", (p) => got.push("a:" + JSON.stringify(p)));
const b = j.backend.addEventListener("e", (p) => got.push("b:" + JSON.stringify(p)));
j.backend.emitByBackend("e", '{"x":[1,"\u2028"]}');
j.backend.removeEventListener(a);
j.backend.emitByBackend("e", '7');
j.backend.removeEventListener(b);
j.backend.emitByBackend("e", '8');
j.backend.emitEvent("__juce__invoke", { name: "add", params: [2, 3], resultId: 0 });
j.postMessage("raw");
process.stdout.write(JSON.stringify({ init: j.initialisationData, got, posted }));
)JS";
    const auto out = TestSupport::runNode(script);
    ASSERT_TRUE(out.has_value());
    const auto result = juce::JSON::parse(juce::String::fromUTF8(out->c_str()));

    // Both sides go through the same JSON writer, so spacing cannot make them differ, while the
    // order of the properties still counts.
    EXPECT_EQ(juce::JSON::toString(result["init"], true),
              juce::JSON::toString(
                  juce::JSON::parse(
                      R"({"__juce__platform":["linux"],"__juce__functions":["add","twice","later"],)"
                      R"("__juce__registeredGlobalEventIds":[],"__juce__sliders":[],"__juce__toggles":[],)"
                      R"("__juce__comboBoxes":[],"vendorName":["KAVRO by Velmarch"],"productVersion":["1.0.0",2]})"),
                  true));
    EXPECT_EQ(juce::JSON::toString(result["got"], true),
              juce::JSON::toString(
                  juce::JSON::parse(R"(["a:{\"x\":[1,\"\u2028\"]}","b:{\"x\":[1,\"\u2028\"]}","b:7"])"), true));
    // Every message carries the view's key; the view takes them as the page's.
    ASSERT_EQ(result["posted"].size(), 2);
    const auto key = view->getMessageKey();
    EXPECT_EQ(key.length(), 32);
    ASSERT_TRUE(result["posted"][0].toString().startsWith(key));
    // Cutting off the key leaves plain JSON; with the key in front it would not parse.
    const auto invoke = juce::JSON::parse(result["posted"][0].toString().substring(key.length()));
    EXPECT_EQ(invoke["eventId"].toString(), "__juce__invoke");
    EXPECT_EQ(invoke["payload"]["name"].toString(), "add");
    EXPECT_EQ(result["posted"][1].toString(), key + "raw");

    commitPage();
    // Feeds the text the script really produced back to the view, which ties the script's format
    // to the view's parser. The call add(2, 3) with resultId 0 has to come back as promiseId 0 and
    // result 5.
    helper->send({MessageType::scriptMessage, 0, 0, result["posted"][0].toString().toStdString(), {}});
    EXPECT_EQ(helper->expect(MessageType::evaluate).text,
              WebBrowserComponent::buildEmitScript("__juce__complete", completion(0, 5.0)).toStdString());

    // On any other origin the script leaves the page alone.
    const auto foreign = TestSupport::runNode(pageStub("https://example.com/") + init.text +
                                              "process.stdout.write(typeof window.__JUCE__);");
    // The same script run under another origin must not define window.__JUCE__, so typeof gives
    // "undefined".
    ASSERT_TRUE(foreign.has_value());
    EXPECT_EQ(*foreign, "undefined");
}

TEST_F(ViewWithFakeHelper, ResourcesAreAnsweredOnTheMessageThreadOrAre404)
{
    juce::StringArray asked;
    // Combined with && on each call, so a single call on another thread leaves it false.
    bool onMessageThread = true;
    open(standardOptions().withResourceProvider(
        [&](const juce::String& path) -> std::optional<WebBrowserComponent::Resource> {
            asked.add(path);
            onMessageThread = onMessageThread && juce::MessageManager::getInstance()->isThisTheMessageThread();
            if (path == "/")
                return textResource("<html></html>", "text/html");
            if (path == "/js/main.js")
                return textResource("export {};", "text/javascript");
            if (path == "/font/x.woff")
                return textResource("woff", "");
            return std::nullopt;
        }));

    // The font has an empty MIME type, which must be passed on as it is and not replaced. The last
    // path makes the provider return nullopt, and the view itself supplies the 404 text.
    const struct {
        const char* path;
        std::int64_t status;
        const char* mime;
        const char* body;
    } cases[] = {
        {"/", 200, "text/html", "<html></html>"},
        {"/js/main.js", 200, "text/javascript", "export {};"},
        {"/font/x.woff", 200, "", "woff"},
        {"/missing.js", 404, "text/plain", "Not Found"},
    };
    // Incremented before each request, so the ids run from 101 to 104 and a reply carrying the
    // wrong id is noticed.
    std::uint32_t id = 100;
    for (const auto& c : cases) {
        helper->send({MessageType::resourceRequest, ++id, 0, c.path, {}});
        const auto reply = helper->expect(MessageType::resourceResponse);
        EXPECT_EQ(reply.id, id) << c.path;
        EXPECT_EQ(reply.number, c.status) << c.path;
        EXPECT_EQ(reply.text, c.mime) << c.path;
        EXPECT_EQ(reply.data, c.body) << c.path;
    }
    // The missing path is in the list too: the 404 comes after asking the provider, not instead of
    // it.
    EXPECT_EQ(asked, juce::StringArray({"/", "/js/main.js", "/font/x.woff", "/missing.js"}));
    EXPECT_TRUE(onMessageThread);

    // Without a provider every request is 404.
    view.reset();
    // standardOptions sets no provider, so even the root path has nothing to answer it.
    open(standardOptions());
    helper->send({MessageType::resourceRequest, 1, 0, "/", {}});
    EXPECT_EQ(helper->expect(MessageType::resourceResponse).number, 404);
}

TEST_F(ViewWithFakeHelper, NativeFunctionsAnswerOnceEvenWhenLateOrUnknown)
{
    open(standardOptions());
    commitPage();

    // Sends the message the front-end library would send for name(2, 3); resultId comes back as
    // promiseId in the answer.
    auto invoke = [&](const char* name, int resultId) {
        helper->send(scriptMessage(juce::String("{\"eventId\":\"__juce__invoke\",\"payload\":{\"name\":\"") + name +
                                   "\",\"params\":[2,3],\"resultId\":" + juce::String(resultId) + "}}"));
    };

    invoke("add", 4);
    EXPECT_EQ(helper->expect(MessageType::evaluate).text,
              WebBrowserComponent::buildEmitScript("__juce__complete", completion(4, 5.0)).toStdString());

    // An unknown name is still answered, with a void result, so the page's promise does not stay
    // pending.
    invoke("nonexistent", 5);
    EXPECT_EQ(helper->expect(MessageType::evaluate).text,
              WebBrowserComponent::buildEmitScript("__juce__complete", completion(5, {})).toStdString());

    // The function completes with "first" and then "second"; one answer goes out and the second
    // completion is dropped.
    invoke("twice", 6);
    EXPECT_EQ(helper->expect(MessageType::evaluate).text,
              WebBrowserComponent::buildEmitScript("__juce__complete", completion(6, "first")).toStdString());
    helper->expectSilence();

    // Completed later from another thread: the answer is still delivered.
    invoke("later", 7);
    // Confirms that no answer is sent early, and runs the message loop so that the call has
    // reached "later" before keptCompletion is used.
    helper->expectSilence();
    ASSERT_TRUE(keptCompletion != nullptr);
    // The thread has been joined before the answer is awaited; expect then runs the message loop
    // on this thread until the answer arrives.
    std::thread([c = keptCompletion] { c("done"); }).join();
    EXPECT_EQ(helper->expect(MessageType::evaluate).text,
              WebBrowserComponent::buildEmitScript("__juce__complete", completion(7, "done")).toStdString());

    // Completed after the view has gone: nothing happens.
    invoke("later", 8);
    helper->expectSilence();
    // The copy outlives the view, so calling it must not touch the destroyed object. The pump
    // afterwards gives anything it may have queued the chance to run within this test.
    auto orphan = keptCompletion;
    view.reset();
    orphan("too late");
    pump(50);
}

// A native function's call whose message would be larger than the plug-in takes is
// not sent: its promise is rejected at once, in the page. One just within the limit
// is sent. Should a helper pass such a message on all the same, its frame is skipped
// unread and no native function runs.
TEST_F(ViewWithFakeHelper, APageMessageAboveTheLimitIsNotSentAndItsCallFails)
{
    open(standardOptions());
    if (!TestSupport::haveNode())
        FAIL() << "node is not installed (scripts/setup.sh installs it)";

    // "bytes" reaches the limit with its text alone. "letters" has half as many characters, but
    // each takes two bytes in UTF-8, so it reaches the limit as well; counting characters would
    // let it through. "within" leaves 200 characters for the key and the surrounding JSON.
    const auto script = pageStub("juce://juce.backend/") + init.text +
                        "const limit = " + std::to_string(maxScriptMessageSize) + ";\n" + R"JS(
const j = window.__JUCE__;
// The front-end library's promises, kept and settled as it does.
const promises = new Map();
j.backend.addEventListener("__juce__complete", ({ promiseId, result }) => {
  if (promises.has(promiseId)) { promises.get(promiseId).resolve(result); promises.delete(promiseId); }
});
const call = (resultId, ...params) => new Promise((resolve, reject) => {
  promises.set(resultId, { resolve, reject });
  j.backend.emitEvent("__juce__invoke", { name: "add", params, resultId });
});
const settled = {};
const watch = (name, p) => p.then((r) => { settled[name] = "resolved " + r; },
                                  (e) => { settled[name] = "rejected: " + e.message; });
watch("bytes", call(1, "x".repeat(limit)));
watch("letters", call(2, "\u00e9".repeat(limit / 2))); // fewer letters than the limit, more bytes
watch("within", call(3, "y".repeat(limit - 200)));
setTimeout(() => process.stdout.write(JSON.stringify({ settled, posted: posted.map((m) => m.length) })), 50);
)JS";
    const auto out = TestSupport::runNode(script);
    ASSERT_TRUE(out.has_value());
    const auto result = juce::JSON::parse(juce::String::fromUTF8(out->c_str()));
    for (const auto* name : {"bytes", "letters"})
        EXPECT_TRUE(result["settled"][name].toString().startsWith("rejected: the call of add was too large")) << name;
    // The stub records the message but never answers, so this promise stays open and its name is
    // absent from settled.
    EXPECT_TRUE(result["settled"]["within"].isVoid()) << "answered only by the plug-in";
    ASSERT_EQ(result["posted"].size(), 1);
    // A length above the limit minus 200 shows that the one posted message is the long "within"
    // call.
    EXPECT_GT(static_cast<int>(result["posted"][0]), static_cast<int>(maxScriptMessageSize) - 200);

    commitPage();
    const juce::String call =
        "{\"eventId\":\"__juce__invoke\",\"payload\":{\"name\":\"add\",\"params\":[2,3],\"resultId\":";
    // The padding alone is 5 << 20, or 5,242,880, characters. It sits inside otherwise valid JSON,
    // so size is the reason call 11 gets no answer.
    helper->send(scriptMessage(call + "11, \"padding\":\"" + juce::String::repeatedString("z", 5 << 20) + "\"}}"));
    helper->send(scriptMessage(call + "12}}"));
    // Call 12 being answered first shows both that 11 was dropped and that the decoder found the
    // start of the following frame.
    EXPECT_EQ(helper->expect(MessageType::evaluate).text,
              WebBrowserComponent::buildEmitScript("__juce__complete", completion(12, 5.0)).toStdString());
    helper->expectSilence();
}

TEST_F(ViewWithFakeHelper, EventsWaitForTheDocumentAndAreDroppedWhileHidden)
{
    open(standardOptions());
    view->goToURL(WebBrowserComponent::getResourceProviderRoot());
    helper->expect(MessageType::navigate);

    // Sent during a navigation, these two are kept and must come out in the same order once the
    // document is committed.
    view->emitEventIfBrowserIsVisible("first", 1);
    view->emitEventIfBrowserIsVisible("second", 2);
    helper->expectSilence();

    commitPage();
    EXPECT_EQ(helper->expect(MessageType::evaluate).text,
              WebBrowserComponent::buildEmitScript("first", 1).toStdString());
    EXPECT_EQ(helper->expect(MessageType::evaluate).text,
              WebBrowserComponent::buildEmitScript("second", 2).toStdString());

    view->setVisible(false);
    EXPECT_EQ(helper->expect(MessageType::setVisible).number, 0);
    // Dropped, not queued: after the view is shown again the next evaluate must be "shown", and a
    // held "hidden" would arrive before it.
    view->emitEventIfBrowserIsVisible("hidden", 3);
    helper->expectSilence();

    view->setVisible(true);
    EXPECT_EQ(helper->expect(MessageType::setVisible).number, 1);
    view->emitEventIfBrowserIsVisible("shown", 4);
    EXPECT_EQ(helper->expect(MessageType::evaluate).text,
              WebBrowserComponent::buildEmitScript("shown", 4).toStdString());

    // A new navigation holds events again until its document exists.
    view->goToURL("juce://juce.backend/other.html");
    helper->expect(MessageType::navigate);
    view->emitEventIfBrowserIsVisible("next", 5);
    helper->expectSilence();
    commitPage();
    EXPECT_EQ(helper->expect(MessageType::evaluate).text,
              WebBrowserComponent::buildEmitScript("next", 5).toStdString());
}

TEST_F(ViewWithFakeHelper, NavigationStaysUnderTheResourceRoot)
{
    open(standardOptions());
    for (const char* url : {"https://example.com/", "juce://juce.backendx/", "file:///etc/passwd", "about:blank", ""})
        view->goToURL(url);
    helper->expectSilence();
    EXPECT_EQ(view->refused, juce::StringArray({"https://example.com/", "juce://juce.backendx/", "file:///etc/passwd",
                                                "about:blank", ""}));

    view->goToURL("juce://juce.backend/");
    EXPECT_EQ(helper->expect(MessageType::navigate).text, "juce://juce.backend/");

    helper->send({MessageType::navigationRefused, 0, 0, "https://evil.example/", {}});
    helper->send({MessageType::loadFinished, 0, 0, "juce://juce.backend/", {}});
    // Waits at most 40 rounds of 5 ms. The refusal was sent before loadFinished, so once the
    // latter has been handled the former has been too.
    for (int i = 0; i < 40 && view->finished.isEmpty(); ++i)
        pump();
    EXPECT_EQ(view->refused[view->refused.size() - 1], "https://evil.example/");
    EXPECT_EQ(view->finished, juce::StringArray({"juce://juce.backend/"}));
}

TEST_F(ViewWithFakeHelper, PageMessagesReachListenersOnlyWithNativeIntegration)
{
    open(standardOptions());
    commitPage();
    helper->send(scriptMessage("{\"eventId\":\"pageEvent\",\"payload\":{\"a\":1}}"));
    helper->send(scriptMessage("not json"));
    // Without the key in front, a message is not taken as the page's, even though its JSON is
    // valid and names an event that has a listener.
    helper->send({MessageType::scriptMessage, 0, 0, "{\"eventId\":\"pageEvent\",\"payload\":\"no key\"}", {}});
    helper->send({MessageType::scriptMessage,
                  0,
                  0,
                  "00000000000000000000000000000000{\"eventId\":\"pageEvent\",\"payload\":\"wrong key\"}",
                  {}});
    helper->send(scriptMessage("{\"eventId\":\"unheard\",\"payload\":2}"));
    helper->send(scriptMessage("{\"eventId\":\"pageEvent\",\"payload\":\"</script>\"}"));
    // The second valid event is the last message sent. Had one of the bad messages been accepted,
    // it would have taken index 1 and failed the check of "</script>" below.
    for (int i = 0; i < 40 && pageEvents.size() < 2; ++i)
        pump();
    ASSERT_EQ(pageEvents.size(), 2);
    EXPECT_EQ(static_cast<int>(pageEvents[0]["a"]), 1);
    EXPECT_EQ(pageEvents[1].toString(), "</script>");

    view.reset();
    pageEvents.clear();
    open(standardOptions().withNativeIntegrationEnabled(false));
    // With native integration off there is no bootstrap script, so the page gets no backend
    // object. Page events, native calls and emitted events must then all have no effect, even when
    // the message carries the right key.
    EXPECT_TRUE(init.text.empty());
    commitPage();
    helper->send(scriptMessage("{\"eventId\":\"pageEvent\",\"payload\":1}"));
    helper->send(scriptMessage(
        "{\"eventId\":\"__juce__invoke\",\"payload\":{\"name\":\"add\",\"params\":[1,2],\"resultId\":0}}"));
    view->emitEventIfBrowserIsVisible("x", 1);
    helper->expectSilence();
    EXPECT_TRUE(pageEvents.isEmpty());
}

TEST_F(ViewWithFakeHelper, AHelperThatGoesAwayEndsTheViewCleanly)
{
    open(standardOptions());
    commitPage();
    // Empty until the callback has run, which separates "not answered yet" from an answer that
    // reports failure.
    std::optional<WebBrowserComponent::EvaluationResult> result;

    // Script values arrive as JSON: objects and scalars alike; errors as text.
    const struct {
        // Sent as the number of evaluateResult: nonzero means text is JSON to parse, 0 means it is
        // an error message. expected holds JUCE's one-line formatting, hence the space in {"two":
        // 2}.
        std::int64_t ok;
        const char* text;
        const char* expected;
    } replies[] = {
        {1, "{\"two\":2}", "{\"two\": 2}"},
        {1, "2", "2"},
        {1, "\"juce://juce.backend/\"", "\"juce://juce.backend/\""},
        {0, "ReferenceError", ""},
    };
    for (const auto& reply : replies) {
        // Cleared each time; otherwise the previous answer would end the wait at once.
        result.reset();
        view->evaluateJavascript("script", [&](const auto& r) { result = r; });
        const auto evaluate = helper->expect(MessageType::evaluate);
        // The id from the evaluate message is sent back so that the view can match the answer to
        // its callback.
        helper->send({MessageType::evaluateResult, evaluate.id, reply.ok, reply.text, {}});
        for (int i = 0; i < 40 && !result.has_value(); ++i)
            pump();
        ASSERT_TRUE(result.has_value()) << reply.text;
        EXPECT_EQ(result->succeeded, reply.ok != 0);
        if (reply.ok != 0)
            EXPECT_EQ(juce::JSON::toString(result->result, true), reply.expected);
        else
            EXPECT_EQ(result->error, reply.text);
    }

    result.reset();
    // This evaluation is left pending when the socket closes. Its callback must still run, with
    // succeeded false, so that a caller is not left waiting.
    view->evaluateJavascript("never answered", [&](const auto& r) { result = r; });
    helper->expect(MessageType::evaluate);
    helper->closeSocket();
    // Allows up to 200 rounds of 5 ms, about a second, for the view to notice the closed socket.
    for (int i = 0; i < 200 && view->ended.isEmpty(); ++i)
        pump();
    EXPECT_EQ(view->ended.size(), 1);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->succeeded);
    view->emitEventIfBrowserIsVisible("after", 1); // harmless
}

// Closing the page handles at once the page's calls and events that have reached the
// view, the last of them still in the socket, and nothing else: no answer goes to the
// page, none of the view's own callbacks runs, and a frame cut short is dropped.
TEST_F(ViewWithFakeHelper, ClosingThePageHandlesWhatItSentAndAnswersNothing)
{
    // Collects the arguments "note" was called with, to show which calls ran and in what order.
    juce::Array<juce::var> noted;
    open(standardOptions().withNativeFunction("note", [&](const juce::Array<juce::var>& a, auto complete) {
        noted.add(a[0]);
        complete(true);
    }));
    commitPage();
    // The value is both the parameter and the resultId, so each call can be told apart by one
    // number.
    auto invoke = [&](const char* name, int value) {
        return scriptMessage(juce::String("{\"eventId\":\"__juce__invoke\",\"payload\":{\"name\":\"") + name +
                             "\",\"params\":[" + juce::String(value) + "],\"resultId\":" + juce::String(value) + "}}");
    };
    // Would normally lead to pageFinishedLoading; here it must not, because that is the view's own
    // callback and not something the page sent.
    helper->send({MessageType::loadFinished, 0, 0, "juce://juce.backend/", {}});
    helper->send(invoke("note", 1));
    helper->send(scriptMessage("{\"eventId\":\"pageEvent\",\"payload\":1}"));
    helper->send(invoke("later", 2));
    helper->send(invoke("note", 3));
    // Half of an encoded frame: the view cannot complete it, so note(4) must never run.
    const auto cut = encode(invoke("note", 4));
    helper->sendBytes(cut.substr(0, cut.size() / 2));

    view->closePage();
    // Checked without running the message loop first, so closePage must have handled the calls
    // before it returned. Value 2 is absent because it went to "later".
    EXPECT_EQ(juce::JSON::toString(juce::var(noted), true), "[1, 3]");
    EXPECT_EQ(pageEvents.size(), 1);
    ASSERT_TRUE(keptCompletion != nullptr);
    // A completion called after the page is closed must be ignored just like the immediate ones;
    // the pump lets anything queued show itself.
    keptCompletion("late");
    pump(20);
    EXPECT_TRUE(view->finished.isEmpty());
    EXPECT_TRUE(view->ended.isEmpty());
    // open has already used up init, so any message found here was sent later and counts as a
    // failure. The loop relies on closePage having closed the view's end, since readToEnd waits
    // for that.
    for (const auto& m : helper->readToEnd())
        ADD_FAILURE() << "the view sent message type " << int(m.type) << " after closing the page";
}

TEST(WebBrowserComponent, AMissingHelperIsReportedAndTheViewStillWorks)
{
    TestSupport::RecordingView view(WebBrowserComponent::Options{}.withNativeIntegrationEnabled().withHelperExecutable(
        juce::File("/nonexistent/quenvale-webview-helper")));
    // -1 stands for no running helper process.
    EXPECT_EQ(view.getHelperProcessId(), -1);
    // The report is awaited for up to 100 rounds of 5 ms.
    for (int i = 0; i < 100 && view.ended.isEmpty(); ++i)
        pump();
    ASSERT_EQ(view.ended.size(), 1);
    EXPECT_TRUE(view.ended[0].contains("not found")) << view.ended[0];

    view.setVisible(true);
    view.goToURL(WebBrowserComponent::getResourceProviderRoot());
    view.emitEventIfBrowserIsVisible("x", 1);
    std::optional<WebBrowserComponent::EvaluationResult> result;
    view.evaluateJavascript("1", [&](const auto& r) { result = r; });
    // No message loop runs between the call and this check, so without a helper the callback must
    // have been called before evaluateJavascript returned.
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->succeeded);
}

//==============================================================================
TEST(WebViewEmitScript, AwkwardTextArrivesUnchangedInThePage)
{
    if (!TestSupport::haveNode())
        FAIL() << "node is not installed (scripts/setup.sh installs it)";

    // Mixes characters that need escaping in a script with text that would set window.hacked if
    // the quoting were broken. U+2028 and U+2029 count as line ends in some JavaScript contexts.
    const auto tricky =
        juce::String::fromUTF8("quote \" ' back\\slash CR\r LF\n tab\t U+2028 \u2028 U+2029 \u2029 "
                               "emoji 😀 </script><script>window.hacked=1</script> \"); window.hacked=1; (\" bell\a");
    auto* o = new juce::DynamicObject();
    // The var takes over the object; the raw pointer stays usable for filling it in as long as
    // payload lives.
    juce::var payload(o);
    o->setProperty("name", tricky);
    o->setProperty("list", juce::Array<juce::var>{tricky, 1.5, true, juce::var()});
    // The same text also serves as a property name, since names have to be escaped as well as
    // values.
    o->setProperty(juce::Identifier(tricky), 3);

    // The listener's name is written as a JavaScript escape and the emitted one as the character
    // itself; both mean the same event. The result is printed as hex so that its bytes pass
    // through the process output as plain ASCII.
    const auto script =
        pageStub("juce://juce.backend/") +
        WebBrowserComponent::buildBootstrapScript(WebBrowserComponent::Options{}.withNativeIntegrationEnabled(), "k")
            .toStdString() +
        "\nlet got;\nwindow.__JUCE__.backend.addEventListener('ev\\u2028\"', (p) => { got = p; });\n" +
        WebBrowserComponent::buildEmitScript(juce::String::fromUTF8("ev\u2028\""), payload).toStdString() +
        "\nprocess.stdout.write(Buffer.from(JSON.stringify([got, typeof hacked]), 'utf8').toString('hex'));\n";
    const auto out = TestSupport::runNode(script);
    ASSERT_TRUE(out.has_value());

    juce::MemoryBlock bytes;
    // Turns the hex digits back into the UTF-8 bytes that are then parsed as JSON.
    bytes.loadFromHexString(juce::String(*out));
    const auto result = juce::JSON::parse(bytes.toString());
    const auto got = result[0];
    EXPECT_EQ(result[1].toString(), "undefined");
    EXPECT_EQ(got["name"].toString(), tricky);
    EXPECT_EQ(got["list"][0].toString(), tricky);
    EXPECT_EQ(static_cast<double>(got["list"][1]), 1.5);
    EXPECT_TRUE(static_cast<bool>(got["list"][2]));
    // A void var is written as JSON null and reads back as void.
    EXPECT_TRUE(got["list"][3].isVoid());
    EXPECT_EQ(static_cast<int>(got[juce::Identifier(tricky)]), 3);
}
} // namespace
