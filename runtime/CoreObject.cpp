/*
 * Stands between the host and the engine: most calls are handed on to the engine, its patcher or
 * the parameter interface, and this layer adds input guarding, sample conversion and set stamps.
 * Audio goes through a guarded input scratch into the engine, and float output comes back through
 * a second scratch. Parameter sets are queued first and stamped afterwards, while calls that may
 * take the queues run inside takingQueues, which records how far the stamps have been taken. The
 * engine has to exist before a patcher is installed or any other call is made.
 */
#include "runtime/CoreObject.h"
#include "runtime/ReadyPreset.h"
#include "runtime/SampleGuard.h"
#include "runtime/SimdClones.h"

#include <algorithm>
#include <cmath>

namespace GRAPH {

// The engine comes first because setPatcher works on it. Without a factory a null patcher is
// handed over.
CoreObject::CoreObject(EventHandler* handler, PatcherFactory factory)
{
    createEngine(handler);
    setPatcher(PatcherPtr(factory != nullptr ? factory() : nullptr));
}

CoreObject::CoreObject(EventHandler* handler, PatcherPtr patcher)
{
    createEngine(handler);
    setPatcher(std::move(patcher));
}

CoreObject::~CoreObject()
{
    _outputScratch = Scratch{};
    _inputScratch = Scratch{};
    _parameterInterface.reset(); // posts its removal to the engine
    _engine.reset();             // deletes the patcher
}

void CoreObject::createEngine(EventHandler* handler)
{
    // The old interface goes before the assignment below destroys the old engine, because its
    // removal is posted to that engine.
    _parameterInterface.reset();
    _engine = std::make_unique<Engine>();
    _parameterInterface = _engine->createParameterInterface(MultiProducer, handler);
}

bool CoreObject::setPatcher(PatcherPtr patcher)
{
    // Installed before the count is read, so that the stamps are sized for the new patcher. They
    // are reset whatever the result, which is only passed back to the caller.
    const bool installed = _engine->setPatcher(std::move(patcher));
    // Installed on the constructing thread, before any set (the stamps start anew).
    const ParameterIndex n = _engine->getNumParameters();
    if (n != _numSetStamps) {
        _setStamps = std::make_unique<std::atomic<std::uint64_t>[]>(n);
        _numSetStamps = n;
    }
    // An array kept for an equal count still holds the previous patcher's stamps, hence the
    // explicit zeros. _setClock runs on, so a new set still gets a stamp above any taken stamp
    // recorded so far.
    for (ParameterIndex i = 0; i < n; ++i)
        _setStamps[i].store(0, std::memory_order_relaxed);
    return installed;
}

std::uint64_t CoreObject::setStamp(ParameterIndex index) const noexcept
{
    // An index out of range answers 0, the same as a parameter that was not set yet.
    return index < _numSetStamps ? _setStamps[index].load(std::memory_order_acquire) : 0;
}

// Stamped once the set is queued: a stamp seen by the engine's thread before it takes
// its queue belongs to a set it will find there.
void CoreObject::stampSet(ParameterIndex index) noexcept
{
    if (index < _numSetStamps)
        _setStamps[index].store(nextStamp(), std::memory_order_release);
}

template <typename F> void CoreObject::takingQueues(F&& f)
{
    // Read before f runs, so that a set arriving meanwhile is not counted as taken. With the clock
    // at 7 and a set stamped 8 during the run, the taken stamp becomes 7, and 8 has to wait for a
    // later run even if the engine already found it.
    const std::uint64_t stamp = _setClock.load(std::memory_order_acquire);
    // A changed pass count afterwards shows that f really took the queue; otherwise the taken
    // stamp stays where it was.
    const std::uint64_t passes = _engine->eventPasses();
    f();
    // A run that left part of a flood queued has not taken every set up to the stamp.
    if (_engine->eventPasses() != passes && !_engine->leftEventsQueued())
        _takenStamp.store(stamp, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Parameters

ParameterIndex CoreObject::getNumParameters() const { return _engine->getNumParameters(); }
ConstCharPointer CoreObject::getParameterName(ParameterIndex i) const { return _engine->getParameterName(i); }
ConstCharPointer CoreObject::getParameterId(ParameterIndex i) const { return _engine->getParameterId(i); }
void CoreObject::getParameterInfo(ParameterIndex i, ParameterInfo* info) const { _engine->getParameterInfo(i, info); }

ParameterValue CoreObject::getParameterValue(ParameterIndex i) { return _parameterInterface->getParameterValue(i); }

void CoreObject::setParameterValue(ParameterIndex i, ParameterValue v, MillisecondTime t)
{
    // The order matters: stamped before it is queued, a set could be counted as taken while still
    // on its way.
    _parameterInterface->setParameterValue(i, v, t);
    stampSet(i);
}

void CoreObject::setNormalizedParameterValue(ParameterIndex i, ParameterValue v, MillisecondTime t)
{
    _parameterInterface->setNormalizedParameterValue(i, v, t);
    stampSet(i);
}

ParameterValue CoreObject::convertToNormalizedParameterValue(ParameterIndex i, ParameterValue v) const
{
    return _parameterInterface->convertToNormalizedParameterValue(i, v);
}

ParameterValue CoreObject::convertFromNormalizedParameterValue(ParameterIndex i, ParameterValue v) const
{
    return _parameterInterface->convertFromNormalizedParameterValue(i, v);
}

ParameterValue CoreObject::constrainParameterValue(ParameterIndex i, ParameterValue v) const
{
    return _parameterInterface->constrainParameterValue(i, v);
}

Index CoreObject::getNumMidiInputPorts() const { return _engine->getPatcher().getNumMidiInputPorts(); }
Index CoreObject::getNumMidiOutputPorts() const { return _engine->getPatcher().getNumMidiOutputPorts(); }
Index CoreObject::getNumInputChannels() const { return _engine->getPatcher().getNumInputChannels(); }
Index CoreObject::getNumOutputChannels() const { return _engine->getPatcher().getNumOutputChannels(); }

// ---------------------------------------------------------------------------
// Processing

void CoreObject::Scratch::size(Index numChannels, Index numFrames)
{
    // A matching shape counts only if the arrays exist; zero channels need none. Any other frame
    // count, even a smaller one, makes new arrays.
    if (numChannels == channels && numFrames == frames && (data || numChannels == 0))
        return;
    data.reset();
    pointers.reset();
    silent.reset();
    channels = numChannels;
    frames = numFrames;
    if (numChannels == 0)
        return;
    data = std::make_unique<std::unique_ptr<SampleValue[]>[]>(numChannels);
    pointers = std::make_unique<SampleValue*[]>(numChannels);
    silent = std::make_unique<bool[]>(numChannels);
    for (Index c = 0; c < numChannels; ++c) {
        data[c] = std::make_unique<SampleValue[]>(numFrames); // zeroed
        pointers[c] = data[c].get();
        // True because the samples were just zeroed. guardInputs relies on this flag to skip its
        // fill.
        silent[c] = true;
    }
}

namespace {

// Broken samples become silence (see SampleGuard.h), in vectors.
QVL_SIMD_CLONES("avx2", "default")
void guardRunOf(const float* src, SampleValue* dst, Index n) noexcept { guardInputRun(src, dst, n); }
// Overloaded on the sample type, so that the guardInputs template serves both forms of process.
QVL_SIMD_CLONES("avx2", "default")
void guardRunOf(const double* src, SampleValue* dst, Index n) noexcept { guardInputRun(src, dst, n); }

} // namespace

// The inputs are guarded on their way into the input scratch (non-finite and absurdly
// large samples become silence); the caller's buffers stay as they are. A missing
// input is silence, written only where its scratch may hold anything else.
template <typename Sample> void CoreObject::guardInputs(const Sample* const* inputs, Index numInputs, Index frameCount)
{
    _inputScratch.size(numInputs, frameCount);
    for (Index c = 0; c < numInputs; ++c) {
        SampleValue* dst = _inputScratch.pointers[c];
        // The flag lives in the scratch from block to block. If an input goes missing for three
        // blocks of the same shape, the first fills zeros and the next two write nothing. This
        // holds only while nothing else writes to the input scratch.
        bool& silent = _inputScratch.silent[c];
        // A null array means that all inputs are missing, a null entry only that one.
        const Sample* src = inputs != nullptr ? inputs[c] : nullptr;
        if (src != nullptr) {
            guardRunOf(src, dst, frameCount);
            // Cleared even if the samples happen to be zeros, as their values are not examined
            // here.
            silent = false;
        } else if (!silent) {
            std::fill(dst, dst + frameCount, 0.0);
            silent = true;
        }
    }
}

void CoreObject::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                         Index numOutputs, Index frameCount, const MidiEventList* midiIn, MidiEventList* midiOut)
{
    // All inputs are copied before the engine writes any output, so the block can be processed in
    // place. The engine writes straight to the caller's double buffers.
    guardInputs(inputs, numInputs, frameCount);
    takingQueues([&] {
        _engine->process(_inputScratch.pointers.get(), numInputs, outputs, numOutputs, frameCount, midiIn, midiOut);
    });
}

void CoreObject::process(const float* const* inputs, Index numInputs, float* const* outputs, Index numOutputs,
                         Index frameCount, const MidiEventList* midiIn, MidiEventList* midiOut)
{
    guardInputs(inputs, numInputs, frameCount);
    // Cleared only when the shape changes; otherwise it still holds the previous block when the
    // engine is called.
    _outputScratch.size(numOutputs, frameCount);

    takingQueues([&] {
        _engine->process(_inputScratch.pointers.get(), numInputs, _outputScratch.pointers.get(), numOutputs, frameCount,
                         midiIn, midiOut);
    });

    // Tested only after the run, so a caller without output buffers still drives the engine
    // through the block.
    if (outputs == nullptr)
        return;
    for (Index c = 0; c < numOutputs; ++c) {
        // A null channel is skipped and its result dropped. The others are narrowed to float
        // without clamping.
        if (float* dst = outputs[c]) {
            const SampleValue* src = _outputScratch.pointers[c];
            for (Index i = 0; i < frameCount; ++i)
                dst[i] = static_cast<float>(src[i]);
        }
    }
}

bool CoreObject::prepareToProcess(double sampleRate, Index maxBlockSize)
{
    return _engine->prepareToProcess(sampleRate, maxBlockSize, false);
}

void CoreObject::restart()
{
    // Wrapped like a block because a restart may take the queues; if it does not, the taken stamp
    // stays.
    takingQueues([&] { _engine->restartPatcher(); });
}

// This and rewindSignals reach the patcher directly, not through the queue, so they act at once on
// the calling thread.
void CoreObject::clearSignals() noexcept { _engine->getPatcher().clearSignals(); }
void CoreObject::rewindSignals() noexcept { _engine->getPatcher().rewindSignals(); }

// ---------------------------------------------------------------------------
// Presets, events, messages

ConstPatcherStatePtr CoreObject::getPresetSync() { return _engine->getPresetSync(); }

bool CoreObject::readPresetInto(PatcherStateInterface& state) { return _engine->readPresetInto(state); }

void CoreObject::runDueEvents()
{
    takingQueues([&] { _engine->runDueEvents(); });
}

std::size_t CoreObject::releaseRetiredEvents() { return _engine->releaseRetiredEvents(); }

// Goes to the engine directly on the calling thread, unlike setPreset, which sends an event
// through the queue.
void CoreObject::setPresetSync(UniquePresetPtr preset) { _engine->setPresetSync(std::move(preset)); }

void CoreObject::setPreset(UniquePresetPtr preset)
{
    // Made ready here, so that the engine reads it between two blocks without
    // allocating; the engine hands the event back to be freed off the audio thread.
    PatcherStatePtr ready;
    // A null preset still queues an event, with a null state, whereas setProgram returns without
    // queuing anything.
    if (preset)
        ready = ReadyPreset::from(*preset);
    _parameterInterface->scheduleEvent(PresetEvent(0.0, PresetSet, std::move(ready), nullptr));
}

void CoreObject::setProgram(UniquePresetPtr preset)
{
    if (!preset)
        return;
    // The event carries no preset, only what offerProgram returned for it. The program is offered
    // before the marker is queued, so it is already with the engine when the marker is reached.
    PresetEvent marker(0.0, PresetProgram);
    marker.program = _engine->offerProgram(ReadyPreset::from(*preset));
    _parameterInterface->scheduleEvent(std::move(marker));
}

// Events sent this way get no stamp, so setStamp does not show a parameter change made through
// here.
void CoreObject::scheduleEvent(const EventVariant& event) { _parameterInterface->scheduleEvent(event); }

void CoreObject::sendMessage(MessageTag tag, list&& values, MillisecondTime time)
{
    // The values are moved into a list on the heap, which leaves the caller's list in a moved-from
    // state.
    _parameterInterface->scheduleEvent(MessageEvent(tag, 0, time, new list(std::move(values))));
}

void CoreObject::setExternalData(const char* id, char* data, std::uint64_t sizeInBytes, const DataType& type,
                                 ExternalDataReleaseCallback callback)
{
    // Hands on the pointer itself; no bytes are copied at this level.
    _engine->setExternalData(id, data, sizeInBytes, type, std::move(callback));
}

Index CoreObject::getNumExternalDataRefs() const { return _engine->getNumExternalDataRefs(); }
const char* CoreObject::getExternalDataId(Index index) const { return _engine->getExternalDataId(index); }
MillisecondTime CoreObject::getCurrentTime() { return _engine->getCurrentTime(); }
double CoreObject::getSampleRate() const { return _engine->getPatcher().getSampleRate(); }

ParameterEventInterfaceUniquePtr CoreObject::createParameterInterface(EventHandler* handler)
{
    // Sets made through the returned interface bypass stampSet. It is created as SingleProducer,
    // unlike this object's own, which is MultiProducer.
    return _engine->createParameterInterface(SingleProducer, handler);
}

// ---------------------------------------------------------------------------

bool BinaryDataImpl::getEntry(const char* name, BinaryDataEntry& entry) const
{
    // Checked before the lookup, which builds a std::string from the name; doing that from null is
    // undefined.
    if (name == nullptr)
        return false;
    auto it = _table.find(name);
    if (it == _table.end())
        return false;
    // Copies the text but only the pointer to the data, so the bytes stay shared with the table's
    // entry.
    entry = it->second;
    return true;
}

} // namespace GRAPH
