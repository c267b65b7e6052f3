/*
 * Carries out one replay from the parsed options: it gathers the settings and input, opens a
 * session on the plug-in, restores state, agrees an arrangement, and then runs one of several
 * modes. Results go into the JSON answer as they are found, so the entries made before an
 * exception are already there. The Setup is filled before the session opens and is then shared by
 * the helpers, some of which rewrite its input or restart its block plan. Modes that need an
 * inactive plug-in branch off before activation; flooding, allocation counting and the ordinary
 * renders follow it.
 */
#include "tools/vst3-replay/Replay.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/common/Headless.h"
#include "tools/common/OutputFile.h"
#include "tools/common/WavFile.h"
#include "tools/vst3-replay/AllocationProbe.h"
#include "tools/vst3-replay/BlockPlan.h"
#include "tools/vst3-replay/CommandLine.h"
#include "tools/vst3-replay/ControllerLink.h"
#include "tools/vst3-replay/HostileModes.h"
#include "tools/vst3-replay/Instances.h"
#include "tools/vst3-replay/Levels.h"
#include "tools/vst3-replay/ParameterStep.h"
#include "tools/vst3-replay/PrepareCycles.h"
#include "tools/vst3-replay/Profile.h"
#include "tools/vst3-replay/Session.h"
#include "tools/vst3-replay/Signal.h"
#include "tools/vst3-replay/StateFiles.h"
#include "tools/vst3-replay/UnreadyCalls.h"

namespace qvlreplay {

using namespace Steinberg;

using qvltool::Options;
using qvltool::parseInteger;
using qvltool::UsageError;

namespace {

// What a replay reads from its command line before the plug-in loads.
struct Setup {
    Profile profile;
    int trackerPort = 8004;
    double rate = 48000.0;
    unsigned seed = 1;
    BlockPlan plan;
    bool noisySurplus = false;
    juce::AudioBuffer<float> input; // a WAV's, or the generated signal
    Signal signal;                  // the generated signal's shape
    // The channel count of the input, from the WAV or from --channels; the arrangement is asked
    // for with this number.
    int channels = 0;
};

Profile profileOf(const Options& o)
{
    Profile profile = profileNamed(o.get("profile").value_or("matched"));
    // Only the name told to the plug-in changes here; the bus arrangement and buffer count stay
    // those of the chosen profile.
    if (auto name = o.get("host-name"))
        profile.hostName = *name;
    return profile;
}

// The plug-in's port: --tracker-port (told to the plug-in through the environment),
// else the one the environment names (a free one, see main), else 8004.
int trackerPortOf(const Options& o)
{
    int trackerPort = 8004;
    // Text that is not a number comes out of atoi as 0, so such a value, like 0 or a negative one,
    // leaves the default of 8004.
    if (const char* env = std::getenv("QVL_HEAD_TRACKER_PORT"); env != nullptr && std::atoi(env) > 0)
        trackerPort = std::atoi(env);
    if (auto port = o.get("tracker-port")) {
        trackerPort = (int)parseInteger(*port, "--tracker-port", 1, 65535);
        // The 1 lets the option replace a value already in the environment. This has to happen
        // before the plug-in is loaded, which is why run calls it ahead of opening a Session.
        setenv("QVL_HEAD_TRACKER_PORT", std::to_string(trackerPort).c_str(), 1);
    }
    return trackerPort;
}

// The generated signal's options would be ignored with --in: they are refused. Where
// the results go is checked before the run, not after it: each a file that can be
// made, and none the same file as an input or as the other.
void checkPaths(const Options& o)
{
    if (o.get("in"))
        for (const char* option : signalOptions)
            if (o.get(option))
                throw UsageError(std::string("--") + option + " shapes the generated signal; --in replaces it");
    // Each path is paired with the option it came from, and only options actually given are
    // listed.
    std::vector<qvltool::NamedPath> inputs, outputs;
    for (const char* option : {"in", "state-in", "live-restore"})
        if (auto path = o.get(option))
            inputs.push_back({std::string("--") + option, *path});
    for (const char* option : {"out", "state-out"})
        if (auto path = o.get(option))
            outputs.push_back({std::string("--") + option, *path});
    qvltool::checkOutputs(inputs, outputs);
}

// The input (a WAV at its own rate, unless --rate names that same rate; or a generated
// signal), the block plan and the surplus buffers' content, --poison applied.
void readInput(const Options& o, Setup& r)
{
    std::optional<qvltool::WavFormat> inFormat;
    // The file is read first because the rate and the channel count below are taken from it.
    // Without --in, inFormat stays empty, and that is what the later branches test.
    if (auto inPath = o.get("in"))
        inFormat = qvltool::readWavFile(*inPath, r.input);
    // The order of choice is --rate, then the file's own rate, then 48000. The next check refuses
    // a --rate that differs from the file's, as nothing here resamples.
    r.rate = o.get("rate") ? parseRate(*o.get("rate")) : inFormat ? inFormat->rate : 48000.0;
    if (inFormat && r.rate != inFormat->rate)
        throw UsageError("--rate " + juce::String(r.rate).toStdString() + " differs from the " +
                         juce::String(inFormat->rate).toStdString() + " Hz of " + *o.get("in") +
                         " (leave --rate out to replay at the file's rate)");
    qvltool::checkSupportedRate(r.rate, inFormat ? "the sample rate" : "--rate");
    r.seed = (unsigned)parseInteger(o.get("seed").value_or("1"), "--seed", 0, 1L << 31);
    r.plan = parseBlocks(o.get("blocks").value_or("512"), r.seed);
    // The option can only raise the plan's maximum: with a plan maximum of 512, --max-block 256
    // leaves 512 and --max-block 1024 gives 1024.
    if (auto m = o.get("max-block"))
        r.plan.maxBlock = std::max(r.plan.maxBlock, (int)parseInteger(*m, "--max-block", 1, 65536));
    const std::string surplusKind = o.get("surplus").value_or("silence");
    if (surplusKind != "silence" && surplusKind != "noise")
        throw UsageError("--surplus must be silence or noise, not '" + surplusKind + "'");
    r.noisySurplus = surplusKind == "noise";

    if (inFormat) {
        r.channels = r.input.getNumChannels();
        if (r.channels < 2 || r.channels > qvltool::pluginInputChannels)
            throw qvltool::InputError(*o.get("in") + " has " + std::to_string(r.channels) + " channel" +
                                      (r.channels == 1 ? "" : "s") + "; the plug-in takes 2 to " +
                                      std::to_string(qvltool::pluginInputChannels));
        // With a file, --channels cannot choose anything; it only has to agree with the count the
        // file has.
        if (auto c = o.get("channels"); c && parseInteger(*c, "--channels", 1, 64) != r.channels)
            throw UsageError("--channels differs from the input's channel count");
    } else {
        r.channels = (int)parseInteger(o.get("channels").value_or("2"), "--channels", 1, 64);
        const double seconds = parseNumber(o.get("seconds").value_or("1"), "--seconds", 0.001, 600);
        // The length is fixed before --at is parsed, because the last valid start frame depends on
        // it. One second at 48000 Hz gives 48000 frames, so --at may go up to 47999.
        r.input.setSize(r.channels, (int)std::lround(seconds * r.rate));
        r.signal.kind = o.get("signal").value_or("burst");
        const auto ch = o.get("channel").value_or("0");
        // Channels count from 0, so six channels allow 0 to 5; "all" is passed on as -1.
        r.signal.channel = ch == "all" ? -1 : (int)parseInteger(ch, "--channel", 0, r.channels - 1);
        r.signal.at = (int)parseInteger(o.get("at").value_or("0"), "--at", 0, r.input.getNumSamples() - 1);
        // Milliseconds become frames at the replay's rate: the default 50 ms at 48000 Hz is 2400
        // frames.
        r.signal.burstFrames =
            (int)std::lround(parseNumber(o.get("burst-ms").value_or("50"), "--burst-ms", 0.1, 10000) * r.rate / 1000.0);
        fillSignal(r.input, r.signal);
    }

    // This comes after the input is complete, for a file and a generated signal alike, since it
    // overwrites samples in it. Without --poison-frames the span is one block of the plan's
    // maximum size.
    if (auto kind = o.get("poison")) {
        const int at =
            (int)parseInteger(o.get("poison-at").value_or("0"), "--poison-at", 0, r.input.getNumSamples() - 1);
        const int frames = (int)parseInteger(o.get("poison-frames").value_or(std::to_string(r.plan.maxBlock)),
                                             "--poison-frames", 1, 1L << 30);
        if (!poisonInput(r.input, *kind, at, frames))
            throw UsageError("--poison must be inf, nan or huge");
    }
}

// --state-in: the plug-in's own word, it refuses what is no saved state of it.
void restoreStateIn(Session& session, const std::string& statePath, nlohmann::json& answer)
{
    session.restoreState(readBytes(statePath));
    // The outcome is recorded before the throw, so a refusal also shows in the answer.
    answer["stateRestored"] = session.stateResult == kResultOk;
    if (session.stateResult != kResultOk)
        throw std::runtime_error("the plug-in refused the state in " + statePath +
                                 (isHostState(readBytes(statePath))
                                      ? " (it is a state as qvl-host --state-out writes it, which the replay does "
                                        "not read)"
                                      : ""));
}

// --restore-each: every file in the folder, in name order, restored into this one
// instance; the state is read back before and after each.
nlohmann::json restoreEach(Session& session, const std::string& folder)
{
    nlohmann::json restores = nlohmann::json::array();
    // The instance is not reset between files, so the state before the second file is whatever the
    // first one left.
    for (const auto& [path, name] : filesIn(folder, "--restore-each")) {
        const auto before = session.saveState();
        session.restoreState(readBytes(path));
        const auto after = session.saveState();
        // "unchanged" compares the saved bytes. An accepted file that holds the state already in
        // place reports both accepted and unchanged, so the two flags must be read together.
        restores.push_back(
            {{"file", name}, {"accepted", session.stateResult == kResultOk}, {"unchanged", before == after}});
    }
    return restores;
}

// --flood programs|automation, on an active session.
nlohmann::json flood(Session& session, const Options& o, const std::string& kind, const Setup& r, BlockPlan& plan)
{
    // The kind is checked here, after activation, since flood is called on an active session.
    if (kind != "programs" && kind != "automation")
        throw UsageError("--flood takes programs or automation");
    const auto parameters = listParameters(session);
    std::optional<Vst::ParamID> id;
    if (kind == "programs") {
        // The loop does not stop at the first hit: if several parameters are marked as program
        // changes, the last one listed is used.
        for (const auto& p : parameters)
            if (p["programChange"] == true)
                id = p["id"].get<Vst::ParamID>();
    } else {
        id = parameterTitled(parameters, o.get("flood-parameter").value_or("Volume"));
    }
    // An empty id means that no parameter is marked as a program change, or that the title was not
    // found. The id is dereferenced below, so this check has to come first.
    if (!id)
        throw std::runtime_error("the plug-in has no parameter for --flood " + kind);
    // The link is a local that must stay alive for the whole flood, because runFlood works with
    // the pointer taken from it.
    ControllerLink controller(session);
    auto answer = runFlood(session, controller.operator->(), *id, kind == "programs",
                           parseNumber(o.get("flood-interval-us").value_or("200"), "--flood-interval-us", 1, 1e6),
                           parseNumber(o.get("flood-seconds").value_or("2"), "--flood-seconds", 0.1, 600),
                           parseNumber(o.get("flood-stall").value_or("0"), "--flood-stall", 0, 600), r.rate, plan);
    answer["kind"] = kind;
    return answer;
}

// --count-allocations: the input rendered with the processing thread's heap calls
// counted, the --busy work going on beside it.
void countAllocations(Session& session, const Options& o, Setup& r, nlohmann::json& answer)
{
    std::set<std::string> busy;
    // Empty items are skipped and repeats collapse in the set: "saves,,osc,saves" gives saves and
    // osc. Without --busy the set stays empty.
    std::stringstream list(o.get("busy").value_or(""));
    for (std::string item; std::getline(list, item, ',');)
        if (!item.empty()) {
            if (item != "saves" && item != "restores" && item != "automation" && item != "osc")
                throw UsageError("--busy takes saves, restores, automation and osc");
            busy.insert(item);
        }
    const int warmup = (int)parseInteger(o.get("warmup").value_or("2"), "--warmup", 0, 100000);
    // The probe and the block threads get the same warm-up count, so both must be given the one
    // value parsed above.
    AllocationProbe probe(session, listParameters(session), busy, warmup, r.trackerPort);
    BlockThreads threads((int)parseInteger(o.get("block-threads").value_or("1"), "--block-threads", 1, 16), warmup);
    // The session keeps plain pointers to these two locals. They are set before the render and
    // cleared after it, because the session outlives this function and its later calls would
    // otherwise follow dangling pointers.
    session.hooks = &probe;
    session.countAllocations = true;
    session.blockThreads = &threads;
    juce::AudioBuffer<float> output;
    // The probe is started after the session is wired and stopped before its hooks are detached,
    // so its activity encloses the whole render. The report is taken once it has stopped.
    probe.start();
    session.render(r.input, output, r.plan, r.noisySurplus);
    probe.stop();
    session.hooks = nullptr;
    session.countAllocations = false;
    session.blockThreads = nullptr;
    answer["blockThreads"] = threads.threads();
    answer["allocationCount"] = probe.report();
    answer["blocks"] = session.blocks;
    answer["failedBlocks"] = session.failedBlocks;
    answer["levels"] = channelLevels(output);
}

// --each: the signal on every channel in turn, each channel's level at both ears in the
// window of its direct sound; with --gap all in one activation, else one each.
nlohmann::json renderEach(Session& session, const Options& o, Setup& r, int announced, juce::AudioBuffer<float>& output)
{
    if (o.get("in"))
        throw UsageError("--each generates its own signal; leave out --in");
    nlohmann::json each = nlohmann::json::array();
    // The level window is the burst plus 5 ms: 2400 + 240 = 2640 frames for a 50 ms burst at 48000
    // Hz.
    const int window = r.signal.burstFrames + (int)std::lround(0.005 * r.rate);
    if (auto gapText = o.get("gap")) {
        // One activation: channel k's signal starts at k gaps.
        const int gap = (int)std::lround(parseNumber(*gapText, "--gap", 0.01, 60) * r.rate);
        // The new length is worked out from the old one before the buffer is resized. Two
        // channels, a gap of 0.5 s and a one-second signal at 48000 Hz make 24000 * 2 + 48000 =
        // 96000 frames.
        r.input.setSize(r.channels, gap * r.channels + r.input.getNumSamples());
        r.input.clear();
        for (int k = 0; k < r.channels; ++k) {
            // The scratch buffer is only as long as what remains after channel k's start, so the
            // copy ends exactly at the input's end. In the example above, channel 1 starts at
            // 24000 and has 72000 frames.
            juce::AudioBuffer<float> one(r.channels, r.input.getNumSamples() - gap * k);
            Signal s = r.signal;
            s.channel = k;
            fillSignal(one, s);
            r.input.addFrom(k, gap * k, one, k, 0, one.getNumSamples());
        }
        session.render(r.input, output, r.plan, r.noisySurplus);
        for (int k = 0; k < r.channels; ++k) {
            // Channel k is read where its signal arrives: its gap offset, the signal's own start,
            // then the plug-in's latency. With a gap of 24000, --at 0 and a latency of 256,
            // channel 1 is read from 24256. The gap must be at least the window's length, or the
            // next channel's onset falls into this reading.
            const int from = gap * k + r.signal.at + session.latencyAtEnd;
            each.push_back({{"channel", k},
                            {"left", levelDb(output, 0, from, window)},
                            {"right", levelDb(output, 1, from, window)}});
        }
        return each;
    }
    for (int k = 0; k < r.channels; ++k) {
        Signal s = r.signal;
        s.channel = k;
        fillSignal(r.input, s);
        // The first channel uses the activation run has already made. Later channels deactivate
        // and activate again with the same announced size and block limit, so each is rendered in
        // an activation of its own.
        if (k > 0) {
            session.deactivate();
            session.activate(r.rate, announced, r.plan.maxBlock);
        }
        // The plan restarts from the same seed for each channel, so that differences between
        // channels do not come from different block sizes.
        r.plan.restart(r.seed);
        session.render(r.input, output, r.plan, r.noisySurplus);
        // The latency is taken from the render just finished and reported with the channel, as it
        // may differ from one activation to the next. The output buffer is reused, so after the
        // loop it holds the last channel's render, and that is what --out receives.
        const int from = s.at + session.latencyAtEnd;
        const double left = levelDb(output, 0, from, window), right = levelDb(output, 1, from, window);
        each.push_back({{"channel", k},
                        {"left", left},
                        {"right", right},
                        {"latency", session.latencyAtEnd},
                        {"levels", channelLevels(output)}});
    }
    return each;
}

// The input rendered once (with the --step parameter change, if any): the levels, the
// envelope, and the burst's level at both ears in the window of its direct sound.
void renderOnce(Session& session, const Options& o, Setup& r, juce::AudioBuffer<float>& output, nlohmann::json& answer)
{
    // Declared outside the if because the session points at the step until the render is over.
    std::unique_ptr<ParameterStep> step;
    if (auto text = o.get("step")) {
        // TITLE=NORMALIZED@FRAME
        const auto eq = text->find('='), atSign = text->rfind('@');
        if (eq == std::string::npos || atSign == std::string::npos || atSign < eq)
            throw UsageError("--step takes the form TITLE=VALUE@FRAME");
        const auto id = parameterTitled(listParameters(session), text->substr(0, eq));
        if (!id)
            throw UsageError("--step names no parameter of the plug-in");
        // The value is normalized and must lie in 0 to 1; the frame must lie inside the input.
        step = std::make_unique<ParameterStep>(
            *id, parseNumber(text->substr(eq + 1, atSign - eq - 1), "--step value", 0, 1),
            (int)parseInteger(text->substr(atSign + 1), "--step frame", 0, r.input.getNumSamples() - 1));
        session.hooks = step.get();
    }
    session.render(r.input, output, r.plan, r.noisySurplus);
    // Detached before step is destroyed at the end of this function; the session is still used
    // afterwards.
    session.hooks = nullptr;
    answer["levels"] = channelLevels(output);
    if (o.has("envelope"))
        answer["envelope"] = envelope(output, r.rate);
    // With --in, r.signal keeps its default values, so its kind alone does not prove that a burst
    // was generated.
    if (r.signal.kind == "burst" && !o.get("in")) {
        const int from = r.signal.at + session.latencyAtEnd;
        const int window = r.signal.burstFrames + (int)std::lround(0.005 * r.rate);
        answer["window"] = {{"left", levelDb(output, 0, from, window)}, {"right", levelDb(output, 1, from, window)}};
    }
}

// --out and --state-out, whole and sealed: they take their places after the answer.
void writeOutputs(const Options& o, Session& session, const juce::AudioBuffer<float>& output, double rate,
                  nlohmann::json& answer, Outputs& outputs)
{
    // The state is taken after the render and while the plug-in is still active, so it includes
    // what the render changed, such as a --step.
    if (auto statePath = o.get("state-out")) {
        const auto bytes = session.saveState();
        if (bytes.empty())
            throw std::runtime_error("cannot save the state to " + *statePath + ": the plug-in gave none");
        outputs.state = std::make_unique<qvltool::OutputFile>(*statePath, "--state-out");
        outputs.state->write(bytes.data(), bytes.size());
    }
    if (auto outPath = o.get("out")) {
        outputs.wav = std::make_unique<qvltool::WavWriter>(*outPath, output.getNumChannels(), rate);
        outputs.wav->write([&](int c) { return output.getReadPointer(c); },
                           static_cast<std::size_t>(output.getNumSamples()));
        answer["out"] = *outPath;
    }
    // Sealing waits until both files are written, so a failure while writing the WAV leaves the
    // state file unsealed too. Neither file takes its final name here; that is left to
    // Outputs::place.
    if (outputs.wav != nullptr)
        outputs.wav->seal();
    if (outputs.state != nullptr)
        outputs.state->seal();
}

} // namespace

int run(const Options& o, nlohmann::json& answer, Outputs& outputs)
{
    checkReplayOptions(o);
    if (o.positional.size() != 1)
        throw UsageError("usage: qvl-vst3-replay PLUGIN.vst3 [options]");
    Setup r;
    r.profile = profileOf(o);
    r.trackerPort = trackerPortOf(o);
    answer["profile"] = r.profile.name;
    // This mode leaves before the paths are checked and the input is read, so r holds only the
    // profile and the port at this point.
    if (o.get("instances")) {
        runInstances(o, r.profile, r.trackerPort, answer);
        return 0;
    }
    checkPaths(o);
    readInput(o, r);
    answer["channels"] = r.channels;
    // The live restore gets the Session type and the bundle path and opens its own sessions; it
    // returns before the one below is made.
    if (auto statePath = o.get("live-restore")) {
        answer["liveRestore"] =
            runLiveRestore<Session>(o.positional[0], r.profile, readBytes(*statePath), r.channels, r.rate, r.plan);
        return 0;
    }

    // From here on the plug-in is loaded, and leaving by return or exception destroys the session,
    // which shuts the plug-in down.
    Session session(o.positional[0], r.profile);
    answer["scannedInputs"] = session.scannedInputs;
    if (o.has("parameters"))
        answer["parameters"] = listParameters(session);
    // The order matters: --state-in comes first, then --set on top of the restored state, then
    // --restore-each, whose first "before" state follows both.
    if (auto statePath = o.get("state-in"))
        restoreStateIn(session, *statePath, answer);
    setParameters(session, o.all("set"));
    if (auto folder = o.get("restore-each"))
        answer["restores"] = restoreEach(session, *folder);
    // The -1 means no override and leaves the buffer count to the profile. An explicit --deliver 0
    // is different: it hands the plug-in no input buffers at all.
    session.arrange(r.channels, o.get("deliver") ? (int)parseInteger(*o.get("deliver"), "--deliver", 0, 64) : -1);
    answer["arrangement"] = session.arrangement;
    answer["accepted"] = session.accepted;
    answer["agreedInputs"] = session.agreedInputs;
    answer["deliveredBuffers"] = session.delivered;
    // The four entries above are filled in first, so a refusal still shows what was asked for and
    // what the plug-in settled on.
    if (!session.accepted)
        throw std::runtime_error("the plug-in refused the arrangement");
    // The maximum announced at setupProcessing; blocks may be longer (--announce 512
    // --blocks 4096).
    const int announced =
        o.get("announce") ? (int)parseInteger(*o.get("announce"), "--announce", 1, 65536) : r.plan.maxBlock;
    // This and the prepare cycles get a session that is arranged but not yet active, so they must
    // stay ahead of the activate call below.
    if (o.has("unready")) {
        answer["unready"] = runUnready(session, r.rate, announced);
        return 0;
    }
    if (auto cycles = o.get("prepare-cycles")) {
        answer["prepareCycles"] = runPrepareCycles(
            session, (int)parseInteger(*cycles, "--prepare-cycles", 1, 10000), r.channels,
            (int)parseInteger(o.get("probe-every").value_or("10"), "--probe-every", 1, 10000), r.seed,
            (int)parseInteger(o.get("cycle-max-block").value_or("8192"), "--cycle-max-block", 16, 65536),
            o.get("cycle-threads").value_or("one") == "fresh");
        return 0;
    }
    // The two sizes differ on purpose: the plug-in is told the announced maximum, while the plan's
    // maximum sizes the host's buffers so that longer blocks still fit.
    session.activate(r.rate, announced, r.plan.maxBlock);
    answer["latency"] = session.latencyAfterActivate;

    // The modes exclude one another in this order: flood, then allocation counting, then --each or
    // a single render. Only the last branch reaches writeOutputs.
    if (auto kind = o.get("flood")) {
        answer["flood"] = flood(session, o, *kind, r, r.plan);
    } else if (o.has("count-allocations")) {
        countAllocations(session, o, r, answer);
    } else {
        juce::AudioBuffer<float> output;
        if (o.has("each"))
            answer["each"] = renderEach(session, o, r, announced, output);
        else
            renderOnce(session, o, r, output, answer);
        answer["latencyAtEnd"] = session.latencyAtEnd;
        // Read after the render because --each with --gap lengthens the input.
        answer["frames"] = r.input.getNumSamples();
        answer["rate"] = r.rate;
        answer["blocks"] = session.blocks;
        answer["failedBlocks"] = session.failedBlocks;
        writeOutputs(o, session, output, r.rate, answer, outputs);
    }
    // Reached on a normal end only; after an exception the session's destructor deactivates
    // instead.
    session.deactivate();
    return 0;
}

} // namespace qvlreplay
