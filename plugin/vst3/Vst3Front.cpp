// The module's VST3 entry point: a thin layer in front of the framework's VST3 client.
//
// The framework's factory is built under another name (see plugin/CMakeLists.txt);
// GetPluginFactory here wraps it and hands hosts an audio component of ours that
// forwards every call to the framework's component, except that it
//  - gives process() exactly the channels agreed for each bus: hosts that deliver more
//    channel buffers than the arrangement they set (Ardour 7 delivers the 32 it scanned
//    to a 6-channel track) or fewer, or null buffers, would otherwise get a cleared
//    input from the framework; missing channels are silent, surplus ones are dropped
//    (and surplus outputs cleared);
//  - checks every saved state a host restores before the framework reads it, and
//    refuses a damaged one with one line on the standard error stream;
//  - reports the program-change parameter as the list it is (edit controller);
//  - tells the host seam the name the host gives for itself (IHostApplication), by
//    which the plug-in knows how the host fills a multichannel bus.
// The process path only rearranges pointers into buffers made at setupProcessing and
// setActive; it allocates nothing.
#undef GetPluginFactory

#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstunits.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "plugin/HostApplication.h"
#include "plugin/StateFraming.h"
#include "plugin/vst3/MemoryStream.h"
#include "plugin/vst3/RefCount.h"

extern "C" Steinberg::IPluginFactory* PLUGIN_API juceGetPluginFactory();

namespace VX::vst3 {
namespace {

using namespace Steinberg;
using Vst::AudioBusBuffers;
using Vst::ProcessData;

bool sameIid(const TUID a, const TUID b) { return FUnknownPrivate::iidEqual(a, b); }

int countSpeakers(Vst::SpeakerArrangement arr)
{
    int n = 0;
    for (; arr != 0; arr &= arr - 1)
        ++n;
    return n;
}

template <class Interface>
Interface* queryFrom(FUnknown* object, const TUID iid)
{
    void* out = nullptr;
    if (object != nullptr && object->queryInterface(iid, &out) == kResultOk)
        return static_cast<Interface*>(out);
    return nullptr;
}

template <class Interface>
void releaseIf(Interface*& p)
{
    if (p != nullptr)
        p->release();
    p = nullptr;
}

// Tells the host seam the host application's name, when the context is one.
void rememberHostApplication(FUnknown* context)
{
    auto* application = queryFrom<Vst::IHostApplication>(context, Vst::IHostApplication_iid);
    if (application == nullptr)
        return;
    Vst::String128 name{};
    if (application->getName(name) == kResultOk) {
        name[127] = 0;
        std::string utf8;
        for (int i = 0; i < 128 && name[i] != 0; ++i) {
            const auto c = static_cast<std::uint32_t>(name[i]);
            // Names are plain text: surrogate pairs come out as U+FFFD each.
            const std::uint32_t code = c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c;
            if (code < 0x80) {
                utf8 += static_cast<char>(code);
            } else if (code < 0x800) {
                utf8 += static_cast<char>(0xC0 | (code >> 6));
                utf8 += static_cast<char>(0x80 | (code & 0x3F));
            } else {
                utf8 += static_cast<char>(0xE0 | (code >> 12));
                utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                utf8 += static_cast<char>(0x80 | (code & 0x3F));
            }
        }
        VX::setHostApplicationName(std::move(utf8));
    }
    application->release();
}

// One direction's buses as the process call hands them on.
struct BusSide {
    std::vector<int> agreed;          // channels agreed per bus (arrangement)
    std::vector<bool> active;         // bus activated by the host
    std::vector<AudioBusBuffers> buses;
    std::vector<void*> pointers;      // per bus, agreed entries
    std::vector<int> offsets;         // where each bus's pointers start
    int totalChannels() const
    {
        int n = 0;
        for (int a : agreed)
            n += a;
        return n;
    }
};

// Answers a queryInterface from a list of the interfaces a wrapper offers (null where
// the framework's object lacks it); anything else (the framework's own private
// interfaces among them) is asked of the framework's object.
struct Offer {
    const char* iid;
    void* object;
};

template <class Self>
tresult offerOrForward(Self& self, FUnknown* inner, const TUID iid, void** obj, std::initializer_list<Offer> offers)
{
    if (obj == nullptr)
        return kInvalidArgument;
    *obj = nullptr;
    for (const auto& o : offers)
        if (o.object != nullptr && sameIid(iid, o.iid)) {
            *obj = o.object;
            self.addRef();
            return kResultOk;
        }
    return inner->queryInterface(iid, obj);
}

// Forwarding of the interfaces that the component and the controller both pass on.
class ForwardUnitInfo : public Vst::IUnitInfo {
public:
    int32 PLUGIN_API getUnitCount() override { return units->getUnitCount(); }
    tresult PLUGIN_API getUnitInfo(int32 i, Vst::UnitInfo& info) override { return units->getUnitInfo(i, info); }
    int32 PLUGIN_API getProgramListCount() override { return units->getProgramListCount(); }
    tresult PLUGIN_API getProgramListInfo(int32 i, Vst::ProgramListInfo& info) override
    {
        return units->getProgramListInfo(i, info);
    }
    tresult PLUGIN_API getProgramName(Vst::ProgramListID list, int32 i, Vst::String128 name) override
    {
        return units->getProgramName(list, i, name);
    }
    tresult PLUGIN_API getProgramInfo(Vst::ProgramListID list, int32 i, Vst::CString attr, Vst::String128 value) override
    {
        return units->getProgramInfo(list, i, attr, value);
    }
    tresult PLUGIN_API hasProgramPitchNames(Vst::ProgramListID list, int32 i) override
    {
        return units->hasProgramPitchNames(list, i);
    }
    tresult PLUGIN_API getProgramPitchName(Vst::ProgramListID list, int32 i, int16 pitch, Vst::String128 name) override
    {
        return units->getProgramPitchName(list, i, pitch, name);
    }
    Vst::UnitID PLUGIN_API getSelectedUnit() override { return units->getSelectedUnit(); }
    tresult PLUGIN_API selectUnit(Vst::UnitID id) override { return units->selectUnit(id); }
    tresult PLUGIN_API getUnitByBus(Vst::MediaType type, Vst::BusDirection dir, int32 bus, int32 channel,
                                    Vst::UnitID& unit) override
    {
        return units->getUnitByBus(type, dir, bus, channel, unit);
    }
    tresult PLUGIN_API setUnitProgramData(int32 list, int32 i, IBStream* data) override
    {
        return units->setUnitProgramData(list, i, data);
    }

protected:
    Vst::IUnitInfo* units = nullptr;
};

class ForwardConnection : public Vst::IConnectionPoint {
public:
    tresult PLUGIN_API connect(Vst::IConnectionPoint* other) override { return connection->connect(other); }
    tresult PLUGIN_API disconnect(Vst::IConnectionPoint* other) override { return connection->disconnect(other); }
    tresult PLUGIN_API notify(Vst::IMessage* message) override { return connection->notify(message); }

protected:
    Vst::IConnectionPoint* connection = nullptr;
};

class Component final : public Vst::IComponent,
                        public Vst::IAudioProcessor,
                        public ForwardConnection,
                        public Vst::IProcessContextRequirements,
                        public ForwardUnitInfo {
public:
    explicit Component(FUnknown* inner)
    {
        innerUnknown = inner;
        innerUnknown->addRef();
        component = queryFrom<Vst::IComponent>(inner, Vst::IComponent_iid);
        processor = queryFrom<Vst::IAudioProcessor>(inner, Vst::IAudioProcessor_iid);
        connection = queryFrom<Vst::IConnectionPoint>(inner, Vst::IConnectionPoint_iid);
        requirements = queryFrom<Vst::IProcessContextRequirements>(inner, Vst::IProcessContextRequirements_iid);
        units = queryFrom<Vst::IUnitInfo>(inner, Vst::IUnitInfo_iid);
    }

    bool isComplete() const { return component != nullptr && processor != nullptr; }

    // FUnknown
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        void* self = static_cast<Vst::IComponent*>(this);
        return offerOrForward(
            *this, innerUnknown, iid, obj,
            {{FUnknown_iid, self},
             {IPluginBase_iid, self},
             {Vst::IComponent_iid, self},
             {Vst::IAudioProcessor_iid, processor ? static_cast<Vst::IAudioProcessor*>(this) : nullptr},
             {Vst::IConnectionPoint_iid, connection ? static_cast<Vst::IConnectionPoint*>(this) : nullptr},
             {Vst::IProcessContextRequirements_iid,
              requirements ? static_cast<Vst::IProcessContextRequirements*>(this) : nullptr},
             {Vst::IUnitInfo_iid, units ? static_cast<Vst::IUnitInfo*>(this) : nullptr}});
    }
    uint32 PLUGIN_API addRef() override { return refs.add(); }
    uint32 PLUGIN_API release() override { return refs.drop(this); }

    // IPluginBase
    tresult PLUGIN_API initialize(FUnknown* context) override
    {
        rememberHostApplication(context);
        const tresult r = component->initialize(context);
        if (r == kResultOk)
            readBuses();
        return r;
    }
    tresult PLUGIN_API terminate() override { return component->terminate(); }

    // IComponent
    tresult PLUGIN_API getControllerClassId(TUID classId) override { return component->getControllerClassId(classId); }
    tresult PLUGIN_API setIoMode(Vst::IoMode mode) override { return component->setIoMode(mode); }
    int32 PLUGIN_API getBusCount(Vst::MediaType type, Vst::BusDirection dir) override
    {
        return component->getBusCount(type, dir);
    }
    tresult PLUGIN_API getBusInfo(Vst::MediaType type, Vst::BusDirection dir, int32 index, Vst::BusInfo& bus) override
    {
        return component->getBusInfo(type, dir, index, bus);
    }
    tresult PLUGIN_API getRoutingInfo(Vst::RoutingInfo& in, Vst::RoutingInfo& out) override
    {
        return component->getRoutingInfo(in, out);
    }
    tresult PLUGIN_API activateBus(Vst::MediaType type, Vst::BusDirection dir, int32 index, TBool state) override
    {
        const tresult r = component->activateBus(type, dir, index, state);
        if (r == kResultOk && type == Vst::kAudio) {
            auto& side = dir == Vst::kInput ? inputs : outputs;
            if (index >= 0 && index < static_cast<int32>(side.active.size()))
                side.active[static_cast<std::size_t>(index)] = state != 0;
        }
        return r;
    }
    tresult PLUGIN_API setActive(TBool state) override
    {
        if (state != 0)
            prepareBuffers();
        return component->setActive(state);
    }
    tresult PLUGIN_API setState(IBStream* state) override
    {
        if (state == nullptr)
            return kInvalidArgument;
        std::vector<std::uint8_t> bytes;
        if (!readAll(*state, bytes)) {
            std::fprintf(stderr, "Quenvale Zuzuzor: a saved state was refused: it could not be read\n");
            return kResultFalse;
        }
        const auto check = checkStateFraming(bytes.data(), bytes.size());
        if (!check.ok) {
            std::fprintf(stderr, "Quenvale Zuzuzor: a saved state was refused: %s\n", check.reason.c_str());
            return kResultFalse;
        }
        auto* copy = new MemoryStream(std::move(bytes));
        const tresult r = component->setState(copy);
        copy->release();
        return r;
    }
    tresult PLUGIN_API getState(IBStream* state) override { return component->getState(state); }

    // IAudioProcessor
    tresult PLUGIN_API setBusArrangements(Vst::SpeakerArrangement* ins, int32 numIns, Vst::SpeakerArrangement* outs,
                                          int32 numOuts) override
    {
        const tresult r = processor->setBusArrangements(ins, numIns, outs, numOuts);
        readArrangements();
        return r;
    }
    tresult PLUGIN_API getBusArrangement(Vst::BusDirection dir, int32 index, Vst::SpeakerArrangement& arr) override
    {
        return processor->getBusArrangement(dir, index, arr);
    }
    tresult PLUGIN_API canProcessSampleSize(int32 size) override { return processor->canProcessSampleSize(size); }
    uint32 PLUGIN_API getLatencySamples() override { return processor->getLatencySamples(); }
    tresult PLUGIN_API setupProcessing(Vst::ProcessSetup& setup) override
    {
        const tresult r = processor->setupProcessing(setup);
        if (r == kResultOk)
            maxSamples = std::max(0, setup.maxSamplesPerBlock);
        return r;
    }
    tresult PLUGIN_API setProcessing(TBool state) override { return processor->setProcessing(state); }
    uint32 PLUGIN_API getTailSamples() override { return processor->getTailSamples(); }

    tresult PLUGIN_API process(ProcessData& data) override
    {
        if (!needsFix(data))
            return processor->process(data);
        ProcessData fixed = data;
        fixed.numInputs = static_cast<int32>(inputs.agreed.size());
        fixed.numOutputs = static_cast<int32>(outputs.agreed.size());
        fixed.inputs = inputs.buses.data();
        fixed.outputs = outputs.buses.data();
        const bool wide = data.symbolicSampleSize == Vst::kSample64;
        const std::size_t bytes = static_cast<std::size_t>(data.numSamples) * (wide ? sizeof(double) : sizeof(float));
        std::memset(silence.data(), 0, bytes);
        arrange(inputs, data.inputs, data.numInputs, silence.data(), 0, bytes);
        arrange(outputs, data.outputs, data.numOutputs, scratch.data(), scratchStride, bytes);
        const tresult r = processor->process(fixed);
        clearSurplusOutputs(data, bytes);
        return r;
    }

    // IProcessContextRequirements
    uint32 PLUGIN_API getProcessContextRequirements() override { return requirements->getProcessContextRequirements(); }

private:
    friend class VX::vst3::RefCount;
    ~Component()
    {
        releaseIf(units);
        releaseIf(requirements);
        releaseIf(connection);
        releaseIf(processor);
        releaseIf(component);
        releaseIf(innerUnknown);
    }

    static bool readAll(IBStream& stream, std::vector<std::uint8_t>& out)
    {
        if (stream.seek(0, IBStream::kIBSeekSet, nullptr) != kResultTrue)
            return false;
        constexpr int32 chunk = 65536;
        constexpr std::size_t limit = std::size_t{256} << 20; // far above any state of ours
        for (;;) {
            const std::size_t at = out.size();
            out.resize(at + chunk);
            int32 got = 0;
            const tresult r = stream.read(out.data() + at, chunk, &got);
            got = std::clamp<int32>(got, 0, chunk);
            out.resize(at + static_cast<std::size_t>(got));
            if (r != kResultOk || got == 0)
                break;
            if (out.size() > limit)
                return false;
        }
        return !out.empty();
    }

    void readBuses()
    {
        for (auto dir : {Vst::kInput, Vst::kOutput}) {
            auto& side = dir == Vst::kInput ? inputs : outputs;
            const int32 n = std::max<int32>(0, component->getBusCount(Vst::kAudio, dir));
            side.agreed.assign(static_cast<std::size_t>(n), 0);
            side.active.assign(static_cast<std::size_t>(n), false);
            for (int32 i = 0; i < n; ++i) {
                Vst::BusInfo info{};
                if (component->getBusInfo(Vst::kAudio, dir, i, info) == kResultOk)
                    side.active[static_cast<std::size_t>(i)] = (info.flags & Vst::BusInfo::kDefaultActive) != 0;
            }
        }
        readArrangements();
    }

    void readArrangements()
    {
        for (auto dir : {Vst::kInput, Vst::kOutput}) {
            auto& side = dir == Vst::kInput ? inputs : outputs;
            for (std::size_t i = 0; i < side.agreed.size(); ++i) {
                Vst::SpeakerArrangement arr = 0;
                side.agreed[i] = processor->getBusArrangement(dir, static_cast<int32>(i), arr) == kResultOk
                                     ? countSpeakers(arr)
                                     : 0;
            }
        }
    }

    void prepareBuffers()
    {
        readArrangements();
        for (auto* side : {&inputs, &outputs}) {
            side->buses.assign(side->agreed.size(), AudioBusBuffers{});
            side->offsets.assign(side->agreed.size(), 0);
            int at = 0;
            for (std::size_t i = 0; i < side->agreed.size(); ++i) {
                side->offsets[i] = at;
                at += side->agreed[i];
            }
            side->pointers.assign(static_cast<std::size_t>(std::max(at, 1)), nullptr);
        }
        // Room for double samples, whichever size the host chose.
        scratchStride = static_cast<std::size_t>(std::max(maxSamples, 1)) * sizeof(double);
        silence.assign(scratchStride, 0);
        scratch.assign(scratchStride * static_cast<std::size_t>(std::max(outputs.totalChannels(), 1)), 0);
    }

    bool busIsOff(const BusSide& side, std::size_t i) const { return !side.active[i]; }

    bool sideNeedsFix(const BusSide& side, const AudioBusBuffers* buses, int32 numBuses) const
    {
        if (numBuses != static_cast<int32>(side.agreed.size()) || (numBuses > 0 && buses == nullptr))
            return true;
        for (std::size_t i = 0; i < side.agreed.size(); ++i) {
            if (busIsOff(side, i))
                continue;
            const auto& b = buses[i];
            if (b.numChannels != side.agreed[i] || b.channelBuffers32 == nullptr)
                return true;
            for (int32 c = 0; c < b.numChannels; ++c)
                if (b.channelBuffers32[c] == nullptr)
                    return true;
        }
        return false;
    }

    bool needsFix(const ProcessData& data) const
    {
        if (data.numSamples <= 0 || data.numSamples > maxSamples || inputs.buses.size() != inputs.agreed.size()
            || outputs.buses.size() != outputs.agreed.size())
            return false; // nothing to render, or not prepared: the framework's own checks apply
        return sideNeedsFix(inputs, data.inputs, data.numInputs) || sideNeedsFix(outputs, data.outputs, data.numOutputs);
    }

    // Fills side.buses from the host's buses: the agreed number of channels per bus,
    // host buffers where there are any, else the given fill (silence for inputs, a
    // scratch channel each for outputs).
    void arrange(BusSide& side, const AudioBusBuffers* host, int32 numHost, std::uint8_t* fill, std::size_t stride,
                 std::size_t bytes)
    {
        int scratchIndex = 0;
        for (std::size_t i = 0; i < side.agreed.size(); ++i) {
            auto& bus = side.buses[i];
            const int agreed = busIsOff(side, i) ? 0 : side.agreed[i];
            void** ptrs = side.pointers.data() + side.offsets[i];
            const AudioBusBuffers* h = (host != nullptr && static_cast<int32>(i) < numHost) ? &host[i] : nullptr;
            const int delivered = (h != nullptr && h->channelBuffers32 != nullptr) ? h->numChannels : 0;
            for (int c = 0; c < agreed; ++c) {
                void* p = c < delivered ? static_cast<void*>(h->channelBuffers32[c]) : nullptr;
                if (p == nullptr) {
                    p = fill + stride * static_cast<std::size_t>(scratchIndex++);
                    if (stride != 0)
                        std::memset(p, 0, bytes);
                }
                ptrs[c] = p;
            }
            bus.numChannels = agreed;
            bus.silenceFlags = h != nullptr ? h->silenceFlags : ~uint64{0};
            bus.channelBuffers32 = reinterpret_cast<Vst::Sample32**>(ptrs);
        }
    }

    // Host output channels beyond the agreed ones were not written: clear them.
    void clearSurplusOutputs(const ProcessData& data, std::size_t bytes) const
    {
        if (data.outputs == nullptr)
            return;
        for (int32 i = 0; i < data.numOutputs; ++i) {
            const auto& b = data.outputs[i];
            if (b.channelBuffers32 == nullptr)
                continue;
            const int used = static_cast<std::size_t>(i) < outputs.agreed.size() && !busIsOff(outputs, i)
                                 ? outputs.agreed[static_cast<std::size_t>(i)]
                                 : 0;
            for (int32 c = used; c < b.numChannels; ++c)
                if (b.channelBuffers32[c] != nullptr)
                    std::memset(b.channelBuffers32[c], 0, bytes);
        }
    }

    RefCount refs;
    FUnknown* innerUnknown = nullptr;
    Vst::IComponent* component = nullptr;
    Vst::IAudioProcessor* processor = nullptr;
    Vst::IProcessContextRequirements* requirements = nullptr;

    BusSide inputs, outputs;
    int32 maxSamples = 0;
    std::size_t scratchStride = 0;
    std::vector<std::uint8_t> silence, scratch;
};

// The edit controller, passed on as it is but for one thing: the framework flags its
// "Program" parameter as a program change without making it a list, which a program
// change parameter must be.
class Controller final : public Vst::IEditController,
                         public Vst::IEditController2,
                         public ForwardConnection,
                         public Vst::IMidiMapping,
                         public ForwardUnitInfo {
public:
    explicit Controller(FUnknown* inner)
    {
        innerUnknown = inner;
        innerUnknown->addRef();
        controller = queryFrom<Vst::IEditController>(inner, Vst::IEditController_iid);
        controller2 = queryFrom<Vst::IEditController2>(inner, Vst::IEditController2_iid);
        connection = queryFrom<Vst::IConnectionPoint>(inner, Vst::IConnectionPoint_iid);
        midiMapping = queryFrom<Vst::IMidiMapping>(inner, Vst::IMidiMapping_iid);
        units = queryFrom<Vst::IUnitInfo>(inner, Vst::IUnitInfo_iid);
    }

    bool isComplete() const { return controller != nullptr; }

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        void* self = static_cast<Vst::IEditController*>(this);
        return offerOrForward(
            *this, innerUnknown, iid, obj,
            {{FUnknown_iid, self},
             {IPluginBase_iid, self},
             {Vst::IEditController_iid, self},
             {Vst::IEditController2_iid, controller2 ? static_cast<Vst::IEditController2*>(this) : nullptr},
             {Vst::IConnectionPoint_iid, connection ? static_cast<Vst::IConnectionPoint*>(this) : nullptr},
             {Vst::IMidiMapping_iid, midiMapping ? static_cast<Vst::IMidiMapping*>(this) : nullptr},
             {Vst::IUnitInfo_iid, units ? static_cast<Vst::IUnitInfo*>(this) : nullptr}});
    }
    uint32 PLUGIN_API addRef() override { return refs.add(); }
    uint32 PLUGIN_API release() override { return refs.drop(this); }

    tresult PLUGIN_API initialize(FUnknown* context) override { return controller->initialize(context); }
    tresult PLUGIN_API terminate() override { return controller->terminate(); }

    tresult PLUGIN_API setComponentState(IBStream* state) override { return controller->setComponentState(state); }
    tresult PLUGIN_API setState(IBStream* state) override { return controller->setState(state); }
    tresult PLUGIN_API getState(IBStream* state) override { return controller->getState(state); }
    int32 PLUGIN_API getParameterCount() override { return controller->getParameterCount(); }
    tresult PLUGIN_API getParameterInfo(int32 index, Vst::ParameterInfo& info) override
    {
        const tresult r = controller->getParameterInfo(index, info);
        if (r == kResultOk && (info.flags & Vst::ParameterInfo::kIsProgramChange) != 0)
            info.flags |= Vst::ParameterInfo::kIsList;
        return r;
    }
    tresult PLUGIN_API getParamStringByValue(Vst::ParamID id, Vst::ParamValue v, Vst::String128 text) override
    {
        return controller->getParamStringByValue(id, v, text);
    }
    tresult PLUGIN_API getParamValueByString(Vst::ParamID id, Vst::TChar* text, Vst::ParamValue& v) override
    {
        return controller->getParamValueByString(id, text, v);
    }
    Vst::ParamValue PLUGIN_API normalizedParamToPlain(Vst::ParamID id, Vst::ParamValue v) override
    {
        return controller->normalizedParamToPlain(id, v);
    }
    Vst::ParamValue PLUGIN_API plainParamToNormalized(Vst::ParamID id, Vst::ParamValue v) override
    {
        return controller->plainParamToNormalized(id, v);
    }
    Vst::ParamValue PLUGIN_API getParamNormalized(Vst::ParamID id) override { return controller->getParamNormalized(id); }
    tresult PLUGIN_API setParamNormalized(Vst::ParamID id, Vst::ParamValue v) override
    {
        return controller->setParamNormalized(id, v);
    }
    tresult PLUGIN_API setComponentHandler(Vst::IComponentHandler* handler) override
    {
        return controller->setComponentHandler(handler);
    }
    IPlugView* PLUGIN_API createView(FIDString name) override { return controller->createView(name); }

    tresult PLUGIN_API setKnobMode(Vst::KnobMode mode) override { return controller2->setKnobMode(mode); }
    tresult PLUGIN_API openHelp(TBool onlyCheck) override { return controller2->openHelp(onlyCheck); }
    tresult PLUGIN_API openAboutBox(TBool onlyCheck) override { return controller2->openAboutBox(onlyCheck); }

    tresult PLUGIN_API getMidiControllerAssignment(int32 bus, int16 channel, Vst::CtrlNumber number,
                                                   Vst::ParamID& id) override
    {
        return midiMapping->getMidiControllerAssignment(bus, channel, number, id);
    }

private:
    friend class VX::vst3::RefCount;
    ~Controller()
    {
        releaseIf(units);
        releaseIf(midiMapping);
        releaseIf(connection);
        releaseIf(controller2);
        releaseIf(controller);
        releaseIf(innerUnknown);
    }

    RefCount refs;
    FUnknown* innerUnknown = nullptr;
    Vst::IEditController* controller = nullptr;
    Vst::IEditController2* controller2 = nullptr;
    Vst::IMidiMapping* midiMapping = nullptr;
};

class Factory;
Factory* globalFactory = nullptr;

class Factory final : public IPluginFactory3 {
public:
    explicit Factory(IPluginFactory* innerFactory) : inner(innerFactory)
    {
        inner->addRef();
        inner2 = queryFrom<IPluginFactory2>(inner, IPluginFactory2_iid);
        inner3 = queryFrom<IPluginFactory3>(inner, IPluginFactory3_iid);
    }

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (obj == nullptr)
            return kInvalidArgument;
        *obj = nullptr;
        if (sameIid(iid, FUnknown_iid) || sameIid(iid, IPluginFactory_iid)
            || (sameIid(iid, IPluginFactory2_iid) && inner2 != nullptr)
            || (sameIid(iid, IPluginFactory3_iid) && inner3 != nullptr)) {
            *obj = static_cast<IPluginFactory3*>(this);
            addRef();
            return kResultOk;
        }
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return refs.add(); }
    uint32 PLUGIN_API release() override { return refs.drop(this); }

    tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override { return inner->getFactoryInfo(info); }
    int32 PLUGIN_API countClasses() override { return inner->countClasses(); }
    tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override { return inner->getClassInfo(index, info); }
    tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2* info) override
    {
        return inner2 != nullptr ? inner2->getClassInfo2(index, info) : kNotImplemented;
    }
    tresult PLUGIN_API getClassInfoUnicode(int32 index, PClassInfoW* info) override
    {
        return inner3 != nullptr ? inner3->getClassInfoUnicode(index, info) : kNotImplemented;
    }
    tresult PLUGIN_API setHostContext(FUnknown* context) override
    {
        rememberHostApplication(context);
        return inner3 != nullptr ? inner3->setHostContext(context) : kNotImplemented;
    }

    tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void** obj) override
    {
        if (obj == nullptr)
            return kInvalidArgument;
        *obj = nullptr;
        const auto category = classCategory(cid);
        if (category == kVstAudioEffectClass)
            return createWrapped<Component>(cid, iid, obj);
        if (category == kVstComponentControllerClass)
            return createWrapped<Controller>(cid, iid, obj);
        return inner->createInstance(cid, iid, obj);
    }

private:
    friend class VX::vst3::RefCount;
    ~Factory()
    {
        if (globalFactory == this)
            globalFactory = nullptr;
        releaseIf(inner3);
        releaseIf(inner2);
        releaseIf(inner);
    }

    std::string classCategory(FIDString cid)
    {
        if (cid == nullptr)
            return {};
        for (int32 i = 0; i < inner->countClasses(); ++i) {
            PClassInfo info{};
            if (inner->getClassInfo(i, &info) == kResultOk && std::memcmp(info.cid, cid, sizeof(TUID)) == 0)
                return std::string(info.category, strnlen(info.category, PClassInfo::kCategorySize));
        }
        return {};
    }

    template <class Wrapper>
    tresult createWrapped(FIDString cid, FIDString iid, void** obj)
    {
        void* created = nullptr;
        const tresult r = inner->createInstance(cid, FUnknown_iid, &created);
        if (r != kResultOk || created == nullptr)
            return r != kResultOk ? r : kNoInterface;
        auto* innerObject = static_cast<FUnknown*>(created);
        auto* wrapped = new Wrapper(innerObject);
        innerObject->release();
        if (!wrapped->isComplete()) {
            wrapped->release();
            return kNoInterface;
        }
        TUID want;
        std::memcpy(want, iid, sizeof(TUID));
        const tresult q = wrapped->queryInterface(want, obj);
        wrapped->release();
        return q;
    }

    RefCount refs;
    IPluginFactory* inner = nullptr;
    IPluginFactory2* inner2 = nullptr;
    IPluginFactory3* inner3 = nullptr;
};

} // namespace
} // namespace VX::vst3

extern "C" SMTG_EXPORT_SYMBOL Steinberg::IPluginFactory* PLUGIN_API GetPluginFactory()
{
    using VX::vst3::globalFactory;
    if (globalFactory == nullptr) {
        auto* inner = juceGetPluginFactory();
        if (inner == nullptr)
            return nullptr;
        globalFactory = new VX::vst3::Factory(inner);
        inner->release(); // the wrapper holds its own reference
    } else {
        globalFactory->addRef();
    }
    return globalFactory;
}
