// The command-line tools (qvl-host and qvl-vst3-replay) under bad input: each case is
// a clear error with a non-zero exit, or the right thing done, never a wrong result
// reported as success.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/integration/HostRunner.h"

namespace {

using qvltest::HostResult;
using Bytes = std::vector<std::uint8_t>;

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::uint32_t le32(const Bytes& b, std::size_t at)
{
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

// Where a chunk's header lies in a WAV (0 when it has none).
std::size_t chunkAt(const Bytes& wav, const char* id)
{
    for (std::size_t pos = 12; pos + 8 <= wav.size(); pos += 8 + le32(wav, pos + 4) + (le32(wav, pos + 4) & 1))
        if (std::memcmp(wav.data() + pos, id, 4) == 0)
            return pos;
    return 0;
}

// A two-channel 64-bit float WAV of frames samples of a 0.5 square, written here (the
// tools write 32-bit float only).
void writeFloat64Wav(const std::string& path, int frames)
{
    Bytes b;
    auto put = [&](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto tag = [&](const char* t) {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<std::uint8_t>(t[i]));
    };
    const std::uint64_t data = std::uint64_t(frames) * 2 * 8;
    tag("RIFF");
    put(4 + 26 + 12 + 8 + data, 4);
    tag("WAVE");
    tag("fmt ");
    put(18, 4);
    put(3, 2);
    put(2, 2);
    put(48000, 4);
    put(48000 * 16, 4);
    put(16, 2);
    put(64, 2);
    put(0, 2);
    tag("fact");
    put(4, 4);
    put(static_cast<std::uint64_t>(frames), 4);
    tag("data");
    put(data, 4);
    for (int i = 0; i < 2 * frames; ++i) {
        const double v = (i / 2) % 96 < 48 ? 0.5 : -0.5;
        std::uint64_t u = 0;
        std::memcpy(&u, &v, 8);
        put(u, 8);
    }
    writeFile(path, b);
}

class ToolInputs : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = qvltest::scratchDir();
        auto generate = [](const std::string& path, const char* rate) {
            ASSERT_EQ(
                qvltest::runHost({"generate", "--out", path, "--channels", "2", "--rate", rate, "--seconds", "0.1"})
                    .exitCode,
                0);
        };
        for (const char* rate : {"44100", "48000", "8000", "22050", "384000"})
            generate(dir + "/in" + rate + ".wav", rate);
        // A data chunk that claims 4 GB in a file of 38 kB.
        Bytes wav = readFile(dir + "/in48000.wav");
        const auto data = chunkAt(wav, "data");
        ASSERT_GT(data, 0u);
        for (int i = 0; i < 4; ++i)
            wav[data + 4 + static_cast<std::size_t>(i)] = 0xff;
        writeFile(dir + "/overclaim.wav", wav);
        writeFloat64Wav(dir + "/float64.wav", 4800);
        std::ofstream(dir + "/text.wav") << "These are words, not samples.\n";
        std::filesystem::create_directories(dir + "/folder.wav");
        writeFile(dir + "/empty.state", {});
        // 100 MB of noise, as a damaged project file may hand over.
        Bytes noise(100u << 20);
        std::mt19937_64 random(3);
        for (std::size_t i = 0; i < noise.size(); i += 8) {
            const auto v = random();
            std::memcpy(noise.data() + i, &v, 8);
        }
        writeFile(dir + "/random.state", noise);
    }

    static inline std::string dir;
};

// The text an answer gives for a parameter ("" when it has none).
std::string parameterText(const nlohmann::json& answer, const std::string& name)
{
    if (answer.is_object() && answer.contains("parameters"))
        for (const auto& p : answer["parameters"])
            if (p.value("name", "") == name)
                return p.value("text", "");
    return {};
}

TEST_F(ToolInputs, EveryBadInputIsAClearErrorOrHandledRight)
{
    const std::string host = QVL_HOST_EXE, replay = QVL_REPLAY_EXE, plugin = qvltest::pluginPath();
    const std::string in44 = dir + "/in44100.wav", in48 = dir + "/in48000.wav", out = dir + "/out.wav";
    auto render = [&](std::vector<std::string> more) {
        std::vector<std::string> args{"render", plugin};
        for (const auto& [option, standard] : {std::pair<std::string, std::string>{"--in", in48}, {"--out", out}})
            if (std::find(more.begin(), more.end(), option) == more.end())
                args.insert(args.end(), {option, standard});
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    auto replayArgs = [&](std::vector<std::string> more) {
        std::vector<std::string> args{plugin, "--channels", "2", "--seconds", "0.1"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    auto rateOf = [](const std::string& wav) { return le32(readFile(wav), 24); };
    const std::string rates = "(it runs at 44100, 48000, 88200, 96000 and 192000 Hz)";

    struct Case {
        std::string what, program;
        std::vector<std::string> args;
        int exit;                                       // 0: done
        std::string says;                               // in the standard error stream
        std::function<void(const HostResult&)> check{}; // what else must hold
    };
    const std::vector<Case> cases = {
        // The WAV's sample rate is the rate, unless --rate names another: refused.
        {"a 44.1 kHz WAV renders at 44.1 kHz", host, render({"--in", in44}), 0, "",
         [&](const HostResult& r) {
             EXPECT_EQ(r.json["rate"], 44100.0);
             EXPECT_EQ(r.json["frames"], 4410);
             EXPECT_EQ(rateOf(out), 44100u) << "the output's rate";
         }},
        {"a 44.1 kHz WAV with --rate 48000", host, render({"--in", in44, "--rate", "48000"}), 2,
         "--rate 48000 differs from the 44100 Hz"},
        {"replay: a 44.1 kHz WAV replays at 44.1 kHz",
         replay,
         {plugin, "--in", in44},
         0,
         "",
         [](const HostResult& r) { EXPECT_EQ(r.json["rate"], 44100.0); }},
        {"replay: a 44.1 kHz WAV with --rate 48000",
         replay,
         {plugin, "--in", in44, "--rate", "48000"},
         2,
         "differs from the 44100 Hz"},
        // Rates without datasets would render silence.
        {"an 8 kHz WAV", host, render({"--in", dir + "/in8000.wav"}), 2, "8000 Hz: the plug-in has no"},
        {"a 22.05 kHz WAV", host, render({"--in", dir + "/in22050.wav"}), 2, rates},
        {"a 384 kHz WAV", host, render({"--in", dir + "/in384000.wav"}), 2, rates},
        {"replay at 22.05 kHz", replay, replayArgs({"--rate", "22050"}), 2, rates},
        // A data chunk claiming more than the file holds: read as far as the file goes.
        {"a data chunk claiming 4 GB", host, render({"--in", dir + "/overclaim.wav"}), 0, "the file holds 4800",
         [&](const HostResult& r) {
             EXPECT_EQ(r.json["frames"], 4800);
             EXPECT_TRUE(std::filesystem::exists(out));
             if (std::filesystem::exists(out)) {
                 EXPECT_LT(std::filesystem::file_size(out), 100000u);
             }
         }},
        {"replay: a data chunk claiming 4 GB",
         replay,
         {plugin, "--in", dir + "/overclaim.wav"},
         0,
         "",
         [](const HostResult& r) { EXPECT_EQ(r.json["frames"], 4800); }},
        // Values out of range or unknown, and misspelled options.
        {"Volume=100", host, render({"--set", "Volume=100"}), 2, "'100' is not a value of Volume (it takes -18 to 18)"},
        {"Orientation=400", host, render({"--set", "Orientation=400"}), 2, "is not a value of Orientation"},
        {"Mode=2", host, render({"--set", "Mode=2"}), 2, "is not a value of Mode (it takes Music, Movie"},
        {"Contour=9", host, render({"--set", "Contour=9"}), 2, "is not a value of Contour (it takes 0 to 3)"},
        {"Limiter=2", host, render({"--set", "Limiter=2"}), 2, "is not a value of Limiter"},
        // A parameter set twice: the last value wins in the sound, the answer and the
        // saved state alike (the same parameter's two sets used to leave the first in
        // the answer and the state while the sound had the second).
        {"--set Volume=-6 --set Volume=6", host,
         render({"--set", "Volume=-6", "--set", "Volume=6", "--state-out", dir + "/twice.state"}), 0, "",
         [&](const HostResult& r) {
             EXPECT_EQ(parameterText(r.json, "Volume"), "6.00");
             const auto again = qvltest::runProgram(host, render({"--state-in", dir + "/twice.state"}));
             EXPECT_EQ(parameterText(again.json, "Volume"), "6.00") << "restored from --state-out";
         }},
        {"--set Mode=Movie --set Mode=Music", host, render({"--set", "Mode=Movie", "--set", "Mode=Music"}), 0, "",
         [&](const HostResult& r) { EXPECT_EQ(parameterText(r.json, "Mode"), "Music"); }},
        {"--set Orientation=-90 --set Orientation=45", host,
         render({"--set", "Orientation=-90", "--set", "Orientation=45"}), 0, "",
         [&](const HostResult& r) { EXPECT_EQ(parameterText(r.json, "Orientation"), "45.00"); }},
        {"--blok 64", host, render({"--blok", "64"}), 2, "unknown option --blok"},
        {"--sett Volume=1", host, render({"--sett", "Volume=1"}), 2, "unknown option --sett"},
        {"generate --chanels 2", host, {"generate", "--out", out, "--chanels", "2"}, 2, "unknown option --chanels"},
        {"replay --chanels 12", replay, {plugin, "--chanels", "12"}, 2, "unknown option --chanels"},
        // States that are none.
        {"an empty --state-in", host, render({"--state-in", dir + "/empty.state"}), 1, "the file is empty"},
        {"100 MB of noise as --state-in", host, render({"--state-in", dir + "/random.state"}), 1,
         "not a plug-in state as --state-out writes it"},
        {"replay: 100 MB of noise as --state-in", replay, replayArgs({"--state-in", dir + "/random.state"}), 1,
         "it is no saved state of this plug-in",
         [](const HostResult& r) { EXPECT_EQ(r.json["stateRestored"], false); }},
        {"replay: an empty --state-in", replay, replayArgs({"--state-in", dir + "/empty.state"}), 1,
         "refused the state", [](const HostResult& r) { EXPECT_EQ(r.json["stateRestored"], false); }},
        // Which read failure it is; a 64-bit float WAV is read.
        {"a missing input", host, render({"--in", dir + "/missing.wav"}), 2, "missing.wav: no such file"},
        {"a folder as input", host, render({"--in", dir + "/folder.wav"}), 2, "it is a folder"},
        {"a text file as input", host, render({"--in", dir + "/text.wav"}), 2, "not a WAV file"},
        {"a 64-bit float WAV", host, render({"--in", dir + "/float64.wav"}), 0, "",
         [](const HostResult& r) {
             EXPECT_EQ(r.json["frames"], 4800);
             EXPECT_GT(r.json["rms"][0].get<double>(), 0.01);
         }},
        // Where the results go is checked before the render: nothing is written.
        {"--out in a missing folder", host, render({"--out", dir + "/none/out.wav", "--state-out", dir + "/s1.state"}),
         2, "there is no folder", [&](const HostResult&) { EXPECT_FALSE(std::filesystem::exists(dir + "/s1.state")); }},
        {"replay: --state-out in a missing folder", replay,
         replayArgs({"--out", dir + "/r1.wav", "--state-out", dir + "/none/s.state"}), 2, "there is no folder",
         [&](const HostResult&) { EXPECT_FALSE(std::filesystem::exists(dir + "/r1.wav")); }},
        // A plain run says nothing on the standard error stream about the machine's
        // sound devices or the head tracker's port; its float WAV is one sox reads
        // without a warning (a fmt chunk with its extension's size, a fact chunk).
        {"a plain render", host, render({}), 0, "",
         [&](const HostResult& r) {
             EXPECT_EQ(r.err.find("ALSA"), std::string::npos) << r.err;
             EXPECT_EQ(r.err.find("Head tracking"), std::string::npos) << r.err;
             const auto wav = readFile(out);
             const auto fmt = chunkAt(wav, "fmt ");
             ASSERT_GT(fmt, 0u);
             EXPECT_GE(le32(wav, fmt + 4), 18u) << "the fmt chunk lacks its extension's size";
             EXPECT_GT(chunkAt(wav, "fact"), 0u) << "no fact chunk";
             const auto sox = qvltest::runProgram("/usr/bin/sox", {out, "-n", "stat"});
             EXPECT_EQ(sox.err.find("WARN"), std::string::npos) << sox.err;
         }},
        {"a plain replay", replay, replayArgs({}), 0, "",
         [](const HostResult& r) {
             EXPECT_EQ(r.err.find("ALSA"), std::string::npos) << r.err;
             EXPECT_EQ(r.err.find("Head tracking"), std::string::npos) << r.err;
         }},
    };

    // The head tracker's default port is taken (by this test, unless another program
    // has it already), as when a host with the plug-in runs beside the tools.
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8004);
    bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(out);
        const auto r = qvltest::runProgram(c.program, c.args);
        EXPECT_EQ(r.exitCode, c.exit) << r.err.substr(0, 2000);
        if (!c.says.empty()) {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err.substr(0, 2000);
        }
        if (c.exit != 0 && c.program == host) {
            EXPECT_TRUE(r.out.empty()) << "an answer on a failure: " << r.out.substr(0, 200);
        }
        // (A run that gave no answer where one was due has failed above already.)
        if (c.check && (c.exit != 0 || r.json.is_object()))
            c.check(r);
    }
    close(holder);
}

// The commands that open no window never reach for an X display, whatever DISPLAY
// says: the one it names may be another program's server that goes away mid-run and
// takes the tool with it ("X connection ... broken"). A stand-in for such a server
// listens under a display number nothing else uses and counts who connects (each is
// turned away at once, so a tool that dials it goes on without a display).
TEST(HeadlessTools, NeverDialTheDisplayTheEnvironmentNames)
{
    int fd = -1, number = 0;
    for (number = 4200; number < 4300 && fd < 0; ++number) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(number); // in the abstract namespace
        std::memcpy(a.sun_path + 1, name.data(), name.size());
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), static_cast<socklen_t>(sizeof(sa_family_t) + 1 + name.size())) !=
                0 ||
            listen(fd, 16) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ASSERT_GE(fd, 0);
    std::atomic<bool> done{false};
    std::atomic<int> callers{0};
    std::thread server([&] {
        while (!done.load()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            if (const int c = accept(fd, nullptr, nullptr); c >= 0) {
                ++callers;
                close(c);
            }
        }
    });
    setenv("DISPLAY", (":" + std::to_string(number - 1)).c_str(), 1);
    const std::string in = qvltest::scratchDir() + "/display.wav";
    EXPECT_EQ(qvltest::runHost({"generate", "--out", in, "--channels", "2", "--seconds", "0.05"}).exitCode, 0);
    EXPECT_EQ(qvltest::runHost({"info", qvltest::pluginPath()}).exitCode, 0);
    EXPECT_EQ(qvltest::runHost({"render", qvltest::pluginPath(), "--in", in, "--out", in + ".out.wav"}).exitCode, 0);
    EXPECT_EQ(
        qvltest::runProgram(QVL_REPLAY_EXE, {qvltest::pluginPath(), "--channels", "2", "--seconds", "0.05"}).exitCode,
        0);
    done.store(true);
    server.join();
    close(fd);
    EXPECT_EQ(callers.load(), 0) << "a headless command dialled the X display of DISPLAY";
}

} // namespace
