// The raw host's context and module: the host application it gives the plug-in, the
// module it loads, the instance it makes and connects, and the messages it carries
// between the component and the controller.
#include "tests/hosts/RawHostContext.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "tests/hosts/RawHostBlocks.h"
#include "tests/hosts/RawHostHandlers.h"
#include "tools/common/FreeTrackerPort.h"

namespace qvltest {

using namespace Steinberg;
using rawhost::drop;
using rawhost::HostMessage;
using rawhost::query;

namespace {

// The host application the plug-in sees. Its objects are static, so the reference counts are fixed
// at 1 and release destroys nothing.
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
    // Widens the name character by character to the 16-bit text VST 3 uses. Its 14 characters and
    // the closing 0 fit the 128 places of a String128.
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
        // Creates messages and nothing else, and those only in the context made for it; any other
        // request leaves the pointer null.
        if (!makesMessages || !FUnknownPrivate::iidEqual(cid, Vst::IMessage_iid))
            return kResultFalse;
        *obj = static_cast<Vst::IMessage*>(new HostMessage());
        return kResultOk;
    }

private:
    const bool makesMessages;
};

// The constructor picks one by message mode. They are static because the module outlives each
// RawHost and may keep the pointer it was given.
HostContext hostContext(false), copyingHostContext(true);

// The handle moduleCount looks its symbol up in; null until the first RawHost has loaded the
// module.
void* loadedModule = nullptr;

// The module stays loaded for the rest of the process, as hosts keep it.
IPluginFactory* moduleFactory(const std::string& bundle)
{
    // The static runs its initialiser once, so the first bundle path decides and later calls get
    // the same module whatever path they pass. If loading throws, the next call tries again.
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
        // RTLD_NOW makes missing symbols fail here and not in the middle of a test. RTLD_LOCAL
        // keeps the module's symbols out of the global scope, so they are looked up through the
        // handle.
        void* h = dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr)
            throw std::runtime_error(std::string("cannot load the module: ") + dlerror());
        // VST 3 modules on Linux expect ModuleEntry, with the library handle, before the factory
        // is asked for.
        if (auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(h, "ModuleEntry")))
            entry(h);
        return h;
    }();
    auto get = reinterpret_cast<IPluginFactory*(PLUGIN_API*)()>(dlsym(handle, "GetPluginFactory"));
    return get != nullptr ? get() : nullptr;
}

} // namespace

// Brings a plug-in up in the order a host does: factory, context, both objects, initialize,
// connection, then parameter ids and bus layout. Throws when the factory, the component or the
// controller is missing.
RawHost::RawHost(const std::string& bundle, int numChannels, Messages messages) : channels(numChannels)
{
    HostContext* context = messages == Messages::direct ? &hostContext : &copyingHostContext;
    factory = moduleFactory(bundle);
    if (factory == nullptr)
        throw std::runtime_error("no plug-in factory");
    // The context goes to the factory before any class is created. An older factory without this
    // interface is simply not given one.
    if (auto* f3 = query<IPluginFactory3>(factory, IPluginFactory3_iid)) {
        f3->setHostContext(context);
        f3->release();
    }
    // Expects one class of each category; a further one would replace the pointer taken before.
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
        // Puts a carrier between the two sides, so each is connected to the carrier and not to its
        // peer. With copiedByHost, what was sent while connecting is delivered right here; the
        // other copying modes leave it for deliverMessages.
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
    // Sets one speaker bit per input channel: 4 channels give (1 << 4) - 1 = 15, the four lowest
    // bits.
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
        // The bound of 128 covers a title that fills its array without a closing 0. Each character
        // is cut to one byte, so plain ASCII titles are expected. Of two parameters with one
        // title, the later id stays in the map.
        for (int c = 0; c < 128 && p.title[c] != 0; ++c)
            title += static_cast<char>(p.title[c]);
        ids[title] = p.id;
    }
}

// The ids are read again afterwards because the controller may learn its parameters from these
// messages. Does nothing when the two sides are connected directly.
void RawHost::deliverMessages()
{
    if (copying == nullptr)
        return;
    copying->toController.deliver();
    copying->toComponent.deliver();
    readParameterIds();
}

// Applies to messages on their way to the controller; those to the component stay as they are.
void RawHost::dropHeldMessages(const std::string& id)
{
    if (copying != nullptr)
        copying->toController.drop(id);
}

// Undoes the constructor from the outside in. A stalled block must leave process() before
// deactivation, and the editor closes while its controller still works.
RawHost::~RawHost()
{
    releaseMessageThread();
    endStall();
    if (active)
        deactivate();
    closeEditorView();
    // Takes the handler away from the controller before the members behind it are destroyed.
    if (latencyAnswer != nullptr || messageHold != nullptr || editLog != nullptr)
        controller->setComponentHandler(nullptr);
    // Each side must be disconnected from the very object it was connected to: the carrier in the
    // copying modes, its peer otherwise.
    if (copying != nullptr) {
        componentPoint->disconnect(&copying->toController);
        controllerPoint->disconnect(&copying->toComponent);
    } else if (componentPoint != nullptr && controllerPoint != nullptr) {
        componentPoint->disconnect(controllerPoint);
        controllerPoint->disconnect(componentPoint);
    }
    // The extra interfaces are dropped before terminate, while the component and controller keep
    // their main references until after it.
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

// Gives an empty map in direct mode, where no carrier sees the messages.
std::map<std::string, std::int64_t> RawHost::messageToController(const std::string& id) const
{
    return copying != nullptr ? copying->toController.last(id) : std::map<std::string, std::int64_t>{};
}

std::map<std::string, std::int64_t> RawHost::messageToComponent(const std::string& id) const
{
    return copying != nullptr ? copying->toComponent.last(id) : std::map<std::string, std::int64_t>{};
}

namespace {
// Calls notify straight on the receiver, so the message skips the carrier and arrives before this
// returns, in any mode. The host then gives up its own reference; a receiver that keeps the
// message must add one.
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

// Needs a RawHost to have been made before, as that loads the module. Throws when the module
// doesn't export QvlCount.
std::uint64_t RawHost::moduleCount(const char* what)
{
    const auto count = reinterpret_cast<std::uint64_t (*)(const char*)>(dlsym(loadedModule, "QvlCount"));
    if (count == nullptr)
        throw std::runtime_error("the module keeps no counts");
    return count(what);
}

} // namespace qvltest
