// qvl-host render: a WAV file through the plug-in, block by block, into another.
#include <juce_audio_processors/juce_audio_processors.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "plugin/ChannelOrder.h"
#include "runtime/juce/ChannelSets.h"
#include "tools/common/Cli.h"
#include "tools/common/Headless.h"
#include "tools/common/OutputFile.h"
#include "tools/common/WavFile.h"
#include "tools/qvl-host/Answer.h"
#include "tools/qvl-host/Commands.h"
#include "tools/qvl-host/CompensatedOutput.h"
#include "tools/qvl-host/ParameterSetting.h"
#include "tools/qvl-host/PluginFiles.h"
#include "tools/qvl-host/PluginReport.h"
#include "tools/qvl-host/Progress.h"
#include "tools/qvl-host/Usage.h"

namespace qvlhost {

using qvltool::Options;
using qvltool::parseInteger;
using qvltool::UsageError;

int runRender(const Options& o)
{
    if (o.has("help"))
        return printUsage(renderUsage);
    qvltool::checkOptions(o, "render", {"in", "out", "rate", "block", "seed", "state-in", "state-out"}, {"set"});
    if (o.positional.size() != 1)
        throw UsageError("usage: " + std::string(renderUsage));
    auto inPath = o.get("in"), outPath = o.get("out");
    if (!inPath || !outPath)
        throw UsageError("render needs --in and --out");
    const std::string blockText = o.get("block").value_or("512");
    const bool randomBlocks = blockText == "random";
    const int maxBlock = randomBlocks ? 512 : (int)parseInteger(blockText, "--block", 1, 65536);
    if (o.get("seed") && !randomBlocks)
        throw UsageError("--seed draws the blocks of --block random; it does nothing without it");
    const auto seed = (unsigned)parseInteger(o.get("seed").value_or("1"), "--seed", 0, 1L << 31);
    // Where the results go is checked before the render, not after it: each a file that
    // can be made, and none the same file as an input or as the other.
    std::vector<qvltool::NamedPath> inputs{{"--in", *inPath}}, outputs{{"--out", *outPath}};
    if (auto statePath = o.get("state-in"))
        inputs.push_back({"--state-in", *statePath});
    if (auto statePath = o.get("state-out"))
        outputs.push_back({"--state-out", *statePath});
    qvltool::checkOutputs(inputs, outputs);

    // The input file, at its own rate unless --rate names that same rate.
    qvltool::WavReader reader(*inPath);
    const auto format = reader.format();
    const int inChannels = format.channels;
    if (inChannels < 2 || inChannels > qvltool::pluginInputChannels)
        throw qvltool::InputError(*inPath + " has " + std::to_string(inChannels) + " channel" +
                                  (inChannels == 1 ? "" : "s") + "; the plug-in takes 2 to " +
                                  std::to_string(qvltool::pluginInputChannels));
    const auto frames = (std::int64_t)format.frames;
    const double rate = o.get("rate") ? qvltool::parseRate(*o.get("rate"), "--rate") : format.rate;
    if (rate != format.rate)
        throw UsageError("--rate " + juce::String(rate).toStdString() + " differs from the " +
                         juce::String(format.rate).toStdString() + " Hz of " + *inPath +
                         " (leave --rate out to render at the file's rate)");
    qvltool::checkSupportedRate(rate, "the sample rate");

    auto plugin = loadPlugin(o.positional[0], rate, maxBlock);

    // A track of the WAV's channel count.
    auto layout = plugin->getBusesLayout();
    if (layout.inputBuses.isEmpty())
        throw std::runtime_error("the plug-in has no input bus");
    auto inSet = GRAPH::speakerSetForChannelCount(inChannels);
    if (inSet.isDisabled() || inSet.size() != inChannels)
        throw std::runtime_error("no speaker layout for " + std::to_string(inChannels) + " channels");
    layout.inputBuses.getReference(0) = inSet;
    if (!plugin->setBusesLayout(layout))
        throw std::runtime_error("the plug-in refuses a " + std::to_string(inChannels) + "-channel input");

    if (auto statePath = o.get("state-in")) {
        auto data = readHostState(*statePath);
        plugin->setStateInformation(data.getData(), (int)data.getSize());
    }
    for (const auto& s : o.all("set"))
        applySetting(*plugin, s);

    plugin->setRateAndBufferSizeDetails(rate, maxBlock);
    plugin->prepareToPlay(rate, maxBlock);
    juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    const int latency = plugin->getLatencySamples();

    // A VST3 host hands channels over in speaker-bit order; the framework's host sorts
    // them by its channel types first, and gives each speaker its meaning. Put WAV
    // channel k where the plug-in takes it to its input k, as it does for this host
    // (known by the name it gives the plug-in: this program's file name).
    std::vector<int> sourceOf(static_cast<std::size_t>(inChannels));
    for (int c = 0; c < inChannels; ++c)
        sourceOf[static_cast<std::size_t>(c)] = c;
    {
        std::array<int, VX::maxHostChannels> types{};
        const auto list = inSet.getChannelTypes();
        if (list.size() <= VX::maxHostChannels) {
            for (int i = 0; i < list.size(); ++i)
                types[static_cast<std::size_t>(i)] = static_cast<int>(list[i]);
            const auto name = juce::File::getSpecialLocation(juce::File::currentApplicationFile)
                                  .getFileNameWithoutExtension()
                                  .toStdString();
            const auto order =
                VX::vst3InputMap(types.data(), list.size(), VX::hostHonoursSpeakerMeanings(VX::HostKind::other, name));
            for (std::size_t c = 0; c < static_cast<std::size_t>(order.size); ++c)
                sourceOf[c] = order.target[c];
        }
    }

    const int outChannels = plugin->getTotalNumOutputChannels();
    const int bufferChannels = std::max(plugin->getTotalNumInputChannels(), outChannels);
    juce::AudioBuffer<float> block(bufferChannels, maxBlock), read(inChannels, maxBlock);
    juce::MidiBuffer midi;
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> blockSizes(1, maxBlock);

    // The input block by block (the last one filled up with silence: a steady block
    // size stays steady to the end, as in a DAW), then silence for the latency and the
    // tail. Memory stays the same whatever the file's length.
    qvltool::WavWriter writer(*outPath, outChannels, rate);
    CompensatedOutput output(writer, outChannels, frames, latency, rate, o.has("keep-length"));
    Progress progress(frames, rate);
    for (std::int64_t pos = 0; !output.finished();) {
        const int n = randomBlocks ? blockSizes(random) : maxBlock;
        block.setSize(bufferChannels, n, false, false, true);
        block.clear();
        read.setSize(inChannels, n, false, false, true);
        const int got = (int)reader.read((std::size_t)n, read.getArrayOfWritePointers());
        for (int c = 0; c < std::min(inChannels, bufferChannels); ++c)
            block.copyFrom(c, 0, read, sourceOf[static_cast<std::size_t>(c)], 0, got);
        midi.clear();
        plugin->processBlock(block, midi);
        output.add(block, n);
        pos += n;
        progress.at(std::min(pos, frames));
    }
    // A plug-in reports a changed latency from its message thread (for example when
    // the host's blocks make it change path): let that arrive, as a host would.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    const int latencyAfterRender = plugin->getLatencySamples();
    plugin->releaseResources();

    // Every output whole before any takes its place.
    std::unique_ptr<qvltool::OutputFile> stateFile;
    if (auto statePath = o.get("state-out")) {
        juce::MemoryBlock state;
        plugin->getStateInformation(state);
        stateFile = std::make_unique<qvltool::OutputFile>(*statePath, "--state-out");
        stateFile->write(state.getData(), state.getSize());
        stateFile->seal();
    }
    writer.seal();

    nlohmann::json out = output.levelsJson();
    out["frames"] = output.frames();
    out["inFrames"] = frames;
    out["rate"] = rate;
    out["latency"] = latencyAfterRender; // in force at the end of the render
    out["latencyAfterPrepare"] = latency;
    out["compensated"] = latency; // the frames dropped at the start
    out["parameters"] = describeParameters(*plugin);
    out["out"] = qvltool::absolutePath(*outPath);
    // The answer before the outputs take their places: a run that cannot give it (its
    // reader has gone) fails with every old file as it was.
    printAnswer(out);
    writer.place();
    if (stateFile != nullptr)
        stateFile->place();
    return 0;
}

// Test signals: noise, an impulse, a ramp or a sine, on every channel or on one; made

} // namespace qvlhost
