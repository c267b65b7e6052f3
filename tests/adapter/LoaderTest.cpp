/*
 * Follows an audio file from disk into the engine's buffer, and checks that unusable sources
 * change nothing. A load request is served by a background loader, its announcement reaches the
 * listener while the message loop is pumped, and the samples arrive in the engine with the next
 * block. The tests therefore wait for the announcement first and run a block before looking at the
 * data. The size test calls the loading step directly with readers that have no data behind them.
 */
#include "tests/adapter/AdapterFixture.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cstring>

using namespace qvltest;

namespace {

juce::File writeStereoWav(const juce::File& file)
{
    // FileOutputStream appends to an existing file, so a leftover from an earlier run has to go
    // first.
    file.deleteFile();
    juce::AudioBuffer<float> buffer(2, 1000);
    for (int i = 0; i < 1000; ++i) {
        // The channels are a ramp and its negative, so swapped channels or a wrong stride change
        // the values: frame 500 holds 0.5 and -0.5.
        buffer.setSample(0, i, static_cast<float>(i) / 1000.0f);
        buffer.setSample(1, i, -static_cast<float>(i) / 1000.0f);
    }
    juce::WavAudioFormat wav;
    // The writer owns the stream. Its destruction on return completes the file, so the caller can
    // load it at once.
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(new juce::FileOutputStream(file), 48000.0, 2, 32, {}, 0));
    EXPECT_NE(writer, nullptr);
    writer->writeFromAudioSampleBuffer(buffer, 0, 1000);
    return file;
}

// Messages are handled on the message thread, the same one that runs the test, so the list needs
// no lock. Other message types fail the cast and are ignored.
struct LoadListener : juce::MessageListener {
    juce::StringArray names;
    void handleMessage(const juce::Message& m) override
    {
        if (auto* u = dynamic_cast<const GRAPH::DataRefUpdatedMessage*>(&m))
            names.add(u->dataRefId + "=" + u->fileName);
    }
};

// Pumps while it waits, because a plain sleep would hold back the very messages the condition
// depends on. The condition is tested once more at the end, so a change during the last pump still
// counts.
bool waitFor(const std::function<bool()>& done, int timeoutMs = 3000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done() && std::chrono::steady_clock::now() < end)
        pump(10);
    return done();
}

// A reader that claims any length without data behind it.
class HugeReader : public juce::AudioFormatReader {
public:
    HugeReader(std::int64_t frames, unsigned int channels) : juce::AudioFormatReader(nullptr, "huge")
    {
        // The base class is given no stream, so the format fields are filled in by hand.
        lengthInSamples = frames;
        numChannels = channels;
        sampleRate = 48000.0;
        bitsPerSample = 32;
        usesFloatingPointData = true;
    }
    bool readSamples(int* const*, int, int, juce::int64, int) override
    {
        ++reads;
        return true;
    }
    int reads = 0;
};

// Exposes the loader's read-and-hand-over step.
class LoaderProbe : public GRAPH::JuceAudioProcessor {
public:
    using GRAPH::JuceAudioProcessor::JuceAudioProcessor;
    using GRAPH::JuceAudioProcessor::loadDataRef;
};

} // namespace

TEST_F(AdapterTest, LoaderTurnsAStereoWavIntoOneInterleavedBlock)
{
    auto p = make();
    LoadListener listener;
    p->setDataRefListener(&listener);
    p->prepareToPlay(48000.0, 512);
    runBlock(*p);

    const auto dir = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("qvl_adapter_loader");
    dir.createDirectory();
    const auto wav = writeStereoWav(dir.getChildFile("stereo.wav"));
    p->loadDataRefFile("sample", wav.getFullPathName());
    ASSERT_TRUE(waitFor([&] { return listener.names.size() == 1; }));
    EXPECT_EQ(listener.names[0], "sample=" + wav.getFullPathName()); // no backslash: the whole path
    EXPECT_EQ(p->getDataRefFileName("sample"), wav.getFullPathName());

    runBlock(*p); // the engine takes the block at the start of a block
    auto& ref = patcherOf(*p).sample();
    // 1000 frames of 2 channels at 4 bytes each make 8000 bytes.
    ASSERT_EQ(ref.getSizeInBytes(), 8000u);
    EXPECT_EQ(ref.getType().type, GRAPH::DataType::Float32AudioBuffer);
    EXPECT_EQ(ref.getType().channels, 2u);
    EXPECT_EQ(ref.getType().samplerate, 48000.0);
    const auto* samples = reinterpret_cast<const float*>(ref.getData());
    // Channel c of frame f lies at index 2 * f + c, so frame 500 is at 1000 and 1001.
    EXPECT_FLOAT_EQ(samples[2 * 500], 0.5f);
    EXPECT_FLOAT_EQ(samples[2 * 500 + 1], -0.5f);
    EXPECT_FLOAT_EQ(samples[2 * 999], 0.999f);
    EXPECT_GE(patcherOf(*p).dataViewUpdates, 1);

    // A path with backslashes names only its last part.
    const auto backslashed = writeStereoWav(dir.getChildFile("win\\name.wav"));
    p->loadDataRefFile("sample", backslashed.getFullPathName());
    ASSERT_TRUE(waitFor([&] { return listener.names.size() == 2; }));
    EXPECT_EQ(listener.names[1], "sample=name.wav");
    runBlock(*p); // the previous block goes back to the loader, which frees it

    // A file no format claims changes nothing.
    const auto text = dir.getChildFile("notes.txt");
    text.replaceWithText("not audio");
    p->loadDataRefFile("sample", text.getFullPathName());
    // That nothing happens cannot be waited for, so this is a fixed pause, longer than the
    // loader's 500 ms idle wait.
    pump(700);
    EXPECT_EQ(listener.names.size(), 2);
    EXPECT_EQ(p->getDataRefFileName("sample"), "name.wav");

    // An id the engine does not take: recorded and announced; its block is freed.
    p->loadDataRefFile("nobody", wav.getFullPathName());
    ASSERT_TRUE(waitFor([&] { return listener.names.size() == 3; }));
    EXPECT_EQ(p->getDataRefFileName("nobody"), wav.getFullPathName());

    // The listener is declared after the processor and so is destroyed before it; detaching keeps
    // the processor from holding a dangling pointer.
    p->setDataRefListener(nullptr);
    dir.deleteRecursively();
}

TEST_F(AdapterTest, LoaderRejectsImpossibleSizes)
{
    LoaderProbe p(productDescription(), productPresets(), emptyBlobs(), &SixParameterPatcher::create);
    // More frames than a 32-bit count holds.
    auto* tooLong = new HugeReader(std::int64_t(1) << 31, 2);
    // 2^31 frames is one more than the largest signed 32-bit value. The unique_ptr passes
    // ownership, so the test must not delete the reader.
    p.loadDataRef("sample", "long.wav", std::unique_ptr<juce::AudioFormatReader>(tooLong));
    // A size that overflows (2^31 - 1 frames of 2^31 - 1 channels, 4 bytes each).
    auto* tooWide = new HugeReader(0x7fffffff, 0x7fffffffu);
    // The frame count is now the largest that fits, leaving the byte size to be refused: the
    // product is 2^64 - 2^34 + 4, beyond a signed 64-bit integer.
    p.loadDataRef("sample", "wide.wav", std::unique_ptr<juce::AudioFormatReader>(tooWide));
    // A name is recorded for a load that succeeds, so an empty one shows that both were turned
    // down.
    EXPECT_EQ(p.getDataRefFileName("sample"), "");
}
