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
//  - renders every block itself, straight into the framework's processor: blocks of any
//    length (longer ones in pieces of the announced maximum, with their parameter
//    changes, timing and output parameter changes moved to each piece), and silence
//    whenever the processor is not ready (before setupProcessing and setActive, after
//    deactivation). The framework's own process() still takes each piece's parameter
//    changes and reports changed parameters, with no audio: its block call lays out a
//    new channel map per block on the heap, which the audio thread must not do.
//  - tells the host seam the name the host gives for itself (IHostApplication), by
//    which the plug-in knows how the host fills a multichannel bus;
//  - hands each parameter change to the processor just before the engine block whose
//    output stage holds its sample (a block is rendered in pieces cut there), so that it
//    is heard from its sample to less than an engine block after it, whatever the
//    host's period;
//  - keeps a change of state (setActive, setupProcessing, bus arrangements) and a block
//    apart: the change waits for a block under way, and a block that comes during the
//    change is silent (never a half-prepared processor);
//  - tells the processor the values the host sets on the edit controller (see
//    ValueLink.h), which a save must hold even before a block has delivered them.
// The process path works in buffers made at setupProcessing and setActive; it
// allocates nothing.
#undef GetPluginFactory

#include <juce_audio_processors/juce_audio_processors.h>
#define JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY 1
#include <juce_audio_processors/format_types/juce_VST3Headers.h>
#include <juce_audio_processors/utilities/juce_FlagCache.h>
#include <juce_audio_processors/format_types/juce_VST3Common.h>

#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>
#include <pluginterfaces/vst/ivstunits.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/FrontHooks.h"
#include "plugin/HostApplication.h"
#include "plugin/SavedState.h"
#include "plugin/StateFraming.h"
#include "plugin/vst3/CreatedProcessor.h"
#include "plugin/vst3/MemoryStream.h"
#include "plugin/vst3/RefCount.h"
#include "plugin/vst3/ValueLink.h"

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

template <class Interface> Interface* queryFrom(FUnknown* object, const TUID iid)
{
    void* out = nullptr;
    if (object != nullptr && object->queryInterface(iid, &out) == kResultOk)
        return static_cast<Interface*>(out);
    return nullptr;
}

template <class Interface> void releaseIf(Interface*& p)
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
    std::vector<int> agreed;  // channels agreed per bus (arrangement)
    std::vector<bool> active; // bus activated by the host
    std::vector<AudioBusBuffers> buses;
    std::vector<void*> pointers; // per bus, agreed entries
    std::vector<int> offsets;    // where each bus's pointers start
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
    tresult PLUGIN_API getProgramInfo(Vst::ProgramListID list, int32 i, Vst::CString attr,
                                      Vst::String128 value) override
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

// The framework's VST3 client gives its own bypass parameter this id (the processor
// has none of its own); a host switches it through process() and the saved state.
constexpr Vst::ParamID bypassParameterId = 0x62797073; // 'byps'

// Interfaces owned by the component that hands them out for one call.
template <class Interface> class Borrowed : public Interface {
public:
    tresult PLUGIN_API queryInterface(const TUID wanted, void** obj) override
    {
        if (obj == nullptr)
            return kInvalidArgument;
        if (sameIid(wanted, FUnknown_iid) || sameIid(wanted, Interface::iid)) {
            *obj = static_cast<Interface*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

// Where each parameter change of a block is handed to the processor: the offset in the
// block before which it must reach the processor (0: before the block). Without an
// engine behind the front, a change goes with the piece that holds its own offset.
// With one, it goes right after the last engine run of the block that comes before its
// output stage's sample: the engine runs when the host's samples complete an engine
// block (at `firstRun` and every engine block after it), its output starts with the
// host's output sample there, and the output stage's settings are heard `lead` samples
// into it. So a change enters the first engine run whose output stage reaches its
// sample, and is heard from its sample to less than one engine block after it; a run
// that came before the block took it (its output is already handed over) makes it
// later.
struct ChangeCuts {
    int32 firstRun = 0; // offset of the block's first engine run
    int32 engine = 0;   // the engine block (0: no engine behind the front)
    int32 lead = 0;
    int32 at(int32 offset) const noexcept
    {
        if (engine <= 0)
            return offset;
        const long long stage = static_cast<long long>(offset) - lead;
        if (stage <= firstRun)
            return 0;
        const long long lastRun = firstRun + (stage - 1 - firstRun) / engine * engine;
        return static_cast<int32>(std::min<long long>(lastRun + 1, std::numeric_limits<int32>::max()));
    }
};

// One host queue seen from a piece of the block: the points handed over with the piece
// (see ChangeCuts), their offsets counted from its start. Points before the block go
// with the first piece, points beyond it with the last.
class PieceQueue final : public Borrowed<Vst::IParamValueQueue> {
public:
    void show(Vst::IParamValueQueue* q, const ChangeCuts& cuts, int32 from, int32 to, int32 pieceStart,
              int32 length) noexcept
    {
        host = q;
        start = pieceStart;
        size = length;
        first = 0;
        count = 0;
        const int32 n = q != nullptr ? q->getPointCount() : 0;
        for (int32 i = 0; i < n; ++i) {
            int32 offset = 0;
            Vst::ParamValue value = 0;
            if (q->getPoint(i, offset, value) != kResultTrue)
                continue;
            const int32 cut = cuts.at(offset);
            if (cut >= from && cut < to) { // points come sorted by offset, and so by cut
                if (count == 0)
                    first = i;
                count = i - first + 1;
            }
        }
    }
    Vst::ParamID PLUGIN_API getParameterId() override { return host != nullptr ? host->getParameterId() : 0; }
    int32 PLUGIN_API getPointCount() override { return count; }
    tresult PLUGIN_API getPoint(int32 index, int32& offset, Vst::ParamValue& value) override
    {
        if (host == nullptr || index < 0 || index >= count)
            return kResultFalse;
        const tresult r = host->getPoint(first + index, offset, value);
        offset = static_cast<int32>(
            std::clamp<long long>(static_cast<long long>(offset) - start, 0, std::max<int32>(size - 1, 0)));
        return r;
    }
    tresult PLUGIN_API addPoint(int32, Vst::ParamValue, int32&) override { return kResultFalse; }

private:
    Vst::IParamValueQueue* host = nullptr;
    int32 start = 0, size = 0, first = 0, count = 0;
};

// The host's input parameter changes as one piece of the block sees them.
class PieceChanges final : public Borrowed<Vst::IParameterChanges> {
public:
    Vst::IParameterChanges* show(Vst::IParameterChanges* changes, const ChangeCuts& cuts, int32 start, int32 length,
                                 bool firstPiece, bool lastPiece) noexcept
    {
        host = changes;
        shownCuts = &cuts;
        from = firstPiece ? std::numeric_limits<int32>::min() : start;
        to = lastPiece ? std::numeric_limits<int32>::max() : start + length;
        pieceStart = start;
        pieceLength = length;
        return changes != nullptr ? this : nullptr;
    }
    int32 PLUGIN_API getParameterCount() override
    {
        return std::min<int32>(host->getParameterCount(), static_cast<int32>(queues.size()));
    }
    Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override
    {
        if (index < 0 || index >= getParameterCount())
            return nullptr;
        auto& q = queues[static_cast<std::size_t>(index)];
        q.show(host->getParameterData(index), *shownCuts, from, to, pieceStart, pieceLength);
        return &q;
    }
    Vst::IParamValueQueue* PLUGIN_API addParameterData(const Vst::ParamID&, int32&) override { return nullptr; }

private:
    Vst::IParameterChanges* host = nullptr;
    const ChangeCuts* shownCuts = nullptr;
    int32 from = 0, to = 0, pieceStart = 0, pieceLength = 0;
    std::array<PieceQueue, 128> queues;
};

// A host output queue written from a piece: offsets move by the piece's start.
class ShiftedQueue final : public Borrowed<Vst::IParamValueQueue> {
public:
    Vst::IParamValueQueue* host = nullptr;
    int32 shift = 0;
    Vst::ParamID PLUGIN_API getParameterId() override { return host->getParameterId(); }
    int32 PLUGIN_API getPointCount() override { return host->getPointCount(); }
    tresult PLUGIN_API getPoint(int32 index, int32& offset, Vst::ParamValue& value) override
    {
        return host->getPoint(index, offset, value);
    }
    tresult PLUGIN_API addPoint(int32 offset, Vst::ParamValue value, int32& index) override
    {
        return host->addPoint(offset + shift, value, index);
    }
};

class ShiftedChanges final : public Borrowed<Vst::IParameterChanges> {
public:
    Vst::IParameterChanges* show(Vst::IParameterChanges* changes, int32 start) noexcept
    {
        host = changes;
        shift = start;
        return changes != nullptr ? this : nullptr;
    }
    int32 PLUGIN_API getParameterCount() override { return host->getParameterCount(); }
    Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override
    {
        return wrap(host->getParameterData(index), index);
    }
    Vst::IParamValueQueue* PLUGIN_API addParameterData(const Vst::ParamID& id, int32& index) override
    {
        return wrap(host->addParameterData(id, index), index);
    }

private:
    Vst::IParamValueQueue* wrap(Vst::IParamValueQueue* q, int32 index) noexcept
    {
        if (q == nullptr || index < 0 || index >= static_cast<int32>(queues.size()))
            return q;
        auto& w = queues[static_cast<std::size_t>(index)];
        w.host = q;
        w.shift = shift;
        return &w;
    }
    Vst::IParameterChanges* host = nullptr;
    int32 shift = 0;
    std::array<ShiftedQueue, 128> queues;
};

// Where each VST3 channel of a bus sits in the processor's buffer.
struct ProcessorBus {
    bool enabled = false;     // the processor has the bus on
    int offset = 0;           // its first channel in the processor's buffer
    std::vector<int> channel; // per VST3 channel, the processor's channel within the bus
};

class Component final : public Vst::IComponent,
                        public Vst::IAudioProcessor,
                        public ForwardConnection,
                        public Vst::IProcessContextRequirements,
                        public ForwardUnitInfo {
public:
    Component(FUnknown* inner, juce::AudioProcessor* created)
    {
        audio = created;
        hooks = dynamic_cast<FrontHooks*>(created);
        link = ValueLinkCell::make();
        link->hooks.store(hooks, std::memory_order_release);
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
    tresult PLUGIN_API terminate() override
    {
        link->hooks.store(nullptr, std::memory_order_release);
        return component->terminate();
    }

    // IConnectionPoint: the controller learns where the host's values go.
    tresult PLUGIN_API connect(Vst::IConnectionPoint* other) override
    {
        const tresult r = connection->connect(other);
        if (r == kResultOk && other != nullptr) {
            ValueLinkMessage message(link);
            other->notify(&message);
        }
        return r;
    }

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
        const Change change(*this);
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
        const Change change(*this);
        ready.store(false, std::memory_order_release);
        if (state != 0)
            prepareBuffers();
        const tresult r = component->setActive(state);
        if (r == kResultOk && state != 0 && pieceSize > 0) {
            rendersItself = mapProcessorBuses();
            ready.store(true, std::memory_order_release);
        }
        if (state == 0)
            forgetPlayback();
        return r;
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
        // Bytes that are no saved state at all would be dropped by the processor without
        // a word, and the host told they were restored.
        if (check.processorBytes > static_cast<std::size_t>(INT_MAX) ||
            !parseSavedState(bytes.data(), static_cast<int>(check.processorBytes))) {
            std::fprintf(stderr,
                         "Quenvale Zuzuzor: a saved state was refused: it is no saved state of this plug-in "
                         "(%zu bytes)\n",
                         bytes.size());
            return kResultFalse;
        }
        const bool bypassSaved = savedBypass(bytes);
        auto* copy = new MemoryStream(std::move(bytes));
        const tresult r = component->setState(copy);
        copy->release();
        if (r == kResultOk)
            bypassed.store(bypassSaved, std::memory_order_relaxed);
        return r;
    }
    tresult PLUGIN_API getState(IBStream* state) override { return component->getState(state); }

    // IAudioProcessor
    tresult PLUGIN_API setBusArrangements(Vst::SpeakerArrangement* ins, int32 numIns, Vst::SpeakerArrangement* outs,
                                          int32 numOuts) override
    {
        const Change change(*this);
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
        const Change change(*this);
        const tresult r = processor->setupProcessing(setup);
        if (r == kResultOk) {
            maxSamples = std::max(0, setup.maxSamplesPerBlock);
            setUp = setup.sampleRate > 0 && maxSamples > 0;
            changeStarts.sizeFor(maxSamples);
        }
        return r;
    }
    tresult PLUGIN_API setProcessing(TBool state) override
    {
        const Change change(*this);
        const tresult r = processor->setProcessing(state);
        if (state == 0)
            forgetPlayback();
        return r;
    }
    uint32 PLUGIN_API getTailSamples() override { return processor->getTailSamples(); }

    tresult PLUGIN_API process(ProcessData& data) override
    {
        const Block block(*this);
        if (!block) {
            // A change of state is under way on another thread: silence, untouched.
            clearOutputs(data, 0, data.numSamples);
            return kResultOk;
        }
        if (!ready.load(std::memory_order_acquire) || data.numSamples <= 0) {
            // A parameter flush, or nothing prepared to render into: parameter changes
            // still take effect, and the host gets silence.
            ProcessData control = withoutAudio(data);
            noteBypass(data.inputParameterChanges);
            delivered(control);
            clearOutputs(data, 0, data.numSamples);
            return kResultOk;
        }
        const int32 total = data.numSamples;
        findCuts(data);
        tresult result = kResultOk;
        std::size_t next = 0;
        for (int32 start = 0; start < total;) {
            while (next < changeStarts.count && changeStarts.at[next] <= start)
                ++next;
            int32 end = std::min(total, start + pieceSize);
            if (next < changeStarts.count)
                end = std::min(end, changeStarts.at[next]);
            const tresult r = processPiece(data, start, end - start);
            if (r != kResultOk)
                result = r;
            start = end;
        }
        return result;
    }

    // IProcessContextRequirements
    uint32 PLUGIN_API getProcessContextRequirements() override { return requirements->getProcessContextRequirements(); }

private:
    friend class VX::vst3::RefCount;

    // A change of state: waits for a block under way; blocks meanwhile are silent.
    // (Hosts may call one change from inside another, on the same thread.)
    class Change {
    public:
        explicit Change(Component& c) : self(c), lock(c.changeLock)
        {
            self.changing.fetch_add(1, std::memory_order_seq_cst);
            while (self.inBlock.load(std::memory_order_seq_cst))
                std::this_thread::yield();
        }
        ~Change() { self.changing.fetch_sub(1, std::memory_order_release); }
        Change(const Change&) = delete;
        Change& operator=(const Change&) = delete;

    private:
        Component& self;
        std::lock_guard<std::recursive_mutex> lock;
    };

    // A block's pass: refused (nothing waits) while a change of state is under way.
    class Block {
    public:
        explicit Block(Component& c) noexcept : self(c)
        {
            self.inBlock.store(true, std::memory_order_seq_cst);
            entered = self.changing.load(std::memory_order_seq_cst) == 0;
            if (!entered)
                self.inBlock.store(false, std::memory_order_release);
        }
        ~Block()
        {
            if (entered)
                self.inBlock.store(false, std::memory_order_release);
        }
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        explicit operator bool() const noexcept { return entered; }

    private:
        Component& self;
        bool entered = false;
    };

    // Where the block is cut so that each parameter change reaches the processor where
    // ChangeCuts puts it.
    struct Starts {
        std::vector<int32> at; // sized for the largest block (one start per engine block)
        std::size_t count = 0;
        // Room for blocks of up to `maxSamples` (the engine's blocks are 128 samples or
        // more at every supported rate), sized before blocks run.
        void sizeFor(int32 maxSamples)
        {
            constexpr std::size_t shortestEngineBlock = 128, most = std::size_t{1} << 16;
            at.assign(std::min(most, static_cast<std::size_t>(std::max(0, maxSamples)) / shortestEngineBlock + 2), 0);
            count = 0;
        }
        void add(int32 s) noexcept
        {
            std::size_t i = 0;
            while (i < count && at[i] < s)
                ++i;
            if ((i < count && at[i] == s) || count == at.size())
                return;
            for (std::size_t j = count; j > i; --j)
                at[j] = at[j - 1];
            at[i] = s;
            ++count;
        }
    };
    void findCuts(ProcessData& data) noexcept
    {
        changeStarts.count = 0;
        cuts = ChangeCuts{};
        const int e = hooks != nullptr && rendersItself ? hooks->engineBlockLength() : 0;
        if (e > 0) {
            // The engine runs when the host's samples complete the engine block being
            // filled.
            cuts.firstRun = std::clamp(hooks->samplesToEngineBlockEnd(), 1, e) - 1;
            cuts.engine = e;
            cuts.lead = std::max(0, hooks->outputLookahead());
        }
        Vst::IParameterChanges* changes = data.inputParameterChanges;
        if (changes == nullptr || e <= 0)
            return;
        for (int32 i = 0, n = changes->getParameterCount(); i < n; ++i) {
            auto* q = changes->getParameterData(i);
            const int32 points = q != nullptr ? q->getPointCount() : 0;
            for (int32 k = 0; k < points; ++k) {
                int32 offset = 0;
                Vst::ParamValue value = 0;
                if (q->getPoint(k, offset, value) != kResultTrue)
                    continue;
                const int32 cut = cuts.at(offset);
                if (cut > 0 && cut < data.numSamples)
                    changeStarts.add(cut);
            }
        }
    }

    ~Component()
    {
        link->hooks.store(nullptr, std::memory_order_release);
        link->release();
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
                side.agreed[i] =
                    processor->getBusArrangement(dir, static_cast<int32>(i), arr) == kResultOk ? countSpeakers(arr) : 0;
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
        // Pieces of the announced maximum at most; room for double samples, whichever
        // size the host chose.
        pieceSize = setUp ? maxSamples : 0;
        scratchStride = static_cast<std::size_t>(std::max(maxSamples, 1)) * sizeof(double);
        silence.assign(scratchStride, 0);
        scratch.assign(scratchStride * static_cast<std::size_t>(std::max(outputs.totalChannels(), 1)), 0);
    }

    bool busIsOff(const BusSide& side, std::size_t i) const { return !side.active[i]; }

    // The framework's edit controller hands a host's change on to the processor only
    // while the last block said the transport was not playing (a playing host hands it
    // to the blocks as well). With no block to come, that block must not keep every
    // later change from the processor, and from the state the host saves: an empty
    // call without a process context tells the framework nothing plays.
    void forgetPlayback()
    {
        ProcessData none; // no samples, buses, changes or context
        processor->process(none);
    }

    static ProcessData withoutAudio(const ProcessData& data)
    {
        ProcessData control = data;
        control.numSamples = 0;
        control.numInputs = 0;
        control.numOutputs = 0;
        control.inputs = nullptr;
        control.outputs = nullptr;
        return control;
    }

    static std::size_t sampleBytes(const ProcessData& data)
    {
        return data.symbolicSampleSize == Vst::kSample64 ? sizeof(double) : sizeof(float);
    }

    // Clears n samples from start in every output channel the host gave.
    static void clearOutputs(const ProcessData& data, int32 start, int32 n)
    {
        if (n <= 0 || start < 0)
            return;
        const std::size_t size = sampleBytes(data);
        forEachOutput(data, start, [&](std::size_t, int32, std::uint8_t* p) {
            std::memset(p, 0, size * static_cast<std::size_t>(n));
        });
    }

    // Calls f(bus, channel, first byte from start) for every output channel the host gave.
    template <class F> static void forEachOutput(const ProcessData& data, int32 start, F&& f)
    {
        if (data.outputs == nullptr)
            return;
        const std::size_t from = sampleBytes(data) * static_cast<std::size_t>(start);
        for (int32 i = 0; i < data.numOutputs; ++i) {
            const auto& b = data.outputs[i];
            if (b.channelBuffers32 == nullptr)
                continue;
            for (int32 c = 0; c < b.numChannels; ++c)
                if (auto* p = reinterpret_cast<std::uint8_t*>(b.channelBuffers32[c]))
                    f(static_cast<std::size_t>(i), c, p + from);
        }
    }

    // A parameter change of the framework's bypass (the last one in the block counts).
    void noteBypass(Vst::IParameterChanges* changes) noexcept
    {
        if (changes == nullptr)
            return;
        for (int32 i = 0, n = changes->getParameterCount(); i < n; ++i) {
            auto* q = changes->getParameterData(i);
            if (q == nullptr || q->getParameterId() != bypassParameterId)
                continue;
            int32 offset = 0;
            Vst::ParamValue value = 0;
            const int32 points = q->getPointCount();
            if (points > 0 && q->getPoint(points - 1, offset, value) == kResultTrue)
                bypassed.store(value >= 0.5, std::memory_order_relaxed);
        }
    }

    // The bypass a saved state carries in the framework's private tree (off when it
    // has none); called only for blocks whose framing was checked.
    static bool savedBypass(const std::vector<std::uint8_t>& bytes)
    {
        static constexpr char marker[] = "JUCEPrivateData";
        constexpr std::size_t markerSize = sizeof(marker) - 1;
        if (bytes.size() < markerSize + 8 ||
            std::memcmp(bytes.data() + bytes.size() - markerSize, marker, markerSize) != 0)
            return false;
        std::uint64_t size = 0;
        for (std::size_t i = 0; i < 8; ++i)
            size |= static_cast<std::uint64_t>(bytes[bytes.size() - markerSize - 8 + i]) << (8 * i);
        if (size == 0 || size > bytes.size() - markerSize - 8)
            return false;
        const auto* tree = bytes.data() + bytes.size() - markerSize - 8 - size;
        const auto privateData = juce::ValueTree::readFromData(tree, static_cast<std::size_t>(size));
        return static_cast<bool>(privateData.getProperty("Bypass", false));
    }

    // The framework's process() with the changes a block delivers, which the processor
    // learns are the host's block's (see FrontHooks::blockDelivery).
    tresult delivered(ProcessData& data) noexcept
    {
        if (hooks != nullptr)
            hooks->blockDelivery(true);
        const tresult r = processor->process(data);
        if (hooks != nullptr)
            hooks->blockDelivery(false);
        return r;
    }

    // One piece of a block, at most the prepared length: parameter changes, timing and
    // output parameter changes are those of the piece.
    tresult processPiece(ProcessData& data, int32 start, int32 n)
    {
        ProcessData piece = data;
        piece.numSamples = n;
        Vst::ProcessContext context{};
        if (n < data.numSamples) {
            if (data.processContext != nullptr) {
                context = *data.processContext;
                context.projectTimeSamples += start;
                context.continousTimeSamples += start;
                piece.processContext = &context;
            }
            piece.inputParameterChanges =
                pieceChanges.show(data.inputParameterChanges, cuts, start, n, start == 0, start + n >= data.numSamples);
            piece.outputParameterChanges = shiftedChanges.show(data.outputParameterChanges, start);
            // The module neither takes nor sends events; none go with the later pieces.
            if (start > 0) {
                piece.inputEvents = nullptr;
                piece.outputEvents = nullptr;
            }
        }
        noteBypass(piece.inputParameterChanges);
        if (rendersItself && data.symbolicSampleSize == Vst::kSample32) {
            ProcessData control = withoutAudio(piece);
            const tresult r = delivered(control);
            render(data, start, n, data.processMode);
            return r;
        }
        // The framework renders (double precision, or no processor of ours behind it).
        piece.numInputs = static_cast<int32>(inputs.agreed.size());
        piece.numOutputs = static_cast<int32>(outputs.agreed.size());
        piece.inputs = inputs.buses.data();
        piece.outputs = outputs.buses.data();
        const std::size_t size = sampleBytes(data);
        const std::size_t bytes = static_cast<std::size_t>(n) * size;
        std::memset(silence.data(), 0, bytes);
        const std::size_t offset = static_cast<std::size_t>(start) * size;
        arrange(inputs, data.inputs, data.numInputs, silence.data(), 0, bytes, offset);
        arrange(outputs, data.outputs, data.numOutputs, scratch.data(), scratchStride, bytes, offset);
        const tresult r = delivered(piece);
        clearSurplusOutputs(data, start, n);
        return r;
    }

    // The processor's buffer layout per bus, as the framework's client lays it out;
    // false when the front cannot render itself (the framework's path renders then).
    bool mapProcessorBuses()
    {
        if (audio == nullptr)
            return false;
        int channels[2] = {0, 0};
        for (const bool isInput : {true, false}) {
            auto& buses = isInput ? processorInputs : processorOutputs;
            const auto& side = isInput ? inputs : outputs;
            const int count = audio->getBusCount(isInput);
            if (count != static_cast<int>(side.agreed.size()))
                return false;
            buses.assign(static_cast<std::size_t>(count), ProcessorBus{});
            int at = 0;
            for (int b = 0; b < count; ++b) {
                const auto* bus = audio->getBus(isInput, b);
                if (bus == nullptr)
                    return false;
                const juce::ChannelMapping map(*bus);
                auto& mine = buses[static_cast<std::size_t>(b)];
                mine.enabled = map.isActive();
                mine.offset = at;
                mine.channel.resize(map.size());
                for (std::size_t c = 0; c < map.size(); ++c)
                    mine.channel[c] = map.getJuceChannelForVst3Channel(static_cast<int>(c));
                if (mine.enabled)
                    at += static_cast<int>(map.size());
            }
            channels[isInput ? 0 : 1] = at;
        }
        processorInputChannels = channels[0];
        work.setSize(std::max({channels[0], channels[1], 1}), pieceSize, false, true, false);
        workChannels = std::max(channels[0], channels[1]);
        midi.ensureSize(2048);
        return true;
    }

    // Renders n samples from start through the processor, in its channel layout: host
    // inputs in (silence for what the host does not deliver), the processor's outputs
    // to every host output channel (silence beyond them).
    void render(ProcessData& data, int32 start, int32 n, int32 processMode) noexcept
    {
        work.setSize(workChannels, n, false, false, true);
        const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
        for (std::size_t b = 0; b < processorInputs.size(); ++b) {
            const auto& bus = processorInputs[b];
            if (!bus.enabled)
                continue;
            const AudioBusBuffers* h =
                !busIsOff(inputs, b) && data.inputs != nullptr && static_cast<int32>(b) < data.numInputs
                    ? &data.inputs[b]
                    : nullptr;
            const int delivered = h != nullptr && h->channelBuffers32 != nullptr ? h->numChannels : 0;
            for (std::size_t c = 0; c < bus.channel.size(); ++c) {
                float* to = work.getWritePointer(bus.offset + bus.channel[c]);
                const float* from = static_cast<int>(c) < delivered ? h->channelBuffers32[c] : nullptr;
                if (from != nullptr)
                    std::memcpy(to, from + start, bytes);
                else
                    std::memset(to, 0, bytes);
            }
        }
        for (int c = processorInputChannels; c < workChannels; ++c)
            std::memset(work.getWritePointer(c), 0, bytes);

        audio->setNonRealtime(processMode == Vst::kOffline);
        {
            const juce::ScopedLock lock(audio->getCallbackLock());
            if (audio->isSuspended())
                work.clear();
            else if (bypassed.load(std::memory_order_relaxed))
                audio->processBlockBypassed(work, midi);
            else
                audio->processBlock(work, midi);
        }
        midi.clear();

        forEachOutput(data, start, [&](std::size_t b, int32 c, std::uint8_t* to) {
            const bool rendered = b < processorOutputs.size() && processorOutputs[b].enabled && !busIsOff(outputs, b) &&
                                  static_cast<std::size_t>(c) < processorOutputs[b].channel.size();
            if (rendered) {
                const auto& bus = processorOutputs[b];
                std::memcpy(to, work.getReadPointer(bus.offset + bus.channel[static_cast<std::size_t>(c)]), bytes);
            } else {
                std::memset(to, 0, bytes);
            }
        });
    }

    // Fills side.buses from the host's buses: the agreed number of channels per bus,
    // host buffers where there are any, else the given fill (silence for inputs, a
    // scratch channel each for outputs).
    void arrange(BusSide& side, const AudioBusBuffers* host, int32 numHost, std::uint8_t* fill, std::size_t stride,
                 std::size_t bytes, std::size_t hostOffset)
    {
        int scratchIndex = 0;
        for (std::size_t i = 0; i < side.agreed.size(); ++i) {
            auto& bus = side.buses[i];
            const int agreed = busIsOff(side, i) ? 0 : side.agreed[i];
            void** ptrs = side.pointers.data() + side.offsets[i];
            const AudioBusBuffers* h = (host != nullptr && static_cast<int32>(i) < numHost) ? &host[i] : nullptr;
            const int delivered = (h != nullptr && h->channelBuffers32 != nullptr) ? h->numChannels : 0;
            for (int c = 0; c < agreed; ++c) {
                void* p = c < delivered && h->channelBuffers32[c] != nullptr
                              ? static_cast<void*>(reinterpret_cast<std::uint8_t*>(h->channelBuffers32[c]) + hostOffset)
                              : nullptr;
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
    void clearSurplusOutputs(const ProcessData& data, int32 start, int32 n) const
    {
        const std::size_t bytes = sampleBytes(data) * static_cast<std::size_t>(n);
        forEachOutput(data, start, [&](std::size_t b, int32 c, std::uint8_t* p) {
            const int used = b < outputs.agreed.size() && !busIsOff(outputs, b) ? outputs.agreed[b] : 0;
            if (c >= used)
                std::memset(p, 0, bytes);
        });
    }

    RefCount refs;
    FUnknown* innerUnknown = nullptr;
    Vst::IComponent* component = nullptr;
    Vst::IAudioProcessor* processor = nullptr;
    Vst::IProcessContextRequirements* requirements = nullptr;

    BusSide inputs, outputs;
    int32 maxSamples = 0;
    bool setUp = false;  // setupProcessing gave a rate and a block length
    int32 pieceSize = 0; // the longest piece rendered at once (prepared at setActive)
    std::atomic<bool> ready{false};
    std::atomic<bool> bypassed{false};
    bool rendersItself = false; // the processor's buffer layout is known (set with ready)
    std::size_t scratchStride = 0;
    std::vector<std::uint8_t> silence, scratch;

    juce::AudioProcessor* audio = nullptr; // the framework's processor behind `component`
    FrontHooks* hooks = nullptr;           // the same, where it is ours
    ValueLinkCell* link = nullptr;
    Starts changeStarts;
    ChangeCuts cuts;
    std::recursive_mutex changeLock;
    std::atomic<int> changing{0};
    std::atomic<bool> inBlock{false};
    std::vector<ProcessorBus> processorInputs, processorOutputs;
    int processorInputChannels = 0, workChannels = 0;
    juce::AudioBuffer<float> work;
    juce::MidiBuffer midi;
    PieceChanges pieceChanges;
    ShiftedChanges shiftedChanges;
};

// The edit controller, passed on as it is but for two things: the framework flags its
// "Program" parameter as a program change without making it a list, which a program
// change parameter must be; and a value that is not a number is refused.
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
    Vst::ParamValue PLUGIN_API getParamNormalized(Vst::ParamID id) override
    {
        return controller->getParamNormalized(id);
    }
    tresult PLUGIN_API setParamNormalized(Vst::ParamID id, Vst::ParamValue v) override
    {
        // The framework would keep a value that is not a number and report it back,
        // while the processor keeps the value it had: refused, as the processor does.
        if (std::isnan(v))
            return kInvalidArgument;
        const tresult r = controller->setParamNormalized(id, v);
        if (r == kResultOk && link != nullptr)
            if (FrontHooks* h = link->hooks.load(std::memory_order_acquire)) {
                // The parameters in the framework's order, the processor's first (known
                // once the framework's controller has met its processor).
                if (static_cast<int32>(ids.size()) != controller->getParameterCount()) {
                    ids.clear();
                    for (int32 k = 0, n = controller->getParameterCount(); k < n; ++k) {
                        Vst::ParameterInfo info{};
                        ids.push_back(controller->getParameterInfo(k, info) == kResultOk ? info.id : Vst::kNoParamId);
                    }
                }
                for (std::size_t k = 0; k < ids.size(); ++k)
                    if (ids[k] == id) {
                        h->noteHostValue(static_cast<int>(k), v);
                        break;
                    }
            }
        return r;
    }

    // IConnectionPoint: the component's value link is kept, everything else passed on.
    tresult PLUGIN_API notify(Vst::IMessage* message) override
    {
        if (ValueLinkCell* cell = ValueLinkMessage::cellIn(message)) {
            cell->addRef();
            if (link != nullptr)
                link->release();
            link = cell;
            return kResultOk;
        }
        return connection->notify(message);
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
        if (link != nullptr)
            link->release();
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
    ValueLinkCell* link = nullptr;
    std::vector<Vst::ParamID> ids;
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

    tresult PLUGIN_API queryInterface(const TUID wanted, void** obj) override
    {
        if (obj == nullptr)
            return kInvalidArgument;
        *obj = nullptr;
        if (sameIid(wanted, FUnknown_iid) || sameIid(wanted, IPluginFactory_iid) ||
            (sameIid(wanted, IPluginFactory2_iid) && inner2 != nullptr) ||
            (sameIid(wanted, IPluginFactory3_iid) && inner3 != nullptr)) {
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

    tresult PLUGIN_API createInstance(FIDString cid, FIDString wanted, void** obj) override
    {
        if (obj == nullptr)
            return kInvalidArgument;
        *obj = nullptr;
        const auto category = classCategory(cid);
        if (category == kVstAudioEffectClass)
            return createWrapped<Component>(cid, wanted, obj);
        if (category == kVstComponentControllerClass)
            return createWrapped<Controller>(cid, wanted, obj);
        return inner->createInstance(cid, wanted, obj);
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

    template <class Wrapper> tresult createWrapped(FIDString cid, FIDString wanted, void** obj)
    {
        void* created = nullptr;
        takeCreatedProcessor(); // none left over from elsewhere
        const tresult r = inner->createInstance(cid, FUnknown_iid, &created);
        auto* processorCreated = takeCreatedProcessor();
        if (r != kResultOk || created == nullptr)
            return r != kResultOk ? r : kNoInterface;
        auto* innerObject = static_cast<FUnknown*>(created);
        Wrapper* wrapped = nullptr;
        if constexpr (std::is_same_v<Wrapper, Component>)
            wrapped = new Wrapper(innerObject, processorCreated);
        else
            wrapped = new Wrapper(innerObject);
        innerObject->release();
        if (!wrapped->isComplete()) {
            wrapped->release();
            return kNoInterface;
        }
        TUID want;
        std::memcpy(want, wanted, sizeof(TUID));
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
