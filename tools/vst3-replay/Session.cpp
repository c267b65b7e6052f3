/*
 * Loads a VST3 module and drives its audio component the way a host does. The constructor finds
 * the binary, creates and initialises the component and notes its default bus sizes. The caller
 * then calls arrange, activate, render and deactivate in that order, because arrange fixes the
 * buffer counts from which activate sizes the buffers that render uses. State can be saved or
 * restored through in-memory streams. Optional hooks, allocation counting and block threads are
 * plain pointers and flags on the session, consulted for each block.
 */
#include "tools/vst3-replay/Session.h"

#include <juce_core/juce_core.h>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>

#include "plugin/vst3/MemoryStream.h"
#include "tools/common/Cli.h"
#include "tools/common/OutputFile.h"

namespace qvlreplay {

using namespace Steinberg;

namespace {

std::string moduleBinary(const std::string& bundle)
{
    // The path's bytes as given, whatever their encoding.
    const std::string whole = qvltool::absolutePath(bundle);
    struct stat st {};
    if (stat(whole.c_str(), &st) != 0)
        throw qvltool::InputError("plug-in not found: " + whole);
    // A path that is not a directory is taken as the module itself; a directory is searched as a
    // bundle.
    if (!S_ISDIR(st.st_mode))
        return whole;
    const std::string binaries = whole + "/Contents/x86_64-linux";
    std::vector<std::string> modules;
    if (DIR* folder = opendir(binaries.c_str())) {
        while (const dirent* entry = readdir(folder)) {
            const std::string name = entry->d_name;
            struct stat file {};
            // The length test comes first so that size() - 3 cannot wrap around, and it also rules
            // out a file named just ".so".
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0 &&
                stat((binaries + "/" + name).c_str(), &file) == 0 && S_ISREG(file.st_mode))
                modules.push_back(binaries + "/" + name);
        }
        closedir(folder);
    }
    if (modules.empty())
        throw qvltool::InputError("no VST3 module binary in " + whole);
    // Directory order is not fixed, so the smallest path is picked: with a.so and b.so present,
    // a.so is loaded on each run.
    return *std::min_element(modules.begin(), modules.end());
}

} // namespace

// One block of n samples on one input and one output bus (32-bit samples, real time).
Vst::ProcessData oneBusBlock(Vst::AudioBusBuffers& in, std::vector<Vst::Sample32*>& inPtrs, int numIn,
                             Vst::AudioBusBuffers& out, std::vector<Vst::Sample32*>& outPtrs, int n)
{
    // The returned data holds pointers to in, out and both pointer lists, so all four must outlive
    // the process call, and the lists must not be resized in between.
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

Session::Session(const std::string& bundle, Profile prof) : profile(std::move(prof)), host(profile.hostName)
{
    const auto path = moduleBinary(bundle);
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a render;
    // RTLD_LOCAL keeps the module's symbols out of later lookups by other libraries.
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
    // Only factories with this newer interface take a host context, and they get it before an
    // instance is created. The release gives back the reference the query added.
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
            // Only the first audio effect class is tried. If creating it fails, the loop still
            // ends and the check below reports it.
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
    // Read before any arrangement is proposed, so these are the plug-in's defaults. arrange may
    // use the input count for the buffers, and activate uses the output count.
    if (component->getBusCount(Vst::kAudio, Vst::kInput) > 0 &&
        component->getBusInfo(Vst::kAudio, Vst::kInput, 0, info) == kResultOk)
        scannedInputs = info.channelCount;
    if (component->getBusCount(Vst::kAudio, Vst::kOutput) > 0 &&
        component->getBusInfo(Vst::kAudio, Vst::kOutput, 0, info) == kResultOk)
        scannedOutputs = info.channelCount;
}

Session::~Session()
{
    // The order is the reverse of setup: stop processing, drop the processor, terminate, then drop
    // the component and factory. These references lead into the module's code, so they go before
    // the module member is destroyed.
    if (active)
        deactivate();
    processor.reset();
    if (initialised)
        component->terminate();
    component.reset();
    factory.reset();
}

bool Session::arrange(int n, int deliverOverride)
{
    channels = n;
    Vst::SpeakerArrangement in = arrangementFor(profile, n), out = Vst::SpeakerArr::kStereo;
    arrangement = in;
    accepted = processor->setBusArrangements(&in, 1, &out, 1) == kResultTrue;
    // Read back even after a refusal, since the plug-in may have settled on another arrangement;
    // agreedInputs can therefore differ from n.
    Vst::SpeakerArrangement got = 0;
    processor->getBusArrangement(Vst::kInput, 0, got);
    agreedInputs = Vst::SpeakerArr::getChannelCount(got);
    // An override of 0 or more wins, then the scanned count if the profile wants it, else n. With
    // 16 scanned inputs and n = 6, such a profile delivers 16 buffers, 10 of them surplus.
    delivered = deliverOverride >= 0 ? deliverOverride : profile.scannedBufferCount ? scannedInputs : n;
    return accepted;
}

void Session::restoreState(const std::vector<std::uint8_t>& bytes)
{
    auto* stream = new VX::vst3::MemoryStream(bytes);
    stateResult = component->setState(stream);
    // The stream is reference counted, so the session drops its own reference instead of deleting
    // the object.
    stream->release();
}

std::vector<std::uint8_t> Session::saveState()
{
    auto* stream = new VX::vst3::MemoryStream();
    std::vector<std::uint8_t> out;
    // A failed getState leaves the vector empty, which writeOutputs treats as no state given.
    if (component->getState(stream) == kResultOk)
        out = stream->bytes();
    stream->release();
    return out;
}

void Session::activate(double rate, int maxBlock, int hostBlockLimit)
{
    // VST3 expects the setup while the component is inactive, so it precedes setActive, and
    // setProcessing comes last. Only maxBlock is announced; hostBlockLimit stays on the host's
    // side.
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
    // Announcing 512 with a block limit of 4096 gives buffers of 4096 frames while the plug-in was
    // told 512.
    bufferFrames = std::max(maxBlock, hostBlockLimit);
    // The lists keep a minimum size even when delivered is 0; the count passed to the plug-in is
    // still delivered, not the list's length.
    inPtrs.assign((std::size_t)std::max(delivered, 1), nullptr);
    outPtrs.assign((std::size_t)std::max(scannedOutputs, 2), nullptr);
    surplus.setSize(std::max(delivered - channels, 1), bufferFrames);
    hostOut.setSize((int)outPtrs.size(), bufferFrames);
}

void Session::deactivate()
{
    processor->setProcessing(false);
    component->setActive(false);
    active = false;
}

void Session::render(const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output, BlockPlan& plan,
                     bool noisySurplus)
{
    const int frames = input.getNumSamples();
    // The result has two channels whatever the output bus has; further bus channels are given
    // buffers but are not kept.
    output.setSize(2, frames);
    output.clear();
    juce::AudioBuffer<float> block(std::max(channels, 1), bufferFrames);
    // The seed is fixed and the generator is new for each render, so equal block cuts get the same
    // surplus noise.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (int pos = 0; pos < frames;) {
        // The last block is cut to what remains: 1000 frames in blocks of 512 run as 512 and 488.
        const int n = std::min({plan.nextSize(), frames - pos, bufferFrames});
        block.clear();
        for (int c = 0; c < std::min(channels, input.getNumChannels()); ++c)
            block.copyFrom(c, 0, input, c, pos, n);
        surplus.clear();
        if (noisySurplus)
            for (int c = 0; c < surplus.getNumChannels(); ++c)
                for (int i = 0; i < n; ++i)
                    surplus.setSample(c, i, noise(rng));
        // With 2 channels and 4 delivered buffers, 0 and 1 carry the input and 2 and 3 are surplus
        // buffers 0 and 1. If fewer are delivered than there are channels, the last channels are
        // not handed over.
        for (int c = 0; c < delivered; ++c)
            inPtrs[(std::size_t)c] = c < channels ? block.getWritePointer(c) : surplus.getWritePointer(c - channels);
        hostOut.clear();
        for (std::size_t c = 0; c < outPtrs.size(); ++c)
            outPtrs[c] = hostOut.getWritePointer((int)c);

        Vst::AudioBusBuffers in, out;
        Vst::ProcessData data = oneBusBlock(in, inPtrs, delivered, out, outPtrs, n);
        if (hooks != nullptr)
            hooks->beforeProcess(data, blocks);
        // A failed block is counted but does not end the render. Whatever is in the cleared output
        // buffer is still copied, so the timeline keeps its length.
        if (processProbed(data) != kResultOk)
            ++failedBlocks;
        // render does not reset this counter, so it runs on across the several renders of one
        // session.
        ++blocks;
        for (int c = 0; c < 2 && c < hostOut.getNumChannels(); ++c)
            output.copyFrom(c, pos, hostOut, c, 0, n);
        pos += n;
    }
    // Asked again after the last block, as the latency may have changed since activation; the
    // level windows are placed by this value.
    latencyAtEnd = (int)processor->getLatencySamples();
}

tresult Session::processProbed(Vst::ProcessData& data)
{
    if (!countAllocations)
        return processor->process(data);
    tresult r = kResultOk;
    qvlreplay::AllocationCount count;
    // The counter starts and is read inside the callable, on the thread that runs process, so
    // handing the block to another thread stays out of the count. The callable refers to locals
    // here, so it must have finished before this function returns.
    const std::function<void()> counted = [&] {
        qvlreplay::CountAllocations counter;
        r = processor->process(data);
        count = counter.sinceStart();
    };
    if (blockThreads != nullptr)
        blockThreads->run(blocks, counted);
    else
        counted();
    // This hook runs only when allocations are counted, whereas beforeProcess runs for each block
    // whenever hooks are set.
    if (hooks != nullptr)
        hooks->afterProcess(blocks, count);
    return r;
}

} // namespace qvlreplay
