// The built VST3 through the headless host: 7.1.4 rendering, latency, impulse delay
// at many host blocks, and state save and restore.
#include <gtest/gtest.h>

#include "tests/plugin/PeakIndex.h"
#include "tests/plugin/HostileSamples.h"

#include <cstring>

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "tests/integration/HostRunner.h"

#include <cmath>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace {

// The host's answer is the last line of its output (the plug-in may print before it).
qvltest::HostResult runHost(const std::vector<std::string>& args)
{
    auto r = qvltest::runHost(args);
    const auto trimmed = r.out.substr(0, r.out.find_last_not_of("\r\n") + 1);
    const auto start = trimmed.find_last_of('\n');
    r.json = nlohmann::json::parse(trimmed.substr(start == std::string::npos ? 0 : start + 1), nullptr, false);
    return r;
}

} // namespace

namespace {

std::string generate(int channels, const std::string& kind, int channel, int at = 0, double seconds = 1.0)
{
    const std::string path = qvltest::scratchDir() + "/h8-" + kind + "-" + std::to_string(channels) + "-" +
                             std::to_string(channel) + "-" + std::to_string(at) + ".wav";
    std::vector<std::string> args{"generate", "--out", path,        "--channels",           std::to_string(channels),
                                  "--kind",   kind,    "--seconds", std::to_string(seconds)};
    if (channel >= 0)
        args.insert(args.end(), {"--channel", std::to_string(channel)});
    if (at > 0)
        args.insert(args.end(), {"--at", std::to_string(at)});
    const auto r = runHost(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return path;
}

juce::AudioBuffer<float> readWav(const std::string& path)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(juce::File(path)));
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> b(static_cast<int>(reader->numChannels), static_cast<int>(reader->lengthInSamples));
    reader->read(&b, 0, b.getNumSamples(), 0, true, true);
    return b;
}

using qvltest::peakIndex;

// Whether the host passes the plug-in's output of a silent multichannel input back as
// silence (the plug-in writes exact zeros there).
bool hostKeepsSilence(int channels, int frames)
{
    const auto in = qvltest::scratchDir() + "/h8-silence-" + std::to_string(channels) + ".wav";
    juce::AudioBuffer<float> zeros(channels, frames);
    zeros.clear();
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> w(wav.createWriterFor(
            new juce::FileOutputStream(juce::File(in)), 48000.0, static_cast<unsigned>(channels), 16, {}, 0));
        if (w == nullptr || !w->writeFromAudioSampleBuffer(zeros, 0, zeros.getNumSamples()))
            return false;
    }
    const auto r = runHost({"render", qvltest::pluginPath(), "--in", in, "--out", in + ".out.wav"});
    return r.exitCode == 0 && r.json.is_object() && r.json["peak"][0].is_number() &&
           r.json["peak"][0].get<double>() < 1e-6;
}

} // namespace

TEST(Vst3RenderTest, SevenOneFourToABinauralPair)
{
    ASSERT_TRUE(hostKeepsSilence(12, 48000)) << "a silent 12-channel input must render to silence";
    for (int channel : {0, 1}) {
        const auto in = generate(12, "noise", channel);
        const auto out = qvltest::scratchDir() + "/h8-714-" + std::to_string(channel) + ".wav";
        const auto r =
            runHost({"render", qvltest::pluginPath(), "--in", in, "--out", out, "--rate", "48000", "--block", "512"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.json["latency"], 287);
        ASSERT_TRUE(r.json["peak"][0].is_number()) << r.out; // finite
        ASSERT_TRUE(r.json["peak"][1].is_number()) << r.out;
        EXPECT_GT(r.json["peak"][0].get<double>(), 0.0);
        const double left = r.json["rms"][0], right = r.json["rms"][1];
        if (channel == 0)
            EXPECT_GT(left, right);
        else
            EXPECT_GT(right, left);
    }
}

// A frontal impulse (the centre of a three-channel input) comes out with a delay that
// differs from the reported latency by the same amount at every steady host block.
TEST(Vst3RenderTest, ImpulseDelayMinusLatencyIsConstant)
{
    ASSERT_TRUE(hostKeepsSilence(3, 24000)) << "a silent 3-channel input must render to silence";
    const auto in = generate(3, "impulse", 2, 3000, 0.5);
    std::optional<int> offset;
    for (std::string block :
         {"512", "1", "2", "3", "31", "32", "64", "100", "441", "511", "513", "1000", "1023", "1024", "random"}) {
        SCOPED_TRACE(block);
        const auto out = qvltest::scratchDir() + "/h8-imp-" + block + ".wav";
        const auto r = runHost({"render", qvltest::pluginPath(), "--in", in, "--out", out, "--block", block});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto audio = readWav(out);
        ASSERT_EQ(audio.getNumChannels(), 2);
        const int delay = peakIndex(audio) - 3000;
        const int latency = r.json["latency"];
        std::printf("block %6s: delay %4d, latency %4d, difference %d\n", block.c_str(), delay, latency,
                    delay - latency);
        if (!offset)
            offset = delay - latency;
        EXPECT_EQ(delay - latency, *offset);
    }
}

TEST(Vst3RenderTest, StateSavesAndRestoresExactly)
{
    const auto in = generate(2, "noise", -1, 0, 0.1);
    const auto dir = qvltest::scratchDir();
    auto first = runHost({"render", qvltest::pluginPath(), "--in", in, "--out", dir + "/h8-s1.wav", "--set",
                          "Volume=-6", "--set", "Contour=2", "--state-out", dir + "/h8-a.state"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    auto second = runHost({"render", qvltest::pluginPath(), "--in", in, "--out", dir + "/h8-s2.wav", "--state-in",
                           dir + "/h8-a.state", "--state-out", dir + "/h8-b.state"});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    juce::MemoryBlock a, b;
    ASSERT_TRUE(juce::File(dir + "/h8-a.state").loadFileAsData(a));
    ASSERT_TRUE(juce::File(dir + "/h8-b.state").loadFileAsData(b));
    EXPECT_GT(a.getSize(), 10u);
    EXPECT_EQ(a, b);

    // A file that is no saved state is refused with a word, not rendered as if restored.
    juce::File(dir + "/h8-bad.state").replaceWithText("{\"graph\": 12, \"state_plugin\": [");
    auto third = runHost({"render", qvltest::pluginPath(), "--in", in, "--out", dir + "/h8-s3.wav", "--state-in",
                          dir + "/h8-bad.state"});
    EXPECT_EQ(third.exitCode, 2) << third.err; // a bad input file
    EXPECT_NE(third.err.find("not a plug-in state"), std::string::npos) << third.err;
}

namespace {

// The plug-in's own state inside a state file the host wrote: the host's binary XML
// around the component's bytes, which hold our JSON text and a zero byte, then the
// wrapper's own data.
struct HostStateFile {
    std::unique_ptr<juce::XmlElement> xml;
    juce::var state;
    juce::MemoryBlock rest; // the zero byte and what follows

    bool read(const std::string& path)
    {
        juce::MemoryBlock file;
        if (!juce::File(path).loadFileAsData(file))
            return false;
        xml = juce::AudioProcessor::getXmlFromBinary(file.getData(), static_cast<int>(file.getSize()));
        auto* component = xml != nullptr ? xml->getChildByName("IComponent") : nullptr;
        juce::MemoryBlock bytes;
        if (component == nullptr || !bytes.fromBase64Encoding(component->getAllSubText()))
            return false;
        const auto* data = static_cast<const char*>(bytes.getData());
        const auto* zero = static_cast<const char*>(std::memchr(data, 0, bytes.getSize()));
        if (zero == nullptr)
            return false;
        const auto textLength = static_cast<std::size_t>(zero - data);
        state = juce::JSON::parse(juce::String::fromUTF8(data, static_cast<int>(textLength)));
        rest = juce::MemoryBlock(zero, bytes.getSize() - textLength);
        return state.getDynamicObject() != nullptr;
    }

    bool write(const std::string& path) const
    {
        const auto text = juce::JSON::toString(state, false, 15);
        juce::MemoryBlock bytes(text.toRawUTF8(), text.getNumBytesAsUTF8());
        bytes.append(rest.getData(), rest.getSize());
        auto* component = xml->getChildByName("IComponent");
        component->deleteAllTextElements();
        component->addTextElement(bytes.toBase64Encoding());
        juce::MemoryBlock out;
        juce::AudioProcessor::copyXmlToBinary(*xml, out);
        return juce::File(path).replaceWithData(out.getData(), out.getSize());
    }
};

} // namespace

// A project saved while the page had stored a document that the restore refuses: the
// damaged member is skipped, every other part comes back (before, the whole state was
// refused and every parameter went back to its default).
TEST(Vst3RenderTest, DamagedStateMembersLoseOnlyThemselves)
{
    const auto in = generate(2, "noise", -1, 0, 0.1);
    const auto dir = qvltest::scratchDir();
    auto first = runHost({"render", qvltest::pluginPath(), "--in", in, "--out", dir + "/h8-d1.wav", "--set",
                          "Volume=-6", "--set", "Contour=2", "--state-out", dir + "/h8-d.state"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    auto defaults = runHost({"render", qvltest::pluginPath(), "--in", in, "--out", dir + "/h8-d0.wav", "--state-out",
                             dir + "/h8-d0.state"});
    ASSERT_EQ(defaults.exitCode, 0) << defaults.err;
    HostStateFile saved, fresh;
    ASSERT_TRUE(saved.read(dir + "/h8-d.state"));
    ASSERT_TRUE(fresh.read(dir + "/h8-d0.state"));
    ASSERT_NE(saved.state["graph"].toString(), fresh.state["graph"].toString());

    std::string routing33 = "{\"routing\": [0";
    for (int i = 1; i < 33; ++i)
        routing33 += ", 0";
    routing33 += "], \"states\": [], \"gains\": [], \"highCutFrequency\": [], \"coordinates\": []}";
    // A number beyond any integer is given as one: the framework's JSON reader
    // overflows on such a text.
    const std::pair<const char*, juce::var> damaged[] = {
        {"state_ui", juce::JSON::fromString("[1, 2]")},
        {"state_plugin", juce::JSON::fromString(routing33)},
        {"state_plugin", juce::JSON::fromString("{\"routing\": [0], \"states\": [1], \"gains\": [1], "
                                                "\"highCutFrequency\": [-1], \"coordinates\": [null, 0]}")},
        {"ui_skin", juce::var(12345678901234567890.0)},
    };
    for (const auto& [key, value] : damaged) {
        SCOPED_TRACE(std::string(key) + " = " + juce::JSON::toString(value, true).substring(0, 50).toStdString());
        HostStateFile file;
        ASSERT_TRUE(file.read(dir + "/h8-d.state"));
        file.state.getDynamicObject()->setProperty(key, value);
        ASSERT_TRUE(file.write(dir + "/h8-dx.state"));
        auto r = runHost({"render", qvltest::pluginPath(), "--in", in, "--out", dir + "/h8-dx.wav", "--state-in",
                          dir + "/h8-dx.state", "--state-out", dir + "/h8-dy.state"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        HostStateFile back;
        ASSERT_TRUE(back.read(dir + "/h8-dy.state"));
        EXPECT_EQ(back.state["graph"].toString(), saved.state["graph"].toString());
    }
}

// Non-finite input never latches. Through the whole VST3 at every Contour and Mode
// and at 44.1, 48 and 96 kHz: after a burst of NaN, +-Inf, 1e30 and denormals on every
// channel the output stays finite and its last half second sounds as the clean input's
// does.
TEST(Vst3RenderTest, NonFiniteBurstsNeverLatch)
{
    constexpr int channels = 6;
    const auto dir = qvltest::scratchDir();
    struct Case {
        double fs;
        int contour, mode;
        qvltest::HostResult clean, dirty;
    };
    std::vector<Case> cases;
    for (double fs : {44100.0, 48000.0, 96000.0})
        for (int contour = 0; contour <= 3; ++contour)
            for (int mode = 0; mode <= 1; ++mode)
                cases.push_back({fs, contour, mode, {}, {}});

    // One clean and one burst input per rate: 2.5 s of the same seeded noise. Broadband
    // input keeps the tail's level independent of each run's random delays (a pure
    // tone through them varies by more than 2 dB from run to run).
    const auto& burst = hostileSamples;
    auto inputFor = [&](double fs, bool withBurst) {
        const auto path =
            dir + "/h8-nan-" + std::to_string(static_cast<int>(fs)) + (withBurst ? "-burst" : "-clean") + ".wav";
        const int frames = static_cast<int>(2.5 * fs);
        juce::AudioBuffer<float> b(channels, frames);
        std::mt19937 random(1);
        std::uniform_real_distribution<float> level(-0.43f, 0.43f); // RMS 0.25
        for (int i = 0; i < frames; ++i)
            for (int c = 0; c < channels; ++c)
                b.setSample(c, i, level(random));
        if (withBurst)
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < 96; ++i)
                    b.setSample(c, static_cast<int>(0.5 * fs) + i,
                                burst[static_cast<std::size_t>(c + i) % std::size(burst)]);
        juce::File(path).deleteFile();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> w(
            wav.createWriterFor(new juce::FileOutputStream(juce::File(path)), fs, channels, 32, {}, 0));
        EXPECT_TRUE(w != nullptr && w->writeFromAudioSampleBuffer(b, 0, frames));
        return path;
    };
    std::map<double, std::pair<std::string, std::string>> inputs;
    for (double fs : {44100.0, 48000.0, 96000.0})
        inputs[fs] = {inputFor(fs, false), inputFor(fs, true)};

    // The renders run a few at a time (each is its own process).
    auto renderCase = [&](Case& c) {
        const auto tag =
            std::to_string(static_cast<int>(c.fs)) + "-" + std::to_string(c.contour) + std::to_string(c.mode);
        for (bool withBurst : {false, true}) {
            const auto& in = withBurst ? inputs[c.fs].second : inputs[c.fs].first;
            const auto out = dir + "/h8-nan-out-" + tag + (withBurst ? "-burst" : "-clean") + ".wav";
            (withBurst ? c.dirty : c.clean) =
                runHost({"render", qvltest::pluginPath(), "--in", in, "--out", out, "--rate",
                         std::to_string(static_cast<int>(c.fs)), "--set", "Contour=" + std::to_string(c.contour),
                         "--set", "Mode=" + std::to_string(c.mode), "--keep-length"});
        }
    };
    for (std::size_t first = 0; first < cases.size(); first += 6) {
        std::vector<std::thread> running;
        for (std::size_t k = first; k < std::min(cases.size(), first + 6); ++k)
            running.emplace_back(renderCase, std::ref(cases[k]));
        for (auto& t : running)
            t.join();
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fs) + " Hz, Contour " + std::to_string(c.contour) + ", Mode " +
                     std::to_string(c.mode));
        ASSERT_EQ(c.clean.exitCode, 0) << c.clean.err;
        ASSERT_EQ(c.dirty.exitCode, 0) << c.dirty.err;
        const auto tag =
            std::to_string(static_cast<int>(c.fs)) + "-" + std::to_string(c.contour) + std::to_string(c.mode);
        const auto clean = readWav(dir + "/h8-nan-out-" + tag + "-clean.wav");
        const auto dirty = readWav(dir + "/h8-nan-out-" + tag + "-burst.wav");
        ASSERT_EQ(dirty.getNumChannels(), 2);
        ASSERT_EQ(clean.getNumSamples(), dirty.getNumSamples());
        const int tail = static_cast<int>(0.5 * c.fs);
        const int from = dirty.getNumSamples() - tail;
        for (int ch = 0; ch < 2; ++ch) {
            bool finite = true;
            for (int i = 0; i < dirty.getNumSamples(); ++i)
                finite = finite && std::isfinite(dirty.getSample(ch, i));
            EXPECT_TRUE(finite) << ch;
            const double cleanRms = clean.getRMSLevel(ch, from, tail), dirtyRms = dirty.getRMSLevel(ch, from, tail);
            ASSERT_GT(cleanRms, 1e-4) << ch; // sound, not silence
            // Each run draws its own random delays, which move a noise tail's level by
            // well under 0.1 dB; a latched (non-finite) or muted output is far off.
            EXPECT_NEAR(20.0 * std::log10(dirtyRms / cleanRms), 0.0, 1.0) << ch;
        }
    }
}
