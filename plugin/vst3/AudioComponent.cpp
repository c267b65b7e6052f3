#include "plugin/vst3/AudioComponent.h"

#include <juce_audio_processors/juce_audio_processors.h>
#define JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY 1
#include <juce_audio_processors/format_types/juce_VST3Headers.h>
#include <juce_audio_processors/utilities/juce_FlagCache.h>
#include <juce_audio_processors/format_types/juce_VST3Common.h>

#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "plugin/EngineGate.h"
#include "plugin/FrontFacingProcessor.h"
#include "plugin/SeparateHeap.h"
#include "plugin/ActivationRecord.h"
#include "plugin/vst3/BlockPieces.h"
#include "plugin/vst3/ChangeDelivery.h"
#include "plugin/vst3/ComponentBuses.h"
#include "plugin/vst3/Forwarding.h"
#include "plugin/vst3/HostContract.h"
#include "plugin/vst3/Pairing.h"
#include "plugin/vst3/ProcessBuffers.h"
#include "plugin/vst3/ProcessingSetUp.h"
#include "plugin/vst3/ProcessorRender.h"
#include "plugin/vst3/SavedStateStream.h"
#include "plugin/vst3/RefCount.h"
#include "plugin/vst3/ValueLink.h"

namespace VX::vst3 {
namespace {

using Vst::ProcessData;

class Component final : public Vst::IComponent,
                        public Vst::IAudioProcessor,
                        public ForwardConnection,
                        public Vst::IProcessContextRequirements,
                        public ForwardUnitInfo {
public:
    Component(FUnknown* inner, juce::AudioProcessor* created)
    {
        audio = created;
        frontFacing = dynamic_cast<FrontFacingProcessor*>(created);
        if (frontFacing != nullptr)
            gate = &frontFacing->sharedGate();
        link = ValueLinkCell::make();
        link->frontFacing.store(frontFacing, std::memory_order_release);
        innerUnknown = inner;
        innerUnknown->addRef();
        component = queryFrom<Vst::IComponent>(inner, Vst::IComponent_iid);
        processor = queryFrom<Vst::IAudioProcessor>(inner, Vst::IAudioProcessor_iid);
        connection = queryFrom<Vst::IConnectionPoint>(inner, Vst::IConnectionPoint_iid);
        requirements = queryFrom<Vst::IProcessContextRequirements>(inner, Vst::IProcessContextRequirements_iid);
        units = queryFrom<Vst::IUnitInfo>(inner, Vst::IUnitInfo_iid);
        changes.connect(processor, frontFacing);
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
        releaseIf(hostContext);
        hostContext = context;
        if (hostContext != nullptr)
            hostContext->addRef();
        return refusedIfThrown([&] {
            const tresult r = component->initialize(context);
            if (r == kResultOk)
                buses.read(*component, *processor);
            return r;
        });
    }
    tresult PLUGIN_API terminate() override
    {
        link->frontFacing.store(nullptr, std::memory_order_release);
        const tresult r = refusedIfThrown([&] { return component->terminate(); });
        releaseIf(hostContext);
        refusedIfThrown([] {
            activations::writeNew();
            return kResultOk;
        });
        return r;
    }

    // IConnectionPoint: the controller learns where the host's values go.
    tresult PLUGIN_API connect(Vst::IConnectionPoint* other) override
    {
        return refusedIfThrown([&] {
            const tresult r = connection->connect(other);
            if (r == kResultOk && other != nullptr)
                sendValueLink(*other, hostContext, *link);
            return r;
        });
    }
    // The framework's pairing message reaches the framework's component only when it
    // names a live controller of this module (Pairing.h).
    tresult PLUGIN_API notify(Vst::IMessage* message) override
    {
        if (message == nullptr)
            return kInvalidArgument;
        tresult r = kResultFalse;
        if (pairing::deliver(*message, link->number, *connection, r))
            return r;
        return connection->notify(message);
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
        return refusedIfThrown([&] { return changeBus(type, dir, index, state); });
    }
    tresult changeBus(Vst::MediaType type, Vst::BusDirection dir, int32 index, TBool state)
    {
        const EngineGate::Hold change(*gate);
        const tresult r = component->activateBus(type, dir, index, state);
        if (r == kResultOk && type == Vst::kAudio)
            buses.noteActive(dir, index, state != 0);
        return r;
    }
    tresult PLUGIN_API setActive(TBool state) override
    {
        const auto start = std::chrono::steady_clock::now();
        const tresult r = refusedIfThrown([&] { return changeActive(state); });
        if (state != 0) {
            const auto took = std::chrono::steady_clock::now() - start;
            activations::note(
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()),
                std::this_thread::get_id() != madeOn);
        }
        return r;
    }
    tresult changeActive(TBool state)
    {
        // No usable set-up (none made, or every one refused): nothing to prepare for, and a
        // preparation for a rate the host never gave would take as long as a set-up's and
        // still leave the blocks silent. Refused at once, leaving everything as it is.
        if (state != 0 && !setUp.usable)
            return kResultFalse;
        const EngineGate::Hold change(*gate);
        ready.store(false, std::memory_order_release);
        if (state != 0)
            buses.prepare(*processor, setUp.usable ? setUp.maxSamples : 0, rendering);
        const tresult r = component->setActive(state);
        if (r == kResultOk && state != 0 && buses.pieceSize > 0) {
            rendersItself = audio != nullptr && rendering.map(*audio, buses.inputs, buses.outputs, buses.pieceSize);
            ready.store(true, std::memory_order_release);
        }
        if (state == 0)
            forgetPlayback();
        return r;
    }
    tresult PLUGIN_API setState(IBStream* state) override
    {
        return refusedIfThrown([&] { return restoreState(state); });
    }
    tresult restoreState(IBStream* state)
    {
        CheckedState checked;
        if (const tresult refused = readCheckedState(state, checked); refused != kResultOk)
            return refused;
        // Changes that blocks could not hand on before this restore give way to it.
        changes.restoring();
        const tresult r = restoreChecked(*component, std::move(checked.bytes));
        if (r == kResultOk) {
            changes.restoreBypass(checked.bypass);
            prepareAgainWhileInactive();
        }
        return r;
    }
    tresult PLUGIN_API getState(IBStream* state) override
    {
        return refusedIfThrown([&] { return component->getState(state); });
    }

    // IAudioProcessor
    tresult PLUGIN_API setBusArrangements(Vst::SpeakerArrangement* ins, int32 numIns, Vst::SpeakerArrangement* outs,
                                          int32 numOuts) override
    {
        return refusedIfThrown([&] { return arrangeBuses(ins, numIns, outs, numOuts); });
    }
    tresult arrangeBuses(Vst::SpeakerArrangement* ins, int32 numIns, Vst::SpeakerArrangement* outs, int32 numOuts)
    {
        if (const tresult refused = checkArrangementCall(ins, numIns, outs, numOuts, buses.inputs, buses.outputs);
            refused != kResultOk)
            return refused;
        const EngineGate::Hold change(*gate);
        const tresult r = processor->setBusArrangements(ins, numIns, outs, numOuts);
        buses.readArrangements(*processor);
        return takenAsGiven(*processor, r, ins, numIns, outs, numOuts);
    }
    tresult PLUGIN_API getBusArrangement(Vst::BusDirection dir, int32 index, Vst::SpeakerArrangement& arr) override
    {
        return processor->getBusArrangement(dir, index, arr);
    }
    tresult PLUGIN_API canProcessSampleSize(int32 size) override { return processor->canProcessSampleSize(size); }
    uint32 PLUGIN_API getLatencySamples() override { return processor->getLatencySamples(); }
    tresult PLUGIN_API setupProcessing(Vst::ProcessSetup& setup) override
    {
        return refusedIfThrown([&] { return setUpProcessing(setup); });
    }
    tresult setUpProcessing(const Vst::ProcessSetup& setup)
    {
        if (!isUsableSetup(setup))
            return kResultFalse;
        Vst::ProcessSetup prepared = preparedSetup(setup);
        // Only what depends on the largest block is sized again, and the engine goes on
        // as it is (ProcessingSetUp.h).
        const bool largestBlockOnly = setUp.changesOnlyLargestBlock(setup, prepared);
        const auto prepare = [&] {
            // What the new largest block needs is made before the engine is held: blocks
            // that come meanwhile play on, and those that come while it is taken in (a
            // swap) are silent.
            ComponentBuses::BlockBuffers made;
            if (largestBlockOnly) {
                if (frontFacing != nullptr)
                    frontFacing->stageLargestBlock(prepared.maxSamplesPerBlock);
                made = buses.make(prepared.maxSamplesPerBlock, rendering);
            }
            tresult r = kResultFalse;
            {
                const EngineGate::Hold change(*gate);
                r = processor->setupProcessing(prepared);
                if (r == kResultOk) {
                    setUp.take(setup, prepared);
                    const int32 maxSamples = setUp.maxSamples;
                    pieces.sizeFor(maxSamples);
                    if (frontFacing != nullptr &&
                        !(largestBlockOnly && frontFacing->resizeForLargestBlock(setUp.rate, maxSamples)))
                        frontFacing->prepareForProcessing(setUp.rate, maxSamples);
                    // Active (a host that sets up while it plays): the blocks that follow
                    // are cut for the new largest block.
                    if (ready.load(std::memory_order_acquire)) {
                        if (made.size != maxSamples || !rendering.fits(made.work) || !made.withWork)
                            made = buses.make(maxSamples, rendering);
                        buses.take(made, rendering);
                    }
                }
            }
            // The old buffers are freed here, the engine let go.
            if (largestBlockOnly && frontFacing != nullptr)
                frontFacing->stageLargestBlock(0);
            return r;
        };
        // The datasets' transform, the engine's arrays and queues made here live as long
        // as the preparation: kept off the host's main heap (SeparateHeap.h). A set-up
        // from inside another change of state on this thread (a host answering a latency
        // change) runs here, where the engine is held already.
        return gate->heldByThisThread() ? prepare() : onSeparateHeap(prepare);
    }
    // The channel count and routing (setBusArrangements, activateBus) are taken up by
    // setActive(true), cheaply on any thread: Ardour calls them and setActive on its audio
    // thread. A restore while inactive changes the settings the engine was prepared and
    // warmed up with: it is prepared again there, as the contract lets setState take its
    // time while inactive.
    void prepareAgainWhileInactive()
    {
        if (frontFacing != nullptr && setUp.usable && !ready.load(std::memory_order_acquire))
            frontFacing->prepareForProcessing(setUp.rate, setUp.maxSamples);
    }
    // The VST3 contract lets the processing thread call this while another thread changes
    // the state: it never waits then (that thread stops the processing as it lets go).
    tresult PLUGIN_API setProcessing(TBool state) override
    {
        if (state != 0)
            return refusedIfThrown([&] { return processor->setProcessing(state); }); // the framework has nothing to do
        gate->runOrLeave(&Component::stopProcessing, this);
        return kResultOk;
    }
    uint32 PLUGIN_API getTailSamples() override { return processor->getTailSamples(); }

    tresult PLUGIN_API process(ProcessData& data) override
    {
        return refusedIfThrown([&] { return processBlock(data); });
    }

    tresult processBlock(ProcessData& data)
    {
        if (frontFacing != nullptr)
            frontFacing->blockBegins();
        const EngineGate::Pass block(*gate);
        changes.dropHeldIfRestored();
        if (!block) {
            // Another thread holds the engine (a change of state, a preparation): silence,
            // and the block's parameter changes go on with the next block that runs.
            changes.hold(data.inputParameterChanges);
            clearOutputs(data, 0, data.numSamples);
            return kResultOk;
        }
        changes.handOnHeld(data);
        if (!ready.load(std::memory_order_acquire) || data.numSamples <= 0) {
            // A parameter flush, or nothing prepared to render into: parameter changes
            // still take effect, and the host gets silence.
            ProcessData control = withoutAudio(data);
            changes.noteBypass(data.inputParameterChanges);
            changes.delivered(control);
            clearOutputs(data, 0, data.numSamples);
            return kResultOk;
        }
        pieces.find(data, frontFacing, rendersItself);
        return pieces.forEach(data.numSamples, buses.pieceSize,
                              [&](int32 start, int32 n) { return processPiece(data, start, n); });
    }

    // IProcessContextRequirements
    uint32 PLUGIN_API getProcessContextRequirements() override { return requirements->getProcessContextRequirements(); }

private:
    friend class VX::vst3::RefCount;

    // The engine held.
    static void stopProcessing(void* self)
    {
        auto& c = *static_cast<Component*>(self);
        c.processor->setProcessing(false);
        c.forgetPlayback();
    }

    ~Component()
    {
        gate->forgetLeftWork();
        link->retire();
        link->release();
        releaseIf(hostContext);
        releaseIf(units);
        releaseIf(requirements);
        releaseIf(connection);
        releaseIf(processor);
        releaseIf(component);
        releaseIf(innerUnknown);
    }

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

    // One piece of a block, at most the prepared length: parameter changes, timing and
    // output parameter changes are those of the piece.
    tresult processPiece(ProcessData& data, int32 start, int32 n)
    {
        Vst::ProcessContext context{};
        ProcessData piece = pieces.piece(data, start, n, context);
        changes.noteBypass(piece.inputParameterChanges);
        BusSide& inputs = buses.inputs;
        BusSide& outputs = buses.outputs;
        if (rendersItself && data.symbolicSampleSize == Vst::kSample32) {
            ProcessData control = withoutAudio(piece);
            const tresult r = changes.delivered(control);
            rendering.render(*audio, data, start, n, changes.isBypassed(), inputs, outputs);
            return r;
        }
        // The framework renders (double precision, or no processor of ours behind it).
        piece.numInputs = static_cast<int32>(inputs.agreed.size());
        piece.numOutputs = static_cast<int32>(outputs.agreed.size());
        piece.inputs = inputs.buses.data();
        piece.outputs = outputs.buses.data();
        const std::size_t size = sampleBytes(data);
        const std::size_t bytes = static_cast<std::size_t>(n) * size;
        std::memset(buses.silence.data(), 0, bytes);
        const std::size_t offset = static_cast<std::size_t>(start) * size;
        arrange(inputs, data.inputs, data.numInputs, buses.silence.data(), 0, bytes, offset);
        arrange(outputs, data.outputs, data.numOutputs, buses.scratch.data(), buses.scratchStride, bytes, offset);
        const tresult r = changes.delivered(piece);
        clearSurplusOutputs(data, start, n);
        return r;
    }

    // Host output channels beyond the agreed ones were not written: clear them.
    void clearSurplusOutputs(const ProcessData& data, int32 start, int32 n) const
    {
        const std::size_t bytes = sampleBytes(data) * static_cast<std::size_t>(n);
        const BusSide& outputs = buses.outputs;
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

    ComponentBuses buses;
    ProcessingSetUp setUp;
    std::atomic<bool> ready{false};
    ChangeDelivery changes;
    bool rendersItself = false; // the processor's buffer layout is known (set with ready)

    juce::AudioProcessor* audio = nullptr;       // the framework's processor behind `component`
    FrontFacingProcessor* frontFacing = nullptr; // the same, where it is ours
    ValueLinkCell* link = nullptr;
    const std::thread::id madeOn = std::this_thread::get_id();
    FUnknown* hostContext = nullptr; // from initialize to terminate: makes the link's message
    BlockPieces pieces;
    EngineGate ownGate; // where the processor is not ours
    EngineGate* gate = &ownGate;
    ProcessorRender rendering; // the processor's layout, where rendersItself
};

} // namespace

tresult wrapAudioComponent(FUnknown* inner, juce::AudioProcessor* created, const TUID wanted, void** obj)
{
    return handOut(new Component(inner, created), wanted, obj);
}

} // namespace VX::vst3
