// Routing documents, the HTML log, the OSC head tracker and the background requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <juce_events/juce_events.h>

#include "plugin/Backend.h"
#include "plugin/DefaultRouting.h"
#include "plugin/HeadTracker.h"
#include "plugin/HtmlLog.h"
#include "plugin/OscPacket.h"
#include "plugin/HttpRequest.h"
#include "plugin/QVLAudioProcessor.h"
#include "plugin/RoutingDocument.h"
#include "tests/support/ProcessorSupport.h"

namespace {

struct JuceEnvironment : ::testing::Environment {
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> init;
    void SetUp() override { init = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { init.reset(); }
};
[[maybe_unused]] auto* const juceEnvironment = ::testing::AddGlobalTestEnvironment(new JuceEnvironment);

// Runs the message loop until the condition holds or the time is up.
template <typename Condition> bool pumpUntil(Condition condition, int timeoutMs = 3000)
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
    EXPECT_STREQ(
        VX::defaultRoutingDocument(2),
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
            const auto k = static_cast<std::size_t>(i);
            EXPECT_EQ(a.routing[k], i);
            EXPECT_EQ(a.states[k], 1);
            const bool lfe = hasLfe && i == 3;
            EXPECT_EQ(a.gains[k], lfe ? boost : 1.0f) << i;
            const bool cut = lfe || (n == 24 && i == 9);
            EXPECT_EQ(a.highCutFrequency[k], cut ? 120.0f : -1.0f) << i;
            EXPECT_LE(std::abs(doc->coordinates[2 * k]), 180.0);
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
    // Where the built-in documents keep their own values apart from the page's defaults:
    // the wide pair at +-70 degrees, the 11.x.8 rear pair at +-135.
    EXPECT_EQ(VX::defaultRouting(13)->coordinates[14], 70.0);
    EXPECT_EQ(VX::defaultRouting(20)->coordinates[22], -70.0);
    EXPECT_EQ(VX::defaultRouting(19)->coordinates[10], 135.0);

    // 26 to 32 inputs: the page's default circle, mirrored pairs half a step off front,
    // an odd count closing at the back.
    for (int n = 26; n <= 32; ++n) {
        SCOPED_TRACE(n);
        const auto c = VX::defaultRouting(n)->coordinates;
        const double step = 360.0 / n;
        for (int p = 0; p < n / 2; ++p) {
            const auto k = static_cast<std::size_t>(p);
            EXPECT_NEAR(c[4 * k], step / 2 + p * step, 1e-9);
            EXPECT_NEAR(c[4 * k + 2], -(step / 2 + p * step), 1e-9);
        }
        if (n % 2 == 1) {
            EXPECT_EQ(c[static_cast<std::size_t>(2 * (n - 1))], -180.0);
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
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
    const auto doc = VX::parseRoutingDocument(parse(
        R"({"routing":[2,3],"states":[1,1],"gains":[0.5],"highCutFrequency":[],"coordinates":[10,0,20,0],"other":1})"));
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->arrays.size, 2);
    EXPECT_EQ(doc->arrays.gains[0], 0.5f);
    EXPECT_EQ(doc->arrays.gains[1], 0.0f);
    EXPECT_EQ(doc->arrays.highCutFrequency[1], 0.0f);

    const char* refused[] = {
        R"({"routing":[0],"states":[1],"gains":[1],"highCutFrequency":[-1]})",                    // no coordinates
        R"({"routing":5,"states":[1],"gains":[1],"highCutFrequency":[-1],"coordinates":[]})",     // not an array
        R"({"routing":[0],"states":[1],"gains":["x"],"highCutFrequency":[-1],"coordinates":[]})", // not a number
        R"({"routing":[0],"states":[1],"gains":[1],"highCutFrequency":[{}],"coordinates":[]})",
        R"({"routing":[0],"states":[1],"gains":[1e999],"highCutFrequency":[-1],"coordinates":[]})", // not finite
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
    file.replaceWithText("");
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
    EXPECT_EQ(
        rows[3],
        "<div style='display:flex; flex-direction: row; font-size: 11px; font-family: sans-serif;'>"
        "<div style='width: 8em; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; padding-right: 1em; "
        "color: rgb(255, 50, 00);' title='TOVIK'>TOVIK</div><div style='color: rgb(255, 50, 00);'>"
        "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; more</div></div>");
    EXPECT_TRUE(rows[4].contains("title='Track &quot;1&quot;'>Track &quot;1&quot;</div>"));
    EXPECT_TRUE(rows[4].contains("<div style='color: rgb(230, 0, 0);'>Prepared for Fs"));
    EXPECT_TRUE(file.loadFileAsString().contains("</div></div>\r\n"));
}

// Several processors share the file: a new one adds its header after the rows of the
// others, and a full file is moved aside instead of growing without end.
TEST_F(HtmlLogTest, ProcessorsAppendAndAFullFileIsRotated)
{
    const auto file = folder.getChildFile("log.html");
    file.replaceWithText("");
    VX::HtmlLog first(file), second(file);
    first.writeHeader("Host");
    first.write("from the first", 0, {});
    second.writeHeader("Host");
    second.write("from the second", 0, {});
    const auto text = file.loadFileAsString();
    EXPECT_TRUE(text.contains("from the first"));
    EXPECT_TRUE(text.contains("from the second"));

    const juce::String filler(juce::String::repeatedString("x", 4096));
    while (file.getSize() < VX::HtmlLog::maxBytes)
        first.write(filler, 0, {});
    first.write("after the rotation", 0, {});
    ASSERT_TRUE(first.getPreviousFile().existsAsFile());
    EXPECT_EQ(first.getPreviousFile().getFileName(), "log.1.html");
    EXPECT_TRUE(first.getPreviousFile().loadFileAsString().contains("from the second"));
    EXPECT_LT(file.getSize(), 10000);
    EXPECT_TRUE(file.loadFileAsString().contains("after the rotation"));
}

// ---------------------------------------------------------------------------------
// Head tracker over OSC (liblo's oscsend on the loopback)

namespace {

// Binds the tracker on a free port and returns it, or 0. Another process may take the
// port between the probe and the bind: such a port is passed over, never one the
// tracker failed to bind though nobody held it.
int listenOnFreePort(VX::HeadTracker& tracker)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = qvltest::freeUdpPort();
        if (tracker.connect(port))
            return port;
        tracker.disconnect();
        juce::DatagramSocket check(false);
        check.setEnablePortReuse(false);
        if (check.bindToPort(port))
            return 0;
    }
    return 0;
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
    const int port = listenOnFreePort(tracker);
    ASSERT_NE(port, 0);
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

namespace {

std::string oscString(std::string s)
{
    s.push_back('\0');
    while (s.size() % 4 != 0)
        s.push_back('\0');
    return s;
}

std::string bigEndian(std::uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string floatPacket(const std::string& address, float v)
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return oscString(address) + oscString(",f") + bigEndian(bits);
}

// A bundle (to be handled at once) of the given packets, in their order.
std::string bundle(std::initializer_list<std::string> packets)
{
    std::string out = oscString("#bundle") + std::string(8, '\0');
    for (const auto& p : packets)
        out += bigEndian(static_cast<std::uint32_t>(p.size())) + p;
    return out;
}

void sendDatagram(int port, const std::string& bytes)
{
    juce::DatagramSocket s(false);
    ASSERT_EQ(s.write("127.0.0.1", port, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
}

} // namespace

// Datagrams from anyone on the network: none may crash the host, stall its message
// thread or turn an angle non-finite; the next good message is handled at once.
TEST(HeadTrackerTest, HostileDatagramsNeitherCrashNorStallTheListener)
{
    VX::HeadTracker tracker;
    const int port = listenOnFreePort(tracker);
    ASSERT_NE(port, 0);

    // Invalid UTF-8 in the address: a lone continuation byte that a lenient decoder
    // reads as '/', so that a token would end before it starts.
    sendDatagram(port, floatPacket("/multisense/orientation/\xaf", 0.5f));
    sendDatagram(port, floatPacket("/\xaf\xc0\xaf/yaw", 0.5f));
    // Three parts of many '*': exponential time for a backtracking matcher.
    const std::string stars = "/" + std::string(36, '*') + "a";
    const auto slow = floatPacket(stars + stars + stars, 0.5f);
    ASSERT_EQ(slow.size(), 124u);
    sendDatagram(port, slow);
    // A blob whose size is the largest int.
    sendDatagram(port, oscString("/yaw") + oscString(",bf") + bigEndian(0x7fffffff) + bigEndian(0));
    // Values whose angles overflow or lie far outside a turn.
    sendDatagram(port, floatPacket("/yaw", 3.4e38f));
    sendDatagram(port, floatPacket("/yaw", -1e30f));
    sendDatagram(port, floatPacket("/roll", 1e30f));
    sendDatagram(port, floatPacket("/pitch", 0.75f));

    EXPECT_TRUE(pumpUntil([&] { return tracker.getPitch() == 90.0f; }, 2000));
    EXPECT_EQ(tracker.getYaw(), 0.0f);
    EXPECT_EQ(tracker.getRoll(), 0.0f);
}

// An axis is one of the addresses trackers send, whole: an address that only begins
// with one ("/yawl", "/yaw/x") is some other program's and moves nothing. Each row
// reaches the listening socket in one datagram after a marker on pitch, whose angle
// shows that the row was read; the count of angles read shows what was taken.
TEST(HeadTrackerTest, OnlyWholeAddressesAreAxes)
{
    VX::HeadTracker tracker;
    const int port = listenOnFreePort(tracker);
    ASSERT_NE(port, 0);
    const struct {
        const char* address;
        int axis; // 0 yaw, 2 roll, -1 none
    } rows[] = {
        {"/yaw", 0},
        {"/smartrot/roll", 2},
        {"/multisense/orientation/yaw", 0},
        {"/yawl", -1},
        {"/rollw", -1},
        {"/yaw/x", -1},
        {"/yaw_raw", -1},
        {"/yaw/", -1},
        {"/smartrot/yaw2", -1},
        {"/multisense/orientation/rollw", -1},
        {"/ya", -1},
    };
    float expected[3] = {0.0f, 0.0f, 0.0f};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        // Angles exact in single precision, a new one for each datagram.
        const float markerValue = 0.25f + static_cast<float>(i) / 64.0f;
        const float rowValue = 0.75f - static_cast<float>(i) / 64.0f;
        expected[1] = markerValue * 360.0f - 180.0f;
        if (row.axis >= 0)
            expected[row.axis] = rowValue * 360.0f - 180.0f;
        const auto readBefore = VX::HeadTracker::anglesRead();
        sendDatagram(port, bundle({floatPacket("/pitch", markerValue), floatPacket(row.address, rowValue)}));
        ASSERT_TRUE(pumpUntil([&] { return tracker.getPitch() == expected[1]; })) << row.address;
        EXPECT_EQ(VX::HeadTracker::anglesRead() - readBefore, row.axis >= 0 ? 2u : 1u) << row.address;
        EXPECT_EQ(tracker.getYaw(), expected[0]) << row.address;
        EXPECT_EQ(tracker.getRoll(), expected[2]) << row.address;
    }
}

TEST(HeadTrackerTest, AnglesAreWrappedIntoOneTurnAndFarOnesRefused)
{
    const struct {
        float value;
        std::optional<float> angle;
    } cases[] = {
        {0.5f, 0.0f},
        {0.25f, -90.0f},
        {1.0f, 180.0f},
        {0.0f, -180.0f},
        {1.25f, -90.0f},
        {-0.25f, 90.0f},
        {2.0f, -180.0f},
        {-1.0f, 180.0f},
        // No tracker sends these: refused, not read as whatever angle they wrap to.
        {2.01f, std::nullopt},
        {-1.01f, std::nullopt},
        {-1e30f, std::nullopt},
        {1e30f, std::nullopt},
        {3.4e38f, std::nullopt},
        {-3.4e38f, std::nullopt},
        {std::numeric_limits<float>::infinity(), std::nullopt},
        {std::numeric_limits<float>::quiet_NaN(), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto a = VX::HeadTracker::angleFor(c.value);
        ASSERT_EQ(a.has_value(), c.angle.has_value()) << c.value;
        if (a) {
            EXPECT_NEAR(*a, *c.angle, 1e-3) << c.value;
        }
    }
}

TEST(HeadTrackerTest, PacketsAreReadWithinTheirBytes)
{
    using VX::osc::parsePacket;
    std::vector<VX::osc::Message> m;
    const auto good = floatPacket("/smartrot/roll", 0.5f);
    auto parse = [&](const std::string& s) {
        return parsePacket(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), m);
    };
    ASSERT_TRUE(parse(good));
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].address, "/smartrot/roll");
    EXPECT_TRUE(m[0].firstIsFloat);
    EXPECT_EQ(m[0].first, 0.5f);

    // A bundle inside a bundle.
    const auto inner = bundle({floatPacket("/pitch", 0.25f)});
    ASSERT_TRUE(parse(bundle({good, inner})));
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1].address, "/pitch");

    std::string deep = floatPacket("/yaw", 0.5f);
    for (int i = 0; i < 20; ++i)
        deep = bundle({deep});
    const std::string refused[] = {
        good.substr(0, good.size() - 1),                                            // cut short
        oscString("yaw") + oscString(",f") + bigEndian(0),                          // no leading slash
        oscString("/y\x80w") + oscString(",f") + bigEndian(0),                      // not ASCII
        oscString("/yaw") + oscString(",b") + bigEndian(0x7fffffff),                // blob past the end
        oscString("/yaw") + oscString(",b") + bigEndian(0xfffffffc),                // negative blob size
        oscString("/yaw") + oscString(",fX") + bigEndian(0) + bigEndian(0),         // unknown type
        oscString("#bundle") + std::string(8, '\0') + bigEndian(0x7ffffffc) + good, // element past the end
        deep,                                                                       // nested too deep
        std::string("/yaw\0\0\x01,f\0\0", 12) + bigEndian(0),                       // padding not zero
    };
    for (const auto& packet : refused) {
        EXPECT_FALSE(parse(packet)) << packet.size();
        EXPECT_TRUE(m.empty());
    }
}

TEST(HeadTrackerTest, AddressPatternsMatchInLinearTime)
{
    using VX::osc::patternMatches;
    const struct {
        const char* pattern;
        const char* address;
        bool match;
    } cases[] = {
        {"/yaw", "/yaw", true},
        {"/yaw", "/yaw2", false},
        {"/*/yaw", "/smartrot/yaw", true},
        {"/*", "/smartrot/yaw", false}, // '*' stays within one part
        {"/smartrot/{roll,yaw}", "/smartrot/yaw", true},
        {"/smartrot/{roll,pitch}", "/smartrot/yaw", false},
        {"/[a-z]a?", "/yaw", true},
        {"/[!y]aw", "/yaw", false},
        {"/multi*/orient*n/*w", "/multisense/orientation/yaw", true},
        {"/y[aw", "/yaw", false},
        {"", "/yaw", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(patternMatches(c.pattern, c.address), c.match) << c.pattern << " " << c.address;

    // Thousands of stars in three parts are answered at once.
    const std::string stars = "/" + std::string(3000, '*') + "a";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(patternMatches(stars + stars + stars, "/multisense/orientation/yaw"));
    EXPECT_TRUE(patternMatches("/" + std::string(3000, '*') + "w", "/yaw"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Trackers destroyed while datagrams pour in: the receiving thread ends before its
// socket goes (checked under ThreadSanitizer by scripts/tsan-plugin.sh).
TEST(HeadTrackerTest, TeardownDuringAFloodIsClean)
{
    std::atomic<int> port{0}; // each tracker's own: a port freed may be taken at once
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        juce::DatagramSocket s(false);
        const auto packet = floatPacket("/yaw", 0.25f);
        while (flooding.load())
            if (const int p = port.load(); p != 0)
                s.write("127.0.0.1", p, packet.data(), static_cast<int>(packet.size()));
    });
    for (int i = 0; i < 5; ++i) {
        auto tracker = std::make_unique<VX::HeadTracker>();
        port.store(listenOnFreePort(*tracker));
        EXPECT_NE(port.load(), 0);
        pumpUntil([&] { return tracker->getYaw() == -90.0f; }, 1000);
        tracker.reset();
    }
    flooding.store(false);
    flood.join();
}

// Every instance of a session follows the head: all trackers of the process on a port
// share its one receiver, made by the first and closed by the last.
TEST(HeadTrackerTest, EveryTrackerOfTheProcessFollowsItsPort)
{
    std::vector<std::unique_ptr<VX::HeadTracker>> trackers;
    std::vector<int> changes(8, 0);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        trackers.push_back(std::make_unique<VX::HeadTracker>());
        trackers.back()->onAnglesChanged = [&changes, i] { ++changes[i]; };
    }
    const int port = listenOnFreePort(*trackers.front());
    ASSERT_NE(port, 0);
    for (std::size_t i = 1; i < trackers.size(); ++i) {
        ASSERT_TRUE(trackers[i]->connect(port)) << "tracker " << i;
        EXPECT_TRUE(trackers[i]->getProblem().isEmpty());
    }
    auto all = [&](auto condition) {
        return std::all_of(trackers.begin(), trackers.end(),
                           [&](const auto& t) { return t == nullptr || condition(*t); });
    };
    sendDatagram(port, floatPacket("/yaw", 0.25f));
    EXPECT_TRUE(pumpUntil([&] { return all([](auto& t) { return t.getYaw() == -90.0f; }); }, 5000));
    for (std::size_t i = 0; i < changes.size(); ++i)
        EXPECT_GE(changes[i], 1) << "tracker " << i;

    // One that joins later starts at the angle the others follow; the first leaving
    // closes nothing.
    VX::HeadTracker late;
    ASSERT_TRUE(late.connect(port));
    EXPECT_EQ(late.getYaw(), -90.0f);
    trackers.front().reset();
    sendDatagram(port, floatPacket("/smartrot/pitch", 0.75f));
    EXPECT_TRUE(pumpUntil(
        [&] { return late.getPitch() == 90.0f && all([](auto& t) { return t.getPitch() == 90.0f; }); }, 5000));

    // With the last one gone the port is free again, even while a program started in
    // the meantime (a browser helper, say) still runs.
    juce::ChildProcess child;
    ASSERT_TRUE(child.start(juce::StringArray{"sh", "-c", "echo started; exec sleep 10"}));
    char word[8] = {};
    ASSERT_GT(child.readProcessOutput(word, 7), 0); // it runs a program of its own now
    trackers.clear();
    late.disconnect();
    juce::DatagramSocket again(false);
    again.setEnablePortReuse(false);
    EXPECT_TRUE(again.bindToPort(port));
    child.kill();
}

// A port that another program holds: the tracker says so in words for the page, and
// follows once a later instance binds the freed port.
TEST(HeadTrackerTest, APortHeldElsewhereIsSaidAndFollowedOnceFree)
{
    auto other = std::make_unique<juce::DatagramSocket>(false);
    other->setEnablePortReuse(false);
    ASSERT_TRUE(other->bindToPort(0));
    const int port = other->getBoundPort();

    VX::HeadTracker first;
    EXPECT_FALSE(first.connect(port));
    EXPECT_FALSE(first.isConnected());
    EXPECT_EQ(first.getProblem(),
              "Head tracking is off: UDP port " + juce::String(port) + " is in use by another program.");

    other.reset();
    VX::HeadTracker second;
    ASSERT_TRUE(second.connect(port));
    EXPECT_TRUE(first.isConnected());
    EXPECT_TRUE(first.getProblem().isEmpty());
    sendDatagram(port, floatPacket("/yaw", 0.25f));
    EXPECT_TRUE(pumpUntil([&] { return first.getYaw() == -90.0f && second.getYaw() == -90.0f; }, 5000));
}

// Instances made and deleted on a host thread while datagrams pour in and the message
// thread hands angles over: none misses the port, none is called after it left, and
// those still there afterwards follow the next angle (checked under ThreadSanitizer
// by scripts/tsan-plugin.sh).
TEST(HeadTrackerTest, TrackersComeAndGoWhileDatagramsArrive)
{
    VX::HeadTracker anchor; // keeps the receiver while the others come and go
    const int port = listenOnFreePort(anchor);
    ASSERT_NE(port, 0);
    std::atomic<bool> running{true}, turned{false};
    std::thread flood([&] {
        juce::DatagramSocket s(false);
        const std::string pitch = floatPacket("/pitch", 0.75f);
        const std::string yaw[] = {floatPacket("/yaw", 0.25f), floatPacket("/yaw", 0.5f)};
        for (int i = 0; running.load(); ++i) {
            const auto& packet = i % 2 == 0 ? yaw[turned.load() ? 1 : 0] : pitch;
            s.write("127.0.0.1", port, packet.data(), static_cast<int>(packet.size()));
            if (i % 64 == 63)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    struct Guest {
        VX::HeadTracker tracker;
        std::atomic<int> calls{0};
        std::atomic<bool> left{false};
    };
    std::vector<std::unique_ptr<Guest>> guests; // the host thread's until it is joined
    std::atomic<int> callsAfterLeaving{0}, churned{0};
    std::thread host([&] {
        // Deleted a round after it left, so that a call it should no longer get is
        // counted rather than made into freed memory.
        std::unique_ptr<Guest> gone;
        for (int round = 0; round < 60; ++round) {
            if (guests.size() < 3 || round % 3 == 0) {
                auto& guest = *guests.emplace_back(std::make_unique<Guest>());
                // A call takes a moment, as a page update would: long enough for a
                // tracker leaving meanwhile to be caught if leaving did not wait for it.
                guest.tracker.onAnglesChanged = [&guest, &callsAfterLeaving] {
                    guest.calls.fetch_add(1);
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    if (guest.left.load())
                        callsAfterLeaving.fetch_add(1);
                };
                if (!guest.tracker.connect(port))
                    ADD_FAILURE() << "a tracker missed the port in round " << round;
            } else {
                const auto leaving = guests.begin() + round % static_cast<int>(guests.size());
                (*leaving)->tracker.disconnect();
                (*leaving)->left.store(true);
                gone = std::move(*leaving);
                guests.erase(leaving);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            churned.store(round + 1);
        }
    });
    EXPECT_TRUE(pumpUntil([&] { return churned.load() == 60; }, 20000));
    host.join();

    // The head turns: every tracker still there is handed the new yaw and called.
    std::vector<int> callsBefore;
    for (const auto& guest : guests)
        callsBefore.push_back(guest->calls.load());
    turned.store(true);
    auto followed = [&](const VX::HeadTracker& t) { return t.getYaw() == 0.0f && t.getPitch() == 90.0f; };
    EXPECT_TRUE(pumpUntil(
        [&] {
            for (std::size_t i = 0; i < guests.size(); ++i)
                if (!followed(guests[i]->tracker) || guests[i]->calls.load() == callsBefore[i])
                    return false;
            return followed(anchor);
        },
        5000));
    running.store(false);
    flood.join();
    EXPECT_EQ(callsAfterLeaving.load(), 0);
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

// The fixture's tests stay in its namespace (a test class outside it would derive
// from a type only this file can name).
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

// The page may ask as often as it likes: while a check is under way, further calls
// start no request (and no thread) of their own, and the one reply answers them all.
TEST_F(BackendTest, UpdateChecksUnderWayAreNotRepeated)
{
    point("/slow");
    VX::Backend backend(frontend, "Test Host");
    for (int i = 0; i < 200; ++i)
        backend.checkForUpdate();
    ASSERT_TRUE(pumpUntil([&] { return !frontend.replies.isEmpty(); }));
    pumpUntil([] { return false; }, 300);
    EXPECT_EQ(requestsSeen(), 1);
    EXPECT_EQ(frontend.replies.size(), 1);

    // Once it has answered, the next call asks again.
    backend.checkForUpdate();
    ASSERT_TRUE(pumpUntil([&] { return frontend.replies.size() == 2; }));
    EXPECT_EQ(requestsSeen(), 2);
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
    // The host is what the URL names, not what its text starts with.
    for (const char* url : {"http://127.0.0.1:@example.invalid/x", "http://127.0.0.1:8080@example.invalid/",
                            "http://localhost:x@example.invalid/", "http://127.0.0.1.example.invalid/",
                            "http://[::1]@example.invalid/", "http://localhost.:80@example.invalid/"})
        EXPECT_FALSE(VX::isAllowedRequestUrl(url)) << url;
    EXPECT_TRUE(VX::isAllowedRequestUrl("http://localhost/x"));
    EXPECT_TRUE(VX::isAllowedRequestUrl("http://[::1]:9/x"));

    // And the request goes nowhere: no server of ours sees it.
    VX::HttpRequest r;
    r.url = "http://127.0.0.1:@127.0.0.2:" + std::to_string(server.port) + "/_log";
    r.connectTimeoutMs = 2000;
    EXPECT_FALSE(VX::performHttpRequest(r).completed);
    EXPECT_EQ(requestsSeen(), 0);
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
    EXPECT_TRUE(body.contains(",\"non_personalized_ads\":\"false\",\"events\":[{\"name\":\"vx_vst_event\",\"params\": "
                              "{\"vx_type\": \"load\", \"engagement_time_msec\": \"1\""))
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
    qvltest::useFreeHeadTrackerPort();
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

} // namespace
