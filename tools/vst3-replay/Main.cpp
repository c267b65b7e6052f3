// qvl-vst3-replay: a VST3 host written directly on the VST3 interfaces, which replays
// the call sequence of a given host against a plug-in module:
// scan, setBusArrangements, setupProcessing, setActive, process with the channel-buffer
// count and speaker bits that host uses, blocks of varying length.
//
//   qvl-vst3-replay PLUGIN.vst3 [--profile ardour|matched|reaper] [--channels N]
//       [--rate R] [--blocks 512 | random | random:MAX | 441,1000,64] [--seed S]
//       [--in IN.wav | --signal burst|impulse|noise|silence --channel K|all [--at FRAME]]
//       [--seconds S] [--burst-ms MS] [--surplus silence|noise] [--out OUT.wav]
//       [--state-in FILE] [--state-out FILE] [--restore-each DIR] [--each [--gap S]]
//       [--max-block N] [--parameters] [--deliver N] [--announce N]
//       [--unready | --prepare-cycles N | --count-allocations [--busy LIST] [--warmup N]]
//       [--step TITLE=VALUE@FRAME] [--set TITLE=VALUE]... [--envelope]
//
// Profiles:
//   ardour   Ardour 7.3: arrangement = the first N speaker bits, but process() gets as many
//            channel buffers as the scan found on the plug-in's default bus.
//   reaper   the first N speaker bits, N channel buffers.
//   matched  the VST3 standard arrangement for N where there is one (stereo, 5.1, 7.1,
//            7.1.2, 7.1.4, ...), else the first N speaker bits; N channel buffers.
//   standard the VST3 standard arrangement of the plug-in's own loudspeaker layout for N,
//            with its meaning (7.0, 7.1, 7.1.2, 7.0.4, 7.1.4, 9.0.4, 9.1.4, 9.0.6, 9.1.6,
//            22.2; stereo, 5.0, 5.1 ...), else the first N speaker bits; N channel buffers.
//            Host channel k carries the arrangement's k-th speaker, as Nuendo does.
// --host-name NAME gives the host application's name the plug-in is told (each profile
// has its own: "Ardour", "REAPER", "qvl-vst3-replay", "Nuendo").
// Host channel k always travels in buffer k, in speaker-bit order, as these hosts do.
// --deliver N overrides the number of channel buffers process() gets.
//
// --each renders the signal on every channel in turn (the plug-in is deactivated and
// activated again between channels; with --gap S all in one run, S seconds apart) and
// reports each channel's level at both ears in the window of the direct sound.
//
// --restore-each restores every file of a folder in turn (a host loading damaged
// projects) and reports for each whether it was accepted and whether the state read
// back afterwards is unchanged.
//
// --parameters lists the edit controller's parameters (title, step count, flags).
//
// Call patterns that careful hosts avoid and real ones produce:
// --announce N announces N as maxSamplesPerBlock while --blocks may send longer ones
// (offline renders, some hosts' first block after a change).
// --step TITLE=VALUE@FRAME sends one parameter change (normalised value) in the block
// that holds FRAME, at its offset there; --envelope adds per-ear levels in 10 ms windows.
// --unready calls process() with outputs pre-filled with 7.0 before setupProcessing,
// before setActive, while active and after setActive(false), and reports per phase the
// output samples left untouched and those not silent.
// --prepare-cycles N prepares and releases N times, varying rate, channel count and
// block size (up to --cycle-max-block, default 8192) at random (--seed), every
// --probe-every K-th cycle (default 10) in the configuration given (--channels, 48 kHz,
// 512), and reports the resident size after each; --cycle-threads fresh makes each
// cycle on a thread of its own, as hosts that prepare from whichever thread is free.
// --count-allocations counts the heap allocations and frees of the processing thread
// inside process(), per block (the first --warmup N blocks apart, default 2), while
// --busy saves,restores,automation,osc go on: getState and setState from another
// thread, parameter changes in every block, head-tracker messages to the plug-in's port.
// With QVL_REPLAY_TRAP_ALLOCATION=1 in the environment, the first counted allocation
// stops the program (run it under gdb to see where it comes from). --block-threads N
// runs the counted blocks after the warm-up on N threads in turn (a host's thread pool).
//
// Hostile hosts and sources (HostileModes.h): --poison inf|nan|huge [--poison-at FRAME]
// [--poison-frames N] breaks the input on every channel there (one block by default);
// --live-restore FILE restores FILE into an instance before activation and into one
// while it processes, and reports each channel's ear levels after each;
// --flood programs|automation [--flood-parameter TITLE] [--flood-interval-us U]
// [--flood-seconds S] [--flood-stall T] changes the program or a parameter ("Volume")
// through the edit controller every U us while blocks run as fast as they can for S
// seconds (none the first T), with a save halfway.
//
// --instances N runs N instances of the plug-in in this one process (see
// runInstances): each renders noise on every channel, then the head tracker is turned
// over OSC (--turn V, the value sent on "/yaw") and each reports the balance of its ears
// before and after. --tracker-port P moves the plug-in's head-tracker port to P (it is
// told through the environment before the module loads).
//
// One JSON object goes to stdout; whatever the plug-in prints there is moved to
// stderr. Exit status: 0 done, 1 failure (the JSON then holds "error"), 2 usage.
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>
#include <pluginterfaces/vst/vstspeaker.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plugin/vst3/MemoryStream.h"
#include "tools/common/Cli.h"
#include "tools/common/Headless.h"
#include "tools/common/WavFile.h"
#include "tools/vst3-replay/HostParameterChanges.h"
#include "tools/vst3-replay/HostileModes.h"
#include "tools/vst3-replay/ThreadAllocations.h"

namespace {

using namespace Steinberg;

using qvlhost::ParamChanges;
using qvltool::Options;
using qvltool::parseInteger;
using qvltool::UsageError;

// (A path that is no UTF-8 shows with its odd bytes replaced: JSON holds text only.)
void printAnswer(const nlohmann::json& answer)
{
    qvltool::printAnswerText(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

// --help: the forms of the command line (the top of this file and the README tell more).
const char* const usage =
    "usage: qvl-vst3-replay PLUGIN.vst3 --profile ardour|reaper|matched|standard --channels N\n"
    "        [--rate R] [--blocks 512|random|random:MAX|441,1000,64] [--seed S]\n"
    "        [--in IN.wav | --signal burst|impulse|noise|silence --channel K|all [--at FRAME] [--seconds S]]\n"
    "        [--out OUT.wav] [--each [--gap S]] [--deliver N] [--state-in F] [--state-out F]\n"
    "        [--restore-each DIR] [--parameters] [--host-name NAME] [--tracker-port P] [--set TITLE=V]...\n"
    "        [--step TITLE=VALUE@FRAME] [--unready] [--prepare-cycles N] [--count-allocations]\n"
    "        [--poison inf|nan|huge [--poison-at FRAME] [--poison-frames N]] [--live-restore FILE]\n"
    "        [--flood programs|automation ...]\n"
    "       qvl-vst3-replay PLUGIN.vst3 --instances N [--channels N] [--state-in F] [--set TITLE=V]...\n"
    "        [--tracker-port P] [--turn V] [--settle S]\n";

double parseNumber(const std::string& text, const std::string& what, double lo, double hi)
{
    const double v = qvltool::parseNumber(text, what);
    if (v < lo || v > hi)
        throw UsageError(what + " must lie between " + std::to_string(lo) + " and " + std::to_string(hi));
    return v;
}

// --rate: a whole number of Hz within what a host offers.
double parseRate(const std::string& text)
{
    qvltool::parseRate(text, "--rate");
    return parseNumber(text, "--rate", 8000, 768000);
}

// ---- Host side objects

class HostApplication final : public Vst::IHostApplication {
public:
    explicit HostApplication(std::string n) : name(std::move(n)) {}
    tresult PLUGIN_API queryInterface(const TUID wanted, void** obj) override
    {
        if (FUnknownPrivate::iidEqual(wanted, FUnknown_iid) ||
            FUnknownPrivate::iidEqual(wanted, Vst::IHostApplication_iid)) {
            *obj = static_cast<Vst::IHostApplication*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; } // lives as long as the host
    uint32 PLUGIN_API release() override { return 1; }
    tresult PLUGIN_API getName(Vst::String128 out) override
    {
        std::size_t i = 0;
        for (; i < name.size() && i < 127; ++i)
            out[i] = static_cast<Vst::TChar>(name[i]);
        out[i] = 0;
        return kResultOk;
    }
    tresult PLUGIN_API createInstance(TUID, TUID, void** obj) override
    {
        *obj = nullptr;
        return kResultFalse;
    }

private:
    std::string name;
};

template <class T> struct Ref {
    T* p = nullptr;
    Ref() = default;
    explicit Ref(T* q) : p(q) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { reset(); }
    void reset()
    {
        if (p)
            p->release();
        p = nullptr;
    }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

template <class T> T* query(FUnknown* o, const TUID iid)
{
    void* out = nullptr;
    if (o != nullptr && o->queryInterface(iid, &out) == kResultOk)
        return static_cast<T*>(out);
    return nullptr;
}

// ---- Profiles

struct Profile {
    std::string name, hostName;
    bool scannedBufferCount = false; // process() gets the scanned channel count
    bool standardArrangements = false;
    bool layoutArrangements = false; // the standard arrangement of the plug-in's layout
};

Profile profileNamed(const std::string& n)
{
    if (n == "ardour")
        return {"ardour", "Ardour", true, false};
    if (n == "reaper")
        return {"reaper", "REAPER", false, false};
    if (n == "matched")
        return {"matched", "qvl-vst3-replay", false, true};
    if (n == "standard")
        return {"standard", "Nuendo", false, false, true};
    throw UsageError("--profile must be ardour, reaper, matched or standard");
}

// The VST3 standard arrangement whose speakers are the plug-in's default loudspeaker
// layout for n channels; 0 where there is none.
Vst::SpeakerArrangement layoutArrangement(int n)
{
    using namespace Vst::SpeakerArr;
    switch (n) {
    case 2: return kStereo;
    case 3: return k30Cine;
    case 4: return k40Music;
    case 5: return k50;
    case 6: return k51;
    case 7: return k70Music;
    case 8: return k71Music;
    case 9: return k50_4;
    case 10: return k71_2;
    case 11: return k70_4;
    case 12: return k71_4;
    case 13: return k90_4;
    case 14: return k91_4;
    case 15: return k90_6;
    case 16: return k91_6;
    case 24: return k222;
    default: return 0;
    }
}

Vst::SpeakerArrangement firstBits(int n)
{
    return n >= 64 ? ~Vst::SpeakerArrangement{0} : (Vst::SpeakerArrangement{1} << n) - 1;
}

Vst::SpeakerArrangement arrangementFor(const Profile& p, int n)
{
    if (p.layoutArrangements)
        if (const auto a = layoutArrangement(n))
            return a;
    if (p.standardArrangements) {
        using namespace Vst::SpeakerArr;
        switch (n) {
        case 2: return kStereo;
        case 6: return k51;
        case 8: return k71Music;
        case 10: return k71_2;
        case 12: return k71_4;
        case 14: return k71_6;
        case 16: return k91_6;
        default: break;
        }
    }
    return firstBits(n);
}

// ---- Block sequences

struct BlockPlan {
    std::vector<int> fixed; // cycled
    bool random = false;
    int maxBlock = 512;
    std::mt19937 rng;
    std::size_t next = 0;
    int nextSize()
    {
        if (random)
            return std::uniform_int_distribution<int>(1, maxBlock)(rng);
        const int n = fixed[next % fixed.size()];
        ++next;
        return n;
    }
    void restart(unsigned seed)
    {
        rng.seed(seed);
        next = 0;
    }
};

BlockPlan parseBlocks(const std::string& text, unsigned seed)
{
    BlockPlan plan;
    plan.rng.seed(seed);
    if (text.rfind("random", 0) == 0) {
        plan.random = true;
        if (text.size() > 6) {
            if (text[6] != ':')
                throw UsageError("--blocks random takes the form random:MAX");
            plan.maxBlock = (int)parseInteger(text.substr(7), "--blocks random:MAX", 1, 65536);
        }
        return plan;
    }
    std::stringstream ss(text);
    std::string part;
    while (std::getline(ss, part, ','))
        plan.fixed.push_back((int)parseInteger(part, "--blocks", 1, 65536));
    if (plan.fixed.empty())
        throw UsageError("--blocks is empty");
    plan.maxBlock = *std::max_element(plan.fixed.begin(), plan.fixed.end());
    return plan;
}

// ---- The plug-in

struct Module {
    void* handle = nullptr;
    using ExitFn = bool (*)();
    ExitFn exitFn = nullptr;
    ~Module()
    {
        if (exitFn)
            exitFn();
        // The module stays mapped: some frameworks leave threads behind that would
        // crash if their code went away before the process ends.
    }
};

std::string moduleBinary(const std::string& bundle)
{
    juce::File b = juce::File::getCurrentWorkingDirectory().getChildFile(juce::String(bundle));
    if (!b.exists())
        throw qvltool::InputError("plug-in not found: " + b.getFullPathName().toStdString());
    if (b.existsAsFile())
        return b.getFullPathName().toStdString();
    auto dir = b.getChildFile("Contents").getChildFile("x86_64-linux");
    auto so = dir.findChildFiles(juce::File::findFiles, false, "*.so");
    if (so.isEmpty())
        throw qvltool::InputError("no VST3 module binary in " + b.getFullPathName().toStdString());
    return so[0].getFullPathName().toStdString();
}

struct Signal {
    std::string kind = "burst";
    int channel = 0; // -1 = every channel
    int at = 0;
    int burstFrames = 0;
};

void fillSignal(juce::AudioBuffer<float>& audio, const Signal& s)
{
    audio.clear();
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (int c = 0; c < audio.getNumChannels(); ++c) {
        if (s.channel >= 0 && c != s.channel)
            continue;
        auto* d = audio.getWritePointer(c);
        const int n = audio.getNumSamples();
        if (s.kind == "impulse") {
            if (s.at < n)
                d[s.at] = 1.0f;
        } else if (s.kind == "burst") {
            for (int i = s.at; i < std::min(n, s.at + s.burstFrames); ++i)
                d[i] = noise(rng);
        } else if (s.kind == "noise") {
            for (int i = 0; i < n; ++i)
                d[i] = noise(rng);
        } else if (s.kind != "silence") {
            throw UsageError("--signal must be burst, impulse, noise or silence");
        }
    }
}

double levelDb(const juce::AudioBuffer<float>& out, int ch, int from, int count)
{
    from = std::clamp(from, 0, out.getNumSamples());
    count = std::clamp(count, 0, out.getNumSamples() - from);
    if (ch >= out.getNumChannels() || count <= 0)
        return -200.0;
    double s = 0.0;
    const float* d = out.getReadPointer(ch);
    for (int i = from; i < from + count; ++i)
        s += double(d[i]) * d[i];
    const double rms = std::sqrt(s / count);
    return rms > 1e-10 ? 20.0 * std::log10(rms) : -200.0;
}

nlohmann::json channelLevels(const juce::AudioBuffer<float>& out)
{
    nlohmann::json peak = nlohmann::json::array(), rms = nlohmann::json::array();
    int firstSound = -1;
    bool finite = true;
    for (int c = 0; c < out.getNumChannels(); ++c) {
        double p = 0.0, s = 0.0;
        const float* d = out.getReadPointer(c);
        for (int i = 0; i < out.getNumSamples(); ++i) {
            if (!std::isfinite(d[i]))
                finite = false;
            p = std::max(p, (double)std::abs(d[i]));
            s += double(d[i]) * d[i];
            if (std::abs(d[i]) > 1e-4f && (firstSound < 0 || i < firstSound))
                firstSound = i;
        }
        peak.push_back(p);
        rms.push_back(out.getNumSamples() > 0 ? std::sqrt(s / out.getNumSamples()) : 0.0);
    }
    return {{"peak", peak}, {"rms", rms}, {"firstSoundFrame", firstSound}, {"finite", finite}};
}

// One block of n samples on one input and one output bus (32-bit samples, real time).
Vst::ProcessData oneBusBlock(Vst::AudioBusBuffers& in, std::vector<Vst::Sample32*>& inPtrs, int numIn,
                             Vst::AudioBusBuffers& out, std::vector<Vst::Sample32*>& outPtrs, int n)
{
    in.numChannels = numIn;
    in.silenceFlags = 0;
    in.channelBuffers32 = inPtrs.data();
    out.numChannels = (int32)outPtrs.size();
    out.silenceFlags = 0;
    out.channelBuffers32 = outPtrs.data();
    Vst::ProcessData data;
    data.processMode = Vst::kRealtime;
    data.symbolicSampleSize = Vst::kSample32;
    data.numSamples = n;
    data.numInputs = 1;
    data.numOutputs = 1;
    data.inputs = &in;
    data.outputs = &out;
    return data;
}

class Session {
public:
    Session(const std::string& bundle, Profile prof) : profile(std::move(prof)), host(profile.hostName)
    {
        const auto path = moduleBinary(bundle);
        module.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module.handle == nullptr)
            throw std::runtime_error(std::string("cannot load the module: ") + dlerror());
        using EntryFn = bool (*)(void*);
        if (auto entry = (EntryFn)dlsym(module.handle, "ModuleEntry"))
            if (!entry(module.handle))
                throw std::runtime_error("ModuleEntry failed");
        module.exitFn = (Module::ExitFn)dlsym(module.handle, "ModuleExit");
        using FactoryFn = IPluginFactory*(PLUGIN_API*)();
        auto getFactory = (FactoryFn)dlsym(module.handle, "GetPluginFactory");
        if (getFactory == nullptr)
            throw std::runtime_error("the module exports no GetPluginFactory");
        factory.p = getFactory();
        if (!factory)
            throw std::runtime_error("GetPluginFactory returned nothing");
        if (auto* f3 = query<IPluginFactory3>(factory.p, IPluginFactory3_iid)) {
            f3->setHostContext(static_cast<Vst::IHostApplication*>(&host));
            f3->release();
        }
        for (int32 i = 0; i < factory->countClasses(); ++i) {
            PClassInfo info{};
            if (factory->getClassInfo(i, &info) == kResultOk && std::strcmp(info.category, kVstAudioEffectClass) == 0) {
                void* obj = nullptr;
                if (factory->createInstance(info.cid, Vst::IComponent_iid, &obj) == kResultOk && obj != nullptr)
                    component.p = static_cast<Vst::IComponent*>(obj);
                break;
            }
        }
        if (!component)
            throw std::runtime_error("no audio component could be created");
        if (component->initialize(static_cast<Vst::IHostApplication*>(&host)) != kResultOk)
            throw std::runtime_error("the component did not initialise");
        initialised = true;
        processor.p = query<Vst::IAudioProcessor>(component.p, Vst::IAudioProcessor_iid);
        if (!processor)
            throw std::runtime_error("the component has no audio processor");

        // Scan: the default bus sizes, as a host records them.
        Vst::BusInfo info{};
        if (component->getBusCount(Vst::kAudio, Vst::kInput) > 0 &&
            component->getBusInfo(Vst::kAudio, Vst::kInput, 0, info) == kResultOk)
            scannedInputs = info.channelCount;
        if (component->getBusCount(Vst::kAudio, Vst::kOutput) > 0 &&
            component->getBusInfo(Vst::kAudio, Vst::kOutput, 0, info) == kResultOk)
            scannedOutputs = info.channelCount;
    }

    ~Session()
    {
        if (active)
            deactivate();
        processor.reset();
        if (initialised)
            component->terminate();
        component.reset();
        factory.reset();
    }

    bool arrange(int n, int deliverOverride = -1)
    {
        channels = n;
        Vst::SpeakerArrangement in = arrangementFor(profile, n), out = Vst::SpeakerArr::kStereo;
        arrangement = in;
        accepted = processor->setBusArrangements(&in, 1, &out, 1) == kResultTrue;
        Vst::SpeakerArrangement got = 0;
        processor->getBusArrangement(Vst::kInput, 0, got);
        agreedInputs = Vst::SpeakerArr::getChannelCount(got);
        delivered = deliverOverride >= 0 ? deliverOverride : profile.scannedBufferCount ? scannedInputs : n;
        return accepted;
    }

    void restoreState(const std::vector<std::uint8_t>& bytes)
    {
        auto* stream = new VX::vst3::MemoryStream(bytes);
        stateResult = component->setState(stream);
        stream->release();
    }

    std::vector<std::uint8_t> saveState()
    {
        auto* stream = new VX::vst3::MemoryStream();
        std::vector<std::uint8_t> out;
        if (component->getState(stream) == kResultOk)
            out = stream->bytes();
        stream->release();
        return out;
    }

    // hostBlockLimit: the longest block the host will send (0: the announced maximum).
    void activate(double rate, int maxBlock, int hostBlockLimit = 0)
    {
        Vst::ProcessSetup setup{Vst::kRealtime, Vst::kSample32, maxBlock, rate};
        if (processor->setupProcessing(setup) != kResultOk)
            throw std::runtime_error("setupProcessing failed");
        component->activateBus(Vst::kAudio, Vst::kInput, 0, true);
        component->activateBus(Vst::kAudio, Vst::kOutput, 0, true);
        if (component->setActive(true) != kResultOk)
            throw std::runtime_error("setActive failed");
        processor->setProcessing(true);
        active = true;
        latencyAfterActivate = (int)processor->getLatencySamples();
        maxSamples = maxBlock;
        bufferFrames = std::max(maxBlock, hostBlockLimit);
        inPtrs.assign((std::size_t)std::max(delivered, 1), nullptr);
        outPtrs.assign((std::size_t)std::max(scannedOutputs, 2), nullptr);
        surplus.setSize(std::max(delivered - channels, 1), bufferFrames);
        hostOut.setSize((int)outPtrs.size(), bufferFrames);
    }

    void deactivate()
    {
        processor->setProcessing(false);
        component->setActive(false);
        active = false;
    }

    // Renders the whole input; the output holds the first two plug-in outputs.
    void render(const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output, BlockPlan& plan,
                bool noisySurplus)
    {
        const int frames = input.getNumSamples();
        output.setSize(2, frames);
        output.clear();
        juce::AudioBuffer<float> block(std::max(channels, 1), bufferFrames);
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        for (int pos = 0; pos < frames;) {
            const int n = std::min({plan.nextSize(), frames - pos, bufferFrames});
            block.clear();
            for (int c = 0; c < std::min(channels, input.getNumChannels()); ++c)
                block.copyFrom(c, 0, input, c, pos, n);
            surplus.clear();
            if (noisySurplus)
                for (int c = 0; c < surplus.getNumChannels(); ++c)
                    for (int i = 0; i < n; ++i)
                        surplus.setSample(c, i, noise(rng));
            for (int c = 0; c < delivered; ++c)
                inPtrs[(std::size_t)c] =
                    c < channels ? block.getWritePointer(c) : surplus.getWritePointer(c - channels);
            hostOut.clear();
            for (std::size_t c = 0; c < outPtrs.size(); ++c)
                outPtrs[c] = hostOut.getWritePointer((int)c);

            Vst::AudioBusBuffers in, out;
            Vst::ProcessData data = oneBusBlock(in, inPtrs, delivered, out, outPtrs, n);
            if (hooks != nullptr)
                hooks->beforeProcess(data, blocks);
            if (processProbed(data) != kResultOk)
                ++failedBlocks;
            ++blocks;
            for (int c = 0; c < 2 && c < hostOut.getNumChannels(); ++c)
                output.copyFrom(c, pos, hostOut, c, 0, n);
            pos += n;
        }
        latencyAtEnd = (int)processor->getLatencySamples();
    }

    Profile profile;
    HostApplication host;
    Module module;
    Ref<IPluginFactory> factory;
    Ref<Vst::IComponent> component;
    Ref<Vst::IAudioProcessor> processor;
    bool initialised = false, active = false, accepted = false;
    int scannedInputs = 0, scannedOutputs = 0, channels = 0, delivered = 0, agreedInputs = 0, maxSamples = 0;
    Vst::SpeakerArrangement arrangement = 0;
    int latencyAfterActivate = 0, latencyAtEnd = 0, blocks = 0, failedBlocks = 0;
    tresult stateResult = kNotInitialized;
    // The longest block render() sends (the announced maximum unless told otherwise).
    int bufferFrames = 0;

    // Optional: called before each block of render() (parameter changes and the like),
    // and a tally of the processing thread's allocations per block.
    struct BlockHooks {
        virtual ~BlockHooks() = default;
        virtual void beforeProcess(Vst::ProcessData& data, int blockIndex) = 0;
        virtual void afterProcess(int blockIndex, const qvlreplay::AllocationCount& count) = 0;
    };
    BlockHooks* hooks = nullptr;
    bool countAllocations = false;
    qvlreplay::BlockThreads* blockThreads = nullptr; // counted blocks on several threads

    tresult processProbed(Vst::ProcessData& data)
    {
        if (!countAllocations)
            return processor->process(data);
        tresult r = kResultOk;
        qvlreplay::AllocationCount count;
        const std::function<void()> counted = [&] {
            qvlreplay::CountAllocations counter;
            r = processor->process(data);
            count = counter.sinceStart();
        };
        if (blockThreads != nullptr)
            blockThreads->run(blocks, counted);
        else
            counted();
        if (hooks != nullptr)
            hooks->afterProcess(blocks, count);
        return r;
    }

private:
    std::vector<Vst::Sample32*> inPtrs, outPtrs;
    juce::AudioBuffer<float> surplus, hostOut;
};

// The edit controller of a session, initialised and connected to the component as
// hosts do (the controller learns its parameters so); disconnected and terminated with
// the object.
class ControllerLink {
public:
    explicit ControllerLink(Session& session)
    {
        for (int32 i = 0; i < session.factory->countClasses() && !controller; ++i) {
            PClassInfo info{};
            if (session.factory->getClassInfo(i, &info) != kResultOk ||
                std::strcmp(info.category, kVstComponentControllerClass) != 0)
                continue;
            void* obj = nullptr;
            if (session.factory->createInstance(info.cid, Vst::IEditController_iid, &obj) != kResultOk ||
                obj == nullptr)
                throw std::runtime_error("no edit controller could be created");
            controller.p = static_cast<Vst::IEditController*>(obj);
        }
        if (!controller)
            throw std::runtime_error("the plug-in has no edit controller");
        if (controller->initialize(static_cast<Vst::IHostApplication*>(&session.host)) != kResultOk)
            throw std::runtime_error("the edit controller did not initialise");
        componentPoint.p = query<Vst::IConnectionPoint>(session.component.p, Vst::IConnectionPoint_iid);
        controllerPoint.p = query<Vst::IConnectionPoint>(controller.p, Vst::IConnectionPoint_iid);
        if (componentPoint && controllerPoint) {
            componentPoint->connect(controllerPoint.p);
            controllerPoint->connect(componentPoint.p);
        }
    }
    ~ControllerLink()
    {
        if (componentPoint && controllerPoint) {
            componentPoint->disconnect(controllerPoint.p);
            controllerPoint->disconnect(componentPoint.p);
        }
        controller->terminate();
    }
    Vst::IEditController* operator->() const { return controller.p; }

private:
    Ref<Vst::IEditController> controller;
    Ref<Vst::IConnectionPoint> componentPoint, controllerPoint;
};

std::string parameterTitle(const Vst::ParameterInfo& p)
{
    std::string title;
    for (int c = 0; c < 128 && p.title[c] != 0; ++c)
        title += static_cast<char>(p.title[c]);
    return title;
}

// The edit controller's parameters as a host lists them.
nlohmann::json listParameters(Session& session)
{
    nlohmann::json out = nlohmann::json::array();
    ControllerLink controller(session);
    for (int32 k = 0; k < controller->getParameterCount(); ++k) {
        Vst::ParameterInfo p{};
        if (controller->getParameterInfo(k, p) != kResultOk)
            continue;
        out.push_back({{"title", parameterTitle(p)},
                       {"id", p.id},
                       {"stepCount", p.stepCount},
                       {"programChange", (p.flags & Vst::ParameterInfo::kIsProgramChange) != 0},
                       {"list", (p.flags & Vst::ParameterInfo::kIsList) != 0},
                       {"flags", p.flags}});
    }
    return out;
}

std::vector<std::uint8_t> readBytes(const std::string& path) { return qvltool::readFileBytes(path); }

// A state as qvl-host writes it: the framework's host keeps the plug-in's state in a
// binary document of its own (it begins with "VC2!").
bool isHostState(const std::vector<std::uint8_t>& bytes)
{
    return bytes.size() >= 4 && std::memcmp(bytes.data(), "VC2!", 4) == 0;
}

void writeWav(const std::string& path, const juce::AudioBuffer<float>& audio, double rate)
{
    qvltool::writeFloatWav(path, audio.getNumChannels(), rate, (size_t)audio.getNumSamples(),
                           [&](int c) { return audio.getReadPointer(c); });
}

// The options the replay knows (a new one goes here too): any other is an error, not
// ignored. --set is the one that may be given more than once.
void checkReplayOptions(const Options& o)
{
    qvltool::checkOptions(o, "qvl-vst3-replay",
                          {"profile",
                           "channels",
                           "rate",
                           "blocks",
                           "seed",
                           "in",
                           "signal",
                           "channel",
                           "at",
                           "seconds",
                           "burst-ms",
                           "surplus",
                           "out",
                           "state-in",
                           "state-out",
                           "restore-each",
                           "gap",
                           "max-block",
                           "deliver",
                           "announce",
                           "prepare-cycles",
                           "probe-every",
                           "cycle-max-block",
                           "cycle-threads",
                           "busy",
                           "warmup",
                           "step",
                           "host-name",
                           "tracker-port",
                           "instances",
                           "turn",
                           "settle",
                           "block-threads",
                           "poison",
                           "poison-at",
                           "poison-frames",
                           "live-restore",
                           "flood",
                           "flood-parameter",
                           "flood-interval-us",
                           "flood-seconds",
                           "flood-stall"},
                          {"set"});
}

// ---- Call patterns a careful host avoids but real ones produce

// The component's parameter with the given title (its id), as the controller lists it.
std::optional<Vst::ParamID> parameterTitled(const nlohmann::json& parameters, const std::string& title)
{
    for (const auto& p : parameters)
        if (p["title"] == title)
            return p["id"].get<Vst::ParamID>();
    return std::nullopt;
}

// process() outside the processing state: before setupProcessing, after it but before
// setActive, and after setActive(false). The host fills its outputs with 7.0 first; a
// plug-in must write every output sample all the same (silence when it cannot render).
nlohmann::json runUnready(Session& session, double rate, int maxBlock)
{
    const int n = std::min(maxBlock, 256);
    const int outs = std::max(session.scannedOutputs, 2);
    juce::AudioBuffer<float> in(std::max(session.delivered, 1), n), out(outs, n);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (int c = 0; c < in.getNumChannels(); ++c)
        for (int i = 0; i < n; ++i)
            in.setSample(c, i, noise(rng));
    auto processPrefilled = [&](const std::string& phase) {
        for (int c = 0; c < outs; ++c)
            juce::FloatVectorOperations::fill(out.getWritePointer(c), 7.0f, n);
        Vst::AudioBusBuffers inBus, outBus;
        std::vector<float*> inPtrs(in.getArrayOfWritePointers(), in.getArrayOfWritePointers() + in.getNumChannels());
        std::vector<float*> outPtrs(out.getArrayOfWritePointers(), out.getArrayOfWritePointers() + outs);
        Vst::ProcessData data = oneBusBlock(inBus, inPtrs, session.delivered, outBus, outPtrs, n);
        const tresult r = session.processor->process(data);
        int untouched = 0, nonSilent = 0;
        for (int c = 0; c < outs; ++c)
            for (int i = 0; i < n; ++i) {
                const float v = out.getSample(c, i);
                if (v == 7.0f)
                    ++untouched;
                else if (v != 0.0f)
                    ++nonSilent;
            }
        return nlohmann::json{
            {"phase", phase}, {"result", r}, {"untouchedSamples", untouched}, {"nonSilentSamples", nonSilent}};
    };
    nlohmann::json phases = nlohmann::json::array();
    phases.push_back(processPrefilled("beforeSetup"));
    Vst::ProcessSetup setup{Vst::kRealtime, Vst::kSample32, maxBlock, rate};
    if (session.processor->setupProcessing(setup) != kResultOk)
        throw std::runtime_error("setupProcessing failed");
    phases.push_back(processPrefilled("beforeActive"));
    session.component->activateBus(Vst::kAudio, Vst::kInput, 0, true);
    session.component->activateBus(Vst::kAudio, Vst::kOutput, 0, true);
    if (session.component->setActive(true) != kResultOk)
        throw std::runtime_error("setActive failed");
    session.processor->setProcessing(true);
    phases.push_back(processPrefilled("active"));
    session.processor->setProcessing(false);
    session.component->setActive(false);
    phases.push_back(processPrefilled("afterDeactivate"));
    return phases;
}

// A UDP head tracker on this machine: "/yaw", "/pitch" and "/roll" floats to a port.
class OscSender {
public:
    explicit OscSender(int port)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        to.sin_family = AF_INET;
        to.sin_port = htons((uint16_t)port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~OscSender()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool send(const char* address, float value)
    {
        std::vector<std::uint8_t> packet;
        auto pad = [&] {
            while (packet.size() % 4 != 0)
                packet.push_back(0);
        };
        for (const char* a = address; *a != 0; ++a)
            packet.push_back((std::uint8_t)*a);
        packet.push_back(0);
        pad();
        for (char c : {',', 'f'})
            packet.push_back((std::uint8_t)c);
        packet.push_back(0);
        pad();
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, 4);
        for (int s = 24; s >= 0; s -= 8)
            packet.push_back((std::uint8_t)(bits >> s));
        return fd >= 0 && ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                                   sizeof(to)) == (ssize_t)packet.size();
    }

private:
    int fd = -1;
    sockaddr_in to{};
};

// One parameter step as a host's automation sends it: at a frame of the render, in
// the block that holds it, at its offset there.
class ParameterStep final : public Session::BlockHooks {
public:
    ParameterStep(Vst::ParamID id, double normalized, int atFrame) : parameter(id), value(normalized), at(atFrame) {}
    void beforeProcess(Vst::ProcessData& data, int) override
    {
        data.inputParameterChanges = nullptr;
        if (at >= frame && at < frame + data.numSamples) {
            changes.clear();
            int32 index = 0;
            if (auto* q = changes.addParameterData(parameter, index))
                q->addPoint(at - frame, value, index);
            data.inputParameterChanges = &changes;
        }
        frame += data.numSamples;
    }
    void afterProcess(int, const qvlreplay::AllocationCount&) override {}

private:
    Vst::ParamID parameter;
    double value;
    int at, frame = 0;
    ParamChanges changes;
};

// Per-ear levels in 10 ms windows (dB; -200 for silence).
nlohmann::json envelope(const juce::AudioBuffer<float>& out, double rate)
{
    const int window = std::max(1, (int)std::lround(rate / 100.0));
    nlohmann::json ears = nlohmann::json::array();
    for (int c = 0; c < std::min(2, out.getNumChannels()); ++c) {
        nlohmann::json levels = nlohmann::json::array();
        for (int from = 0; from + window <= out.getNumSamples(); from += window)
            levels.push_back(std::round(levelDb(out, c, from, window) * 100.0) / 100.0);
        ears.push_back(levels);
    }
    return {{"windowFrames", window}, {"ears", ears}};
}

// Counts the processing thread's heap allocations and frees block by block while other
// threads save and restore the state and send head-tracker messages, and the blocks
// carry parameter changes (automation). Which of these go on: busy = any of "saves",
// "restores", "automation", "osc".
class AllocationProbe final : public Session::BlockHooks {
public:
    AllocationProbe(Session& s, const nlohmann::json& parameters, const std::set<std::string>& busy, int warmupCount,
                    int trackerPortIn)
        : session(s), automate(busy.count("automation") != 0), warmupBlocks(warmupCount), trackerPort(trackerPortIn)
    {
        volume = parameterTitled(parameters, "Volume");
        orientation = parameterTitled(parameters, "Orientation");
        headTracker = parameterTitled(parameters, "Head Tracker");
        if (automate && !(volume && orientation && headTracker))
            throw std::runtime_error("the parameters to automate were not found");
        saves = busy.count("saves") != 0;
        restores = busy.count("restores") != 0;
        osc = busy.count("osc") != 0;
        if (restores)
            saved = session.saveState();
    }

    void start()
    {
        running = true;
        if (saves || restores)
            stateThread = std::thread([this] {
                while (running) {
                    if (saves && !session.saveState().empty())
                        ++saveCount;
                    if (restores) {
                        session.restoreState(saved);
                        if (session.stateResult == kResultOk)
                            ++restoreCount;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                }
            });
        if (osc)
            oscThread = std::thread([this] {
                OscSender sender(trackerPort);
                float t = 0.0f;
                while (running) {
                    t += 0.01f;
                    const float v = 0.5f + 0.25f * std::sin(t);
                    for (const char* a : {"/yaw", "/pitch", "/roll"})
                        if (sender.send(a, v))
                            ++oscCount;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
    }

    void stop()
    {
        running = false;
        if (stateThread.joinable())
            stateThread.join();
        if (oscThread.joinable())
            oscThread.join();
    }

    void beforeProcess(Vst::ProcessData& data, int blockIndex) override
    {
        // Paced so that the other threads' work overlaps the blocks.
        std::this_thread::sleep_for(std::chrono::microseconds(1500));
        if (!automate)
            return;
        changes.clear();
        int32 index = 0;
        if (blockIndex == 0)
            if (auto* q = changes.addParameterData(*headTracker, index))
                q->addPoint(0, 1.0, index);
        const double phase = blockIndex * 0.05;
        for (auto id : {*volume, *orientation})
            if (auto* q = changes.addParameterData(id, index)) {
                q->addPoint(0, 0.5 + 0.2 * std::sin(phase), index);
                q->addPoint(std::max(0, data.numSamples / 2), 0.5 + 0.2 * std::sin(phase + 0.02), index);
                ++automationPoints;
            }
        data.inputParameterChanges = &changes;
        data.outputParameterChanges = &outputChanges;
        outputChanges.clear();
    }

    void afterProcess(int blockIndex, const qvlreplay::AllocationCount& count) override
    {
        auto& into = blockIndex < warmupBlocks ? warmup : steady;
        into.allocations += count.allocations;
        into.frees += count.frees;
        if (blockIndex >= warmupBlocks && count.allocations + count.frees > 0) {
            ++blocksWithAllocations;
            if (firstAllocatingBlock < 0)
                firstAllocatingBlock = blockIndex;
        }
    }

    nlohmann::json report() const
    {
        // The angles of those messages the plug-in's head tracker read (the module's count).
        const auto count = reinterpret_cast<std::uint64_t (*)(const char*)>(dlsym(session.module.handle, "QvlCount"));
        const std::uint64_t anglesTaken = count != nullptr ? count("headTrackerAngles") : 0;
        return {{"available", qvlreplay::allocationCountingAvailable()},
                {"warmupBlocks", warmupBlocks},
                {"warmup", {{"allocations", warmup.allocations}, {"frees", warmup.frees}}},
                {"steady", {{"allocations", steady.allocations}, {"frees", steady.frees}}},
                {"blocksWithAllocations", blocksWithAllocations},
                {"firstAllocatingBlock", firstAllocatingBlock},
                {"saves", saveCount.load()},
                {"restores", restoreCount.load()},
                {"oscMessages", oscCount.load()},
                {"oscAnglesTaken", anglesTaken},
                {"automationQueues", automationPoints}};
    }

private:
    Session& session;
    bool automate = false, saves = false, restores = false, osc = false;
    int warmupBlocks = 0;
    int trackerPort = 0; // the plug-in's head-tracker port: where the "osc" messages go
    std::optional<Vst::ParamID> volume, orientation, headTracker;
    std::vector<std::uint8_t> saved;
    ParamChanges changes, outputChanges;
    std::atomic<bool> running{false};
    std::thread stateThread, oscThread;
    std::atomic<int> saveCount{0}, restoreCount{0}, oscCount{0};
    int automationPoints = 0;
    qvlreplay::AllocationCount warmup, steady;
    int blocksWithAllocations = 0, firstAllocatingBlock = -1;
};

// The resident size of this process in MB.
double residentMb()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return (double)resident * (double)sysconf(_SC_PAGESIZE) / (1024.0 * 1024.0);
}

// The anonymous part of the resident size in MB (heaps, stacks; not the module's file).
double residentAnonymousMb()
{
    double kb = 0.0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr)
            if (std::sscanf(line, "RssAnon: %lf", &kb) == 1)
                break;
        std::fclose(f);
    }
    return kb / 1024.0;
}

// Until no processor of the module has a preparation left to its settler, nor a dataset
// left to its builder (a minute at most): the plug-in's own threads are done with what
// the last activation gave them.
void waitWhileSettling(Session& session)
{
    const auto count = reinterpret_cast<std::uint64_t (*)(const char*)>(dlsym(session.module.handle, "QvlCount"));
    const auto busy = [&] { return count("settling") != 0 || count("datasetBuildsPending") != 0; };
    for (int i = 0; count != nullptr && busy() && i < 60000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The fewest heap blocks live over half a second, sampled every 5 ms: what stays when
// the threads that hold a block for a moment have let it go. Allocates nothing.
long long quietLiveAllocations()
{
    long long fewest = qvlreplay::liveAllocations();
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fewest = std::min(fewest, qvlreplay::liveAllocations());
    }
    return fewest;
}

// Prepare and release cycles that vary the rate, the channel count and the block size
// (a host whose project or device settings change), a few blocks each. Every
// probeEvery-th cycle prepares one fixed configuration (the first); the resident size
// after those tells whether repeated prepares come back to one footprint. The others
// draw their configuration at random (seeded). freshThreads: each cycle on a new thread.
nlohmann::json runPrepareCycles(Session& session, int cycles, int probeChannels, int probeEvery, unsigned seed,
                                int maxBlock, bool freshThreads)
{
    struct Config {
        double rate;
        int channels, block;
    };
    const double rates[] = {44100, 48000, 88200, 96000, 192000};
    std::mt19937 rng(seed);
    nlohmann::json probes = nlohmann::json::array(), all = nlohmann::json::array(),
                   heapAtProbes = nlohmann::json::array();
    BlockPlan plan;
    int others = 0;
    // What the probes find, kept in storage reserved up front: the count of blocks not
    // freed sees none of this loop's own.
    struct HeapAtProbe {
        struct mallinfo2 heap;
        double anonymousMb;
    };
    std::vector<HeapAtProbe> heapAt;
    std::vector<long long> liveAtProbes;
    heapAt.reserve(static_cast<std::size_t>(cycles));
    liveAtProbes.reserve(static_cast<std::size_t>(cycles));
    for (int k = 0; k < cycles; ++k) {
        Config c{48000, probeChannels, 512};
        const bool probe = k % probeEvery == 0;
        if (!probe) {
            // Every rate once first: each reads its datasets from the module the first
            // time, which the resident size shows once and for all.
            const int r = others < 5 ? others : std::uniform_int_distribution<int>(0, 4)(rng);
            ++others;
            c = {rates[r], std::uniform_int_distribution<int>(2, 32)(rng),
                 std::uniform_int_distribution<int>(16, maxBlock)(rng)};
        }
        auto cycle = [&] {
            if (!session.arrange(c.channels))
                throw std::runtime_error("the plug-in refused an arrangement");
            session.activate(c.rate, c.block);
            // A prepare on a thread of its own leaves the work to the plug-in's settler;
            // the configuration measured is the one it has made ready, not one called
            // off half made.
            if (probe)
                waitWhileSettling(session);
            juce::AudioBuffer<float> input(c.channels, c.block * 4), output;
            input.clear();
            plan.fixed = {c.block};
            plan.next = 0;
            session.render(input, output, plan, false);
            session.deactivate();
        };
        if (freshThreads) {
            std::exception_ptr failed;
            std::thread([&] {
                try {
                    cycle();
                } catch (...) {
                    failed = std::current_exception();
                }
            }).join();
            if (failed)
                std::rethrow_exception(failed);
        } else {
            cycle();
        }
        // Blocks not freed, counted before this loop's own records grow. The plug-in's
        // other threads (the framework's message thread, the settler, timers) hold a few
        // blocks for a moment now and then, longer on a loaded machine: the count is the
        // fewest seen while they are given half a second to let them go. A block kept for
        // good is in every sample.
        if (probe)
            liveAtProbes.push_back(quietLiveAllocations());
        const double mb = std::round(residentMb() * 10.0) / 10.0;
        all.push_back(mb);
        if (probe) {
            probes.push_back(mb);
            // Where the resident memory is: in use, or freed and kept by the C library.
            heapAt.push_back({mallinfo2(), residentAnonymousMb()});
        }
    }
    for (std::size_t i = 0; i < heapAt.size(); ++i) {
        const auto& heap = heapAt[i].heap;
        heapAtProbes.push_back({{"inUseMb", std::round((double)(heap.uordblks + heap.hblkhd) / 104857.6) / 10.0},
                                {"freeKeptMb", std::round((double)heap.fordblks / 104857.6) / 10.0},
                                {"arenaMb", std::round((double)heap.arena / 104857.6) / 10.0},
                                {"anonymousMb", std::round(heapAt[i].anonymousMb * 10.0) / 10.0},
                                {"liveAllocations", liveAtProbes[i]}});
    }
    nlohmann::json answer = {{"cycles", cycles},
                             {"probeEvery", probeEvery},
                             {"rssMb", all},
                             {"probeRssMb", probes},
                             {"probeHeap", heapAtProbes}};
    if (probes.size() >= 3) {
        // The first probe comes before any other configuration was seen; the second,
        // after a first spread of them, is the footprint repeated prepares return to.
        const double first = probes[1].get<double>(), last = probes.back().get<double>();
        answer["firstMb"] = first;
        answer["lastMb"] = last;
        answer["growth"] = last / first - 1.0;
        // The same for the anonymous part alone (what the heaps hold).
        const double firstAnon = heapAtProbes[1]["anonymousMb"].get<double>();
        const double lastAnon = heapAtProbes.back()["anonymousMb"].get<double>();
        answer["anonymousGrowth"] = firstAnon > 0.0 ? lastAnon / firstAnon - 1.0 : 0.0;
    }
    return answer;
}

// ---- Several instances in one process

// One OSC message with one float argument, to a UDP port of this machine.
void sendOscFloat(int port, const std::string& address, float value)
{
    std::string packet = address;
    do
        packet.push_back('\0');
    while (packet.size() % 4 != 0);
    packet += std::string(",f\0\0", 4);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int shift = 24; shift >= 0; shift -= 8)
        packet.push_back(static_cast<char>((bits >> shift) & 0xff));
    juce::DatagramSocket socket(false);
    socket.write("127.0.0.1", port, packet.data(), static_cast<int>(packet.size()));
}

// Each "TITLE=V" sets the parameter of that title to the normalised value V through the
// edit controller, as a host's generic editor does while nothing plays.
void setParameters(Session& session, const std::vector<std::string>& settings)
{
    if (settings.empty())
        return;
    ControllerLink controller(session);
    for (const auto& setting : settings) {
        const auto eq = setting.find('=');
        if (eq == std::string::npos)
            throw UsageError("--set takes TITLE=VALUE");
        const auto title = setting.substr(0, eq);
        const double value = parseNumber(setting.substr(eq + 1), "--set " + title, 0, 1);
        bool found = false;
        for (int32 k = 0; k < controller->getParameterCount() && !found; ++k) {
            Vst::ParameterInfo p{};
            if (controller->getParameterInfo(k, p) != kResultOk || parameterTitle(p) != title)
                continue;
            if (controller->setParamNormalized(p.id, value) != kResultOk)
                throw std::runtime_error("the edit controller refused " + setting);
            found = true;
        }
        if (!found)
            throw UsageError("no parameter titled '" + title + "'");
    }
}

// --instances N: N instances of the one module, as a host holds them on N tracks, each
// with the profile's arrangement, the state of --state-in and the parameters of --set
// TITLE=V (normalised values). All render noise on every
// channel for --seconds; then "/yaw" --turn is sent to the head tracker's port and they
// render on, at about real time, for --settle seconds of wall clock (the angle reaches
// them through the plug-in's message thread). Each reports the balance of its ears (left
// over right, dB) over the last half second before the turn and after it. The instances
// are released in the reverse order at the end.
void runInstances(const Options& o, const Profile& profile, int trackerPort, nlohmann::json& answer)
{
    const int count = (int)parseInteger(*o.get("instances"), "--instances", 1, 16);
    const int channels = (int)parseInteger(o.get("channels").value_or("2"), "--channels", 1, 64);
    const double rate = parseRate(o.get("rate").value_or("48000"));
    qvltool::checkSupportedRate(rate, "--rate");
    const double seconds = parseNumber(o.get("seconds").value_or("1"), "--seconds", 0.5, 60);
    const double settle = parseNumber(o.get("settle").value_or("1.5"), "--settle", 0.1, 60);
    const float turn = (float)parseNumber(o.get("turn").value_or("0.75"), "--turn", 0, 1);
    const int block = 512, chunk = (int)std::lround(0.05 * rate), window = (int)std::lround(0.5 * rate);

    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < count; ++i) {
        sessions.push_back(std::make_unique<Session>(o.positional[0], profile));
        auto& session = *sessions.back();
        if (auto statePath = o.get("state-in"))
            session.restoreState(readBytes(*statePath));
        setParameters(session, o.all("set"));
        if (!session.arrange(channels))
            throw std::runtime_error("the plug-in refused the arrangement");
        session.activate(rate, block);
    }

    juce::AudioBuffer<float> input(channels, chunk), part;
    Signal noise;
    noise.kind = "noise";
    noise.channel = -1;
    fillSignal(input, noise);
    std::vector<juce::AudioBuffer<float>> outputs((std::size_t)count);
    BlockPlan plan = parseBlocks(std::to_string(block), 1);
    auto renderChunk = [&] {
        for (int i = 0; i < count; ++i) {
            sessions[(std::size_t)i]->render(input, part, plan, false);
            auto& out = outputs[(std::size_t)i];
            const int at = out.getNumSamples();
            out.setSize(2, at + chunk, true, true);
            for (int c = 0; c < 2; ++c)
                out.copyFrom(c, at, part, c, 0, chunk);
        }
    };
    auto balances = [&](const char* key, nlohmann::json& into) {
        for (int i = 0; i < count; ++i) {
            const auto& out = outputs[(std::size_t)i];
            const int from = std::max(0, out.getNumSamples() - window);
            into[(std::size_t)i][key] = levelDb(out, 0, from, window) - levelDb(out, 1, from, window);
        }
    };

    nlohmann::json each = nlohmann::json::array();
    for (int i = 0; i < count; ++i)
        each.push_back({{"instance", i}});
    for (int done = 0; done < (int)std::lround(seconds * rate); done += chunk)
        renderChunk();
    balances("before", each);

    // The angle travels over UDP and the message thread: sent again with every chunk,
    // and blocks keep coming at about real time meanwhile, as from a playing host.
    const auto start = juce::Time::getMillisecondCounterHiRes();
    int rendered = 0;
    while (rendered < window || juce::Time::getMillisecondCounterHiRes() - start < settle * 1000.0) {
        sendOscFloat(trackerPort, "/yaw", turn);
        renderChunk();
        rendered += chunk;
        juce::Thread::sleep(40);
    }
    balances("after", each);
    answer["instances"] = each;
    answer["trackerPort"] = trackerPort;
    while (!sessions.empty())
        sessions.pop_back();
}

// The options of the signal the replay generates, which --in replaces.
const char* const signalOptions[] = {"signal", "channel", "at", "seconds", "burst-ms"};

int run(const Options& o, nlohmann::json& answer)
{
    checkReplayOptions(o);
    if (o.positional.size() != 1)
        throw UsageError("usage: qvl-vst3-replay PLUGIN.vst3 [options]");
    Profile profile = profileNamed(o.get("profile").value_or("matched"));
    if (auto name = o.get("host-name"))
        profile.hostName = *name;
    // The plug-in's port: the one the environment names (a free one, see main), or 8004.
    int trackerPort = 8004;
    if (const char* env = std::getenv("QVL_HEAD_TRACKER_PORT"); env != nullptr && std::atoi(env) > 0)
        trackerPort = std::atoi(env);
    if (auto port = o.get("tracker-port")) {
        trackerPort = (int)parseInteger(*port, "--tracker-port", 1, 65535);
        setenv("QVL_HEAD_TRACKER_PORT", std::to_string(trackerPort).c_str(), 1);
    }
    if (o.get("instances")) {
        answer["profile"] = profile.name;
        runInstances(o, profile, trackerPort, answer);
        return 0;
    }
    // The generated signal's options would be ignored with --in: they are refused.
    if (o.get("in"))
        for (const char* option : signalOptions)
            if (o.get(option))
                throw UsageError(std::string("--") + option + " shapes the generated signal; --in replaces it");
    const std::string blocksText = o.get("blocks").value_or("512");
    // Where the results go is checked before the run, not after it: each a file that
    // can be made, and none the same file as an input or as the other.
    {
        std::vector<qvltool::NamedPath> inputs, outputs;
        for (const char* option : {"in", "state-in", "live-restore"})
            if (auto path = o.get(option))
                inputs.push_back({std::string("--") + option, *path});
        for (const char* option : {"out", "state-out"})
            if (auto path = o.get(option))
                outputs.push_back({std::string("--") + option, *path});
        qvltool::checkOutputs(inputs, outputs);
    }
    // A WAV's own rate, unless --rate names that same rate.
    juce::AudioBuffer<float> input;
    std::optional<qvltool::WavFormat> inFormat;
    if (auto inPath = o.get("in"))
        inFormat = qvltool::readWavFile(*inPath, input);
    const double rate = o.get("rate") ? parseRate(*o.get("rate")) : inFormat ? inFormat->rate : 48000.0;
    if (inFormat && rate != inFormat->rate)
        throw UsageError("--rate " + juce::String(rate).toStdString() + " differs from the " +
                         juce::String(inFormat->rate).toStdString() + " Hz of " + *o.get("in") +
                         " (leave --rate out to replay at the file's rate)");
    qvltool::checkSupportedRate(rate, inFormat ? "the sample rate" : "--rate");
    const unsigned seed = (unsigned)parseInteger(o.get("seed").value_or("1"), "--seed", 0, 1L << 31);
    BlockPlan plan = parseBlocks(blocksText, seed);
    if (auto m = o.get("max-block"))
        plan.maxBlock = std::max(plan.maxBlock, (int)parseInteger(*m, "--max-block", 1, 65536));
    const std::string surplusKind = o.get("surplus").value_or("silence");
    if (surplusKind != "silence" && surplusKind != "noise")
        throw UsageError("--surplus must be silence or noise, not '" + surplusKind + "'");
    const bool noisySurplus = surplusKind == "noise";

    // The input: a WAV, or a generated signal.
    int channels = 0;
    Signal signal;
    if (inFormat) {
        channels = input.getNumChannels();
        if (channels < 2 || channels > qvltool::pluginInputChannels)
            throw qvltool::InputError(*o.get("in") + " has " + std::to_string(channels) + " channel" +
                                      (channels == 1 ? "" : "s") + "; the plug-in takes 2 to " +
                                      std::to_string(qvltool::pluginInputChannels));
        if (auto c = o.get("channels"); c && parseInteger(*c, "--channels", 1, 64) != channels)
            throw UsageError("--channels differs from the input's channel count");
    } else {
        channels = (int)parseInteger(o.get("channels").value_or("2"), "--channels", 1, 64);
        const double seconds = parseNumber(o.get("seconds").value_or("1"), "--seconds", 0.001, 600);
        input.setSize(channels, (int)std::lround(seconds * rate));
        signal.kind = o.get("signal").value_or("burst");
        const auto ch = o.get("channel").value_or("0");
        signal.channel = ch == "all" ? -1 : (int)parseInteger(ch, "--channel", 0, channels - 1);
        signal.at = (int)parseInteger(o.get("at").value_or("0"), "--at", 0, input.getNumSamples() - 1);
        signal.burstFrames =
            (int)std::lround(parseNumber(o.get("burst-ms").value_or("50"), "--burst-ms", 0.1, 10000) * rate / 1000.0);
        fillSignal(input, signal);
    }

    if (auto kind = o.get("poison")) {
        const int at = (int)parseInteger(o.get("poison-at").value_or("0"), "--poison-at", 0, input.getNumSamples() - 1);
        const int frames = (int)parseInteger(o.get("poison-frames").value_or(std::to_string(plan.maxBlock)),
                                             "--poison-frames", 1, 1L << 30);
        if (!qvlreplay::poisonInput(input, *kind, at, frames))
            throw UsageError("--poison must be inf, nan or huge");
    }
    if (auto statePath = o.get("live-restore")) {
        answer["profile"] = profile.name;
        answer["channels"] = channels;
        answer["liveRestore"] =
            qvlreplay::runLiveRestore<Session>(o.positional[0], profile, readBytes(*statePath), channels, rate, plan);
        return 0;
    }

    Session session(o.positional[0], profile);
    answer["profile"] = profile.name;
    answer["channels"] = channels;
    answer["scannedInputs"] = session.scannedInputs;
    if (o.has("parameters"))
        answer["parameters"] = listParameters(session);
    if (auto statePath = o.get("state-in")) {
        session.restoreState(readBytes(*statePath));
        // The plug-in's own word: it refuses what is no saved state of it.
        answer["stateRestored"] = session.stateResult == kResultOk;
        if (session.stateResult != kResultOk)
            throw std::runtime_error("the plug-in refused the state in " + *statePath +
                                     (isHostState(readBytes(*statePath))
                                          ? " (it is a state as qvl-host --state-out writes it, which the replay does "
                                            "not read)"
                                          : ""));
    }
    setParameters(session, o.all("set"));
    if (auto dir = o.get("restore-each")) {
        // Every file in the folder, in name order, restored into this one instance; the
        // state is read back before and after each.
        auto folder = juce::File::getCurrentWorkingDirectory().getChildFile(juce::String(*dir));
        if (!folder.isDirectory())
            throw qvltool::InputError("--restore-each " + *dir + ": " +
                                      (folder.exists() ? "not a folder" : "there is no such folder"));
        auto files = folder.findChildFiles(juce::File::findFiles, false);
        if (files.isEmpty())
            throw qvltool::InputError("--restore-each " + *dir + ": the folder holds no files");
        files.sort();
        nlohmann::json restores = nlohmann::json::array();
        for (const auto& f : files) {
            const auto before = session.saveState();
            session.restoreState(readBytes(f.getFullPathName().toStdString()));
            const auto after = session.saveState();
            restores.push_back({{"file", f.getFileName().toStdString()},
                                {"accepted", session.stateResult == kResultOk},
                                {"unchanged", before == after}});
        }
        answer["restores"] = restores;
    }
    session.arrange(channels, o.get("deliver") ? (int)parseInteger(*o.get("deliver"), "--deliver", 0, 64) : -1);
    answer["arrangement"] = session.arrangement;
    answer["accepted"] = session.accepted;
    answer["agreedInputs"] = session.agreedInputs;
    answer["deliveredBuffers"] = session.delivered;
    if (!session.accepted)
        throw std::runtime_error("the plug-in refused the arrangement");
    // The maximum announced at setupProcessing; blocks may be longer (--announce 512
    // --blocks 4096).
    const int announced =
        o.get("announce") ? (int)parseInteger(*o.get("announce"), "--announce", 1, 65536) : plan.maxBlock;
    if (o.has("unready")) {
        answer["unready"] = runUnready(session, rate, announced);
        return 0;
    }
    if (auto cycles = o.get("prepare-cycles")) {
        answer["prepareCycles"] = runPrepareCycles(
            session, (int)parseInteger(*cycles, "--prepare-cycles", 1, 10000), channels,
            (int)parseInteger(o.get("probe-every").value_or("10"), "--probe-every", 1, 10000), seed,
            (int)parseInteger(o.get("cycle-max-block").value_or("8192"), "--cycle-max-block", 16, 65536),
            o.get("cycle-threads").value_or("one") == "fresh");
        return 0;
    }
    session.activate(rate, announced, plan.maxBlock);
    answer["latency"] = session.latencyAfterActivate;

    if (auto kind = o.get("flood")) {
        if (*kind != "programs" && *kind != "automation")
            throw UsageError("--flood takes programs or automation");
        const auto parameters = listParameters(session);
        std::optional<Vst::ParamID> id;
        if (*kind == "programs") {
            for (const auto& p : parameters)
                if (p["programChange"] == true)
                    id = p["id"].get<Vst::ParamID>();
        } else {
            id = parameterTitled(parameters, o.get("flood-parameter").value_or("Volume"));
        }
        if (!id)
            throw std::runtime_error("the plug-in has no parameter for --flood " + *kind);
        ControllerLink controller(session);
        answer["flood"] =
            qvlreplay::runFlood(session, controller.operator->(), *id, *kind == "programs",
                                parseNumber(o.get("flood-interval-us").value_or("200"), "--flood-interval-us", 1, 1e6),
                                parseNumber(o.get("flood-seconds").value_or("2"), "--flood-seconds", 0.1, 600),
                                parseNumber(o.get("flood-stall").value_or("0"), "--flood-stall", 0, 600), rate, plan);
        answer["flood"]["kind"] = *kind;
        session.deactivate();
        return 0;
    }

    if (o.has("count-allocations")) {
        std::set<std::string> busy;
        std::stringstream list(o.get("busy").value_or(""));
        for (std::string item; std::getline(list, item, ',');)
            if (!item.empty()) {
                if (item != "saves" && item != "restores" && item != "automation" && item != "osc")
                    throw UsageError("--busy takes saves, restores, automation and osc");
                busy.insert(item);
            }
        const int warmup = (int)parseInteger(o.get("warmup").value_or("2"), "--warmup", 0, 100000);
        AllocationProbe probe(session, listParameters(session), busy, warmup, trackerPort);
        qvlreplay::BlockThreads threads(
            (int)parseInteger(o.get("block-threads").value_or("1"), "--block-threads", 1, 16), warmup);
        session.hooks = &probe;
        session.countAllocations = true;
        session.blockThreads = &threads;
        juce::AudioBuffer<float> output;
        probe.start();
        session.render(input, output, plan, noisySurplus);
        probe.stop();
        session.hooks = nullptr;
        session.countAllocations = false;
        session.blockThreads = nullptr;
        answer["blockThreads"] = threads.threads();
        answer["allocationCount"] = probe.report();
        answer["blocks"] = session.blocks;
        answer["failedBlocks"] = session.failedBlocks;
        answer["levels"] = channelLevels(output);
        session.deactivate();
        return 0;
    }

    juce::AudioBuffer<float> output;
    if (o.has("each")) {
        if (o.get("in"))
            throw UsageError("--each generates its own signal; leave out --in");
        nlohmann::json each = nlohmann::json::array();
        const int window = signal.burstFrames + (int)std::lround(0.005 * rate);
        if (auto gapText = o.get("gap")) {
            // One activation: channel k's signal starts at k gaps.
            const int gap = (int)std::lround(parseNumber(*gapText, "--gap", 0.01, 60) * rate);
            input.setSize(channels, gap * channels + input.getNumSamples());
            input.clear();
            for (int k = 0; k < channels; ++k) {
                juce::AudioBuffer<float> one(channels, input.getNumSamples() - gap * k);
                Signal s = signal;
                s.channel = k;
                fillSignal(one, s);
                input.addFrom(k, gap * k, one, k, 0, one.getNumSamples());
            }
            session.render(input, output, plan, noisySurplus);
            for (int k = 0; k < channels; ++k) {
                const int from = gap * k + signal.at + session.latencyAtEnd;
                each.push_back({{"channel", k},
                                {"left", levelDb(output, 0, from, window)},
                                {"right", levelDb(output, 1, from, window)}});
            }
        }
        for (int k = 0; k < channels && !o.get("gap"); ++k) {
            Signal s = signal;
            s.channel = k;
            fillSignal(input, s);
            if (k > 0) {
                session.deactivate();
                session.activate(rate, announced, plan.maxBlock);
            }
            plan.restart(seed);
            session.render(input, output, plan, noisySurplus);
            const int from = s.at + session.latencyAtEnd;
            const double left = levelDb(output, 0, from, window), right = levelDb(output, 1, from, window);
            each.push_back({{"channel", k},
                            {"left", left},
                            {"right", right},
                            {"latency", session.latencyAtEnd},
                            {"levels", channelLevels(output)}});
        }
        answer["each"] = each;
    } else {
        std::unique_ptr<ParameterStep> step;
        if (auto text = o.get("step")) {
            // TITLE=NORMALIZED@FRAME
            const auto eq = text->find('='), atSign = text->rfind('@');
            if (eq == std::string::npos || atSign == std::string::npos || atSign < eq)
                throw UsageError("--step takes the form TITLE=VALUE@FRAME");
            const auto id = parameterTitled(listParameters(session), text->substr(0, eq));
            if (!id)
                throw UsageError("--step names no parameter of the plug-in");
            step = std::make_unique<ParameterStep>(
                *id, parseNumber(text->substr(eq + 1, atSign - eq - 1), "--step value", 0, 1),
                (int)parseInteger(text->substr(atSign + 1), "--step frame", 0, input.getNumSamples() - 1));
            session.hooks = step.get();
        }
        session.render(input, output, plan, noisySurplus);
        session.hooks = nullptr;
        answer["levels"] = channelLevels(output);
        if (o.has("envelope"))
            answer["envelope"] = envelope(output, rate);
        if (signal.kind == "burst" && !o.get("in")) {
            const int from = signal.at + session.latencyAtEnd;
            const int window = signal.burstFrames + (int)std::lround(0.005 * rate);
            answer["window"] = {{"left", levelDb(output, 0, from, window)},
                                {"right", levelDb(output, 1, from, window)}};
        }
    }
    answer["latencyAtEnd"] = session.latencyAtEnd;
    answer["frames"] = input.getNumSamples();
    answer["rate"] = rate;
    answer["blocks"] = session.blocks;
    answer["failedBlocks"] = session.failedBlocks;

    if (auto outPath = o.get("out")) {
        writeWav(*outPath, output, rate);
        answer["out"] = *outPath;
    }
    if (auto statePath = o.get("state-out")) {
        const auto bytes = session.saveState();
        if (bytes.empty())
            throw std::runtime_error("cannot save the state to " + *statePath + ": the plug-in gave none");
        qvltool::writeWholeFile(*statePath, "--state-out", bytes.data(), bytes.size());
    }
    session.deactivate();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    qvltool::redirectStdoutToStderr();
    // It opens no window: no X display, no sound device, no head tracker port of a host's.
    qvltool::keepAwayFromDisplays();
    qvltool::quietAudioDevices();
    qvltool::removeTemporariesOnSignals("qvl-vst3-replay");
    bool trackerPortGiven = false;
    for (int i = 1; i < argc; ++i)
        trackerPortGiven = trackerPortGiven || std::string(argv[i]) == "--tracker-port";
    if (!trackerPortGiven)
        qvltool::useFreeHeadTrackerPort();
    nlohmann::json answer = nlohmann::json::object();
    int status = 0;
    try {
        const Options o = qvltool::parseOptions(
            argc, argv, 1, {"each", "parameters", "unready", "count-allocations", "envelope", "help"});
        if (o.has("help")) {
            qvltool::printAnswerText(usage);
        } else {
            status = run(o, answer);
            printAnswer(answer);
        }
    } catch (...) {
        const auto [failure, message] = qvltool::describeFailure();
        status = failure;
        // A failure of the run (not of the arguments or input files) is in the answer too.
        if (failure == 1) {
            answer["error"] = message;
            printAnswer(answer);
        }
        std::cerr << "qvl-vst3-replay: " << message << std::endl;
    }
    qvltool::finishPluginOutput();
    std::fflush(nullptr);
    _exit(status); // skip static destructors: the module's threads may still run
}
