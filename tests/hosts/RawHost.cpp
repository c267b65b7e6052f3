#include "tests/hosts/RawHost.h"

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include <pluginterfaces/vst/ivstprocesscontext.h>

#include "plugin/vst3/MemoryStream.h"
#include "tests/support/AllocCounter.h"

namespace qvltest {

using namespace Steinberg;

namespace {

class HostContext final : public Vst::IHostApplication {
public:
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
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
    tresult PLUGIN_API getName(Vst::String128 out) override
    {
        const char* name = "qvl-state-test";
        int i = 0;
        for (; name[i] != 0; ++i)
            out[i] = static_cast<Vst::TChar>(name[i]);
        out[i] = 0;
        return kResultOk;
    }
    tresult PLUGIN_API createInstance(TUID, TUID, void** obj) override
    {
        *obj = nullptr;
        return kResultFalse;
    }
};

HostContext hostContext;

template <class T> T* query(FUnknown* o, const TUID iid)
{
    void* out = nullptr;
    return o != nullptr && o->queryInterface(iid, &out) == kResultOk ? static_cast<T*>(out) : nullptr;
}

template <class T> void drop(T*& p)
{
    if (p != nullptr)
        p->release();
    p = nullptr;
}

void* loadedModule = nullptr;

// The module stays loaded for the rest of the process, as hosts keep it.
IPluginFactory* moduleFactory(const std::string& bundle)
{
    static void* handle = loadedModule = [&] {
        std::string so;
        for (const auto& e :
             std::filesystem::directory_iterator(std::filesystem::path(bundle) / "Contents/x86_64-linux"))
            if (e.path().extension() == ".so")
                so = e.path().string();
        void* h = dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr)
            throw std::runtime_error(std::string("cannot load the module: ") + dlerror());
        if (auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(h, "ModuleEntry")))
            entry(h);
        return h;
    }();
    auto get = reinterpret_cast<IPluginFactory*(PLUGIN_API*)()>(dlsym(handle, "GetPluginFactory"));
    return get != nullptr ? get() : nullptr;
}

} // namespace

RawHost::RawHost(const std::string& bundle, int numChannels) : channels(numChannels)
{
    factory = moduleFactory(bundle);
    if (factory == nullptr)
        throw std::runtime_error("no plug-in factory");
    if (auto* f3 = query<IPluginFactory3>(factory, IPluginFactory3_iid)) {
        f3->setHostContext(&hostContext);
        f3->release();
    }
    for (int32 i = 0; i < factory->countClasses(); ++i) {
        PClassInfo info{};
        if (factory->getClassInfo(i, &info) != kResultOk)
            continue;
        void* obj = nullptr;
        if (std::strcmp(info.category, kVstAudioEffectClass) == 0 &&
            factory->createInstance(info.cid, Vst::IComponent_iid, &obj) == kResultOk)
            component = static_cast<Vst::IComponent*>(obj);
        else if (std::strcmp(info.category, kVstComponentControllerClass) == 0 &&
                 factory->createInstance(info.cid, Vst::IEditController_iid, &obj) == kResultOk)
            controller = static_cast<Vst::IEditController*>(obj);
    }
    if (component == nullptr || controller == nullptr)
        throw std::runtime_error("no component or controller");
    component->initialize(&hostContext);
    controller->initialize(&hostContext);
    processor = query<Vst::IAudioProcessor>(component, Vst::IAudioProcessor_iid);
    componentPoint = query<Vst::IConnectionPoint>(component, Vst::IConnectionPoint_iid);
    controllerPoint = query<Vst::IConnectionPoint>(controller, Vst::IConnectionPoint_iid);
    if (componentPoint != nullptr && controllerPoint != nullptr) {
        componentPoint->connect(controllerPoint);
        controllerPoint->connect(componentPoint);
    }
    for (int32 k = 0; k < controller->getParameterCount(); ++k) {
        Vst::ParameterInfo p{};
        if (controller->getParameterInfo(k, p) != kResultOk)
            continue;
        std::string title;
        for (int c = 0; c < 128 && p.title[c] != 0; ++c)
            title += static_cast<char>(p.title[c]);
        ids[title] = p.id;
    }
    Vst::SpeakerArrangement in = (Vst::SpeakerArrangement{1} << channels) - 1, out = Vst::SpeakerArr::kStereo;
    processor->setBusArrangements(&in, 1, &out, 1);
}

RawHost::~RawHost()
{
    if (active)
        deactivate();
    if (componentPoint != nullptr && controllerPoint != nullptr) {
        componentPoint->disconnect(controllerPoint);
        controllerPoint->disconnect(componentPoint);
    }
    drop(componentPoint);
    drop(controllerPoint);
    drop(processor);
    if (controller != nullptr)
        controller->terminate();
    if (component != nullptr)
        component->terminate();
    drop(controller);
    drop(component);
    drop(factory);
}

void RawHost::activate(double sampleRate, int maxBlock)
{
    rate = sampleRate;
    Vst::ProcessSetup setup{Vst::kRealtime, Vst::kSample32, maxBlock, rate};
    processor->setupProcessing(setup);
    component->activateBus(Vst::kAudio, Vst::kInput, 0, true);
    component->activateBus(Vst::kAudio, Vst::kOutput, 0, true);
    component->setActive(true);
    processor->setProcessing(true);
    active = true;
}

void RawHost::deactivate()
{
    stopBlocks();
    processor->setProcessing(false);
    component->setActive(false);
    active = false;
}

void RawHost::startBlocks(int blockSize, bool realTime)
{
    stopBlocks();
    allocations.assign(1 << 20, 0);
    processed = 0;
    running = true;
    blockThread = std::thread([this, blockSize, realTime] { blockLoop(blockSize, realTime); });
}

void RawHost::stopBlocks()
{
    running = false;
    releaseHeldBlock();
    if (blockThread.joinable())
        blockThread.join();
}

void RawHost::holdNextBlock()
{
    const std::lock_guard<std::mutex> lock(holdLock);
    holdArmed = true;
}

bool RawHost::waitHeld(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(holdLock);
    return holdChanged.wait_for(lock, timeout, [this] { return held; });
}

void RawHost::releaseHeldBlock()
{
    {
        const std::lock_guard<std::mutex> lock(holdLock);
        holdArmed = false;
        held = false;
    }
    holdChanged.notify_all();
}

int RawHost::setActiveOnly(bool on) { return component->setActive(on); }

int RawHost::setupOnly(double sampleRate, int maxBlock)
{
    Vst::ProcessSetup setup{Vst::kRealtime, Vst::kSample32, maxBlock, sampleRate};
    return processor->setupProcessing(setup);
}

int RawHost::latency() { return static_cast<int>(processor->getLatencySamples()); }

void RawHost::waitBlocks(int n)
{
    const long until = processed.load() + n;
    while (processed.load() < until && running.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::vector<int> RawHost::allocationsPerBlock() const
{
    const long blocks = std::min(processed.load(), static_cast<long>(allocations.size()));
    return std::vector<int>(allocations.begin(), allocations.begin() + blocks);
}

// One bus in, one stereo bus out, blockSize samples a channel: the buffers and the
// process data a block hands the plug-in (32-bit samples, real time, a context).
struct RawHost::Blocks {
    Blocks(int channels, int blockSize, double rate)
        : in(static_cast<std::size_t>(channels * blockSize), 0.0f), out(2 * static_cast<std::size_t>(blockSize), 0.0f)
    {
        for (int c = 0; c < channels; ++c)
            inPtrs.push_back(in.data() + c * blockSize);
        outPtrs[0] = out.data();
        outPtrs[1] = out.data() + blockSize;
        inBus.numChannels = channels;
        outBus.numChannels = 2;
        inBus.silenceFlags = outBus.silenceFlags = 0;
        inBus.channelBuffers32 = inPtrs.data();
        outBus.channelBuffers32 = outPtrs;
        data.processMode = Vst::kRealtime;
        data.symbolicSampleSize = Vst::kSample32;
        data.numSamples = blockSize;
        data.numInputs = data.numOutputs = 1;
        data.inputs = &inBus;
        data.outputs = &outBus;
        context.sampleRate = rate;
        data.processContext = &context;
    }
    std::vector<float> in, out;
    std::vector<Vst::Sample32*> inPtrs;
    Vst::Sample32* outPtrs[2] = {};
    Vst::AudioBusBuffers inBus, outBus;
    Vst::ProcessContext context{};
    Vst::ProcessData data;
};

void RawHost::blockLoop(int blockSize, bool realTime)
{
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(blockSize / rate));
    auto due = std::chrono::steady_clock::now();
    Blocks b(channels, blockSize, rate);
    auto& data = b.data;
    auto& context = b.context;
    std::uint32_t noise = 1;
    while (running.load()) {
        context.state = playing.load() ? Vst::ProcessContext::kPlaying : 0;
        {
            const std::lock_guard<std::mutex> lock(changesLock);
            delivering = queued;
            queued.clear();
        }
        {
            // Held right after taking its changes, when asked to.
            std::unique_lock<std::mutex> lock(holdLock);
            if (holdArmed) {
                holdArmed = false;
                held = true;
                holdChanged.notify_all();
                holdChanged.wait(lock, [this] { return !held || !running.load(); });
            }
        }
        data.inputParameterChanges = &delivering;
        if (hostile.load())
            for (auto& v : b.in) {
                noise = noise * 1664525u + 1013904223u;
                v = static_cast<float>(noise >> 8) / 16777216.0f - 0.5f;
            }
        int count = 0;
        {
            AllocationScope scope;
            processor->process(data);
            count = static_cast<int>(scope.count() + scope.freeCount());
        }
        const long k = processed.load();
        if (k < static_cast<long>(allocations.size()))
            allocations[static_cast<std::size_t>(k)] = count;
        processed.store(k + 1);
        if (playing.load())
            context.projectTimeSamples += blockSize;
        if (realTime) {
            due += period;
            std::this_thread::sleep_until(due);
        } else if (!hostile.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
}

std::vector<std::vector<float>> RawHost::render(const std::vector<std::vector<float>>& input, int blockSize,
                                                const std::vector<Point>& points)
{
    const std::size_t frames = input.empty() ? 0 : input[0].size();
    std::vector<std::vector<float>> output(2, std::vector<float>(frames, 0.0f));
    Blocks b(channels, blockSize, rate);
    b.context.state = Vst::ProcessContext::kPlaying;
    qvlhost::ParamChanges changes;
    for (std::size_t pos = 0; pos < frames; pos += static_cast<std::size_t>(blockSize)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(blockSize), frames - pos));
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < n; ++i)
                b.in[static_cast<std::size_t>(c * blockSize + i)] =
                    static_cast<std::size_t>(c) < input.size()
                        ? input[static_cast<std::size_t>(c)][pos + static_cast<std::size_t>(i)]
                        : 0.0f;
        changes.clear();
        for (const auto& p : points)
            if (p.frame >= static_cast<long>(pos) && p.frame < static_cast<long>(pos) + n) {
                int32 index = 0;
                if (auto* queue = changes.addParameterData(idOf(p.title), index))
                    queue->addPoint(static_cast<int32>(p.frame - static_cast<long>(pos)), p.normalised, index);
            }
        b.data.numSamples = n;
        b.data.inputParameterChanges = &changes;
        processor->process(b.data);
        for (int c = 0; c < 2; ++c)
            std::copy_n(b.out.begin() + c * blockSize, n,
                        output[static_cast<std::size_t>(c)].begin() + static_cast<std::ptrdiff_t>(pos));
        b.context.projectTimeSamples += n;
    }
    return output;
}

std::uint64_t RawHost::moduleCount(const char* what)
{
    const auto count = reinterpret_cast<std::uint64_t (*)(const char*)>(dlsym(loadedModule, "QvlCount"));
    if (count == nullptr)
        throw std::runtime_error("the module keeps no counts");
    return count(what);
}

std::vector<RawHost::BlockCost> RawHost::costOfBlocks(int count, int blockSize)
{
    auto work = [] { return moduleCount("eventWork"); };
    std::vector<BlockCost> costs(static_cast<std::size_t>(count));
    Blocks b(channels, blockSize, rate);
    qvlhost::ParamChanges none;
    b.data.inputParameterChanges = &none;
    for (auto& cost : costs) {
        const std::uint64_t before = work();
        {
            AllocationScope scope;
            processor->process(b.data);
            cost.heapCalls = static_cast<int>(scope.count() + scope.freeCount());
        }
        cost.eventWork = work() - before;
    }
    return costs;
}

Vst::ParamID RawHost::idOf(const std::string& title)
{
    auto it = ids.find(title);
    if (it == ids.end())
        throw std::runtime_error("no parameter " + title);
    return it->second;
}

void RawHost::setParameter(const std::string& title, double normalised)
{
    const auto id = idOf(title);
    if (playing.load()) {
        const std::lock_guard<std::mutex> lock(changesLock);
        Steinberg::int32 index = 0;
        if (auto* queue = queued.addParameterData(id, index))
            queue->addPoint(0, normalised, index);
    }
    controller->setParamNormalized(id, normalised);
}

double RawHost::parameter(const std::string& title) { return controller->getParamNormalized(idOf(title)); }

double RawHost::plainToNormalised(const std::string& title, double plain)
{
    return controller->plainParamToNormalized(idOf(title), plain);
}

std::vector<std::uint8_t> RawHost::save()
{
    auto* stream = new VX::vst3::MemoryStream();
    std::vector<std::uint8_t> out;
    if (component->getState(stream) == kResultOk)
        out = stream->bytes();
    stream->release();
    return out;
}

bool RawHost::restore(const std::vector<std::uint8_t>& bytes)
{
    auto* stream = new VX::vst3::MemoryStream(bytes);
    const bool ok = component->setState(stream) == kResultOk;
    stream->seek(0, IBStream::kIBSeekSet, nullptr);
    controller->setComponentState(stream);

    stream->release();
    return ok;
}

double RawHost::savedValue(const std::vector<std::uint8_t>& state, const std::string& name)
{
    const auto end = std::find(state.begin(), state.end(), std::uint8_t{0});
    const auto outer = nlohmann::json::parse(state.begin(), end, nullptr, false);
    if (!outer.is_object() || !outer.contains("graph") || !outer["graph"].is_string())
        return std::nan("");
    const auto graph = nlohmann::json::parse(outer["graph"].get<std::string>(), nullptr, false);
    if (!graph.is_object() || !graph.contains(name) || !graph[name].is_object() || !graph[name].contains("value"))
        return std::nan("");
    return graph[name]["value"].get<double>();
}

} // namespace qvltest
