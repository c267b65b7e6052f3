// The whole plug-in through its VST3, as a host runs it: CPU of the thread that
// calls process, per second of audio, for 2 ... 32 input channels, "Contour" 0 and
// 3, host blocks of 64 and 512 at 48 and 96 kHz. The real-time factor is audio
// seconds per CPU second on one core.
//
//   vst3_bench [PLUGIN.vst3] [--seconds S] [--quick]
//              [--rate R] [--block B] [--channels C] [--contour K]   (one row of the grid)
#include "runtime/juce/ChannelSets.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

double threadCpu()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

std::unique_ptr<juce::AudioPluginInstance> load(const juce::String& path, double rate, int block)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, path);
    if (types.isEmpty())
        return nullptr;
    juce::AudioPluginFormatManager manager;
    manager.addFormat(new juce::VST3PluginFormat());
    juce::String error;
    return manager.createPluginInstance(*types[0], rate, block, error);
}

bool setChoice(juce::AudioPluginInstance& p, const juce::String& name, float value)
{
    for (auto* param : p.getParameters())
        if (param->getName(64) == name) {
            param->setValueNotifyingHost(param->getValueForText(juce::String(static_cast<int>(value))));
            return true;
        }
    return false;
}

struct Result {
    double cpuPerSecond = -1; // CPU seconds per audio second
    int latency = 0;
    juce::String contour;     // as the plug-in reports it
    float level = 0;          // peak of the last block's output
};

juce::String valueText(juce::AudioPluginInstance& p, const juce::String& name)
{
    for (auto* param : p.getParameters())
        if (param->getName(64) == name)
            return param->getCurrentValueAsText();
    return "?";
}

Result run(const juce::String& path, int channels, int contour, int block, double rate, double seconds)
{
    Result r;
    auto plugin = load(path, rate, block);
    if (plugin == nullptr)
        return r;
    auto layout = plugin->getBusesLayout();
    layout.inputBuses.getReference(0) = GRAPH::speakerSetForChannelCount(channels);
    if (!plugin->setBusesLayout(layout))
        return r;
    setChoice(*plugin, "Contour", static_cast<float>(contour));
    plugin->setRateAndBufferSizeDetails(rate, block);
    plugin->prepareToPlay(rate, block);
    juce::MessageManager::getInstance()->runDispatchLoopUntil(20);

    const int width = std::max(plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels());
    juce::AudioBuffer<float> buffer(width, block);
    juce::MidiBuffer midi;
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> u(-0.1f, 0.1f);
    // A few seconds of noise, looped.
    std::vector<std::vector<float>> noise(static_cast<std::size_t>(channels), std::vector<float>(1 << 16));
    for (auto& ch : noise)
        for (float& v : ch)
            v = u(gen);
    const int blocks = static_cast<int>(seconds * rate / block);
    auto step = [&](int b) {
        const int at = (b * block) & ((1 << 16) - 1);
        for (int c = 0; c < width; ++c)
            for (int i = 0; i < block; ++i)
                buffer.setSample(c, i, c < channels ? noise[static_cast<std::size_t>(c)][static_cast<std::size_t>((at + i) & ((1 << 16) - 1))] : 0.0f);
        plugin->processBlock(buffer, midi);
    };
    // Warm-up: past the room's and the output's fades.
    const int warm = static_cast<int>(1.0 * rate / block);
    for (int b = 0; b < warm; ++b)
        step(b);
    double copy = 0;
    {
        // The cost of filling the buffer, taken off the plug-in's share.
        const double t0 = threadCpu();
        for (int b = 0; b < blocks; ++b) {
            const int at = (b * block) & ((1 << 16) - 1);
            for (int c = 0; c < width; ++c)
                for (int i = 0; i < block; ++i)
                    buffer.setSample(c, i, c < channels ? noise[static_cast<std::size_t>(c)][static_cast<std::size_t>((at + i) & ((1 << 16) - 1))] : 0.0f);
        }
        copy = threadCpu() - t0;
    }
    const double t0 = threadCpu();
    for (int b = 0; b < blocks; ++b)
        step(b);
    const double used = threadCpu() - t0 - copy;
    r.cpuPerSecond = std::max(0.0, used) / (static_cast<double>(blocks) * block / rate);
    r.latency = plugin->getLatencySamples();
    r.contour = valueText(*plugin, "Contour");
    r.level = buffer.getMagnitude(0, 0, block);
    plugin->releaseResources();
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    // No window is opened: without an X display the message loop runs headless. A
    // display that goes away during the run (a shared virtual one) would otherwise
    // end the process from inside Xlib with exit code 1, halfway through the grid.
    setenv("DISPLAY", ":65535", 1);
    juce::ScopedJuceInitialiser_GUI juceInit;
    juce::String path;
#ifdef QVL_VST3_PATH
    path = QVL_VST3_PATH;
#endif
    double seconds = 3.0;
    bool quick = false;
    double onlyRate = 0;
    int onlyBlock = 0, onlyChannels = 0, onlyContour = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc)
            onlyRate = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--block") == 0 && i + 1 < argc)
            onlyBlock = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--channels") == 0 && i + 1 < argc)
            onlyChannels = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--contour") == 0 && i + 1 < argc)
            onlyContour = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else
            path = juce::File::getCurrentWorkingDirectory().getChildFile(argv[i]).getFullPathName();
    }
    if (quick)
        seconds = std::min(seconds, 1.0);
    if (path.isEmpty() || !juce::File(path).exists()) {
        std::fprintf(stderr, "vst3_bench: no plug-in at '%s'\n", path.toRawUTF8());
        return 2;
    }
    std::printf("Whole plug-in through the VST3: audio-thread CPU in ms per audio second, real-time factor\n");
    std::printf("%-7s %-6s %-9s %-8s %-12s %-10s %-8s %-8s\n", "rate", "block", "channels", "contour", "ms/s", "x real",
                "latency", "peak");
    std::vector<int> channelCounts = quick ? std::vector<int>{2, 12} : std::vector<int>{2, 6, 12, 16, 32};
    if (onlyChannels > 0)
        channelCounts = {onlyChannels};
    for (double rate : {48000.0, 96000.0})
        for (int block : {64, 512})
            for (int channels : channelCounts)
                for (int contour : {0, 3}) {
                    if ((onlyRate > 0 && rate != onlyRate) || (onlyBlock > 0 && block != onlyBlock) ||
                        (onlyChannels > 0 && channels != onlyChannels) || (onlyContour >= 0 && contour != onlyContour))
                        continue;
                    const Result r = run(path, channels, contour, block, rate, seconds);
                    if (r.cpuPerSecond < 0) {
                        std::printf("%-7.0f %-6d %-9d %-8d failed to load or to take the layout\n", rate, block,
                                    channels, contour);
                        continue;
                    }
                    std::printf("%-7.0f %-6d %-9d %-8s %-12.1f %-10.1f %-8d %-8.3f\n", rate, block, channels,
                                r.contour.toRawUTF8(), 1000.0 * r.cpuPerSecond,
                                r.cpuPerSecond > 0 ? 1.0 / r.cpuPerSecond : 0.0, r.latency, r.level);
                    std::fflush(stdout);
                }
    return 0;
}
