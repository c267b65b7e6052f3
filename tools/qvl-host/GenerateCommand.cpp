/*
 * Makes a test signal from the command-line options and writes it as a WAV file in blocks of 8192
 * frames, so the audio buffer stays the same size whatever the length. The options are checked
 * first, and the output path before the writer is opened on it. Each block is then cleared, filled
 * channel by channel and handed to the writer. The file is sealed before the answer is printed and
 * placed only afterwards.
 */
#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tools/common/Cli.h"
#include "tools/common/Headless.h"
#include "tools/common/OutputFile.h"
#include "tools/common/WavFile.h"
#include "tools/qvl-host/Answer.h"
#include "tools/qvl-host/Commands.h"
#include "tools/qvl-host/Usage.h"

namespace qvlhost {

using qvltool::Options;
using qvltool::parseInteger;
using qvltool::parseNumber;
using qvltool::UsageError;

// Test signals: noise, an impulse, a ramp or a sine, on every channel or on one; made
// and written block by block.
int runGenerate(const Options& o)
{
    if (o.has("help"))
        return printUsage(generateUsage);
    qvltool::checkOptions(o, "generate", {"out", "channels", "rate", "seconds", "kind", "channel", "at"});
    auto outPath = o.get("out");
    if (!outPath)
        throw UsageError("generate needs --out");
    // As many channels as the plug-in takes, so that what is made here renders.
    const int channels =
        (int)parseInteger(o.get("channels").value_or("2"), "--channels", 1, qvltool::pluginInputChannels);
    const double rate = o.get("rate") ? qvltool::parseRate(*o.get("rate"), "--rate") : 48000.0;
    const double seconds = o.get("seconds") ? parseNumber(*o.get("seconds"), "--seconds") : 1.0;
    // The default rate and length pass these checks, so a refusal means the option was given and
    // its text can be read.
    if (rate < 8000.0 || rate > 768000.0)
        throw UsageError("--rate must lie between 8000 and 768000 Hz, not " + *o.get("rate"));
    if (seconds <= 0.0 || seconds > 600.0)
        throw UsageError("--seconds must be more than 0 and at most 600, not " + *o.get("seconds"));
    const std::string kind = o.get("kind").value_or("noise");
    if (kind != "noise" && kind != "impulse" && kind != "ramp" && kind != "sine")
        throw UsageError("--kind must be noise, impulse, ramp or sine");
    if (o.get("at") && kind != "impulse")
        throw UsageError("--at places the impulse of --kind impulse; the " + kind + " has no use for it");
    // -1 stands for every channel; channels are counted from 0.
    const int only = o.get("channel") ? (int)parseInteger(*o.get("channel"), "--channel", 0, channels - 1) : -1;
    // At most 768000 * 600 = 460800000 frames, which fits an int. A very short time can round to
    // none: 0.00005 s at 8000 Hz is 0.4 frames.
    const int frames = (int)std::lround(rate * seconds);
    if (frames < 1)
        throw UsageError("--seconds " + *o.get("seconds") + " is less than one frame at " + std::to_string((long)rate) +
                         " Hz");
    const int at = o.get("at") ? (int)parseInteger(*o.get("at"), "--at", 0, frames - 1) : 0;
    qvltool::checkOutputs({}, {{"--out", *outPath}});

    // Each channel's noise is the stretch of one generator's sequence that it would
    // have drawn had the channels been made one after the other.
    std::mt19937 drawn(7);
    std::vector<std::mt19937> noiseOf((std::size_t)channels);
    for (int c = 0; c < channels; ++c)
        if (kind == "noise" && (only < 0 || c == only)) {
            // The copy holds the state where this channel's stretch starts, and the discard moves
            // on by one draw per sample. At 48000 frames, channel 1 starts 48000 draws in. With
            // --channel, the chosen one gets the first stretch, whichever it is.
            noiseOf[(std::size_t)c] = drawn;
            drawn.discard((unsigned long long)frames);
        }
    std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
    const int blockFrames = 8192;
    juce::AudioBuffer<float> audio(channels, blockFrames);
    qvltool::WavWriter writer(*outPath, channels, rate);
    for (int first = 0; first < frames; first += blockFrames) {
        // The last block may be shorter: 48000 frames make five blocks of 8192 and one of 7040.
        const int n = std::min(blockFrames, frames - first);
        // Channels skipped below stay silent because of this.
        audio.clear();
        for (int c = 0; c < channels; ++c) {
            if (only >= 0 && c != only)
                continue;
            auto* d = audio.getWritePointer(c);
            // The sine's pitch tells channels apart: 220 Hz on channel 0, 1760 Hz on channel 7,
            // then 220 Hz again on channel 8.
            const double tone = 220.0 * (1 + c % 8);
            for (int k = 0; k < n; ++k) {
                // Counted from the start of the file, not of the block, so that the signal runs on
                // unbroken across block borders.
                const int i = first + k;
                if (kind == "noise")
                    d[k] = noise(noiseOf[(std::size_t)c]);
                else if (kind == "impulse")
                    d[k] = i == at ? 1.0f : 0.0f;
                else if (kind == "ramp") // every sample distinct: a lost or repeated one shows
                    d[k] = float(i % 65536) / 65536.0f;
                else
                    d[k] = 0.25f * (float)std::sin(2.0 * juce::MathConstants<double>::pi * tone * i / rate);
            }
        }
        writer.write([&](int c) { return audio.getReadPointer(c); }, (std::size_t)n);
    }
    writer.seal();
    printAnswer({{"frames", frames}, {"channels", channels}, {"out", qvltool::absolutePath(*outPath)}});
    writer.place();
    return 0;
}

} // namespace qvlhost
