#include "tests/hosts/RawHost.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include <pluginterfaces/vst/ivstprocesscontext.h>

#include "plugin/vst3/MemoryStream.h"
#include "tests/support/AllocCounter.h"
#include "tools/common/FreeTrackerPort.h"

namespace qvltest {

using namespace Steinberg;

namespace {

// A message the host makes for a plug-in: its id and number attributes, which the host
// can copy (it knows its own messages only).
class HostMessage final : public Vst::IMessage, public Vst::IAttributeList {
public:
    tresult PLUGIN_API queryInterface(const TUID wanted, void** obj) override
    {
        *obj = nullptr;
        if (FUnknownPrivate::iidEqual(wanted, FUnknown_iid) || FUnknownPrivate::iidEqual(wanted, Vst::IMessage_iid))
            *obj = static_cast<Vst::IMessage*>(this);
        else if (FUnknownPrivate::iidEqual(wanted, Vst::IAttributeList_iid))
            *obj = static_cast<Vst::IAttributeList*>(this);
        else
            return kNoInterface;
        addRef();
        return kResultOk;
    }
    uint32 PLUGIN_API addRef() override { return ++refs; }
    uint32 PLUGIN_API release() override
    {
        const uint32 left = --refs;
        if (left == 0)
            delete this;
        return left;
    }
    FIDString PLUGIN_API getMessageID() override { return id.c_str(); }
    void PLUGIN_API setMessageID(FIDString to) override { id = to != nullptr ? to : ""; }
    Vst::IAttributeList* PLUGIN_API getAttributes() override { return this; }
    tresult PLUGIN_API setInt(AttrID name, int64 value) override { return put(ints, name, value); }
    tresult PLUGIN_API getInt(AttrID name, int64& value) override { return get(ints, name, value); }
    tresult PLUGIN_API setFloat(AttrID name, double value) override { return put(floats, name, value); }
    tresult PLUGIN_API getFloat(AttrID name, double& value) override { return get(floats, name, value); }
    tresult PLUGIN_API setString(AttrID, const Vst::TChar*) override { return kResultFalse; }
    tresult PLUGIN_API getString(AttrID, Vst::TChar*, uint32) override { return kResultFalse; }
    tresult PLUGIN_API setBinary(AttrID, const void*, uint32) override { return kResultFalse; }
    tresult PLUGIN_API getBinary(AttrID, const void*&, uint32&) override { return kResultFalse; }

    std::string id;
    std::map<std::string, std::int64_t> ints;
    std::map<std::string, double> floats;

private:
    template <class Map, class T> static tresult put(Map& values, AttrID name, T value)
    {
        values[name] = value;
        return kResultOk;
    }
    template <class Map, class T> static tresult get(const Map& values, AttrID name, T& value)
    {
        const auto it = values.find(name);
        if (it == values.end())
            return kResultFalse;
        value = it->second;
        return kResultTrue;
    }
    ~HostMessage() = default;
    std::atomic<uint32> refs{1};
};

class HostContext final : public Vst::IHostApplication {
public:
    explicit HostContext(bool makes) : makesMessages(makes) {}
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
    tresult PLUGIN_API createInstance(TUID cid, TUID, void** obj) override
    {
        *obj = nullptr;
        if (!makesMessages || !FUnknownPrivate::iidEqual(cid, Vst::IMessage_iid))
            return kResultFalse;
        *obj = static_cast<Vst::IMessage*>(new HostMessage());
        return kResultOk;
    }

private:
    const bool makesMessages;
};

HostContext hostContext(false), copyingHostContext(true);

// A change at the first sample of the block that takes the queue.
void addPointAtStart(qvlhost::ParamChanges& changes, Vst::ParamID id, double normalised)
{
    int32 index = 0;
    if (auto* queue = changes.addParameterData(id, index))
        queue->addPoint(0, normalised, index);
}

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
        // Head tracking that another program sends to the well-known port (a tracker, a
        // replay's busy load, a test beside this one) would reach the instances under
        // test as changes from outside.
        qvltool::useFreeHeadTrackerPort();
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

// The host's ends of a connection that copies the messages it made and delivers the
// copies once both sides are connected (and drops what it cannot copy).
struct RawHost::Copying {
    class Point final : public Vst::IConnectionPoint {
    public:
        ~Point()
        {
            for (auto* message : queue)
                message->release();
        }
        tresult PLUGIN_API queryInterface(const TUID wanted, void** obj) override
        {
            *obj = nullptr;
            if (!FUnknownPrivate::iidEqual(wanted, FUnknown_iid) &&
                !FUnknownPrivate::iidEqual(wanted, Vst::IConnectionPoint_iid))
                return kNoInterface;
            *obj = static_cast<Vst::IConnectionPoint*>(this);
            return kResultOk;
        }
        uint32 PLUGIN_API addRef() override { return 1; }
        uint32 PLUGIN_API release() override { return 1; }
        tresult PLUGIN_API connect(Vst::IConnectionPoint*) override { return kResultOk; }
        tresult PLUGIN_API disconnect(Vst::IConnectionPoint*) override { return kResultOk; }
        tresult PLUGIN_API notify(Vst::IMessage* message) override
        {
            auto* mine = dynamic_cast<HostMessage*>(message);
            if (mine == nullptr)
                return kResultFalse;
            auto* copy = new HostMessage();
            copy->id = mine->id;
            copy->ints = mine->ints;
            copy->floats = mine->floats;
            queue.push_back(copy);
            sent[copy->id] = copy->ints;
            return kResultOk;
        }
        void deliver()
        {
            for (auto* message : queue) {
                to->notify(message);
                message->release();
            }
            queue.clear();
        }
        std::map<std::string, std::int64_t> last(const std::string& id) const
        {
            const auto it = sent.find(id);
            return it != sent.end() ? it->second : std::map<std::string, std::int64_t>{};
        }
        Vst::IConnectionPoint* to = nullptr;
        std::vector<HostMessage*> queue;
        std::map<std::string, std::map<std::string, std::int64_t>> sent; // the last of each id
    };
    Point toController, toComponent;
};

RawHost::RawHost(const std::string& bundle, int numChannels, Messages messages) : channels(numChannels)
{
    HostContext* context = messages == Messages::direct ? &hostContext : &copyingHostContext;
    factory = moduleFactory(bundle);
    if (factory == nullptr)
        throw std::runtime_error("no plug-in factory");
    if (auto* f3 = query<IPluginFactory3>(factory, IPluginFactory3_iid)) {
        f3->setHostContext(context);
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
    component->initialize(context);
    controller->initialize(context);
    processor = query<Vst::IAudioProcessor>(component, Vst::IAudioProcessor_iid);
    componentPoint = query<Vst::IConnectionPoint>(component, Vst::IConnectionPoint_iid);
    controllerPoint = query<Vst::IConnectionPoint>(controller, Vst::IConnectionPoint_iid);
    if (componentPoint != nullptr && controllerPoint != nullptr) {
        if (messages != Messages::direct) {
            copying = std::make_unique<Copying>();
            copying->toController.to = controllerPoint;
            copying->toComponent.to = componentPoint;
            componentPoint->connect(&copying->toController);
            controllerPoint->connect(&copying->toComponent);
            if (messages == Messages::copiedByHost) {
                copying->toController.deliver();
                copying->toComponent.deliver();
            }
        } else {
            componentPoint->connect(controllerPoint);
            controllerPoint->connect(componentPoint);
        }
    }
    readParameterIds();
    Vst::SpeakerArrangement in = (Vst::SpeakerArrangement{1} << channels) - 1, out = Vst::SpeakerArr::kStereo;
    processor->setBusArrangements(&in, 1, &out, 1);
}

// The controller knows its parameters once it has met the processor.
void RawHost::readParameterIds()
{
    for (int32 k = 0; k < controller->getParameterCount(); ++k) {
        Vst::ParameterInfo p{};
        if (controller->getParameterInfo(k, p) != kResultOk)
            continue;
        std::string title;
        for (int c = 0; c < 128 && p.title[c] != 0; ++c)
            title += static_cast<char>(p.title[c]);
        ids[title] = p.id;
    }
}

void RawHost::deliverMessages()
{
    if (copying == nullptr)
        return;
    copying->toController.deliver();
    copying->toComponent.deliver();
    readParameterIds();
}

namespace {

// A component handler of the host's that answers the plug-in's restartComponent alone
// (owned by the host: no reference counting).
class RestartHandler : public Vst::IComponentHandler {
public:
    tresult PLUGIN_API queryInterface(const TUID wanted, void** obj) override
    {
        if (FUnknownPrivate::iidEqual(wanted, FUnknown_iid) ||
            FUnknownPrivate::iidEqual(wanted, Vst::IComponentHandler_iid)) {
            *obj = static_cast<Vst::IComponentHandler*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
    tresult PLUGIN_API beginEdit(Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API performEdit(Vst::ParamID, Vst::ParamValue) override { return kResultOk; }
    tresult PLUGIN_API endEdit(Vst::ParamID) override { return kResultOk; }

protected:
    ~RestartHandler() = default;
};

} // namespace

// The host's component handler in the latency-answering mode.
class RawHost::LatencyAnswer final : public RestartHandler {
public:
    LatencyAnswer(RawHost& h, std::vector<double> r) : host(h), rates(std::move(r)) {}
    tresult PLUGIN_API restartComponent(int32 flags) override
    {
        if ((flags & Vst::kLatencyChanged) == 0)
            return kResultOk;
        std::size_t k = 0;
        {
            // A change told before the host set up its rate (a new component tells one
            // when its buses are first arranged) can reach the plug-in's message thread
            // late: answered then, its set-ups and re-activations would race the host's
            // own, and the rate set last would be whichever came last.
            std::unique_lock<std::mutex> lock(mutex);
            setUpSeen.wait(lock, [&] { return setUp; });
            k = started++;
        }
        host.component->setActive(false);
        if (k < rates.size())
            host.setupOnly(rates[k], 512);
        host.component->setActive(true);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ++answered;
        }
        done.notify_all();
        return kResultOk;
    }

    RawHost& host;
    const std::vector<double> rates;
    std::mutex mutex;
    std::condition_variable done;
    std::size_t started = 0;
    int answered = 0;
    std::condition_variable setUpSeen;
    bool setUp = false; // the host has set up its processing

    void hostSetUp()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            setUp = true;
        }
        setUpSeen.notify_all();
    }
};

void RawHost::reactivateOnLatencyChange(std::vector<double> rates)
{
    latencyAnswer = std::make_unique<LatencyAnswer>(*this, std::move(rates));
    controller->setComponentHandler(latencyAnswer.get());
}

int RawHost::waitLatencyAnswers(int n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(latencyAnswer->mutex);
    latencyAnswer->done.wait_for(lock, timeout, [&] { return latencyAnswer->answered >= n; });
    return latencyAnswer->answered;
}

// The host's component handler that keeps the message thread in a latency change.
class RawHost::MessageHold final : public RestartHandler {
public:
    tresult PLUGIN_API restartComponent(int32 flags) override
    {
        if ((flags & Vst::kLatencyChanged) == 0)
            return kResultOk;
        std::unique_lock<std::mutex> lock(mutex);
        if (!armed)
            return kResultOk;
        armed = false;
        held = true;
        changed.notify_all();
        changed.wait(lock, [this] { return !held; });
        return kResultOk;
    }
    void letGo()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            armed = false;
            held = false;
        }
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false, held = false;
};

// The host's component handler that keeps the edits the plug-in tells it of.
class RawHost::EditLog final : public RestartHandler {
public:
    explicit EditLog(const std::map<std::string, Vst::ParamID>& known) : ids(known) {}
    tresult PLUGIN_API restartComponent(int32 flags) override
    {
        if ((flags & Vst::kParamValuesChanged) != 0)
            ++valueChanges;
        return kResultOk;
    }
    tresult PLUGIN_API performEdit(Vst::ParamID id, Vst::ParamValue value) override
    {
        std::string title;
        for (const auto& [name, known] : ids)
            if (known == id)
                title = name;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            told.push_back({title, value});
        }
        changed.notify_all();
        return kResultOk;
    }

    const std::map<std::string, Vst::ParamID> ids;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Edit> told;
    std::atomic<int> valueChanges{0};
};

void RawHost::recordEdits()
{
    editLog = std::make_unique<EditLog>(ids);
    controller->setComponentHandler(editLog.get());
}

std::vector<RawHost::Edit> RawHost::edits() const
{
    if (editLog == nullptr)
        return {};
    const std::lock_guard<std::mutex> lock(editLog->mutex);
    return editLog->told;
}

int RawHost::valueChangesTold() const { return editLog != nullptr ? editLog->valueChanges.load() : 0; }

bool RawHost::waitEdit(const std::string& title, std::chrono::milliseconds timeout)
{
    if (editLog == nullptr)
        return false;
    std::unique_lock<std::mutex> lock(editLog->mutex);
    return editLog->changed.wait_for(lock, timeout, [&] {
        return std::any_of(editLog->told.begin(), editLog->told.end(), [&](const Edit& e) { return e.title == title; });
    });
}

void RawHost::holdMessageThreadAtLatencyChange()
{
    if (messageHold == nullptr) {
        messageHold = std::make_unique<MessageHold>();
        controller->setComponentHandler(messageHold.get());
    }
    const std::lock_guard<std::mutex> lock(messageHold->mutex);
    messageHold->armed = true;
}

bool RawHost::waitMessageThreadHeld(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(messageHold->mutex);
    return messageHold->changed.wait_for(lock, timeout, [this] { return messageHold->held; });
}

void RawHost::releaseMessageThread()
{
    if (messageHold != nullptr)
        messageHold->letGo();
}

RawHost::~RawHost()
{
    releaseMessageThread();
    endStall();
    if (active)
        deactivate();
    closeEditorView();
    if (latencyAnswer != nullptr || messageHold != nullptr || editLog != nullptr)
        controller->setComponentHandler(nullptr);
    if (copying != nullptr) {
        componentPoint->disconnect(&copying->toController);
        controllerPoint->disconnect(&copying->toComponent);
    } else if (componentPoint != nullptr && controllerPoint != nullptr) {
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

bool RawHost::createEditorView()
{
    if (view == nullptr)
        view = controller->createView(Vst::ViewType::kEditor);
    return view != nullptr;
}

bool RawHost::attachEditorView(unsigned long parent)
{
    attached = createEditorView() && view->attached(reinterpret_cast<void*>(parent),
                                                    Steinberg::kPlatformTypeX11EmbedWindowID) == Steinberg::kResultOk;
    return attached;
}

void RawHost::closeEditorView()
{
    removeEditorView();
    drop(view);
}

void RawHost::removeEditorView()
{
    if (view != nullptr && attached)
        view->removed();
    attached = false;
}

void RawHost::activate(double sampleRate, int maxBlock)
{
    rate = sampleRate;
    Vst::ProcessSetup setup{offline ? Vst::kOffline : Vst::kRealtime, Vst::kSample32, maxBlock, rate};
    processor->setupProcessing(setup);
    if (latencyAnswer != nullptr)
        latencyAnswer->hostSetUp();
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
    pageFaults.assign(1 << 20, 0);
    processed = 0;
    running = true;
    blockThread = std::thread([this, blockSize, realTime] { blockLoop(blockSize, realTime); });
}

void RawHost::stopBlocks()
{
    running = false;
    releaseHeldBlock();
    holdChanged.notify_all();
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

int RawHost::setBusArrangements(std::vector<Vst::SpeakerArrangement> ins, std::vector<Vst::SpeakerArrangement> outs)
{
    return processor->setBusArrangements(ins.data(), static_cast<int32>(ins.size()), outs.data(),
                                         static_cast<int32>(outs.size()));
}

Vst::SpeakerArrangement RawHost::busArrangement(bool input, int bus)
{
    Vst::SpeakerArrangement arrangement = 0;
    processor->getBusArrangement(input ? Vst::kInput : Vst::kOutput, bus, arrangement);
    return arrangement;
}

int RawHost::setActiveOnly(bool on) { return component->setActive(on); }

int RawHost::activateBusOnly(bool input, bool on)
{
    return component->activateBus(Vst::kAudio, input ? Vst::kInput : Vst::kOutput, 0, on);
}

void RawHost::feedBlocks(std::function<float(long)> signal, std::size_t frames)
{
    feedBlocks([signal = std::move(signal)](int, long frame) { return signal(frame); }, frames);
}

void RawHost::feedBlocks(std::function<float(int, long)> signal, std::size_t frames)
{
    feed = std::move(signal);
    recorded.assign(frames, 0.0f);
}

int RawHost::setupOnly(double sampleRate, int maxBlock)
{
    Vst::ProcessSetup setup{Vst::kRealtime, Vst::kSample32, maxBlock, sampleRate};
    return processor->setupProcessing(setup);
}

std::map<std::string, std::int64_t> RawHost::messageToController(const std::string& id) const
{
    return copying != nullptr ? copying->toController.last(id) : std::map<std::string, std::int64_t>{};
}

std::map<std::string, std::int64_t> RawHost::messageToComponent(const std::string& id) const
{
    return copying != nullptr ? copying->toComponent.last(id) : std::map<std::string, std::int64_t>{};
}

namespace {
void sendTo(Vst::IConnectionPoint* point, const std::string& id, const std::map<std::string, std::int64_t>& ints)
{
    auto* message = new HostMessage();
    message->id = id;
    message->ints = ints;
    point->notify(message);
    message->release();
}
} // namespace

void RawHost::sendToController(const std::string& id, const std::map<std::string, std::int64_t>& ints)
{
    sendTo(controllerPoint, id, ints);
}

void RawHost::sendToComponent(const std::string& id, const std::map<std::string, std::int64_t>& ints)
{
    sendTo(componentPoint, id, ints);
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

std::vector<int> RawHost::pageFaultsPerBlock() const
{
    const long blocks = std::min(processed.load(), static_cast<long>(pageFaults.size()));
    return std::vector<int>(pageFaults.begin(), pageFaults.begin() + blocks);
}

namespace {
long threadMinorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// A block's parameter changes whose points of one parameter come late.
class SlowChanges final : public qvlhost::Lent<Vst::IParameterChanges> {
public:
    SlowChanges(Vst::IParameterChanges& c, Vst::ParamID id, std::chrono::milliseconds late) : changes(c), slow(id, late)
    {
    }
    int32 PLUGIN_API getParameterCount() override { return changes.getParameterCount(); }
    Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override
    {
        Vst::IParamValueQueue* queue = changes.getParameterData(index);
        if (queue == nullptr || queue->getParameterId() != slow.id)
            return queue;
        slow.queue = queue;
        return &slow;
    }
    Vst::IParamValueQueue* PLUGIN_API addParameterData(const Vst::ParamID& id, int32& index) override
    {
        return changes.addParameterData(id, index);
    }

private:
    struct Queue final : qvlhost::Lent<Vst::IParamValueQueue> {
        Queue(Vst::ParamID i, std::chrono::milliseconds l) : id(i), late(l) {}
        Vst::ParamID PLUGIN_API getParameterId() override { return id; }
        int32 PLUGIN_API getPointCount() override { return queue->getPointCount(); }
        tresult PLUGIN_API getPoint(int32 index, int32& offset, Vst::ParamValue& value) override
        {
            std::this_thread::sleep_for(late);
            return queue->getPoint(index, offset, value);
        }
        tresult PLUGIN_API addPoint(int32 offset, Vst::ParamValue value, int32& index) override
        {
            return queue->addPoint(offset, value, index);
        }
        const Vst::ParamID id;
        const std::chrono::milliseconds late;
        Vst::IParamValueQueue* queue = nullptr;
    };
    Vst::IParameterChanges& changes;
    Queue slow;
};
} // namespace

namespace {

// A block's parameter changes that let the host give its controller values again once
// the plug-in first looks at them (inside its process call).
class FirstLook final : public qvlhost::Lent<Vst::IParameterChanges> {
public:
    FirstLook(Vst::IParameterChanges& c, std::unique_lock<std::mutex>& l) : changes(c), taking(l) {}
    int32 PLUGIN_API getParameterCount() override
    {
        looked();
        return changes.getParameterCount();
    }
    Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override
    {
        looked();
        return changes.getParameterData(index);
    }
    Vst::IParamValueQueue* PLUGIN_API addParameterData(const Vst::ParamID& id, int32& index) override
    {
        looked();
        return changes.addParameterData(id, index);
    }

private:
    void looked() noexcept
    {
        if (taking.owns_lock())
            taking.unlock();
    }
    Vst::IParameterChanges& changes;
    std::unique_lock<std::mutex>& taking;
};

} // namespace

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

double RawHost::reactivateOnBlockThread(double newRate)
{
    std::unique_lock<std::mutex> lock(holdLock);
    reactivateArmed = true;
    reactivationRate = newRate;
    reactivationMs = -1.0;
    holdChanged.wait(lock, [this] { return !reactivateArmed || !running.load(); });
    return reactivationMs;
}

void RawHost::reactivateIfAsked()
{
    double newRate = 0.0;
    {
        const std::lock_guard<std::mutex> lock(holdLock);
        if (!reactivateArmed)
            return;
        newRate = reactivationRate;
    }
    component->setActive(false);
    if (newRate > 0.0)
        setupOnly(newRate, 512);
    const auto start = std::chrono::steady_clock::now();
    component->setActive(true);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    {
        const std::lock_guard<std::mutex> lock(holdLock);
        reactivationMs = ms;
        reactivateArmed = false;
    }
    holdChanged.notify_all();
}

void RawHost::blockLoop(int blockSize, bool realTime)
{
    if (realTimeBlocks) {
        sched_param param{};
        param.sched_priority = 40;
        realTimeGranted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(blockSize / rate));
    auto due = std::chrono::steady_clock::now();
    Blocks b(channels, blockSize, rate);
    auto& data = b.data;
    auto& context = b.context;
    std::uint32_t noise = 1;
    while (running.load()) {
        context.state = playing.load() ? Vst::ProcessContext::kPlaying : 0;
        bool holdThis = false;
        // The block's changes are taken as its process call begins: the host gives its
        // controller no value in between (setParameter waits), unless the block is held.
        std::unique_lock<std::mutex> taking(changesLock);
        delivering = queued;
        queued.clear();
        std::swap(holdThis, holdTaker);
        {
            // Held right after taking its changes, when asked to.
            std::unique_lock<std::mutex> lock(holdLock);
            if (holdArmed || holdThis) {
                taking.unlock();
                holdArmed = false;
                held = true;
                holdChanged.notify_all();
                holdChanged.wait(lock, [this] { return !held || !running.load(); });
            }
        }
        reactivateIfAsked();
        for (const auto id : everyBlockIds)
            if (const double v = everyBlockValue(processed.load()); !std::isnan(v))
                addPointAtStart(delivering, id, v);
        SlowChanges slowChanges(delivering, slowId, slowBy);
        FirstLook look(slowBy.count() > 0 ? static_cast<Vst::IParameterChanges&>(slowChanges) : delivering, taking);
        data.inputParameterChanges = &look;
        if (hostile.load())
            for (auto& v : b.in) {
                noise = noise * 1664525u + 1013904223u;
                v = static_cast<float>(noise >> 8) / 16777216.0f - 0.5f;
            }
        const long firstFrame = processed.load() * blockSize;
        if (feed)
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < blockSize; ++i)
                    b.in[static_cast<std::size_t>(c * blockSize + i)] = feed(c, firstFrame + i);
        int count = 0;
        const long faultsBefore = threadMinorFaults();
        {
            AllocationScope scope;
            processor->process(data);
            count = static_cast<int>(scope.count() + scope.freeCount());
        }
        if (taking.owns_lock())
            taking.unlock();
        const long faults = threadMinorFaults() - faultsBefore;
        for (int i = 0; i < blockSize && static_cast<std::size_t>(firstFrame + i) < recorded.size(); ++i)
            recorded[static_cast<std::size_t>(firstFrame + i)] = b.out[static_cast<std::size_t>(i)];
        const long k = processed.load();
        if (k < static_cast<long>(allocations.size())) {
            allocations[static_cast<std::size_t>(k)] = count;
            pageFaults[static_cast<std::size_t>(k)] = static_cast<int>(faults);
        }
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

namespace {

// A block's parameter changes that keep the block inside process() from the plug-in's
// first look at them until let go.
class HeldChanges final : public qvlhost::Lent<Vst::IParameterChanges> {
public:
    int32 PLUGIN_API getParameterCount() override
    {
        std::unique_lock<std::mutex> lock(m);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
        return 0;
    }
    Vst::IParamValueQueue* PLUGIN_API getParameterData(int32) override { return nullptr; }
    Vst::IParamValueQueue* PLUGIN_API addParameterData(const Vst::ParamID&, int32&) override { return nullptr; }
    void waitInside()
    {
        std::unique_lock<std::mutex> lock(m);
        changed.wait(lock, [this] { return inside; });
    }
    void letGo()
    {
        const std::lock_guard<std::mutex> lock(m);
        released = true;
        changed.notify_all();
    }

private:
    std::mutex m;
    std::condition_variable changed;
    bool inside = false, released = false;
};

// Set once by one thread, awaited by another.
class Event {
public:
    void set()
    {
        const std::lock_guard<std::mutex> lock(m);
        done = true;
        changed.notify_all();
    }
    bool wait(std::chrono::milliseconds patience)
    {
        std::unique_lock<std::mutex> lock(m);
        return changed.wait_for(lock, patience, [this] { return done; });
    }
    bool isSet()
    {
        const std::lock_guard<std::mutex> lock(m);
        return done;
    }

private:
    std::mutex m;
    std::condition_variable changed;
    bool done = false;
};

} // namespace

struct RawHost::Stall {
    HeldChanges inside;
    std::thread thread;
};

void RawHost::stallBlock()
{
    stall = std::make_unique<Stall>();
    stall->thread = std::thread([this] {
        Blocks b(channels, 256, rate);
        b.data.inputParameterChanges = &stall->inside;
        processor->process(b.data);
    });
    stall->inside.waitInside();
}

void RawHost::endStall()
{
    if (stall == nullptr)
        return;
    stall->inside.letGo();
    stall->thread.join();
    stall.reset();
}

bool RawHost::setProcessingReturnsDuringSetActive(std::chrono::milliseconds patience)
{
    HeldChanges insideBlock;
    Event activating, activated, stopped;
    std::thread pool([&] {
        Blocks b(channels, 256, rate);
        b.data.inputParameterChanges = &insideBlock;
        processor->process(b.data);
    });
    insideBlock.waitInside();
    std::thread main([&] {
        activating.set();
        component->setActive(true);
        activated.set();
    });
    activating.wait(std::chrono::hours(1));
    std::thread processing([&] {
        processor->setProcessing(false);
        stopped.set();
    });
    const bool returned = stopped.wait(patience);
    const bool whileUnderWay = returned && !activated.isSet();
    insideBlock.letGo();
    pool.join();
    main.join();
    processing.join();
    return whileUnderWay;
}

std::vector<std::vector<float>> RawHost::render(const std::vector<std::vector<float>>& input, int blockSize,
                                                const std::vector<Point>& points)
{
    const std::size_t frames = input.empty() ? 0 : input[0].size();
    std::vector<std::vector<float>> output(2, std::vector<float>(frames, 0.0f));
    Blocks b(channels, blockSize, rate);
    b.context.state = Vst::ProcessContext::kPlaying;
    b.data.processMode = offline ? Vst::kOffline : Vst::kRealtime;
    qvlhost::ParamChanges changes;
    lastRenderHeapCalls = 0;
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
        {
            AllocationScope scope;
            processor->process(b.data);
            lastRenderHeapCalls += scope.count() + scope.freeCount();
        }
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
    if (!playing.load()) {
        controller->setParamNormalized(id, normalised);
        return;
    }
    // Given to the controller with no block between taking its changes and beginning.
    const std::lock_guard<std::mutex> lock(changesLock);
    addPointAtStart(queued, id, normalised);
    controller->setParamNormalized(id, normalised);
}

void RawHost::setOnControllerOnly(const std::string& title, double normalised)
{
    controller->setParamNormalized(idOf(title), normalised);
}

void RawHost::automate(const std::string& title, double normalised)
{
    const auto id = idOf(title);
    const std::lock_guard<std::mutex> lock(changesLock);
    addPointAtStart(queued, id, normalised);
}

void RawHost::automateEveryBlock(std::vector<std::string> titles, std::function<double(long)> valueAt)
{
    everyBlockIds.clear();
    for (const auto& t : titles)
        everyBlockIds.push_back(idOf(t));
    everyBlockValue = std::move(valueAt);
}

void RawHost::slowPoints(const std::string& title, std::chrono::milliseconds late)
{
    slowId = idOf(title);
    slowBy = late;
}

void RawHost::holdBlockTaking(const std::string& title, double normalised)
{
    const auto id = idOf(title);
    {
        const std::lock_guard<std::mutex> lock(changesLock);
        addPointAtStart(queued, id, normalised);
        holdTaker = true;
    }
    controller->setParamNormalized(id, normalised);
}

void RawHost::passHeldBlockHoldNext()
{
    {
        const std::lock_guard<std::mutex> lock(holdLock);
        held = false;
        holdArmed = true;
    }
    holdChanged.notify_all();
}

void RawHost::chooseProgram(int index)
{
    const auto id = idOf("Program");
    for (int32 k = 0; k < controller->getParameterCount(); ++k) {
        Vst::ParameterInfo p{};
        if (controller->getParameterInfo(k, p) == kResultOk && p.id == id && p.stepCount > 0) {
            controller->setParamNormalized(id, static_cast<double>(index) / p.stepCount);
            return;
        }
    }
    throw std::runtime_error("no program list");
}

double RawHost::parameter(const std::string& title) { return controller->getParamNormalized(idOf(title)); }

std::vector<std::pair<std::string, int>> RawHost::steppedParameters()
{
    std::vector<std::pair<std::string, int>> stepped;
    for (int32 k = 0; k < controller->getParameterCount(); ++k) {
        Vst::ParameterInfo p{};
        if (controller->getParameterInfo(k, p) != kResultOk || p.stepCount <= 0)
            continue;
        for (const auto& [title, id] : ids)
            if (id == p.id)
                stepped.emplace_back(title, p.stepCount);
    }
    return stepped;
}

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

std::vector<std::uint8_t> RawHost::saveAsHostsDo()
{
    auto state = save();
    auto* stream = new VX::vst3::MemoryStream();
    controller->getState(stream);
    stream->release();
    return state;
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
