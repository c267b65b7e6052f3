// The built VST3 through the headless host: 7.1.4 rendering, latency, impulse delay
// at many host blocks, and state save and restore.
#include <gtest/gtest.h>

#include "tests/plugin/PeakIndex.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include "tests/integration/HostRunner.h"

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
    const std::string path = qvltest::scratchDir() + "/h8-" + kind + "-" + std::to_string(channels) + "-"
                             + std::to_string(channel) + "-" + std::to_string(at) + ".wav";
    std::vector<std::string> args{"generate", "--out", path, "--channels", std::to_string(channels), "--kind", kind,
                                  "--seconds", std::to_string(seconds)};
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
        std::unique_ptr<juce::AudioFormatWriter> w(wav.createWriterFor(new juce::FileOutputStream(juce::File(in)), 48000.0,
                                                                      static_cast<unsigned>(channels), 16, {}, 0));
        if (w == nullptr || !w->writeFromAudioSampleBuffer(zeros, 0, zeros.getNumSamples()))
            return false;
    }
    const auto r = runHost({"render", qvltest::pluginPath(), "--in", in, "--out", in + ".out.wav"});
    return r.exitCode == 0 && r.json.is_object() && r.json["peak"][0].is_number()
           && r.json["peak"][0].get<double>() < 1e-6;
}

} // namespace

TEST(Vst3RenderTest, SevenOneFourToABinauralPair)
{
    ASSERT_TRUE(hostKeepsSilence(12, 48000)) << "a silent 12-channel input must render to silence";
    for (int channel : {0, 1}) {
        const auto in = generate(12, "noise", channel);
        const auto out = qvltest::scratchDir() + "/h8-714-" + std::to_string(channel) + ".wav";
        const auto r = runHost({"render", qvltest::pluginPath(), "--in", in, "--out", out, "--rate", "48000", "--block", "512"});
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
    for (std::string block : {"512", "1", "2", "3", "31", "32", "64", "100", "441", "511", "513", "1000", "1023", "1024",
                              "random"}) {
        SCOPED_TRACE(block);
        const auto out = qvltest::scratchDir() + "/h8-imp-" + block + ".wav";
        const auto r = runHost({"render", qvltest::pluginPath(), "--in", in, "--out", out, "--block", block});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto audio = readWav(out);
        ASSERT_EQ(audio.getNumChannels(), 2);
        const int delay = peakIndex(audio) - 3000;
        const int latency = r.json["latency"];
        std::printf("block %6s: delay %4d, latency %4d, difference %d\n", block.c_str(), delay, latency, delay - latency);
        if (!offset)
            offset = delay - latency;
        EXPECT_EQ(delay - latency, *offset);
    }
}

TEST(Vst3RenderTest, StateSavesAndRestoresExactly)
{
    const auto in = generate(2, "noise", -1, 0, 0.1);
    const auto dir = qvltest::scratchDir();
    auto first = runHost({"render", qvltest::pluginPath(), "--in", in, "--out", dir + "/h8-s1.wav", "--set", "Volume=-6",
                          "--set", "Contour=2", "--state-out", dir + "/h8-a.state"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    auto second = runHost({"render", qvltest::pluginPath(), "--in", in, "--out", dir + "/h8-s2.wav", "--state-in",
                           dir + "/h8-a.state", "--state-out", dir + "/h8-b.state"});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    juce::MemoryBlock a, b;
    ASSERT_TRUE(juce::File(dir + "/h8-a.state").loadFileAsData(a));
    ASSERT_TRUE(juce::File(dir + "/h8-b.state").loadFileAsData(b));
    EXPECT_GT(a.getSize(), 10u);
    EXPECT_EQ(a, b);

    // A damaged state is ignored; the plug-in still renders.
    juce::File(dir + "/h8-bad.state").replaceWithText("{\"graph\": 12, \"state_plugin\": [");
    auto third = runHost({"render", qvltest::pluginPath(), "--in", in, "--out", dir + "/h8-s3.wav", "--state-in",
                          dir + "/h8-bad.state"});
    EXPECT_EQ(third.exitCode, 0) << third.err;
}
