// Routing documents, the HTML log, the OSC head tracker and the background requests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include <juce_events/juce_events.h>

#include "plugin/Backend.h"
#include "plugin/DefaultRouting.h"
#include "plugin/HeadTracker.h"
#include "plugin/HtmlLog.h"
#include "plugin/HttpRequest.h"
#include "plugin/QVLAudioProcessor.h"
#include "plugin/RoutingDocument.h"

namespace {

struct JuceEnvironment : ::testing::Environment {
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> init;
    void SetUp() override { init = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { init.reset(); }
};
[[maybe_unused]] auto* const juceEnvironment = ::testing::AddGlobalTestEnvironment(new JuceEnvironment);

// Runs the message loop until the condition holds or the time is up.
template <typename Condition>
bool pumpUntil(Condition condition, int timeoutMs = 3000)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
    while (!condition()) {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    }
    return true;
}

juce::var parse(const char* text) { return juce::JSON::parse(juce::String(text)); }

} // namespace

// ---------------------------------------------------------------------------------
// Built-in routing documents

TEST(RoutingDocumentTest, BuiltInDocumentsForEveryAcceptedInputCount)
{
    EXPECT_EQ(VX::defaultRoutingDocument(1), nullptr);
    EXPECT_EQ(VX::defaultRoutingDocument(33), nullptr);
    EXPECT_STREQ(VX::defaultRoutingDocument(2),
                 R"({"routing":[0,1],"states":[1,1],"gains":[1,1],"highCutFrequency":[-1,-1],"coordinates":[30,0,-30,0]})");
    const float boost = 3.1622776601683795f;
    for (int n = 2; n <= 32; ++n) {
        SCOPED_TRACE(n);
        const auto doc = VX::defaultRouting(n);
        ASSERT_TRUE(doc.has_value());
        const auto& a = doc->arrays;
        ASSERT_EQ(a.size, n);
        ASSERT_EQ(doc->coordinates.size(), static_cast<std::size_t>(2 * n));
        const bool hasLfe = (n % 2 == 0 && n >= 6 && n <= 16) || n == 20 || n == 24;
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(a.routing[i], i);
            EXPECT_EQ(a.states[i], 1);
            const bool lfe = hasLfe && i == 3;
            EXPECT_EQ(a.gains[i], lfe ? boost : 1.0f) << i;
            const bool cut = lfe || (n == 24 && i == 9);
            EXPECT_EQ(a.highCutFrequency[i], cut ? 120.0f : -1.0f) << i;
            EXPECT_LE(std::abs(doc->coordinates[2 * i]), 180.0);
        }
    }
    // Spot checks of coordinates as written.
    const auto six = VX::defaultRouting(6);
    EXPECT_EQ(six->coordinates, (std::vector<double>{30, 0, -30, 0, 0, 0, 0, -15, 110, 0, -110, 0}));
    EXPECT_DOUBLE_EQ(VX::defaultRouting(17)->coordinates[0], 10.58823529411768);
    EXPECT_DOUBLE_EQ(VX::defaultRouting(25)->coordinates[48], -180.0);
    const auto t24 = VX::defaultRouting(24);
    EXPECT_EQ(t24->coordinates[30], 0.0);
    EXPECT_EQ(t24->coordinates[31], 90.0); // input 15 straight above

    // 26 to 32 inputs: the page's default circle, mirrored pairs half a step off front,
    // an odd count closing at the back.
    for (int n = 26; n <= 32; ++n) {
        SCOPED_TRACE(n);
        const auto c = VX::defaultRouting(n)->coordinates;
        const double step = 360.0 / n;
        for (int p = 0; p < n / 2; ++p) {
            EXPECT_NEAR(c[4 * p], step / 2 + p * step, 1e-9);
            EXPECT_NEAR(c[4 * p + 2], -(step / 2 + p * step), 1e-9);
        }
        if (n % 2 == 1)
            EXPECT_EQ(c[2 * (n - 1)], -180.0);
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(c[2 * i + 1], 0.0);
    }
}

TEST(RoutingDocumentTest, PositionsListMirrorsAzimuths)
{
    const auto l = VX::positionsList(VX::defaultRouting(6)->coordinates);
    const double expected[] = {-30, 0, 30, 0, -0.0, 0, -0.0, -15, -110, 0, 110, 0};
    ASSERT_EQ(static_cast<std::uint64_t>(l.length), 12u);
    for (std::size_t i = 0; i < 12; ++i)
        EXPECT_EQ(l[i], expected[i]) << i;
    EXPECT_TRUE(std::signbit(l[4]));
}

TEST(RoutingDocumentTest, ShortArraysReadAsZeroAndBadDocumentsAreRefused)
{
    const auto doc = VX::parseRoutingDocument(
        parse(R"({"routing":[2,3],"states":[1,1],"gains":[0.5],"highCutFrequency":[],"coordinates":[10,0,20,0],"other":1})"));
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->arrays.size, 2);
    EXPECT_EQ(doc->arrays.gains[0], 0.5f);
    EXPECT_EQ(doc->arrays.gains[1], 0.0f);
    EXPECT_EQ(doc->arrays.highCutFrequency[1], 0.0f);

    const char* refused[] = {
        R"({"routing":[0],"states":[1],"gains":[1],"highCutFrequency":[-1]})",                        // no coordinates
        R"({"routing":5,"states":[1],"gains":[1],"highCutFrequency":[-1],"coordinates":[]})",          // not an array
        R"({"routing":[0],"states":[1],"gains":["x"],"highCutFrequency":[-1],"coordinates":[]})",      // not a number
        R"({"routing":[0],"states":[1],"gains":[1],"highCutFrequency":[{}],"coordinates":[]})",
        R"({"routing":[0],"states":[1],"gains":[1e999],"highCutFrequency":[-1],"coordinates":[]})",    // not finite
        R"({"routing":[0],"states":[1],"gains":[1],"highCutFrequency":[-1],"coordinates":[1e999,0]})",
        R"([1,2,3])",
    };
    for (const char* text : refused)
        EXPECT_FALSE(VX::parseRoutingDocument(parse(text)).has_value()) << text;

    // More than 32 inputs.
    juce::Array<juce::var> many;
    for (int i = 0; i < 33; ++i)
        many.add(i);
    auto* o = new juce::DynamicObject();
    for (const char* k : {"routing", "states", "gains", "highCutFrequency"})
        o->setProperty(k, many);
    o->setProperty("coordinates", juce::Array<juce::var>());
    EXPECT_FALSE(VX::parseRoutingDocument(juce::var(o)).has_value());
}

// ---------------------------------------------------------------------------------
// HTML log

class HtmlLogTest : public ::testing::Test {
protected:
    juce::TemporaryFile home{"qvl-home"};
    juce::File folder;
    void SetUp() override
    {
        folder = home.getFile();
        folder.createDirectory();
    }
    void TearDown() override { folder.deleteRecursively(); }
};

TEST_F(HtmlLogTest, DataFolderFollowsTheHomeFolder)
{
    const char* old = std::getenv("HOME");
    const std::string saved = old ? old : "";
    setenv("HOME", folder.getFullPathName().toRawUTF8(), 1);
    const auto logFile = VX::getLogFile();
    if (old)
        setenv("HOME", saved.c_str(), 1);
    EXPECT_EQ(logFile, folder.getChildFile(".config/KAVRO/com.velmarch.qvlmonitor/log.html"));
    EXPECT_EQ(VX::getVersionCode(), "1.0.0.5");
}

TEST_F(HtmlLogTest, NoFileMeansNoLogEver)
{
    const auto file = folder.getChildFile("log.html");
    VX::HtmlLog log(file);
    EXPECT_FALSE(log.isEnabled());
    log.writeHeader("Host");
    log.write("hello", 0, {});
    EXPECT_FALSE(file.exists());

    folder.getChildFile("dir.html").createDirectory();
    EXPECT_FALSE(VX::HtmlLog(folder.getChildFile("dir.html")).isEnabled());
}

TEST_F(HtmlLogTest, RowsAreStyledAndEscaped)
{
    const auto file = folder.getChildFile("log.html");
    file.replaceWithText("old contents\n");
    VX::HtmlLog log(file);
    ASSERT_TRUE(log.isEnabled());
    log.writeHeader("Test Host");
    juce::StringArray rows;
    rows.addLines(file.loadFileAsString().trimEnd());
    ASSERT_EQ(rows.size(), 3);
    EXPECT_TRUE(rows[1].contains(">Quenvale ZUZUZOR v1.0.0.5</div></div>"));
    EXPECT_TRUE(rows[2].contains(">Test Host on "));
    EXPECT_TRUE(rows[2].contains(" x64</div>"));
    // An empty category shows the milliseconds since load, faint and right-aligned.
    EXPECT_TRUE(rows[0].contains("opacity: 0.33; text-align: right;' title='"));

    log.write("<script>alert('x')</script> & more", 6, {});
    log.write("Prepared for Fs = 48.000000 kHz, N = 512", 7, "Track \"1\"");
    rows.clear();
    rows.addLines(file.loadFileAsString().trimEnd());
    ASSERT_EQ(rows.size(), 5);
    EXPECT_EQ(rows[3],
              "<div style='display:flex; flex-direction: row; font-size: 11px; font-family: sans-serif;'>"
              "<div style='width: 8em; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; padding-right: 1em; "
              "color: rgb(255, 50, 00);' title='TOVIK'>TOVIK</div><div style='color: rgb(255, 50, 00);'>"
              "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; more</div></div>");
    EXPECT_TRUE(rows[4].contains("title='Track &quot;1&quot;'>Track &quot;1&quot;</div>"));
    EXPECT_TRUE(rows[4].contains("<div style='color: rgb(230, 0, 0);'>Prepared for Fs"));
    EXPECT_TRUE(file.loadFileAsString().contains("</div></div>\r\n"));
}

// ---------------------------------------------------------------------------------
// Head tracker over OSC (liblo's oscsend on the loopback)

namespace {

int freePort()
{
    juce::DatagramSocket probe(false);
    probe.bindToPort(0);
    return probe.getBoundPort();
}

void oscsend(int port, const char* address, const char* type, const char* value)
{
    const auto cmd = juce::String("oscsend 127.0.0.1 ") + juce::String(port) + " " + address + " " + type + " " + value;
    ASSERT_EQ(std::system(cmd.toRawUTF8()), 0) << cmd;
}

} // namespace

TEST(HeadTrackerTest, AnglesFromOscMessages)
{
    VX::HeadTracker tracker;
    const int port = freePort();
    ASSERT_TRUE(tracker.connect(port));
    int changes = 0;
    tracker.onAnglesChanged = [&] { ++changes; };

    oscsend(port, "/yaw", "f", "0.25");
    EXPECT_TRUE(pumpUntil([&] { return tracker.getYaw() == -90.0f; }));
    oscsend(port, "/multisense/orientation/pitch", "f", "0.75");
    EXPECT_TRUE(pumpUntil([&] { return tracker.getPitch() == 90.0f; }));
    oscsend(port, "/smartrot/roll", "f", "1.0");
    EXPECT_TRUE(pumpUntil([&] { return tracker.getRoll() == 180.0f; }));
    EXPECT_EQ(changes, 3);

    // Ignored: an int argument, a non-finite float, an unknown address.
    oscsend(port, "/roll", "i", "1");
    oscsend(port, "/yaw", "f", "nan");
    oscsend(port, "/yaw", "f", "inf");
    oscsend(port, "/other/yaw2", "f", "0.5");
    oscsend(port, "/pitch", "f", "0.5"); // marker: the ones before have been handled
    EXPECT_TRUE(pumpUntil([&] { return tracker.getPitch() == 0.0f; }));
    EXPECT_EQ(tracker.getRoll(), 180.0f);
    EXPECT_EQ(tracker.getYaw(), -90.0f);
}

TEST(HeadTrackerTest, ASecondTrackerOnTheSamePortStaysSilent)
{
    const int port = freePort();
    VX::HeadTracker first, second;
    ASSERT_TRUE(first.connect(port));
    EXPECT_FALSE(second.connect(port));
    EXPECT_FALSE(second.isConnected());
    oscsend(port, "/yaw", "f", "0.25");
    EXPECT_TRUE(pumpUntil([&] { return first.getYaw() == -90.0f; }));
    EXPECT_EQ(second.getYaw(), 0.0f);
}

// ---------------------------------------------------------------------------------
// Background requests against a local server

namespace {

class LocalServer {
public:
    LocalServer()
    {
        const auto script = juce::File(QVL_SOURCE_DIR).getChildFile("tests/plugin/http_test_server.py");
        if (!process.start(juce::StringArray{"python3", script.getFullPathName()}, juce::ChildProcess::wantStdOut))
            return;
        char buffer[32] = {};
        int got = 0;
        while (got < 31 && process.isRunning()) {
            const int n = process.readProcessOutput(buffer + got, 1);
            if (n <= 0 || buffer[got] == '\n')
                break;
            ++got;
        }
        port = juce::String(buffer).getIntValue();
    }
    ~LocalServer() { process.kill(); }
    juce::String base() const { return "http://127.0.0.1:" + juce::String(port); }
    juce::var log() const
    {
        VX::HttpRequest r;
        r.url = (base() + "/_log").toStdString();
        return juce::JSON::parse(juce::String(VX::performHttpRequest(r).body));
    }
    int port = 0;

private:
    juce::ChildProcess process;
};

struct RecordingFrontend : VX::Frontend {
    juce::StringArray replies;
    void onUpdateCheckResult(const juce::String& reply) override { replies.add(reply); }
};

class BackendTest : public ::testing::Test {
protected:
    LocalServer server;
    RecordingFrontend frontend;
    void SetUp() override { ASSERT_GT(server.port, 0); }
    void TearDown() override { VX::setBackendSettings({}); }
    void point(const juce::String& servicePath, const juce::String& statsPath = {})
    {
        VX::BackendSettings s;
        s.serviceHost = server.base() + servicePath;
        s.statsHost = statsPath.isEmpty() ? juce::String() : server.base() + statsPath;
        VX::setBackendSettings(s);
    }
    int requestsSeen() const
    {
        const auto l = server.log();
        return l.isArray() ? l.size() : -1;
    }
};

} // namespace

TEST_F(BackendTest, UpdateCheckAsksTheServiceAndHandsTheReplyBack)
{
    point("");
    VX::Backend backend(frontend, "Test Host");
    backend.checkForUpdate();
    ASSERT_TRUE(pumpUntil([&] { return frontend.replies.size() == 1; }));
    EXPECT_EQ(juce::JSON::parse(frontend.replies[0])["data"]["version"].toString(), "1.0.0.6");
    const auto log = server.log();
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log[0]["method"].toString(), "GET");
    EXPECT_EQ(log[0]["path"].toString(), "/v01/versioncheck.php?p=QVL&v=1.0.0.5");
    EXPECT_EQ(log[0]["headers"]["X-From-Service"].toString(), "VX-QVLVersion");
}

TEST_F(BackendTest, NothingReachesThePageForMissingBadOrOversizedReplies)
{
    for (const char* prefix : {"/missing", "/bad", "/big"}) {
        point(prefix);
        VX::Backend backend(frontend, "Test Host");
        const int before = requestsSeen();
        backend.checkForUpdate();
        ASSERT_TRUE(pumpUntil([&] { return requestsSeen() == before + 1; })) << prefix;
        pumpUntil([] { return false; }, 300);
        EXPECT_EQ(frontend.replies.size(), 0) << prefix;
    }
}

TEST_F(BackendTest, EmptyHostsSendNothingAndPlainHttpIsOnlyForLoopback)
{
    VX::setBackendSettings({});
    {
        VX::Backend backend(frontend, "Test Host");
        backend.checkForUpdate();
        juce::DynamicObject params;
        backend.sendStat({}, params);
        pumpUntil([] { return false; }, 300);
    }
    EXPECT_EQ(requestsSeen(), 0);
    EXPECT_EQ(frontend.replies.size(), 0);
    EXPECT_TRUE(VX::isAllowedRequestUrl("https://example.invalid/v01/x"));
    EXPECT_TRUE(VX::isAllowedRequestUrl("http://127.0.0.1:8080/x"));
    EXPECT_FALSE(VX::isAllowedRequestUrl("http://example.invalid/x"));
    EXPECT_FALSE(VX::isAllowedRequestUrl("file:///etc/passwd"));
    EXPECT_FALSE(VX::isAllowedRequestUrl("ftp://127.0.0.1/x"));
}

TEST_F(BackendTest, StatisticsEventIsOnePost)
{
    point("", "/");
    {
        VX::Backend backend(frontend, "Test Host");
        juce::DynamicObject params;
        params.setProperty("vx_type", "load");
        backend.sendStat({"G-TEST", "s3cret"}, params);
        ASSERT_TRUE(pumpUntil([&] { return requestsSeen() == 1; }));
    }
    const auto entry = server.log()[0];
    EXPECT_EQ(entry["method"].toString(), "POST");
    EXPECT_EQ(entry["path"].toString(), "/mp/collect?measurement_id=G-TEST&api_secret=s3cret");
    EXPECT_EQ(entry["headers"]["Content-Type"].toString(), "application/json");
    const auto body = entry["body"].toString();
    EXPECT_TRUE(body.startsWith("{\"client_id\":\"")) << body;
    EXPECT_TRUE(body.contains(",\"non_personalized_ads\":\"false\",\"events\":[{\"name\":\"vx_vst_event\",\"params\": {\"vx_type\": \"load\", \"engagement_time_msec\": \"1\""))
        << body;
    const auto parsed = juce::JSON::parse(body);
    const auto params = parsed["events"][0]["params"];
    EXPECT_EQ(params["vx_product_name"].toString(), "Quenvale ZUZUZOR");
    EXPECT_EQ(params["vx_product_version"].toString(), "1.0.0.5");
    EXPECT_EQ(params["vx_host_name"].toString(), "Test Host");
    EXPECT_EQ(params["vx_os_arch"].toString(), "x64");
    EXPECT_EQ(params["vx_user_type"].toString(), "user");
}

TEST_F(BackendTest, AReplyForADestroyedFrontendIsDropped)
{
    point("");
    auto backend = std::make_unique<VX::Backend>(frontend, "Test Host");
    backend->checkForUpdate();
    // Wait without running the message loop, so the reply stays queued.
    for (int i = 0; i < 300 && requestsSeen() < 1; ++i)
        juce::Thread::sleep(10);
    ASSERT_EQ(requestsSeen(), 1);
    backend.reset(); // waits for the request thread; the queued reply finds no frontend
    pumpUntil([] { return false; }, 300);
    EXPECT_EQ(frontend.replies.size(), 0);
}

TEST_F(BackendTest, EveryProcessorSendsOneLoadEvent)
{
    QVLAudioProcessor::setHeadTrackerPort(freePort());
    point("", "/");
    {
        std::unique_ptr<juce::AudioProcessor> a(VX::createProcessorFromDescription());
        std::unique_ptr<juce::AudioProcessor> b(VX::createProcessorFromDescription());
        ASSERT_TRUE(pumpUntil([&] { return requestsSeen() == 2; }, 10000));
    }
    const auto log = server.log();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(log[i]["path"].toString(), "/mp/collect?measurement_id=&api_secret=");
        EXPECT_EQ(juce::JSON::parse(log[i]["body"].toString())["events"][0]["params"]["vx_type"].toString(), "load");
    }
}
