// qvl-host: a headless VST3 host for the plug-in's integration tests.
//
//   qvl-host info PLUGIN.vst3
//   qvl-host render PLUGIN.vst3 --in IN.wav --out OUT.wav [--rate R] [--block N|random]
//            [--seed S] [--set NAME=VALUE]... [--state-in F] [--state-out F]
//   qvl-host generate --out F.wav --channels N [--rate R] [--seconds S]
//            [--kind noise|impulse|ramp|sine] [--channel K] [--at FRAME]
//   qvl-host editor PLUGIN.vst3 --screenshot OUT.png ...   (see EditorCommand.cpp)
//   qvl-host watch --window XID --sizes W,H[;W,H...]      (the same file: another
//            program's window resized and watched, for the editor benchmark)
//
// Every command prints one JSON object on stdout; errors go to stderr with a
// non-zero exit status. Whatever a plug-in itself prints on stdout is moved to
// stderr, so stdout carries nothing but the answer.
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin/ChannelOrder.h"
#include "tools/common/Cli.h"
#include "tools/common/Headless.h"
#include "tools/common/WavFile.h"
#include "runtime/juce/ChannelSets.h"
#include "tools/qvl-host/HostCommands.h"

namespace qvlhost {

using qvltool::Options;
using qvltool::parseInteger;
using qvltool::parseNumber;
using qvltool::UsageError;

// (A path that is no UTF-8 shows with its odd bytes replaced: JSON holds text only.)
void printAnswer(const nlohmann::json& answer, int indent)
{
    qvltool::printAnswerText(answer.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

const char* const infoUsage = "qvl-host info PLUGIN.vst3";
const char* const renderUsage =
    "qvl-host render PLUGIN.vst3 --in IN.wav --out OUT.wav [--rate R] [--block N|random [--seed S]]\n"
    "        [--set NAME=VALUE]... [--state-in F] [--state-out F] [--keep-length]";
const char* const generateUsage = "qvl-host generate --out F.wav [--channels N] [--rate R] [--seconds S]\n"
                                  "        [--kind noise|impulse|ramp|sine] [--channel K] [--at FRAME]";
const char* const editorUsage =
    "qvl-host editor PLUGIN.vst3 --screenshot OUT.png [--display :N] [--channels N] [--state-in F]\n"
    "        [--signal sine|noise|silence] [--steps STEPS] [--log LOG.html] [--timeout S]";
const char* const watchUsage = "qvl-host watch --window XID --sizes W,H[;W,H...] [--display :N]";
const char* const toolUsage = "qvl-host: a headless VST3 host (the README's \"The headless host\" tells more)\n";

// --help: what the command takes, on the standard output; exit 0.
int printUsage(const char* usage)
{
    std::string text = usage == toolUsage ? std::string(toolUsage) : "";
    for (const char* each : {infoUsage, renderUsage, generateUsage, editorUsage, watchUsage})
        if (usage == toolUsage || usage == each)
            text += std::string("usage: ") + each + "\n";
    qvltool::printAnswerText(text);
    return 0;
}

juce::File absoluteFile(const std::string& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile(juce::String(path));
}

std::unique_ptr<juce::AudioPluginInstance> loadPlugin(const std::string& path, double rate, int block)
{
    auto file = absoluteFile(path);
    if (!file.exists())
        throw qvltool::InputError("plug-in not found: " + file.getFullPathName().toStdString());

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, file.getFullPathName());
    if (types.isEmpty())
        throw qvltool::InputError("no VST3 plug-in could be loaded from " + file.getFullPathName().toStdString());

    juce::String error;
    juce::AudioPluginFormatManager manager;
    manager.addFormat(new juce::VST3PluginFormat());
    auto instance = manager.createPluginInstance(*types[0], rate, block, error);
    if (instance == nullptr)
        throw std::runtime_error("the plug-in did not load: " + error.toStdString());
    return instance;
}

nlohmann::json describeBuses(juce::AudioProcessor& p)
{
    nlohmann::json buses = nlohmann::json::array();
    for (bool isInput : {true, false}) {
        for (int i = 0; i < p.getBusCount(isInput); ++i) {
            auto* bus = p.getBus(isInput, i);
            buses.push_back({{"name", bus->getName().toStdString()},
                             {"direction", isInput ? "input" : "output"},
                             {"channels", bus->getNumberOfChannels()},
                             {"layout", bus->getCurrentLayout().getDescription().toStdString()}});
        }
    }
    return buses;
}

nlohmann::json describeParameters(juce::AudioProcessor& p)
{
    nlohmann::json params = nlohmann::json::array();
    for (auto* param : p.getParameters()) {
        params.push_back({{"name", param->getName(256).toStdString()},
                          {"default", param->getDefaultValue()},
                          {"value", param->getValue()},
                          {"text", param->getCurrentValueAsText().toStdString()}});
    }
    return params;
}

int runInfo(const Options& o)
{
    qvltool::checkOptions(o, "info", {});
    if (o.positional.size() != 1)
        throw UsageError("usage: qvl-host info PLUGIN.vst3");
    auto plugin = loadPlugin(o.positional[0], 48000.0, 512);
    plugin->prepareToPlay(48000.0, 512);
    const auto& desc = plugin->getPluginDescription();
    nlohmann::json out = {{"name", desc.name.toStdString()},
                          {"vendor", desc.manufacturerName.toStdString()},
                          {"version", desc.version.toStdString()},
                          {"category", desc.category.toStdString()},
                          {"inputs", plugin->getTotalNumInputChannels()},
                          {"outputs", plugin->getTotalNumOutputChannels()},
                          {"buses", describeBuses(*plugin)},
                          {"parameters", describeParameters(*plugin)},
                          {"latency", plugin->getLatencySamples()}};
    plugin->releaseResources();
    printAnswer(out, 2);
    return 0;
}

juce::AudioProcessorParameter* findParameter(juce::AudioProcessor& p, const juce::String& name)
{
    for (auto* param : p.getParameters())
        if (param->getName(256) == name)
            return param;
    return nullptr;
}

// A parameter's value as a number in its own units, when its text is one ("-6.00").
std::optional<double> unitValue(const juce::String& text)
{
    const auto t = text.trim();
    if (t.isEmpty() || !t.containsOnly("+-.0123456789eE"))
        return std::nullopt;
    try {
        size_t used = 0;
        const double v = std::stod(t.toStdString(), &used);
        if (used == (size_t)t.length() && std::isfinite(v))
            return v;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Sets a parameter from a value in its own units ("Volume=-6", "Mode=Movie"). A value
// the parameter does not have is an error, never clamped or ignored: a stepped
// parameter takes one of its texts (in any case) or a step's index, a continuous one a
// number within the range its texts span.
void applySetting(juce::AudioProcessor& p, const std::string& setting)
{
    auto eq = setting.find('=');
    if (eq == std::string::npos || eq == 0)
        throw UsageError("--set takes NAME=VALUE, not '" + setting + "'");
    juce::String name(setting.substr(0, eq)), value(juce::String(setting.substr(eq + 1)).trim());
    auto* param = findParameter(p, name);
    if (param == nullptr)
        throw UsageError("unknown parameter '" + name.toStdString() + "'");
    auto notAValue = [&](const std::string& takes) {
        return UsageError("'" + value.toStdString() + "' is not a value of " + name.toStdString() + " (it takes " +
                          takes + ")");
    };

    float normalised = 0.0f;
    const auto low = unitValue(param->getText(0.0f, 1024)), high = unitValue(param->getText(1.0f, 1024));
    if (low && high) {
        // A number within the range, which the plug-in's own reading of the text gives back.
        const auto wanted = unitValue(value);
        const double lo = std::min(*low, *high), hi = std::max(*low, *high);
        const std::string range = juce::String(lo).toStdString() + " to " + juce::String(hi).toStdString();
        if (!wanted || *wanted < lo || *wanted > hi)
            throw notAValue(range);
        normalised = param->getValueForText(value);
        const auto back = std::isfinite(normalised) && normalised >= 0.0f && normalised <= 1.0f
                              ? unitValue(param->getText(normalised, 1024))
                              : std::nullopt;
        if (!back || std::abs(*back - *wanted) > 0.001 * (hi - lo) + 0.005)
            throw notAValue(range);
    } else {
        // Named choices (the texts along the range, in order): one of them, in any
        // case, or its index.
        const int samples = param->isDiscrete() && param->getNumSteps() >= 2 && param->getNumSteps() <= 1000
                                ? param->getNumSteps()
                                : 201;
        juce::StringArray choices;
        std::vector<float> at;
        for (int k = 0; k < samples; ++k) {
            const float v = float(k) / float(samples - 1);
            const auto text = param->getText(v, 1024).trim();
            if (choices.isEmpty() || choices[choices.size() - 1] != text) {
                choices.add(text);
                at.push_back(v);
            }
        }
        int index = choices.indexOf(value, true);
        if (index < 0 && value.isNotEmpty() && value.containsOnly("0123456789") && value.length() < 6)
            index = value.getIntValue();
        if (index < 0 || index >= choices.size())
            throw notAValue(choices.joinIntoString(", ").toStdString() + ", or 0 to " +
                            std::to_string(choices.size() - 1));
        // The plug-in's own value for the choice's text, else where the choice begins.
        const float named = param->getValueForText(choices[index]);
        normalised = std::isfinite(named) && param->getText(named, 1024).trim() == choices[index]
                         ? named
                         : at[static_cast<size_t>(index)];
    }
    param->beginChangeGesture();
    param->setValueNotifyingHost(normalised);
    param->endChangeGesture();
}

juce::MemoryBlock readWholeFile(const std::string& path)
{
    const auto bytes = qvltool::readFileBytes(path);
    return juce::MemoryBlock(bytes.data(), bytes.size());
}

// The plug-in state of --state-in: what --state-out writes (the framework's VST3 host
// keeps the component's state in a document of its own). Anything else would be
// dropped without a word by the framework: it is refused here.
juce::MemoryBlock readHostState(const std::string& path)
{
    auto data = readWholeFile(path);
    if (data.getSize() == 0)
        throw qvltool::InputError("--state-in " + path + ": the file is empty");
    const auto document =
        juce::AudioProcessor::getXmlFromBinary(data.getData(), (int)std::min<size_t>(data.getSize(), INT_MAX));
    if (document == nullptr || !document->hasTagName("VST3PluginState") ||
        document->getChildByName("IComponent") == nullptr)
        throw qvltool::InputError(
            "--state-in " + path + ": not a plug-in state as --state-out writes it (" + std::to_string(data.getSize()) +
            " bytes" +
            (static_cast<const char*>(data.getData())[0] == '{'
                 ? "; it is the plug-in's own state, as qvl-vst3-replay --state-out writes it, which qvl-host does not "
                   "read)"
                 : ")"));
    return data;
}

// Peak and RMS per channel of what is written, gathered block by block.
class Levels {
public:
    explicit Levels(int channels) : peak((std::size_t)channels), sum((std::size_t)channels) {}
    void add(const float* const* audio, int count)
    {
        for (std::size_t c = 0; c < peak.size(); ++c)
            for (int i = 0; i < count; ++i) {
                const double v = audio[c][i];
                finite = finite && std::isfinite(v);
                peak[c] = std::max(peak[c], std::abs(v));
                sum[c] += v * v;
            }
        frames += count;
    }
    nlohmann::json json() const
    {
        nlohmann::json p = nlohmann::json::array(), r = nlohmann::json::array();
        for (std::size_t c = 0; c < peak.size(); ++c) {
            p.push_back(finite ? nlohmann::json(peak[c]) : nlohmann::json("non-finite"));
            r.push_back(finite && frames > 0 ? nlohmann::json(std::sqrt(sum[c] / (double)frames))
                                             : nlohmann::json(finite ? 0.0 : -1.0));
        }
        return {{"peak", p}, {"rms", r}};
    }

private:
    std::vector<double> peak, sum;
    std::int64_t frames = 0;
    bool finite = true;
};

// How far a long run has come, on the standard error stream: one line rewritten in
// place on a terminal, a plain line at every tenth otherwise. Runs of less than half
// a minute of audio say nothing.
class Progress {
public:
    Progress(std::int64_t totalFrames, double sampleRate)
        : total(totalFrames), rate(sampleRate), shown(totalFrames >= (std::int64_t)(30.0 * sampleRate)),
          terminal(isatty(STDERR_FILENO) == 1)
    {
    }
    void at(std::int64_t frames)
    {
        if (!shown || total <= 0)
            return;
        const int percent = (int)std::min<std::int64_t>(100, frames * 100 / total);
        if (terminal ? percent == last : percent / 10 == last / 10)
            return;
        last = percent;
        std::fprintf(stderr, terminal ? "\rrendering: %3d%% (%.0f of %.0f s)" : "rendering: %d%% (%.0f of %.0f s)\n",
                     percent, (double)frames / rate, (double)total / rate);
        std::fflush(stderr);
    }
    ~Progress()
    {
        if (shown && terminal && last >= 0)
            std::fputs("\n", stderr);
    }

private:
    std::int64_t total;
    double rate;
    bool shown, terminal;
    int last = -1;
};

// The plug-in's output, its latency compensated: the first `latency` frames it gives
// are dropped. What comes after the input's length is the tail (the room's reverberation,
// the renderer's impulse responses): written until it has stayed below -120 dB for a
// fifth of a second (at most a minute), then cut after its last sample above -120 dB.
// keepLength cuts the output at the input's length.
class CompensatedOutput {
public:
    CompensatedOutput(qvltool::WavWriter& w, int channels, std::int64_t inputFrames, int latency, double rate,
                      bool keepLength)
        : writer(w), levels(channels), quiet(channels, 0), inFrames(inputFrames), skip(latency),
          quietSpan((int)std::lround(0.2 * rate)), longestTail((std::int64_t)(60.0 * rate)), keep(keepLength)
    {
    }

    // count frames of the plug-in's output.
    void add(const juce::AudioBuffer<float>& block, int count)
    {
        int from = (int)std::min<std::int64_t>(skip, count);
        skip -= from;
        // Up to the input's length, everything.
        const int body = (int)std::min<std::int64_t>(count - from, std::max<std::int64_t>(0, inFrames - written));
        write(block, from, body);
        from += body;
        if (keep)
            return;
        // The tail: quiet frames wait until a louder one follows them.
        for (; from < count && !finished(); ++from) {
            bool loud = false;
            for (int c = 0; c < block.getNumChannels() && c < quiet.getNumChannels(); ++c)
                loud = loud || !(std::abs(block.getSample(c, from)) < quietLevel);
            if (loud) {
                flushQuiet();
                write(block, from, 1);
            } else {
                if (quietFrames == quiet.getNumSamples())
                    quiet.setSize(quiet.getNumChannels(), std::max(1024, quietFrames * 2), true, true);
                for (int c = 0; c < quiet.getNumChannels(); ++c)
                    quiet.setSample(c, quietFrames, block.getSample(c, from));
                ++quietFrames;
            }
        }
    }

    bool finished() const
    {
        return written + quietFrames >= inFrames &&
               (keep || quietFrames >= quietSpan || written + quietFrames - inFrames >= longestTail);
    }
    std::int64_t frames() const { return written; }
    nlohmann::json levelsJson() const { return levels.json(); }

private:
    static constexpr float quietLevel = 1.0e-6f; // -120 dB

    void write(const juce::AudioBuffer<float>& block, int from, int count)
    {
        if (count <= 0)
            return;
        std::vector<const float*> at;
        for (int c = 0; c < quiet.getNumChannels(); ++c)
            at.push_back(block.getReadPointer(c, from));
        writer.write([&](int c) { return at[(std::size_t)c]; }, (std::size_t)count);
        levels.add(at.data(), count);
        written += count;
    }
    void flushQuiet()
    {
        write(quiet, 0, quietFrames);
        quietFrames = 0;
    }

    qvltool::WavWriter& writer;
    Levels levels;
    juce::AudioBuffer<float> quiet;
    int quietFrames = 0;
    std::int64_t inFrames, skip, written = 0;
    int quietSpan;
    std::int64_t longestTail;
    bool keep;
};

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

    if (auto statePath = o.get("state-out")) {
        juce::MemoryBlock state;
        plugin->getStateInformation(state);
        qvltool::writeWholeFile(*statePath, "--state-out", state.getData(), state.getSize());
    }
    writer.finish();

    nlohmann::json out = output.levelsJson();
    out["frames"] = output.frames();
    out["inFrames"] = frames;
    out["rate"] = rate;
    out["latency"] = latencyAfterRender; // in force at the end of the render
    out["latencyAfterPrepare"] = latency;
    out["compensated"] = latency; // the frames dropped at the start
    out["parameters"] = describeParameters(*plugin);
    out["out"] = qvltool::absolutePath(*outPath);
    printAnswer(out);
    return 0;
}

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
    if (rate < 8000.0 || rate > 768000.0)
        throw UsageError("--rate must lie between 8000 and 768000 Hz, not " + *o.get("rate"));
    if (seconds <= 0.0 || seconds > 600.0)
        throw UsageError("--seconds must be more than 0 and at most 600, not " + *o.get("seconds"));
    const std::string kind = o.get("kind").value_or("noise");
    if (kind != "noise" && kind != "impulse" && kind != "ramp" && kind != "sine")
        throw UsageError("--kind must be noise, impulse, ramp or sine");
    if (o.get("at") && kind != "impulse")
        throw UsageError("--at places the impulse of --kind impulse; the " + kind + " has no use for it");
    const int only = o.get("channel") ? (int)parseInteger(*o.get("channel"), "--channel", 0, channels - 1) : -1;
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
            noiseOf[(std::size_t)c] = drawn;
            drawn.discard((unsigned long long)frames);
        }
    std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
    const int blockFrames = 8192;
    juce::AudioBuffer<float> audio(channels, blockFrames);
    qvltool::WavWriter writer(*outPath, channels, rate);
    for (int first = 0; first < frames; first += blockFrames) {
        const int n = std::min(blockFrames, frames - first);
        audio.clear();
        for (int c = 0; c < channels; ++c) {
            if (only >= 0 && c != only)
                continue;
            auto* d = audio.getWritePointer(c);
            const double tone = 220.0 * (1 + c % 8);
            for (int k = 0; k < n; ++k) {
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
    writer.finish();
    printAnswer({{"frames", frames}, {"channels", channels}, {"out", qvltool::absolutePath(*outPath)}});
    return 0;
}

int run(int argc, char** argv)
{
    if (argc < 2)
        throw UsageError("usage: qvl-host info|render|generate|editor|watch ... (qvl-host --help)");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help")
        return printUsage(toolUsage);
    Options o = qvltool::parseOptions(argc, argv, 2, {"help", "keep-length"});
    if (command != "render" && o.has("keep-length"))
        throw UsageError("unknown option --keep-length for " + command);
    if (command == "info") {
        if (o.has("help"))
            return printUsage(infoUsage);
        return runInfo(o);
    }
    if (command == "render")
        return runRender(o);
    if (command == "generate")
        return runGenerate(o);
    if (command == "editor") {
        if (o.has("help"))
            return printUsage(editorUsage);
        qvltool::checkOptions(o, "editor",
                              {"screenshot", "channels", "state-in", "signal", "log", "steps", "timeout", "display"});
        return runEditor(o);
    }
    if (command == "watch") {
        if (o.has("help"))
            return printUsage(watchUsage);
        qvltool::checkOptions(o, "watch", {"window", "sizes", "display"});
        return runWatch(o);
    }
    throw UsageError("unknown command '" + command + "' (info, render, generate, editor, watch)");
}

} // namespace qvlhost

using namespace qvlhost;

int main(int argc, char** argv)
{
    qvltool::redirectStdoutToStderr();
    qvltool::quietAudioDevices();
    // The editor and watch commands show or look at windows on the display they are given.
    const bool editor = argc > 1 && (std::string(argv[1]) == "editor" || std::string(argv[1]) == "watch");
    if (editor) {
        // The editor command shows its window on the display it is given.
        for (int i = 2; i + 1 < argc; ++i)
            if (std::string(argv[i]) == "--display")
                setenv("DISPLAY", argv[i + 1], 1);
        // Without a DISPLAY the framework would try ":0.0", which may be some other
        // program's X server that can vanish under us.
        if (const char* d = std::getenv("DISPLAY"); d == nullptr || *d == '\0')
            setenv("DISPLAY", ":65535", 1);
    } else {
        qvltool::keepAwayFromDisplays();
        qvltool::useFreeHeadTrackerPort();
    }
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    qvltool::removeTemporariesOnSignals("qvl-host");
    int status = 0;
    try {
        status = run(argc, argv);
    } catch (...) {
        const auto [failure, message] = qvltool::describeFailure();
        std::cerr << "qvl-host: " << message << std::endl;
        status = failure;
    }
    qvltool::finishPluginOutput();
    return status;
}
