// The command-line tools (qvl-host and qvl-vst3-replay) under bad input: each case is
// a clear error with a non-zero exit, or the right thing done, never a wrong result
// reported as success.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/integration/HostRunner.h"
#include "tests/support/DisplayNumbers.h"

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

// Little-endian numbers and four-letter tags, as a WAV's header holds them.
struct HeaderBytes {
    Bytes b;
    void put(std::uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i)
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void tag(const char* t)
    {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<std::uint8_t>(t[i]));
    }
};

// A two-channel 64-bit float WAV of frames samples of a 0.5 square, written here (the
// tools write 32-bit float only).
void writeFloat64Wav(const std::string& path, int frames)
{
    HeaderBytes h;
    auto put = [&](std::uint64_t v, int n) { h.put(v, n); };
    auto tag = [&](const char* t) { h.tag(t); };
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
    writeFile(path, h.b);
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
        // A 44-byte WAV whose header claims 8191 channels and nearly 4 GB of samples.
        HeaderBytes absurd;
        auto put = [&](std::uint64_t v, int n) { absurd.put(v, n); };
        auto tag = [&](const char* t) { absurd.tag(t); };
        tag("RIFF");
        put(0xFFFFFFF0u, 4);
        tag("WAVE");
        tag("fmt ");
        put(16, 4);
        put(1, 2);
        put(8191, 2);
        put(48000, 4);
        put(48000u * 8191 * 2, 4);
        put(8191 * 2, 2);
        put(16, 2);
        tag("data");
        put(0xFFFFFFC0u, 4);
        writeFile(dir + "/absurd.wav", absurd.b);
        // Headers that claim a sample rate of 0 Hz, 33 channels, and a one-channel WAV.
        auto pcm16 = [](int channels, std::uint32_t rate) {
            HeaderBytes w;
            const std::uint32_t bytes = 100u * 2 * static_cast<std::uint32_t>(channels);
            w.tag("RIFF");
            w.put(4 + 24 + 8 + bytes, 4);
            w.tag("WAVE");
            w.tag("fmt ");
            w.put(16, 4);
            w.put(1, 2);
            w.put(static_cast<std::uint64_t>(channels), 2);
            w.put(rate, 4);
            w.put(std::uint64_t(rate) * 2 * static_cast<std::uint64_t>(channels), 4);
            w.put(2 * static_cast<std::uint64_t>(channels), 2);
            w.put(16, 2);
            w.tag("data");
            w.put(bytes, 4);
            w.b.resize(w.b.size() + bytes);
            return w.b;
        };
        writeFile(dir + "/rate0.wav", pcm16(2, 0));
        writeFile(dir + "/channels33.wav", pcm16(33, 48000));
        writeFile(dir + "/mono.wav", pcm16(1, 48000));
        // An impulse 100 frames before the end of 0.1 s.
        ASSERT_EQ(qvltest::runHost({"generate", "--out", dir + "/late-impulse.wav", "--channels", "2", "--kind",
                                    "impulse", "--at", "4700", "--seconds", "0.1"})
                      .exitCode,
                  0);
        std::filesystem::create_directories(dir + "/shots");
        std::filesystem::copy_file(dir + "/in48000.wav", dir + "/victim.wav");
        std::filesystem::create_symlink("victim.wav", dir + "/link.wav");
        // The states the two tools write.
        ASSERT_EQ(qvltest::runHost({"render", qvltest::pluginPath(), "--in", dir + "/in48000.wav", "--out",
                                    dir + "/for-state.wav", "--state-out", dir + "/host.state"})
                      .exitCode,
                  0);
        ASSERT_EQ(qvltest::runProgram(QVL_REPLAY_EXE, {qvltest::pluginPath(), "--channels", "2", "--seconds", "0.05",
                                                       "--state-out", dir + "/replay.state"})
                      .exitCode,
                  0);
        // A home whose plug-in log exists: the plug-in logs, and its head tracker prints
        // its console lines.
        std::filesystem::create_directories(dir + "/home/.config/KAVRO/com.velmarch.qvlmonitor");
        writeFile(dir + "/home/.config/KAVRO/com.velmarch.qvlmonitor/log.html", {});
    }

    static inline std::string dir;
};

// The strings as a spawned program's argument or environment array (null at the end).
std::vector<char*> spawnArray(std::vector<std::string>& strings)
{
    std::vector<char*> array;
    for (auto& each : strings)
        array.push_back(each.data());
    array.push_back(nullptr);
    return array;
}

bool isWav(const Bytes& b)
{
    return b.size() > 44 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WAVE", 4) == 0;
}

bool isWav(const std::string& b) { return isWav(Bytes(b.begin(), b.end())); }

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
    // Outputs that are no file: a socket, and a block device of its own (numbers no
    // device has, so that no machine's own is at stake; none where devices cannot be
    // made here); a reader that leaves early.
    const std::string socketPath = dir + "/out.sock";
    if (const int s = socket(AF_UNIX, SOCK_STREAM, 0); s >= 0) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (socketPath.size() < sizeof address.sun_path) {
            std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
            bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        close(s);
    }
    std::string blockDevice = dir + "/out.block";
    if (!std::filesystem::is_block_file(blockDevice) && mknod(blockDevice.c_str(), S_IFBLK | 0600, makedev(0, 0)) != 0)
        blockDevice.clear();
    // A plug-in and a folder of states by paths with a Latin-1 byte on the way.
    const std::string latin1 = dir + "/caf\xe9", bundle = latin1 + "/Quenvale Zuzuzor.vst3";
    std::filesystem::create_directories(latin1 + "/states");
    std::filesystem::create_symlink(plugin, bundle);
    // A bundle of its own name (as a user renames a copy), "Q-caf\xe9.vst3".
    const std::string renamed = dir + "/Q-caf\xe9.vst3";
    std::filesystem::create_directories(renamed);
    std::filesystem::create_symlink(plugin + "/Contents", renamed + "/Contents");
    std::filesystem::copy_file(dir + "/replay.state", latin1 + "/states/a.state");
    // Names as long as a name may be (255 bytes), which a temporary name of the name
    // and six letters would outgrow.
    const std::string longName = dir + "/" + std::string(251, 'n') + ".wav",
                      longState = dir + "/" + std::string(249, 's') + ".state";
    // Runs the command after it with its standard output a pipe whose reader has gone.
    const std::string readerGone = "import os, subprocess, sys\nr, w = os.pipe()\nos.close(r)\n"
                                   "sys.exit(subprocess.run(sys.argv[1:], stdout=w).returncode)";
    const Bytes victimBytes = readFile(dir + "/victim.wav");
    const auto keepsVictim = [&](const HostResult&) { EXPECT_EQ(readFile(dir + "/victim.wav"), victimBytes); };
    const std::string rates = "(it runs at 44100, 48000, 88200, 96000 and 192000 Hz)";

    struct Case {
        std::string what, program;
        std::vector<std::string> args;
        int exit;                                       // 0: done
        std::string says;                               // in the standard error stream
        std::function<void(const HostResult&)> check{}; // what else must hold
        bool textAnswer = false;                        // the answer is text, not JSON (--help)
    };
    std::vector<Case> cases = {
        // The WAV's sample rate is the rate, unless --rate names another: refused.
        {"a 44.1 kHz WAV renders at 44.1 kHz", host, render({"--in", in44}), 0, "",
         [&](const HostResult& r) {
             EXPECT_EQ(r.json["rate"], 44100.0);
             EXPECT_EQ(r.json["inFrames"], 4410);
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
             EXPECT_EQ(r.json["inFrames"], 4800);
             EXPECT_TRUE(std::filesystem::exists(out));
             if (std::filesystem::exists(out)) {
                 EXPECT_LT(std::filesystem::file_size(out), 1000000u);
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
        // A bad input file exits with 2, as a bad argument.
        {"an empty --state-in", host, render({"--state-in", dir + "/empty.state"}), 2, "the file is empty"},
        {"100 MB of noise as --state-in", host, render({"--state-in", dir + "/random.state"}), 2,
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
             EXPECT_EQ(r.json["inFrames"], 4800);
             EXPECT_GT(r.json["rms"][0].get<double>(), 0.01);
         }},
        // Where the results go is checked before the render: nothing is written.
        {"--out in a missing folder", host, render({"--out", dir + "/none/out.wav", "--state-out", dir + "/s1.state"}),
         2, "there is no folder", [&](const HostResult&) { EXPECT_FALSE(std::filesystem::exists(dir + "/s1.state")); }},
        {"replay: --state-out in a missing folder", replay,
         replayArgs({"--out", dir + "/r1.wav", "--state-out", dir + "/none/s.state"}), 2, "there is no folder",
         [&](const HostResult&) { EXPECT_FALSE(std::filesystem::exists(dir + "/r1.wav")); }},
        // No output is the same file as an input or as another output, however named.
        {"--out the same file as --in (./x and x)", host,
         render({"--in", dir + "/victim.wav", "--out", dir + "/./victim.wav"}), 2, "it is the same file as --in",
         keepsVictim},
        {"--out a link to --in", host, render({"--in", dir + "/victim.wav", "--out", dir + "/link.wav"}), 2,
         "it is the same file as --in", keepsVictim},
        {"--state-out the same file as --in", host, render({"--in", dir + "/victim.wav", "--state-out", dir + "/link.wav"}),
         2, "cannot write --state-out", keepsVictim},
        {"--state-out the same file as --out", host, render({"--state-out", out}), 2,
         "it is the same file as --out"},
        {"replay: --out the same file as --in", replay, {plugin, "--in", dir + "/victim.wav", "--out", dir + "/link.wav"},
         2, "it is the same file as --in", keepsVictim},
        {"replay: --state-out the same file as --out", replay,
         replayArgs({"--out", dir + "/r2.wav", "--state-out", dir + "/./r2.wav"}), 2, "it is the same file as --out"},
        {"editor: --screenshot an existing folder", host, {"editor", plugin, "--screenshot", dir + "/shots"}, 2,
         "it is a folder", [&](const HostResult&) { EXPECT_TRUE(std::filesystem::is_directory(dir + "/shots")); }},
        {"editor: --screenshot the same file as --state-in", host,
         {"editor", plugin, "--screenshot", dir + "/host.state", "--state-in", dir + "/host.state"}, 2,
         "it is the same file as --state-in"},
        {"--out newdir/", host, render({"--out", dir + "/newdir/"}), 2, "names a folder",
         [&](const HostResult&) { EXPECT_FALSE(std::filesystem::exists(dir + "/newdir")); }},
        // The whole sound: the latency compensated, the tail rendered.
        {"an impulse 100 frames before the end", host, render({"--in", dir + "/late-impulse.wav"}), 0, "",
         [&](const HostResult& r) {
             EXPECT_GT(r.json["peak"][0].get<double>(), 0.1) << "the impulse is not in the output";
             EXPECT_EQ(r.json["inFrames"], 4800);
             EXPECT_GT(r.json["frames"].get<int>(), 4800 + 4800) << "no tail";
             // It ends where the tail falls below -120 dB: its last frame (left, right)
             // is the last above.
             const auto wav = readFile(out);
             float last[2] = {};
             std::memcpy(last, wav.data() + wav.size() - 8, 8);
             EXPECT_GE(std::max(std::abs(last[0]), std::abs(last[1])), 1e-6f);
             EXPECT_LT(std::max(std::abs(last[0]), std::abs(last[1])), 1e-4f);
         }},
        {"--keep-length", host, render({"--in", dir + "/late-impulse.wav", "--keep-length"}), 0, "",
         [&](const HostResult& r) {
             EXPECT_EQ(r.json["frames"], 4800);
             EXPECT_GT(r.json["peak"][0].get<double>(), 0.1) << "the latency is not compensated";
         }},
        // A header that claims what no file holds is refused before anything is sized.
        {"a 44-byte WAV of 8191 channels", host, render({"--in", dir + "/absurd.wav"}), 2, "8191 channels"},
        {"replay: a 44-byte WAV of 8191 channels", replay, {plugin, "--in", dir + "/absurd.wav"}, 2, "8191 channels"},
        // Help, and options that would be ignored.
        {"--help", host, {"--help"}, 0, "",
         [](const HostResult& r) { EXPECT_NE(r.out.find("usage: qvl-host render"), std::string::npos) << r.out; },
         true},
        {"render --help", host, {"render", "--help"}, 0, "",
         [](const HostResult& r) { EXPECT_NE(r.out.find("--keep-length"), std::string::npos) << r.out; }, true},
        {"replay --help", replay, {"--help"}, 0, "",
         [](const HostResult& r) { EXPECT_NE(r.out.find("usage: qvl-vst3-replay"), std::string::npos) << r.out; },
         true},
        {"--seed without --block random", host, render({"--seed", "3"}), 2, "--seed draws the blocks"},
        {"replay: --in with --signal", replay, {plugin, "--in", in48, "--signal", "noise"}, 2,
         "--signal shapes the generated signal"},
        {"replay: --restore-each of a missing folder", replay, replayArgs({"--restore-each", dir + "/none"}), 2,
         "there is no such folder"},
        {"replay: --poison-at 2^30", replay, replayArgs({"--poison", "inf", "--poison-at", "1073741824"}), 2,
         "--poison-at must be a whole number from 0 to 4799"},
        {"replay: --step beyond the end", replay, replayArgs({"--step", "Volume=0@99999999"}), 2,
         "--step frame must be a whole number from 0 to 4799"},
        {"generate --channels 33", host, {"generate", "--out", out, "--channels", "33"}, 2,
         "--channels must be a whole number from 1 to 32"},
        {"generate --at with noise", host, {"generate", "--out", out, "--kind", "noise", "--at", "5"}, 2,
         "--at places the impulse"},
        {"generate --rate 44100.5", host, {"generate", "--out", out, "--rate", "44100.5"}, 2,
         "--rate must be a whole number of Hz"},
        {"render --rate 48000.5", host, render({"--rate", "48000.5"}), 2, "--rate must be a whole number of Hz"},
        {"replay --rate 44100.5", replay, replayArgs({"--rate", "44100.5"}), 2, "--rate must be a whole number of Hz"},
        {"generate --seconds 700", host, {"generate", "--out", out, "--seconds", "700"}, 2,
         "--seconds must be more than 0 and at most 600"},
        {"generate --rate 1000", host, {"generate", "--out", out, "--rate", "1000"}, 2,
         "--rate must lie between 8000 and 768000"},
        {"a missing plug-in", host, {"render", dir + "/none.vst3", "--in", in48, "--out", out}, 2, "plug-in not found"},
        {"more memory than the run may have", "/usr/bin/prlimit",
         {"--as=6000000000", replay, plugin, "--channels", "32", "--seconds", "600", "--rate", "192000"}, 1,
         "not enough memory for this run"},
        // The editor's log and picture are checked before the session.
        {"editor: --screenshot in a missing folder", host,
         {"editor", plugin, "--screenshot", dir + "/none/shot.png"}, 2, "there is no folder"},
        {"editor: --log where the plug-in writes none", host,
         {"editor", plugin, "--screenshot", dir + "/shot.png", "--log", dir + "/elsewhere.html"}, 2,
         "is not where the plug-in writes its log"},
        // The head tracker's console lines (printed while the plug-in logs) stay off
        // the standard error stream.
        {"replay with the plug-in's log on", "/usr/bin/env",
         {"-u", "XDG_CONFIG_HOME", "HOME=" + dir + "/home", replay, plugin, "--channels", "2", "--seconds", "0.05"}, 0,
         "", [](const HostResult& r) { EXPECT_EQ(r.err.find("[VX::HT]"), std::string::npos) << r.err; }},
        // The two tools' states are not interchangeable, and each says so.
        {"qvl-host given the replay's state", host, render({"--state-in", dir + "/replay.state"}), 2,
         "as qvl-vst3-replay --state-out writes it, which qvl-host does not read"},
        {"replay given qvl-host's state", replay, replayArgs({"--state-in", dir + "/host.state"}), 1,
         "as qvl-host --state-out writes it, which the replay does not read"},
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
        // The same kind of problem, the same exit everywhere: a WAV of a channel count the
        // plug-in does not take, a missing plug-in; and each said for what it is.
        {"a one-channel WAV", host, render({"--in", dir + "/mono.wav"}), 2, "has 1 channel; the plug-in takes 2 to 32"},
        {"a 33-channel WAV", host, render({"--in", dir + "/channels33.wav"}), 2, "has 33 channels"},
        {"replay: a one-channel WAV", replay, {plugin, "--in", dir + "/mono.wav"}, 2, "has 1 channel"},
        {"replay: a 33-channel WAV", replay, {plugin, "--in", dir + "/channels33.wav"}, 2, "has 33 channels"},
        {"replay: a missing plug-in", replay, {dir + "/none.vst3"}, 2, "plug-in not found"},
        {"a header of 0 Hz", host, render({"--in", dir + "/rate0.wav"}), 2, "a sample rate of 0 Hz"},
        {"--out ''", host, render({"--out", ""}), 2, "the path is empty"},
        {"generate --seconds 1e-9", host, {"generate", "--out", out, "--seconds", "1e-9"}, 2,
         "is less than one frame at 48000 Hz", [&](const HostResult&) { EXPECT_FALSE(std::filesystem::exists(out)); }},
        {"--keep-length twice", host, render({"--keep-length", "--keep-length"}), 2, "--keep-length given twice"},
        {"replay --surplus bogus", replay, replayArgs({"--surplus", "bogus"}), 2, "--surplus must be silence or noise"},
        // The editor's steps and timeout are checked before its window opens (here there
        // is no display to open it on), and without a display it says how to get one.
        {"editor --steps ''", host, {"editor", plugin, "--screenshot", dir + "/shot.png", "--steps", ""}, 2,
         "--steps names no step"},
        {"editor --steps click:1", host, {"editor", plugin, "--screenshot", dir + "/shot.png", "--steps", "click:1"}, 2,
         "click takes 2 numbers"},
        {"editor --steps key:nokey", host,
         {"editor", plugin, "--screenshot", dir + "/shot.png", "--steps", "wait:Page drawn;key:nokey"}, 2,
         "no key named 'nokey'"},
        {"editor --timeout 0", host, {"editor", plugin, "--screenshot", dir + "/shot.png", "--timeout", "0"}, 2,
         "--timeout must be more than 0"},
        {"editor without an X display", host, {"editor", plugin, "--screenshot", dir + "/shot.png", "--display", ":65533"},
         1, "(Xvfb :99"},
        {"watch without --window", host, {"watch", "--sizes", "1920,1186"}, 2, "usage: qvl-host watch"},
        {"watch --sizes 1920", host, {"watch", "--window", "42", "--sizes", "1920"}, 2, "--sizes takes 2 numbers"},
        {"watch without an X display", host, {"watch", "--window", "42", "--sizes", "1920,1186", "--display", ":65533"},
         1, "(Xvfb :99"},
        {"--out a socket", host, render({"--out", socketPath}), 2, "it is a socket, not a file"},
        {"replay: --state-out a socket", replay, replayArgs({"--state-out", socketPath}), 2,
         "it is a socket, not a file"},
        // A reader that stops reading ends the run as a failed write does.
        {"--out /dev/stdout into a pipe whose reader leaves early",
         "/bin/bash",
         {"-c", "set -o pipefail; \"$0\" \"$@\" | head -c 100 > /dev/null", host, "generate", "--out", "/dev/stdout",
          "--seconds", "30"},
         1,
         "cannot write --out /dev/stdout: its reader stopped reading"},
        // The answer's reader gone before it is written: a pipe whose reading end is closed.
        {"an answer whose reader has gone",
         "/usr/bin/python3",
         {"-c", readerGone,
          host, "generate", "--out", out},
         1,
         "cannot write the answer: its reader stopped reading"},
        {"replay: an answer whose reader has gone",
         "/usr/bin/python3",
         {"-c", readerGone,
          replay, plugin, "--channels", "2", "--seconds", "0.05"},
         1,
         "cannot write the answer: its reader stopped reading"},
        {"a plug-in by a path with a Latin-1 byte", host, {"info", bundle}, 0, "",
         [](const HostResult& r) { EXPECT_EQ(r.json.value("name", ""), "Quenvale Zuzuzor"); }},
        {"replay: a plug-in by a path with a Latin-1 byte", replay, {bundle, "--channels", "2", "--seconds", "0.05"}, 0,
         ""},
        {"a bundle named with a Latin-1 byte", host, {"render", renamed, "--in", in48, "--out", out}, 0, "",
         [&](const HostResult&) { EXPECT_TRUE(isWav(readFile(out))); }},
        {"replay: a bundle named with a Latin-1 byte", replay, {renamed, "--channels", "2", "--seconds", "0.05"}, 0, ""},
        {"replay: --restore-each a folder with a Latin-1 byte",
         replay,
         replayArgs({"--restore-each", latin1 + "/states"}),
         0,
         "",
         [](const HostResult& r) {
             ASSERT_EQ(r.json["restores"].size(), 1u);
             EXPECT_EQ(r.json["restores"][0]["accepted"], true);
         }},
        {"--out a name of 255 bytes", host, render({"--out", longName, "--state-out", longState}), 0, "",
         [&](const HostResult&) {
             EXPECT_TRUE(isWav(readFile(longName)));
             EXPECT_GT(readFile(longState).size(), 100u);
         }},
        {"replay: --state-out a name of 255 bytes", replay, replayArgs({"--state-out", longState}), 0, "",
         [&](const HostResult&) {
             const auto state = readFile(longState);
             EXPECT_TRUE(!state.empty() && state.front() == '{') << "no state of the replay's";
         }},
        {"a plain replay", replay, replayArgs({}), 0, "",
         [](const HostResult& r) {
             EXPECT_EQ(r.err.find("ALSA"), std::string::npos) << r.err;
             EXPECT_EQ(r.err.find("Head tracking"), std::string::npos) << r.err;
         }},
    };

    if (!blockDevice.empty())
        cases.push_back({"--out a block device", host, render({"--out", blockDevice}), 2,
                         "it is a block device, which is never written here"});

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
        if (c.check && (c.exit != 0 || r.json.is_object() || c.textAnswer))
            c.check(r);
    }
    close(holder);
}

// A long render runs in the memory of a short one: the input is read, and the output
// written, block by block. Not on a terminal, it says how far it has come in plain
// lines.
TEST(LongRenders, StayInFlatMemoryAndShowProgress)
{
    const std::string dir = qvltest::scratchDir(), plugin = qvltest::pluginPath();
    for (const char* seconds : {"2", "40"})
        ASSERT_EQ(qvltest::runHost(
                      {"generate", "--out", dir + "/long" + seconds + ".wav", "--channels", "12", "--seconds", seconds})
                      .exitCode,
                  0);
    const auto brief = qvltest::runHost(
        {"render", plugin, "--in", dir + "/long2.wav", "--out", dir + "/long2-out.wav", "--set", "Contour=0"});
    ASSERT_EQ(brief.exitCode, 0) << brief.err;
    const auto whole = qvltest::runHost(
        {"render", plugin, "--in", dir + "/long40.wav", "--out", dir + "/long40-out.wav", "--set", "Contour=0"});
    ASSERT_EQ(whole.exitCode, 0) << whole.err;
    const double briefMb = brief.peakResidentMb, wholeMb = whole.peakResidentMb;
    std::printf("largest resident size: 2 s of 12 channels %.0f MB, 40 s %.0f MB\n", briefMb, wholeMb);
    // The 40 s input alone is 92 MB as floats.
    EXPECT_LT(wholeMb, briefMb + 40.0);
    EXPECT_NE(whole.err.find("rendering: 50% (20 of 40 s)\n"), std::string::npos) << whole.err;
    EXPECT_EQ(brief.err.find("rendering"), std::string::npos) << brief.err;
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

// What a folder holds, by name.
std::set<std::string> namesIn(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// An output that is no regular file is written through, never replaced: a character
// device and a FIFO take the bytes as a stream, a link leads to the file written (one
// that exists, or one that does not yet) and stays a link.
TEST_F(ToolInputs, OutputsThatAreNoRegularFileAreWrittenThroughNeverReplaced)
{
    const std::string host = QVL_HOST_EXE, replay = QVL_REPLAY_EXE, plugin = qvltest::pluginPath();
    const std::string at = dir + "/through", in = dir + "/in48000.wav";
    std::filesystem::create_directories(at);
    // A device of its own (the null device's numbers), so that no machine's own is at
    // stake; where devices cannot be made or opened here (no root, a nodev mount), none.
    bool haveDevice = mknod((at + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    if (const int fd = haveDevice ? open((at + "/null").c_str(), O_WRONLY) : -1; fd >= 0)
        close(fd);
    else if (haveDevice)
        haveDevice = !std::filesystem::remove(at + "/null");
    ASSERT_EQ(mkfifo((at + "/fifo").c_str(), 0644), 0);
    writeFile(at + "/old.state", {'o', 'l', 'd'});
    std::filesystem::create_symlink("old.state", at + "/state-link");
    std::filesystem::create_symlink("made.wav", at + "/new-link.wav");

    // The FIFO's reader, which reads until its writers are gone: the tool and this test
    // (which holds a writing end until the tool has run, so that a tool that never
    // opens the FIFO cannot leave the reader waiting).
    const int readEnd = open((at + "/fifo").c_str(), O_RDONLY | O_NONBLOCK);
    int writeEnd = open((at + "/fifo").c_str(), O_WRONLY);
    ASSERT_GE(readEnd, 0);
    ASSERT_GE(writeEnd, 0);
    fcntl(readEnd, F_SETFL, fcntl(readEnd, F_GETFL) & ~O_NONBLOCK);
    Bytes fromFifo;
    std::thread reader([&] {
        char chunk[65536];
        for (ssize_t n; (n = read(readEnd, chunk, sizeof chunk)) > 0;)
            fromFifo.insert(fromFifo.end(), chunk, chunk + n);
        close(readEnd);
    });
    auto readerDone = [&] {
        if (writeEnd >= 0)
            close(writeEnd);
        writeEnd = -1;
        if (reader.joinable())
            reader.join();
    };

    struct Case {
        std::string what, program;
        std::vector<std::string> args;
        std::function<void(const HostResult&)> check;
    };
    // The answer, where an output takes the standard output: on stderr, after it.
    auto answerOnStderr = [](const HostResult& r) {
        EXPECT_NE(r.err.find("\"out\":\"/dev/"), std::string::npos) << r.err.substr(0, 2000);
    };
    auto kindOf = [](const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0u;
    };
    std::vector<Case> cases = {
        {"--out a FIFO",
         host,
         {"render", plugin, "--in", in, "--out", at + "/fifo"},
         [&](const HostResult&) {
             EXPECT_EQ(kindOf(at + "/fifo"), unsigned(S_IFIFO));
             readerDone();
             EXPECT_TRUE(isWav(fromFifo)) << fromFifo.size() << " bytes";
             EXPECT_GT(fromFifo.size(), 4800u * 8);
         }},
        {"--state-out a link to a state",
         host,
         {"render", plugin, "--in", in, "--out", at + "/a.wav", "--state-out", at + "/state-link"},
         [&](const HostResult&) {
             EXPECT_EQ(kindOf(at + "/state-link"), unsigned(S_IFLNK));
             EXPECT_GT(readFile(at + "/old.state").size(), 100u) << "the link's target is not the new state";
         }},
        {"replay: --out a link to no file yet",
         replay,
         {plugin, "--in", in, "--out", at + "/new-link.wav"},
         [&](const HostResult&) {
             EXPECT_EQ(kindOf(at + "/new-link.wav"), unsigned(S_IFLNK));
             EXPECT_TRUE(isWav(readFile(at + "/made.wav")));
         }},
        // The program's own descriptors: its standard output (a file, a pipe), another
        // it was handed, a shell's process substitution.
        {"--out /dev/stdout into a file",
         host,
         {"generate", "--out", "/dev/stdout"},
         [&](const HostResult& r) {
             EXPECT_TRUE(isWav(r.out)) << r.out.size() << " bytes";
             answerOnStderr(r);
         }},
        {"replay: --out /dev/stdout into a file",
         replay,
         {plugin, "--in", in, "--out", "/dev/stdout"},
         [&](const HostResult& r) {
             EXPECT_TRUE(isWav(r.out)) << r.out.size() << " bytes";
             answerOnStderr(r);
         }},
        {"--out /dev/stdout into a pipe",
         "/bin/bash",
         {"-c", "set -o pipefail; f=$1; shift; \"$0\" \"$@\" | cat > \"$f\"", host, at + "/piped.wav", "render", plugin,
          "--in", in, "--out", "/dev/stdout"},
         [&](const HostResult& r) {
             EXPECT_TRUE(isWav(readFile(at + "/piped.wav")));
             answerOnStderr(r);
         }},
        {"--out /dev/fd/3, a pipe",
         "/bin/bash",
         {"-c", "set -o pipefail; f=$1; shift; \"$0\" \"$@\" 3>&1 1>&2 | cat > \"$f\"", host, at + "/fd3.wav", "render",
          plugin, "--in", in, "--out", "/dev/fd/3"},
         [&](const HostResult& r) { EXPECT_TRUE(isWav(readFile(at + "/fd3.wav"))) << r.err.substr(0, 2000); }},
        {"replay: --out >(...)",
         "/bin/bash",
         {"-c", "f=$1; shift; \"$0\" \"$@\" --out >(cat > \"$f\"); s=$?; wait $!; exit $s", replay,
          at + "/substituted.wav", plugin, "--in", in},
         [&](const HostResult&) { EXPECT_TRUE(isWav(readFile(at + "/substituted.wav"))); }},
    };
    if (haveDevice)
        cases.push_back({"--out a character device",
                         host,
                         {"render", plugin, "--in", in, "--out", at + "/null"},
                         [&](const HostResult&) { EXPECT_EQ(kindOf(at + "/null"), unsigned(S_IFCHR)); }});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = qvltest::runProgram(c.program, c.args);
        EXPECT_EQ(r.exitCode, 0) << r.err.substr(0, 2000);
        c.check(r);
    }
    readerDone();
    std::set<std::string> made{"a.wav",      "fifo",    "made.wav",  "new-link.wav",   "old.state",
                               "state-link", "fd3.wav", "piped.wav", "substituted.wav"};
    if (haveDevice)
        made.insert("null");
    EXPECT_EQ(namesIn(at), made) << "a temporary left behind";
}

// An output that is a descriptor the program was handed opened for appending (a shell's
// >>: its standard output, or descriptor 3) is written on after the bytes that were
// there, through that descriptor; never into the file opened again by its path, which
// starts at the front and writes over them. What follows them is the whole WAV, about as
// long as the same run makes in a file of its own.
TEST_F(ToolInputs, AnOutputOpenedForAppendingKeepsWhatWasThere)
{
    const std::string host = QVL_HOST_EXE, replay = QVL_REPLAY_EXE, plugin = qvltest::pluginPath();
    const std::string at = dir + "/appended", in = dir + "/in48000.wav";
    std::filesystem::create_directories(at);
    const std::string old = "bytes that were there before the run\n";
    const struct {
        const char* what;
        std::string program;
        std::vector<std::string> args;
        const char* descriptor; // the path the output is given
        const char* redirection;
    } cases[] = {
        {"generate into an appended standard output",
         host,
         {"generate", "--channels", "2", "--seconds", "0.5"},
         "/dev/stdout",
         ">>"},
        {"render into an appended standard output", host, {"render", plugin, "--in", in}, "/dev/stdout", ">>"},
        {"render into an appended descriptor 3", host, {"render", plugin, "--in", in}, "/dev/fd/3", "3>>"},
        {"replay into an appended standard output", replay, {plugin, "--in", in}, "/dev/stdout", ">>"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = at + "/" + std::to_string(++n) + ".out", plain = at + "/plain.wav";
        auto args = c.args;
        args.insert(args.end(), {"--out", plain});
        const auto alone = qvltest::runProgram(c.program, args);
        ASSERT_EQ(alone.exitCode, 0) << alone.err.substr(0, 2000);
        const Bytes made = readFile(plain);
        ASSERT_TRUE(isWav(made));

        writeFile(file, Bytes(old.begin(), old.end()));
        args = {"-c", std::string("f=$1; shift; exec \"$@\" ") + c.redirection + " \"$f\"", "sh", file, c.program};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--out", c.descriptor});
        const auto r = qvltest::runProgram("/bin/bash", args);
        ASSERT_EQ(r.exitCode, 0) << r.err.substr(0, 2000);
        const Bytes written = readFile(file);
        ASSERT_GE(written.size(), old.size());
        EXPECT_EQ(std::string(written.begin(), written.begin() + static_cast<long>(old.size())), old)
            << "the bytes that were there were written over";
        const Bytes after(written.begin() + static_cast<long>(old.size()), written.end());
        EXPECT_TRUE(isWav(after)) << "no WAV after the old bytes";
        // (A render's file differs in length by a few bytes from run to run.)
        EXPECT_GT(chunkAt(after, "data"), 0u) << "no sound after the old bytes";
        EXPECT_GT(after.size(), made.size() * 9 / 10) << "not the whole WAV after the old bytes";
    }
}

// An output that cannot be written (the disk full) fails the run with the reason and
// keeps the file that was there; its temporary goes. A small file system of its own is
// filled up for it.
TEST_F(ToolInputs, AnOutputThatCannotBeWrittenFailsAndKeepsTheOldFile)
{
    const std::string host = QVL_HOST_EXE, replay = QVL_REPLAY_EXE, plugin = qvltest::pluginPath();
    const std::string full = dir + "/full", in = dir + "/in48000.wav";
    std::filesystem::create_directories(full);
    if (mount("qvl-full", full.c_str(), "tmpfs", 0, "size=512k") != 0)
        GTEST_SKIP() << "cannot mount a file system here (" << std::strerror(errno) << "): it takes root";
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{full};
    const Bytes oldState = readFile(dir + "/host.state"), oldReplayState = readFile(dir + "/replay.state"),
                oldWav = readFile(in);
    writeFile(full + "/host.state", oldState);
    writeFile(full + "/replay.state", oldReplayState);
    writeFile(full + "/old.wav", oldWav);
    writeFile(full + "/golden.json", {'{', '}', '\n'});
    // An output on a disk with room, beside one on the full disk: neither takes its place.
    const std::string kept = dir + "/kept-beside-full.wav";
    writeFile(kept, oldWav);
    {
        std::ofstream filler(full + "/filler", std::ios::binary);
        const std::vector<char> chunk(4096, 0);
        while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size())))
            filler.flush();
    }
    const std::set<std::string> before = namesIn(full);

    struct Case {
        std::string what, program;
        std::vector<std::string> args;
        std::string path;
        Bytes old;
    };
    const std::string golden = std::string(QVL_SOURCE_DIR) + "/tools/golden-render/golden.py";
    const std::vector<Case> cases = {
        {"--out beside a --state-out that fails",
         host,
         {"render", plugin, "--in", in, "--out", kept, "--state-out", full + "/host.state"},
         kept,
         oldWav},
        {"replay: --out beside a --state-out that fails",
         replay,
         {plugin, "--channels", "2", "--seconds", "0.05", "--out", kept, "--state-out", full + "/replay.state"},
         kept,
         oldWav},
        {"golden.py record",
         "/usr/bin/python3",
         {golden, "record", std::filesystem::path(host).parent_path().string(), full + "/golden.json"},
         full + "/golden.json",
         {'{', '}', '\n'}},
        {"--state-out",
         host,
         {"render", plugin, "--in", in, "--out", dir + "/full-a.wav", "--state-out", full + "/host.state"},
         full + "/host.state",
         oldState},
        {"--out", host, {"render", plugin, "--in", in, "--out", full + "/old.wav"}, full + "/old.wav", oldWav},
        {"replay: --state-out",
         replay,
         {plugin, "--channels", "2", "--seconds", "0.05", "--state-out", full + "/replay.state"},
         full + "/replay.state",
         oldReplayState},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = qvltest::runProgram(c.program, c.args);
        EXPECT_EQ(r.exitCode, 1) << r.err.substr(0, 2000);
        EXPECT_NE(r.err.find("the disk is full"), std::string::npos) << r.err.substr(0, 2000);
        EXPECT_EQ(readFile(c.path), c.old) << "the old file is lost";
        EXPECT_EQ(namesIn(full), before) << "a temporary left behind";
    }
}

// A process as /proc/PID/stat shows it.
struct ProcessEntry {
    pid_t pid = 0, parent = 0, group = 0;
};

// Every process of the machine (a zombie, ended but not yet reaped, included).
std::vector<ProcessEntry> processes()
{
    std::vector<ProcessEntry> all;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // Read with read(2): a process that ends meanwhile fails the read (ESRCH), which
        // a stream would throw on.
        char buffer[1024];
        const int fd = open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        const auto n = read(fd, buffer, sizeof(buffer));
        close(fd);
        if (n <= 0)
            continue;
        const std::string stat(buffer, static_cast<std::size_t>(n));
        const auto close = stat.rfind(')'); // the command's name may hold anything
        if (close == std::string::npos)
            continue;
        char state = 0;
        long parent = 0, group = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) == 3)
            all.push_back({static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(parent), static_cast<pid_t>(group)});
    }
    return all;
}

// A program started with the signals at their defaults (as from a terminal, whatever
// this test was given), its standard output on `out` (-1: /dev/null) and its standard
// error into errPath, in the environment given (this one's when empty).
pid_t spawnProgram(std::vector<std::string> args, const std::string& errPath, int out = -1,
                   std::vector<std::string> environment = {})
{
    if (environment.empty())
        for (char** e = environ; *e != nullptr; ++e)
            environment.emplace_back(*e);
    auto argv = spawnArray(args);
    auto envp = spawnArray(environment);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

// How a spawned program ended: its exit status, or minus the signal that ended it.
// One still running after `limit` (waiting for something that never comes) is killed.
int endOf(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(600))
{
    if (const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); handle >= 0) {
        pollfd ended{handle, POLLIN, 0};
        if (poll(&ended, 1, static_cast<int>(limit.count() * 1000)) == 0)
            kill(pid, SIGKILL);
        close(handle);
    }
    int result = 0;
    if (waitpid(pid, &result, 0) != pid)
        return -1000;
    return WIFEXITED(result) ? WEXITSTATUS(result) : -WTERMSIG(result);
}

std::string textOf(const std::string& path)
{
    const Bytes b = readFile(path);
    return std::string(b.begin(), b.end());
}

// A run whose JSON answer nobody reads (its standard output a pipe whose reader has
// gone, as in `| true`) fails, and leaves every old output as it was: the answer is
// given before the outputs take their places.
TEST_F(ToolInputs, ARunWhoseAnswerNobodyReadsLeavesEveryOldFile)
{
    const std::string at = dir + "/unread", plugin = qvltest::pluginPath(), in = dir + "/in48000.wav";
    std::filesystem::create_directories(at);
    const Bytes old{'o', 'l', 'd'};
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::vector<std::string> outputs;
    };
    const std::vector<Case> cases = {
        {"render",
         {QVL_HOST_EXE, "render", plugin, "--in", in, "--out", at + "/out.wav", "--state-out", at + "/out.state"},
         {"out.wav", "out.state"}},
        {"generate", {QVL_HOST_EXE, "generate", "--out", at + "/out.wav", "--channels", "2"}, {"out.wav"}},
        {"replay",
         {QVL_REPLAY_EXE, plugin, "--in", in, "--out", at + "/out.wav", "--state-out", at + "/out.state"},
         {"out.wav", "out.state"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& name : c.outputs)
            writeFile(at + "/" + name, old);
        const auto before = namesIn(at);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        close(ends[0]);
        const pid_t pid = spawnProgram(c.args, dir + "/unread.err", ends[1]);
        close(ends[1]);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(endOf(pid), 1);
        EXPECT_NE(textOf(dir + "/unread.err").find("its reader stopped reading"), std::string::npos)
            << textOf(dir + "/unread.err").substr(0, 2000);
        for (const auto& name : c.outputs)
            EXPECT_EQ(readFile(at + "/" + name), old) << name << " replaced by a run that failed";
        EXPECT_EQ(namesIn(at), before) << "a temporary left behind";
    }
}

// golden.py record, with a stand-in for qvl-host (a short noise WAV for every render),
// so that the reference's own handling is what is tried: it is checked before anything
// is rendered, written under a name cut by bytes, with the mode the old file had (a
// new one the umask's); a signal stops the render running, removes the run's
// temporary folder and leaves the old reference as it was.
TEST_F(ToolInputs, GoldenRecordTakesItsReferenceWithCare)
{
    const std::string at = dir + "/golden", build = at + "/build", temporaries = at + "/tmp", refs = at + "/refs";
    for (const auto& folder : {build, temporaries, refs})
        std::filesystem::create_directories(folder);
    // The stand-in notes each run ("PID COMMAND") in build/runs; with build/endless, a
    // render writes on until it is stopped.
    std::ofstream(build + "/qvl-host") << R"(#!/usr/bin/python3
import os, subprocess, sys, time
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "runs"), "a") as f:
    f.write(f"{os.getpid()} {sys.argv[1]}\n")
out = sys.argv[sys.argv.index("--out") + 1]
if sys.argv[1] == "render" and os.path.exists(os.path.join(here, "endless")):
    with open(out, "wb") as f:
        while True:
            f.write(bytes(4096))
            f.flush()
            time.sleep(0.01)
subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "32", "-e", "floating-point", out,
                "synth", "0.05", "whitenoise"], check=True)
)";
    std::filesystem::permissions(build + "/qvl-host", std::filesystem::perms::owner_all);
    const std::string golden = std::string(QVL_SOURCE_DIR) + "/tools/golden-render/golden.py";
    std::vector<std::string> environment{"TMPDIR=" + temporaries};
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "TMPDIR=", 7) != 0)
            environment.emplace_back(*e);
    const std::string errPath = at + "/golden.err";
    auto record = [&](const std::string& reference) {
        std::filesystem::remove(build + "/runs");
        return spawnProgram({"/usr/bin/python3", golden, "record", build, reference}, errPath, -1, environment);
    };
    auto runs = [&] { return textOf(build + "/runs"); };
    auto modeOf = [](const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    const Bytes oldReference{'{', '}', '\n'};

    {
        // A reference that is no file is refused before anything is rendered (the
        // stand-in never runs), and a FIFO without opening it (no reader waits).
        ASSERT_EQ(mkfifo((refs + "/fifo").c_str(), 0644), 0);
        std::filesystem::create_directories(refs + "/folder");
        const std::vector<std::string> refused{refs + "/folder", "/dev/null", "/dev/stdout", refs + "/fifo"};
        for (const auto& reference : refused) {
            SCOPED_TRACE(reference);
            // (A run that would wait on the FIFO is ended, so that this shows as a failure.)
            const pid_t pid = record(reference);
            ASSERT_GT(pid, 0);
            const int status = endOf(pid, std::chrono::seconds(60));
            EXPECT_EQ(status, 2) << textOf(errPath).substr(0, 2000);
            EXPECT_NE(textOf(errPath).find("cannot take " + reference + " for the reference"), std::string::npos)
                << textOf(errPath).substr(0, 2000);
            EXPECT_EQ(runs(), "") << "it rendered before it looked at the reference";
        }
    }
    {
        // References written: names of two-byte characters up to the folder's 255
        // bytes; a new one with the umask's mode, an old one with its own.
        std::string e254, e255;
        for (int i = 0; i < 127; ++i)
            e254 += "\xc3\xa9";
        for (int i = 0; i < 125; ++i)
            e255 += "\xc3\xa9";
        e255 += ".json";
        writeFile(refs + "/old.json", oldReference);
        chmod((refs + "/old.json").c_str(), 0604);
        struct Case {
            std::string what, name;
            mode_t umask, mode;
        };
        const std::vector<Case> cases = {
            {"a 254-byte name", e254, 022, 0644},
            {"a 255-byte name", e255, 022, 0644},
            {"a new reference under umask 027", "new.json", 027, 0640},
            {"an old reference of mode 0604", "old.json", 077, 0604},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const auto before = namesIn(refs);
            const mode_t mask = umask(c.umask);
            const pid_t pid = record(refs + "/" + c.name);
            umask(mask);
            ASSERT_GT(pid, 0);
            EXPECT_EQ(endOf(pid), 0) << textOf(errPath).substr(0, 2000);
            const auto written = nlohmann::json::parse(textOf(refs + "/" + c.name), nullptr, false);
            EXPECT_TRUE(written.is_object() && written.size() == 12) << textOf(refs + "/" + c.name).substr(0, 200);
            EXPECT_EQ(modeOf(refs + "/" + c.name), unsigned(c.mode));
            auto expected = before;
            expected.insert(c.name);
            EXPECT_EQ(namesIn(refs), expected) << "a temporary left behind";
        }
    }
    {
        // A signal while a render runs: that render ends (no stand-in runs on), the
        // run's temporary folder goes, the old reference stays, 128 + the signal.
        writeFile(build + "/endless", {});
        writeFile(refs + "/kept.json", oldReference);
        const auto before = namesIn(refs);
        for (const auto& [signal, status] : {std::pair{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}}) {
            SCOPED_TRACE(strsignal(signal));
            const pid_t pid = record(refs + "/kept.json");
            ASSERT_GT(pid, 0);
            bool rendering = false;
            for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                 !rendering && std::chrono::steady_clock::now() < end;) {
                rendering = runs().find(" render") != std::string::npos;
                if (!rendering)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            EXPECT_TRUE(rendering) << "the render never began";
            kill(pid, signal);
            EXPECT_EQ(endOf(pid), status) << textOf(errPath).substr(0, 2000);
            std::istringstream noted(runs());
            for (std::string line; std::getline(noted, line);) {
                const pid_t child = static_cast<pid_t>(std::atol(line.c_str()));
                EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(child)))
                    << "its child " << line << " runs on";
                if (std::filesystem::exists("/proc/" + std::to_string(child)))
                    kill(child, SIGKILL);
            }
            EXPECT_EQ(namesIn(temporaries), std::set<std::string>{}) << "its temporary folder is left behind";
            EXPECT_EQ(readFile(refs + "/kept.json"), oldReference);
            EXPECT_EQ(namesIn(refs), before) << "a temporary left behind";
        }
    }
}

// A signal that ends a run (SIGINT as from Ctrl-C, SIGTERM, SIGHUP) removes what the run
// made for itself and ends it with 128 and the signal's number: a render's unfinished
// output (the file that was there stays), the editor's home of its own (its log, the
// browser's settings) in the folder for temporary files.
TEST_F(ToolInputs, AnInterruptedRunLeavesNothingBehind)
{
    const std::string at = dir + "/interrupted", temporaries = dir + "/interrupted-tmp";
    std::filesystem::create_directories(at);
    std::filesystem::create_directories(temporaries);
    // A minute of input rendered one frame at a time: seconds of rendering.
    ASSERT_EQ(qvltest::runHost({"generate", "--out", at + "/long.wav", "--channels", "2", "--seconds", "60"}).exitCode,
              0);
    writeFile(at + "/out.wav", {'o', 'l', 'd'});
    const std::set<std::string> before = namesIn(at);

    // The editor's display: an Xvfb of its own at a free number this test holds, where
    // there is one.
    pid_t xvfb = -1;
    std::string display;
    const qvltest::HeldDisplayNumber heldNumber;
    if (access("/usr/bin/Xvfb", X_OK) == 0 && heldNumber.holds()) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        const std::string fd = std::to_string(ends[1]);
        std::vector<std::string> args{"/usr/bin/Xvfb", ":" + std::to_string(heldNumber.held),
                                      "-displayfd",    fd,
                                      "-screen",       "0",
                                      "1400x900x24",   "-nolisten",
                                      "tcp",           "-nolisten",
                                      "local"};
        auto argv = spawnArray(args);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, ends[0]);
        if (posix_spawn(&xvfb, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            xvfb = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(ends[1]);
        char number[32] = {};
        for (std::size_t got = 0; xvfb > 0 && got < sizeof number - 1;) {
            const ssize_t n = read(ends[0], number + got, sizeof number - 1 - got);
            if (n <= 0 || std::memchr(number, '\n', got + static_cast<std::size_t>(n)) != nullptr) {
                got += n > 0 ? static_cast<std::size_t>(n) : 0;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        close(ends[0]);
        if (std::isdigit(static_cast<unsigned char>(number[0])))
            display = ":" + std::to_string(std::atoi(number));
    }
    struct StopXvfb {
        pid_t pid;
        ~StopXvfb()
        {
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
    } stopXvfb{xvfb};

    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::function<bool(pid_t)> running; // the run has made what it must remove
        std::function<void()> check;        // after it ended
    };
    // The run's children and the process groups of their own (the editor's browser
    // helper and the WebKit processes it started), which must end with it.
    std::set<pid_t> children, childGroups;
    std::vector<Case> cases = {
        {"render",
         {QVL_HOST_EXE, "render", qvltest::pluginPath(), "--in", at + "/long.wav", "--out", at + "/out.wav", "--block",
          "1"},
         [&](pid_t) { return namesIn(at).size() > before.size(); },
         [&] {
             EXPECT_EQ(namesIn(at), before) << "its temporary is left behind";
             EXPECT_EQ(readFile(at + "/out.wav"), (Bytes{'o', 'l', 'd'}));
         }},
    };
    if (!display.empty())
        cases.push_back(
            {"editor",
             {QVL_HOST_EXE, "editor", qvltest::pluginPath(), "--display", display, "--screenshot", at + "/shot.png",
              "--steps", "wait:Page drawn;sleep:60000", "--signal", "silence"},
             [&](pid_t pid) {
                 // Its home holds the plug-in's log, which the plug-in writes
                 // once it has loaded, and its browser helper has started WebKit.
                 std::error_code error;
                 bool logged = false;
                 for (const auto& home : namesIn(temporaries))
                     logged =
                         logged || (std::filesystem::file_size(temporaries + "/" + home +
                                                                   "/.config/KAVRO/com.velmarch.qvlmonitor/log.html",
                                                               error) > 0 &&
                                    !error);
                 const auto all = processes();
                 children.clear();
                 childGroups.clear();
                 for (const auto& p : all)
                     if (p.parent == pid) {
                         children.insert(p.pid);
                         if (p.group != getpgrp())
                             childGroups.insert(p.group);
                     }
                 const auto inGroups = std::count_if(all.begin(), all.end(),
                                                     [&](const ProcessEntry& p) { return childGroups.count(p.group); });
                 return logged && inGroups >= 2;
             },
             [&] { EXPECT_EQ(namesIn(temporaries), std::set<std::string>{}) << "its home is left behind"; }});
    else
        ADD_FAILURE() << "no Xvfb to show the editor on: the editor's rows did not run";

    std::vector<std::string> environment{"TMPDIR=" + temporaries};
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "TMPDIR=", 7) != 0)
            environment.emplace_back(*e);
    auto envp = spawnArray(environment);

    for (const auto& c : cases)
        for (const auto& [signal, status] : {std::pair{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}}) {
            SCOPED_TRACE(c.what + ", " + strsignal(signal));
            auto args = c.args;
            auto argv = spawnArray(args);
            // As from a terminal: the signals at their defaults, whatever this test was given.
            posix_spawnattr_t attributes;
            posix_spawnattr_init(&attributes);
            sigset_t defaults;
            sigemptyset(&defaults);
            for (const int s : {SIGINT, SIGTERM, SIGHUP})
                sigaddset(&defaults, s);
            posix_spawnattr_setsigdefault(&attributes, &defaults);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, (dir + "/interrupted.err").c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
            pid_t pid = 0;
            ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()), 0);
            posix_spawn_file_actions_destroy(&actions);
            posix_spawnattr_destroy(&attributes);
            // Once the run has made what it removes, the signal.
            bool running = false;
            children.clear();
            childGroups.clear();
            for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                 !running && std::chrono::steady_clock::now() < end;) {
                running = c.running(pid);
                if (!running)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            EXPECT_TRUE(running) << "the run never began";
            kill(pid, signal);
            int result = 0;
            waitpid(pid, &result, 0);
            EXPECT_TRUE(WIFEXITED(result)) << "ended by the signal itself, nothing removed";
            EXPECT_EQ(WIFEXITED(result) ? WEXITSTATUS(result) : -1, status);
            for (const auto& p : processes())
                EXPECT_TRUE(childGroups.count(p.group) == 0 && children.count(p.pid) == 0)
                    << "process " << p.pid << " (" << textOf("/proc/" + std::to_string(p.pid) + "/comm")
                    << "), its child or of its child's group " << p.group << ", outlives it";
            c.check();
        }
}

// Paths are the bytes the command line gives, whatever their encoding: a name with a
// Latin-1 byte is read and written as it is.
TEST_F(ToolInputs, PathsAreTheBytesTheCommandLineGives)
{
    const std::string at = dir + "/latin1", plugin = qvltest::pluginPath();
    std::filesystem::create_directories(at);
    const std::string cafe = "caf\xe9", wav = at + "/" + cafe + ".wav";
    const auto generated = qvltest::runHost({"generate", "--out", wav, "--channels", "2", "--seconds", "0.1"});
    EXPECT_EQ(generated.exitCode, 0) << generated.err;
    const auto rendered = qvltest::runHost({"render", plugin, "--in", wav, "--out", at + "/out-" + cafe + ".wav",
                                            "--state-out", at + "/" + cafe + ".state"});
    EXPECT_EQ(rendered.exitCode, 0) << rendered.err;
    const auto replayed =
        qvltest::runProgram(QVL_REPLAY_EXE, {plugin, "--in", wav, "--out", at + "/replay-" + cafe + ".wav"});
    EXPECT_EQ(replayed.exitCode, 0) << replayed.err;
    EXPECT_EQ(namesIn(at), (std::set<std::string>{cafe + ".wav", "out-" + cafe + ".wav", cafe + ".state",
                                                  "replay-" + cafe + ".wav"}));
    EXPECT_TRUE(isWav(readFile(at + "/out-" + cafe + ".wav")));
}

} // namespace
