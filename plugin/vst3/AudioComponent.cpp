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
#include "plugin/Latency.h"
#include "plugin/SeparateHeap.h"
#include "plugin/ActivationRecord.h"
#include "plugin/vst3/ChangeCuts.h"
#include "plugin/vst3/HeldChanges.h"
#include "plugin/vst3/Forwarding.h"
#include "plugin/vst3/MemoryStream.h"
#include "plugin/vst3/Pairing.h"
#include "plugin/vst3/ProcessBuffers.h"
#include "plugin/vst3/ProcessorRender.h"
#include "plugin/vst3/SavedStateStream.h"
#include "plugin/vst3/RefCount.h"
#include "plugin/vst3/ValueLink.h"

namespace VX::vst3 {
namespace {

using Vst::AudioBusBuffers;
using Vst::ProcessData;

// The longest piece of a block rendered at once: what a host's maximum block size
// prepares at the most.
constexpr int32 longestPiece = 16384;

// The framework's VST3 client gives its own bypass parameter this id (the processor
// has none of its own); a host switches it through process() and the saved state.
constexpr Vst::ParamID bypassParameterId = 0x62797073; // 'byps'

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
                readBuses();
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
        if (r == kResultOk && type == Vst::kAudio) {
            auto& side = dir == Vst::kInput ? inputs : outputs;
            if (index >= 0 && index < static_cast<int32>(side.active.size()))
                side.active[static_cast<std::size_t>(index)] = state != 0;
        }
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
        if (state != 0 && !setUp)
            return kResultFalse;
        const EngineGate::Hold change(*gate);
        ready.store(false, std::memory_order_release);
        if (state != 0)
            prepareBuffers();
        const tresult r = component->setActive(state);
        if (r == kResultOk && state != 0 && pieceSize > 0) {
            rendersItself = audio != nullptr && rendering.map(*audio, inputs, outputs, pieceSize);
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
        if (state == nullptr)
            return kInvalidArgument;
        std::vector<std::uint8_t> bytes;
        if (!readSavedState(*state, bytes))
            return kResultFalse;
        const bool bypassSaved = savedBypass(bytes);
        // Changes that blocks could not hand on before this restore give way to it.
        restoredSinceHeld.store(true, std::memory_order_release);
        auto* copy = new MemoryStream(std::move(bytes));
        const tresult r = component->setState(copy);
        copy->release();
        if (r == kResultOk) {
            bypassed.store(bypassSaved, std::memory_order_relaxed);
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
        // One arrangement per bus, as the host was told the buses: anything else is no
        // arrangement the plug-in can take as given (the framework would keep the buses
        // it was given none for as they are, and say it took them all).
        if (numIns != static_cast<int32>(inputs.agreed.size()) || numOuts != static_cast<int32>(outputs.agreed.size()))
            return kResultFalse;
        if ((numIns > 0 && ins == nullptr) || (numOuts > 0 && outs == nullptr))
            return kInvalidArgument;
        const EngineGate::Hold change(*gate);
        tresult r = processor->setBusArrangements(ins, numIns, outs, numOuts);
        readArrangements();
        // Accepted means taken as given; otherwise the host asks what the plug-in has.
        for (int32 i = 0; r == kResultTrue && i < numIns + numOuts; ++i) {
            const bool input = i < numIns;
            const int32 bus = input ? i : i - numIns;
            Vst::SpeakerArrangement now = 0;
            if (processor->getBusArrangement(input ? Vst::kInput : Vst::kOutput, bus, now) != kResultOk ||
                now != (input ? ins : outs)[bus])
                r = kResultFalse;
        }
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
        return refusedIfThrown([&] { return setUpProcessing(setup); });
    }
    tresult setUpProcessing(const Vst::ProcessSetup& setup)
    {
        // A rate no host uses would size buffers beyond any memory; a block of no
        // samples at the most is no processing.
        if (!isRunnableSampleRate(setup.sampleRate) || setup.maxSamplesPerBlock <= 0)
            return kResultFalse;
        // Longer blocks are rendered in pieces of the longest prepared: nothing is sized
        // by a host's maximum beyond that.
        Vst::ProcessSetup prepared = setup;
        prepared.maxSamplesPerBlock = std::min(setup.maxSamplesPerBlock, longestPiece);
        const bool offline = setup.processMode == Vst::kOffline;
        // Another largest block at the same rate, for real-time processing after real-time
        // processing (a host changing its buffer size, while it plays or between
        // setActive(false) and setActive(true)): only what depends on the largest block is
        // sized again, and the engine goes on as it is. Any other set-up prepares whole, so
        // that an offline render is the same whatever came before it.
        const bool largestBlockOnly = setUp && !offline && !setUpOffline && setup.sampleRate == setUpRate &&
                                      prepared.maxSamplesPerBlock != maxSamples;
        const auto prepare = [&] {
            // What the new largest block needs is made before the engine is held: blocks
            // that come meanwhile play on, and those that come while it is taken in (a
            // swap) are silent.
            BlockBuffers made;
            if (largestBlockOnly) {
                if (frontFacing != nullptr)
                    frontFacing->stageLargestBlock(prepared.maxSamplesPerBlock);
                made = makeBlockBuffers(prepared.maxSamplesPerBlock);
            }
            tresult r = kResultFalse;
            {
                const EngineGate::Hold change(*gate);
                r = processor->setupProcessing(prepared);
                if (r == kResultOk) {
                    maxSamples = prepared.maxSamplesPerBlock;
                    setUpRate = setup.sampleRate;
                    setUpOffline = offline;
                    setUp = setup.sampleRate > 0 && maxSamples > 0;
                    pieceStarts.sizeFor(maxSamples);
                    if (frontFacing != nullptr &&
                        !(largestBlockOnly && frontFacing->resizeForLargestBlock(setUpRate, maxSamples)))
                        frontFacing->prepareForProcessing(setUpRate, maxSamples);
                    // Active (a host that sets up while it plays): the blocks that follow
                    // are cut for the new largest block.
                    if (ready.load(std::memory_order_acquire)) {
                        if (made.size != maxSamples || !rendering.fits(made.work) || !made.withWork)
                            made = makeBlockBuffers(maxSamples);
                        takeBlockBuffers(made);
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
        if (frontFacing != nullptr && setUp && !ready.load(std::memory_order_acquire))
            frontFacing->prepareForProcessing(setUpRate, maxSamples);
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
        if (restoredSinceHeld.exchange(false, std::memory_order_acq_rel))
            held.clear();
        if (!block) {
            // Another thread holds the engine (a change of state, a preparation): silence,
            // and the block's parameter changes go on with the next block that runs.
            held.take(data.inputParameterChanges);
            clearOutputs(data, 0, data.numSamples);
            return kResultOk;
        }
        if (!held.empty())
            handOnHeldChanges(data);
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
            while (next < pieceStarts.count && pieceStarts.offsets[next] <= start)
                ++next;
            int32 end = std::min(total, start + pieceSize);
            if (next < pieceStarts.count)
                end = std::min(end, pieceStarts.offsets[next]);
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

    void findCuts(ProcessData& data) noexcept
    {
        pieceStarts.count = 0;
        cuts = ChangeCuts{};
        const int e = frontFacing != nullptr && rendersItself ? frontFacing->engineBlockLength() : 0;
        if (e > 0) {
            // The engine runs when the host's samples complete the engine block being
            // filled.
            cuts.firstRun = std::clamp(frontFacing->samplesToEngineBlockEnd(), 1, e) - 1;
            cuts.engineBlock = e;
            cuts.outputLookahead = std::max(0, frontFacing->outputLookahead());
        }
        Vst::IParameterChanges* changes = data.inputParameterChanges;
        if (changes == nullptr || e <= 0)
            return;
        for (int32 i = 0, n = changes->getParameterCount(); i < n; ++i)
            cuts.forEachCut(changes->getParameterData(i), [&](int32, int32 cut) {
                if (cut > 0 && cut < data.numSamples)
                    pieceStarts.add(cut);
            });
    }

    // Before a block that runs, the changes that blocks refused meanwhile carried.
    void handOnHeldChanges(const ProcessData& data) noexcept
    {
        ProcessData control = withoutAudio(data);
        control.inputParameterChanges = &held;
        control.outputParameterChanges = nullptr;
        control.inputEvents = nullptr;
        control.outputEvents = nullptr;
        noteBypass(&held);
        delivered(control);
        held.clear();
    }

    // A call of the VST3 interface: no exception of the framework's or ours leaves it
    // (memory that could not be had refuses the call).
    template <class F> static tresult refusedIfThrown(F&& f) noexcept
    {
        try {
            return f();
        } catch (...) {
            return kResultFalse;
        }
    }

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
        // (The processor's buffer follows once its layout is known: ProcessorRender::map.)
        auto made = makeBlockBuffers(setUp ? maxSamples : 0, false);
        takeBlockBuffers(made);
    }

    // What depends on the largest block: pieces of the announced maximum at most; room
    // for double samples, whichever size the host chose; the processor's buffer for a
    // piece (in its layout once known), touched here rather than by the audio thread's
    // first use.
    struct BlockBuffers {
        int32 size = -1;
        std::vector<std::uint8_t> silence, scratch;
        bool withWork = false;
        juce::AudioBuffer<float> work;
    };
    BlockBuffers makeBlockBuffers(int32 size, bool withWork = true) const
    {
        BlockBuffers made;
        made.size = size;
        const std::size_t stride = static_cast<std::size_t>(std::max(size, 1)) * sizeof(double);
        made.silence.assign(stride, 0);
        made.scratch.assign(stride * static_cast<std::size_t>(std::max(outputs.totalChannels(), 1)), 0);
        made.withWork = withWork;
        if (withWork)
            rendering.sizeBuffer(made.work, size);
        return made;
    }
    // Takes them in; `made` gets the old ones.
    void takeBlockBuffers(BlockBuffers& made) noexcept
    {
        pieceSize = std::max(made.size, 0);
        scratchStride = static_cast<std::size_t>(std::max(made.size, 1)) * sizeof(double);
        std::swap(silence, made.silence);
        std::swap(scratch, made.scratch);
        if (made.withWork)
            std::swap(rendering.buffer(), made.work);
        made.size = -1;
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

    // The framework's process() with the changes a block delivers, which the processor
    // learns are the host's block's (see FrontFacingProcessor::blockDelivery).
    tresult delivered(ProcessData& data) noexcept
    {
        if (frontFacing != nullptr)
            frontFacing->blockDelivery(true);
        const tresult r = processor->process(data);
        if (frontFacing != nullptr)
            frontFacing->blockDelivery(false);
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
            rendering.render(*audio, data, start, n, bypassed.load(std::memory_order_relaxed), inputs, outputs);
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
    double setUpRate = 0.0;    // the rate setupProcessing gave
    bool setUp = false;        // setupProcessing gave a rate and a block length
    bool setUpOffline = false; // ... for offline processing
    int32 pieceSize = 0;       // the longest piece rendered at once (prepared at setActive)
    std::atomic<bool> ready{false};
    std::atomic<bool> bypassed{false};
    // The audio thread's: changes of blocks that found the engine held, and whether a
    // restore since makes them out of date.
    HeldChanges held;
    std::atomic<bool> restoredSinceHeld{false};
    bool rendersItself = false; // the processor's buffer layout is known (set with ready)
    std::size_t scratchStride = 0;
    std::vector<std::uint8_t> silence, scratch;

    juce::AudioProcessor* audio = nullptr;       // the framework's processor behind `component`
    FrontFacingProcessor* frontFacing = nullptr; // the same, where it is ours
    ValueLinkCell* link = nullptr;
    const std::thread::id madeOn = std::this_thread::get_id();
    FUnknown* hostContext = nullptr; // from initialize to terminate: makes the link's message
    PieceStarts pieceStarts;
    ChangeCuts cuts;
    EngineGate ownGate; // where the processor is not ours
    EngineGate* gate = &ownGate;
    ProcessorRender rendering; // the processor's layout, where rendersItself
    PieceChanges pieceChanges;
    ShiftedChanges shiftedChanges;
};

} // namespace

tresult wrapAudioComponent(FUnknown* inner, juce::AudioProcessor* created, const TUID wanted, void** obj)
{
    return handOut(new Component(inner, created), wanted, obj);
}

} // namespace VX::vst3
