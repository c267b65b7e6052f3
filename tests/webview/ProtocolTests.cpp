// Message protocol, JavaScript string literals, the helper's environment and the
// socket plumbing (spawn, channel), all without a display.

#include "editor/JavaScriptLiteral.h"
#include "editor/WebViewHelperProcess.h"
#include "editor/WebViewProtocol.h"
#include "tests/webview/NodeRunner.h"
#include "tests/webview/ProcessTools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {
using namespace VX;
using namespace VX::WebViewProtocol;
using namespace std::chrono_literals;

// The samples sit at the edges of the fields: an id of all ones, numbers at -1 and at the largest
// 64-bit value, empty strings, text with a NUL inside, and multi-byte characters. The text with
// the NUL gets its length explicitly, since a plain literal would end at the NUL.
std::vector<Message> sampleMessages()
{
    std::string binary;
    // Seven is odd, so i * 7 modulo 256 runs through every byte value before it repeats. At 70000
    // bytes the data is also longer than a 16-bit length could express.
    for (int i = 0; i < 70000; ++i)
        binary.push_back(static_cast<char>(i * 7));

    return {
        {MessageType::init, 0, 0, "(function(){})();", {}},
        {MessageType::navigate, 0, 0, "juce://juce.backend/", {}},
        {MessageType::evaluate, 0xffffffffu, 0, std::string("a\0b", 3), {}},
        {MessageType::resourceResponse, 9, 404, "text/plain", "Not Found"},
        {MessageType::resourceResponse, 10, 200, "", binary},
        {MessageType::setVisible, 0, -1, {}, {}},
        {MessageType::ready, 0, 0x7fffffffffffffffll, {}, {}},
        {MessageType::resourceRequest, 1, 0, "/css/QVL.css", {}},
        {MessageType::scriptMessage, 0, 0, "{\"eventId\":\"x\",\"payload\":\"\u2028😀\"}", {}},
        {MessageType::webProcessEnded, 0, 0, {}, {}},
        {MessageType::scriptMessageRefused, 0, 5000000, {}, {}},
    };
}

TEST(WebViewProtocol, MessagesSurviveAnySplittingOfTheStream)
{
    const auto messages = sampleMessages();
    std::string stream;
    for (const auto& m : messages)
        stream += encode(m);

    // The fixed seed makes each run cut the stream at the same places, so a failure can be
    // repeated.
    std::mt19937 random(42);
    for (const std::size_t maxChunk : {std::size_t(1), std::size_t(3), std::size_t(4096), stream.size()}) {
        FrameDecoder decoder;
        std::vector<Message> decoded;
        for (std::size_t pos = 0; pos < stream.size();) {
            // The size is between 1 and maxChunk and never 0, so the loop moves on each time; a
            // maxChunk of 1 feeds the stream byte by byte. The minimum keeps the last chunk inside
            // the stream.
            const auto n = std::min(stream.size() - pos, 1 + random() % maxChunk);
            decoder.feed(stream.data() + pos, n);
            pos += n;
            // One chunk can complete several messages or none, so the decoder is drained until it
            // has nothing more to give.
            while (auto m = decoder.next())
                decoded.push_back(std::move(*m));
        }
        EXPECT_FALSE(decoder.failed());
        EXPECT_EQ(decoded, messages) << "chunks up to " << maxChunk;
    }
}

TEST(WebViewProtocol, MalformedFramesStopTheDecoder)
{
    // Builds a raw frame whose stated lengths need not match its content. The length counts what
    // follows it: 1 byte of type, 12 zero bytes and 4 of text length make 17, plus the body. The
    // last case thus states 20 for a body of 3 bytes, which is consistent, and only its text
    // length of 4 is wrong.
    auto frame = [](std::uint32_t length, std::uint8_t type, std::uint32_t textLength, std::size_t bodyBytes) {
        std::string s;
        // Lengths go least significant byte first: 20 becomes 14 00 00 00 in hex.
        for (int i = 0; i < 4; ++i)
            s.push_back(static_cast<char>(length >> (8 * i)));
        s.push_back(static_cast<char>(type));
        s.append(12, '\0');
        for (int i = 0; i < 4; ++i)
            s.push_back(static_cast<char>(textLength >> (8 * i)));
        s.append(bodyBytes, 'x');
        return s;
    };

    // Each case breaks one rule. The frame above the limit carries no body at all, so the decoder
    // has to refuse it by its length instead of waiting for the rest.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"body shorter than its header", frame(5, 1, 0, 0)},
        {"body above the limit", frame(maxBodySize + 1, 1, 0, 0)},
        {"unknown type", frame(17, 200, 0, 0)},
        {"text longer than the body", frame(20, 1, 4, 3)},
    };

    for (const auto& c : cases) {
        FrameDecoder decoder;
        decoder.feed(c.bytes.data(), c.bytes.size());
        EXPECT_FALSE(decoder.next().has_value()) << c.what;
        EXPECT_TRUE(decoder.failed()) << c.what;

        // After a bad frame nobody can tell where the next one starts, so even a valid frame must
        // not be decoded any more.
        const auto good = encode({MessageType::navigate, 0, 0, "juce://juce.backend/", {}});
        decoder.feed(good.data(), good.size());
        EXPECT_FALSE(decoder.next().has_value()) << c.what << ": a failed decoder stays failed";
    }
}

// A page message above the limit is refused from its header: its bytes are dropped
// as they come (never held), it yields its size only, and what follows it arrives.
// One at the limit still arrives whole.
TEST(WebViewProtocol, APageMessageAboveTheLimitIsSkippedUnread)
{
    // The first two sizes lie on either side of the limit, one byte apart, to pin down that the
    // limit itself is still allowed.
    const Message atLimit{MessageType::scriptMessage, 0, 0, std::string(maxScriptMessageSize, 'a'), {}};
    const Message above{MessageType::scriptMessage, 0, 0, std::string(maxScriptMessageSize + 1, 'b'), {}};
    const Message huge{MessageType::scriptMessage, 0, 0, std::string(40u * 1024u * 1024u, 'c'), {}};
    const Message after{MessageType::loadFinished, 0, 0, "juce://juce.backend/", {}};
    // A small message follows each refused one, directly or after the one at the limit. If
    // skipping dropped a byte too many or too few, the messages behind it would not decode.
    const auto stream = encode(above) + encode(after) + encode(huge) + encode(atLimit) + encode(after);

    FrameDecoder decoder;
    std::vector<Message> decoded;
    std::size_t mostHeld = 0;
    constexpr std::size_t chunk = 65536; // as the socket is read
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
        decoder.feed(stream.data() + pos, std::min(chunk, stream.size() - pos));
        // Measured after feeding and before draining, when the buffer is at its fullest. The bound
        // checked at the end allows for one message at the limit, 64 bytes for framing and one
        // chunk read beyond it.
        mostHeld = std::max(mostHeld, decoder.bufferedBytes());
        while (auto m = decoder.next())
            decoded.push_back(std::move(*m));
    }
    EXPECT_FALSE(decoder.failed());
    ASSERT_EQ(decoded.size(), 5u);
    EXPECT_EQ(decoded[0].type, MessageType::scriptMessageRefused);
    EXPECT_EQ(decoded[0].number, static_cast<std::int64_t>(maxScriptMessageSize + 1));
    EXPECT_TRUE(decoded[0].text.empty());
    EXPECT_EQ(decoded[1], after);
    EXPECT_EQ(decoded[2].type, MessageType::scriptMessageRefused);
    EXPECT_EQ(decoded[2].number, static_cast<std::int64_t>(huge.text.size()));
    EXPECT_EQ(decoded[3], atLimit);
    EXPECT_EQ(decoded[4], after);
    // Only the message at the limit was ever held whole.
    EXPECT_LE(mostHeld, maxScriptMessageSize + 64 + chunk);
}

//==============================================================================
TEST(JavaScriptLiteral, EscapesEverythingThatCouldEndTheLiteral)
{
    // Besides quotes and backslashes, "<" is escaped so that the text cannot close a script
    // element, and U+2028 and U+2029 because older JavaScript engines take them for line ends
    // inside a literal. Dollar signs and backticks stay as they are, since they mean nothing
    // between double quotes. The case with a NUL passes its length of 8, or the string would stop
    // after "nul".
    const struct {
        std::string in, out;
    } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {R"(a"b'c\d)", R"("a\"b\'c\\d")"},
        {"line\r\nbreak", R"("line\r\nbreak")"},
        {"sep\u2028para\u2029end", R"("sep\u2028para\u2029end")"},
        {"</script><script>alert(1)</script>", R"("\u003c/script>\u003cscript>alert(1)\u003c/script>")"},
        {std::string("nul\0bel\x07", 8), R"("nul\u0000bel\u0007")"},
        {"Grüße 😀 ${x} `t`", "\"Grüße 😀 ${x} `t`\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toJavaScriptStringLiteral(c.in), c.out) << c.in;
}

TEST(JavaScriptLiteral, RoundTripsThroughAJavaScriptEngine)
{
    // A missing engine fails the test instead of skipping it, so the check cannot drop out
    // unnoticed.
    if (!TestSupport::haveNode())
        FAIL() << "node is not installed (scripts/setup.sh installs it)";

    const std::string inputs[] = {
        "quotes \" ' backslash \\ \\\" CR\r LF\n tab\t", "U+2028 \u2028 U+2029 \u2029 emoji 😀 🇩🇪 ü",
        "</script><script>window.hacked = 1</script>",   "\"); window.hacked = 1; (\"",
        std::string("controls \x01\x1f\x7f end"),
    };
    // Each string comes back as the hex of its UTF-8 bytes. The output is then plain ASCII, and
    // line breaks inside an input cannot be mistaken for the ones between the results.
    std::string script = "const out = [];\n";
    for (const auto& s : inputs)
        script += "out.push(Buffer.from(" + toJavaScriptStringLiteral(s) + ", 'utf8').toString('hex'));\n";
    script += "process.stdout.write(out.join('\\n') + (typeof hacked === 'undefined' ? '' : '\\nHACKED'));\n";

    const auto result = TestSupport::runNode(script);
    // Text that broke out of its literal would run as code. Node has no window object, so the
    // assignment in the inputs would throw, node would exit with an error and there would be no
    // result here.
    ASSERT_TRUE(result.has_value());

    std::string expected;
    // The separator is left out only while expected is still empty, so the first input must not be
    // an empty string. Inputs "A" and "B" would give "41", a line break and "42".
    for (const auto& s : inputs)
        expected += (expected.empty() ? "" : "\n") + TestSupport::toHex(s);
    EXPECT_EQ(*result, expected);
}

//==============================================================================
TEST(WebViewHelperEnvironment, KeepsWhatTheDisplayLocaleAndRenderingWorkaroundsNeed)
{
    // Laid out like environ, with a null pointer at the end. The two entries without a usable
    // name, "=broken" and "NOEQUALS", must be dropped as well.
    const char* host[] = {
        "DISPLAY=:5",
        "HOME=/home/u",
        "LC_ALL=de_DE.UTF-8",
        "XDG_RUNTIME_DIR=/run/user/1",
        "PATH=/usr/bin",
        "LD_PRELOAD=/tmp/evil.so",
        "LD_LIBRARY_PATH=/opt/host/lib",
        "LD_AUDIT=x",
        "GTK_MODULES=canberra",
        "GTK3_MODULES=x",
        "GTK_PATH=/opt",
        "GIO_EXTRA_MODULES=/opt/gio",
        "GDK_BACKEND=wayland",
        "WEBKIT_EXEC_PATH=/tmp",
        "MALLOC_CONF=x",
        "GTK_IM_MODULE_FILE=/tmp/im.cache",
        "XMODIFIERS=@im=ibus",
        "GTK_IM_MODULE=ibus",
        "=broken",
        "NOEQUALS",
        // Rendering work-arounds pass; code paths and the sandbox switch do not.
        "WEBKIT_DISABLE_DMABUF_RENDERER=1",
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
        "LIBGL_ALWAYS_SOFTWARE=1",
        "LIBGL_DRI3_DISABLE=1",
        "MESA_GL_VERSION_OVERRIDE=3.3",
        "GALLIUM_DRIVER=llvmpipe",
        "__GLX_VENDOR_LIBRARY_NAME=mesa",
        "WEBKIT_INJECTED_BUNDLE_PATH=/tmp",
        "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
        nullptr,
    };
    const auto env = cleanHelperEnvironment(host);
    // The comparison includes the order: kept variables stay in the host's order and the two fixed
    // settings come last. The host's GDK_BACKEND=wayland is gone and x11 stands in its place, so
    // the name appears once.
    const std::vector<std::string> expected{
        "DISPLAY=:5",
        "HOME=/home/u",
        "LC_ALL=de_DE.UTF-8",
        "XDG_RUNTIME_DIR=/run/user/1",
        "PATH=/usr/bin",
        "XMODIFIERS=@im=ibus",
        "GTK_IM_MODULE=ibus",
        "WEBKIT_DISABLE_DMABUF_RENDERER=1",
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
        "LIBGL_ALWAYS_SOFTWARE=1",
        "LIBGL_DRI3_DISABLE=1",
        "MESA_GL_VERSION_OVERRIDE=3.3",
        "GALLIUM_DRIVER=llvmpipe",
        "__GLX_VENDOR_LIBRARY_NAME=mesa",
        "GDK_BACKEND=x11",
        "GSETTINGS_BACKEND=memory",
    };
    EXPECT_EQ(env, expected);
}

TEST(WebViewHelperProcess, ModulePathIsAbsoluteAndTheHelperSitsBesideIt)
{
    const auto module = pathOfThisModule();
    ASSERT_FALSE(module.empty());
    EXPECT_EQ(module.front(), '/');

    // readlink writes no terminating NUL. The zeroed array, read one byte short of its size,
    // supplies it.
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    EXPECT_EQ(module, exe); // linked statically into this test program

    const auto helper = defaultWebViewHelperPath();
    // The + 1 keeps the slash: "/a/b/tests" gives "/a/b/" with the helper's file name behind it.
    EXPECT_EQ(helper, module.substr(0, module.rfind('/') + 1) + webViewHelperFileName);
}

// A stand-in helper: reports its arguments, environment and open descriptors,
// then echoes the socket until it closes.
class FakeHelperScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id in the name keeps test programs that run at the same time out of each
        // other's folder.
        dir = "/tmp/qvl-webview-test-" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        script = dir + "/helper.sh";
        std::ofstream out(script);
        // The reports are written before cat starts, so an echo from the socket proves that they
        // are complete. $$ is the shell's own process id, so the descriptors listed are those the
        // shell was started with and not those of ls. The exec lets cat take over the shell's
        // process, which keeps the id that the test watches.
        out << "#!/bin/sh\n"
            << "echo \"$@\" > " << dir << "/args\n"
            << "env > " << dir << "/env\n"
            << "ls /proc/$$/fd > " << dir << "/fds\n"
            << "exec cat <&3 >&3\n";
        // Closed before anything runs it: the text could still be in the stream's buffer, and
        // Linux refuses to execute a file that is open for writing.
        out.close();
        chmod(script.c_str(), 0700);
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    std::string read(const std::string& name)
    {
        std::ifstream in(dir + "/" + name);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::string dir, script;
};

TEST_F(FakeHelperScript, SpawnsWithTheSocketAsFd3AndACleanEnvironment)
{
    // Set in the test's own environment before the start, so that their absence in the helper's
    // report shows they were filtered out.
    setenv("LD_LIBRARY_PATH", "/opt/host/lib", 1);
    setenv("GTK_MODULES", "canberra-gtk-module", 1);
    const int leaked = open("/dev/null", O_RDONLY); // a host descriptor without close-on-exec

    WebViewHelperProcess process;
    std::string error;
    const int fd = process.start(script, {"--no-gpu"}, error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_GT(process.getPid(), 0);
    // With close-on-exec set, other programs this process starts do not inherit the socket. An
    // inherited copy would keep the connection open after the close below.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    // Waiting for the echo also orders the test: only after it may the report files be read.
    const char ping[] = "ping";
    ASSERT_EQ(send(fd, ping, 4, MSG_NOSIGNAL), 4);
    char echo[4] = {};
    ASSERT_EQ(recv(fd, echo, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(echo, 4), "ping");

    // The socket argument comes first, followed by the caller's own.
    EXPECT_EQ(read("args"), "--socket-fd=3 --no-gpu\n");
    const auto env = read("env");
    EXPECT_EQ(env.find("LD_LIBRARY_PATH"), std::string::npos);
    EXPECT_EQ(env.find("GTK_MODULES"), std::string::npos);
    EXPECT_NE(env.find("GDK_BACKEND=x11"), std::string::npos);
    // The socket pair's parent end never reaches the child; fd 3 is its own end.
    const auto fds = read("fds");
    EXPECT_NE(fds.find("3\n"), std::string::npos);
    EXPECT_EQ(fds.find(std::to_string(fd) + "\n"), std::string::npos);

    close(leaked);
    unsetenv("LD_LIBRARY_PATH");
    unsetenv("GTK_MODULES");

    // Closing the socket ends the helper; stop() reaps it (should the kernel take a
    // moment to take it down, any later stop does).
    close(fd);
    // Noted before stop(), since the loop below still needs the id afterwards.
    const auto pid = process.getPid();
    process.stop();
    // kill with signal 0 also succeeds for a child that has ended but has not been reaped, so only
    // a failure shows that it is gone. The loop allows 200 times 10 ms, about two seconds.
    for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i) {
        std::this_thread::sleep_for(10ms);
        WebViewHelperProcess().stop();
    }
    EXPECT_EQ(kill(pid, 0), -1);
}

// A killed helper ends on any of the CPUs it was started on, also when one of its
// threads had pinned itself to a single CPU (as the software GL's start does, core by
// core) and a real-time thread holds that CPU: left pinned, it would wait there until
// the kernel lets the CPU's other threads run again, about a second later.
TEST_F(FakeHelperScript, AKilledHelperPinnedToAHeldCpuEndsOnAnother)
{
    cpu_set_t own;
    ASSERT_EQ(sched_getaffinity(0, sizeof(own), &own), 0);
    if (CPU_COUNT(&own) < 2)
        GTEST_SKIP() << "needs two CPUs";
    // Takes the highest CPU this thread may use; the count above guarantees that the search finds
    // one. With CPUs 0 to 3 allowed, held becomes 3 and others keeps 0 to 2.
    std::size_t held = CPU_SETSIZE - 1;
    while (!CPU_ISSET(held, &own))
        --held;
    cpu_set_t others = own;
    CPU_CLR(held, &others);
    // On the held CPU this thread could not run to measure the time or to set release, and the
    // test would hang.
    ASSERT_EQ(sched_setaffinity(0, sizeof(others), &others), 0); // this thread stays off it

    const auto pinned = dir + "/pinned.sh";
    // The unnamed stream closes the file at the end of the statement, before the script is
    // started. Each step replaces the one before by exec, so the id stays the same from the first
    // shell to sleep. The echo sends one byte once taskset has done the pinning.
    std::ofstream(pinned) << "#!/bin/sh\nexec taskset -c " << held << " sh -c 'echo >&3; exec sleep 1000'\n";
    chmod(pinned.c_str(), 0700);
    WebViewHelperProcess process;
    std::string error;
    const int fd = process.start(pinned, {}, error);
    ASSERT_GE(fd, 0) << error;
    char said = 0;
    ASSERT_EQ(recv(fd, &said, 1, MSG_WAITALL), 1) << "the stand-in did not pin itself";
    const auto pid = process.getPid();
    // The CPU is held only once the stand-in sleeps: caught halfway through its exec, it
    // would keep the locks that reading its /proc files takes until the CPU came free.
    const auto sleeping = [pid] {
        // The line reads like "123 (sleep) S 1": the state letter stands two places after the last
        // closing parenthesis. The name is checked too, because the shell before it may also be in
        // state S while it waits.
        const auto stat = TestSupport::procFile(pid, "stat");
        const auto close = stat.rfind(')');
        return stat.rfind("(sleep)", close) != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'S';
    };
    for (int i = 0; i < 10000 && !sleeping(); ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(sleeping()) << "the stand-in never went to sleep";

    std::atomic<int> holding{0}; // 1: holds the CPU, -1: may not run in real time
    std::atomic<bool> release{false};
    // A SCHED_FIFO thread, even at the lowest priority of 1, runs ahead of all ordinary threads on
    // its CPU. It is pinned first and reports 1 only when both calls have worked, so the
    // measurement never starts with the CPU still free.
    std::thread holder([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(held, &one);
        sched_param realTime{};
        realTime.sched_priority = 1;
        if (pthread_setaffinity_np(pthread_self(), sizeof(one), &one) != 0 ||
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime) != 0) {
            holding = -1;
            return;
        }
        holding = 1;
        while (!release.load(std::memory_order_relaxed)) {
        }
    });
    while (holding == 0)
        std::this_thread::yield();

    bool ended = false;
    if (holding == 1) {
        // The deadline is taken before stop(), so time spent inside it counts. Half a second lies
        // well below the second or so that a helper left pinned would need.
        const auto deadline = std::chrono::steady_clock::now() + 500ms;
        process.stop();
        // The state is read before the clock, so it is checked at least once even when stop() used
        // up the time. isAlive counts an ended but unreaped process as gone, so reaping does not
        // matter here.
        while (!(ended = !TestSupport::isAlive(pid)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
    // Must come before the join, which would otherwise wait forever for the spinning thread.
    release = true;
    holder.join();
    // Now that the CPU is free, a second stop can reap a helper that the first one left behind.
    process.stop();
    close(fd);
    // The tests after this one run in the same thread and need its full set of CPUs again.
    sched_setaffinity(0, sizeof(own), &own);
    // The skip returns from the test, so it stands after the clean-up.
    if (holding == -1)
        GTEST_SKIP() << "no real-time scheduling allowed here";
    EXPECT_TRUE(ended) << "the killed helper still ran half a second later";
}

TEST(WebViewHelperProcess, MissingHelperIsAnError)
{
    WebViewHelperProcess process;
    std::string error;
    EXPECT_EQ(process.start("/nonexistent/quenvale-webview-helper", {}, error), -1);
    EXPECT_NE(error.find("not found"), std::string::npos);
    EXPECT_EQ(process.getPid(), -1);
}

//==============================================================================
struct ChannelProbe {
    // Guards received and closed, which the handlers change while the test's thread waits in
    // waitFor.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Message> received;
    bool closed = false;

    WebViewChannel::MessageHandler onMessage()
    {
        // The handler keeps a pointer to the probe, so the probe has to outlive its channel; the
        // tests declare it first for that reason.
        return [this](Message&& m) {
            std::lock_guard<std::mutex> l(lock);
            received.push_back(std::move(m));
            changed.notify_all();
        };
    }
    WebViewChannel::ClosedHandler onClosed()
    {
        return [this] {
            std::lock_guard<std::mutex> l(lock);
            closed = true;
            changed.notify_all();
        };
    }
    // The predicate runs with the lock held and must not take it again. It is tested before the
    // first wait, so an event that came earlier is not missed; after 20 seconds without success
    // the result is false.
    template <typename Pred> bool waitFor(Pred pred)
    {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, 20s, pred);
    }
};

TEST(WebViewChannel, BigMessagesBothWaysAtOnceDoNotDeadlock)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ChannelProbe a, b;
    {
        WebViewChannel left(sv[0], a.onMessage(), a.onClosed());
        WebViewChannel right(sv[1], b.onMessage(), b.onClosed());

        // Four messages of 8 MiB make 32 MiB each way, far more than the socket buffers hold. If
        // each side read only after it had finished writing, both would block on full buffers.
        const std::string big(8 * 1024 * 1024, 'q');
        for (std::uint32_t i = 0; i < 4; ++i) {
            left.send({MessageType::resourceResponse, i, 200, "x", big});
            right.send({MessageType::resourceRequest, i, 0, "/" + std::to_string(i), big});
        }
        ASSERT_TRUE(a.waitFor([&] { return a.received.size() == 4; }));
        ASSERT_TRUE(b.waitFor([&] { return b.received.size() == 4; }));
        // The lists are read without the lock, since all four messages are in and no more are
        // sent. Comparing position with id also checks that the order was kept.
        for (std::uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(b.received[i].id, i);
            EXPECT_EQ(b.received[i].data.size(), big.size());
            EXPECT_EQ(a.received[i].text, "/" + std::to_string(i));
        }
    }
}

TEST(WebViewChannel, ReportsAClosedPeerAndAProtocolViolation)
{
    for (const bool violate : {false, true}) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ChannelProbe probe;
        WebViewChannel channel(sv[0], probe.onMessage(), probe.onClosed());

        if (violate) {
            // The first four bytes state a length of 5, too short for the 17 bytes of header, as
            // in the first malformed frame above. sizeof counts the literal's closing NUL, so 10 -
            // 1 leaves 9 bytes to send. The peer's end stays open meanwhile, so the closed report
            // can come only from the refused frame.
            const char garbage[] = "\x05\x00\x00\x00\xff\xff\xff\xff\xff";
            ASSERT_EQ(send(sv[1], garbage, sizeof(garbage) - 1, MSG_NOSIGNAL), 9);
        } else {
            close(sv[1]);
        }
        EXPECT_TRUE(probe.waitFor([&] { return probe.closed; })) << (violate ? "violation" : "close");
        EXPECT_FALSE(channel.isOpen());
        channel.send({MessageType::navigate, 0, 0, "juce://juce.backend/", {}}); // no crash, no SIGPIPE
        if (violate)
            close(sv[1]);
    }
}
} // namespace
