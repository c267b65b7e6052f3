/*
 * Runs a patcher and lets it be replaced while other calls may be arriving. Guarded calls count
 * themselves in through InUse; setPatcher() raises _locked, waits for that count to reach 0, then
 * swaps the patcher and carries its state across. Interface registrations are queued by
 * postRegistration() and applied by the engine calls that drain the queue. External data is queued
 * too: setExternalData() posts a request, beginProcessDataRefs() attaches the memory to the
 * patcher's DataRef, and endProcessDataRefs() clears the touched marks. Records are keyed by name,
 * which is how they are matched to the refs of a new patcher.
 */
#include "runtime/Engine.h"

#include <stdexcept>
#include <thread>

namespace GRAPH {

void ExternalDataRef::setData(char* data, std::uint64_t sizeInBytes)
{
    if (dataRef == nullptr)
        throw std::runtime_error("_dataRef must be non null");
    char* current = dataRef->getData();
    // The old pointer is reported before it is replaced, and only if it really changes: setting
    // the same pointer with a new size releases nothing.
    if (callback && current != nullptr && current != data)
        callback(id.c_str(), current);
    dataRef->setBorrowedData(data, sizeInBytes);
    externalData = data;
}

Engine::InUse::InUse(Engine& engine) noexcept : _engine(engine)
{
    // The flag is tested twice. This first test keeps the count from rising while an installation
    // waits for 0. The second catches a flag raised just before the increment: with sequentially
    // consistent atomics, either this call sees the flag or setPatcher() sees the count.
    if (engine._locked.load())
        return;
    engine._inUse.fetch_add(1);
    if (engine._locked.load()) {
        engine._inUse.fetch_sub(1);
        return;
    }
    _entered = true;
}

Engine::InUse::~InUse()
{
    if (_entered)
        _engine._inUse.fetch_sub(1);
}

Engine::Engine() = default;

Engine::~Engine()
{
    {
        std::lock_guard<std::mutex> lock(_sharedLock);
        for (auto& impl : _sharedInterfaces)
            impl->clearRegistration();
        _sharedInterfaces.clear();
    }
    for (auto& [id, record] : _dataRefs) {
        // An attached record reports the pointer its DataRef holds now; a detached one falls back
        // on the pointer it remembers. This runs before the maps are cleared, while the ids and
        // callbacks still exist.
        char* data = record->dataRef ? record->dataRef->getData() : record->externalData;
        if (data != nullptr && record->callback)
            record->callback(record->id.c_str(), data);
    }
    _dataRefs.clear();
    _dataRefsByIndex.clear();
}

// ---------------------------------------------------------------------------
// Guarded calls

void Engine::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                     Index frameCount, const MidiEventList* midiIn, MidiEventList* midiOut)
{
    InUse inUse(*this);
    if (!inUse.entered()) {
        // A patcher is being installed: this block is silent.
        zeroChannels(outputs, 0, numOutputs, frameCount);
        return;
    }
    // Interfaces queued since the last drain are added or removed before the block runs. This
    // happens inside the guard because setPatcher() drains the same queue.
    drainRegistrations();
    EngineCore::process(inputs, numInputs, outputs, numOutputs, frameCount, midiIn, midiOut);
}

bool Engine::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    if (_locked.load())
        return false;
    return EngineCore::prepareToProcess(sampleRate, maxBlockSize, force);
}

ConstPatcherStatePtr Engine::getPresetSync()
{
    InUse inUse(*this);
    // A placeholder object is returned during an installation, so the caller does not get a null
    // pointer.
    if (!inUse.entered())
        return std::make_shared<DummyPreset>();
    return EngineCore::getPresetSync();
}

void Engine::runDueEvents()
{
    InUse inUse(*this);
    if (!inUse.entered())
        return;
    drainRegistrations();
    EngineCore::runDueEvents();
}

void Engine::restartPatcher()
{
    InUse inUse(*this);
    if (!inUse.entered())
        return;
    drainRegistrations();
    EngineCore::restartPatcher();
}

bool Engine::readPresetInto(PatcherStateInterface& state)
{
    InUse inUse(*this);
    if (!inUse.entered())
        return false;
    return EngineCore::readPresetInto(state);
}

void Engine::setPresetSync(UniquePresetPtr preset)
{
    InUse inUse(*this);
    if (!inUse.entered())
        return; // freed unapplied
    EngineCore::setPresetSync(std::move(preset));
}

// Returns true only when a non-null patcher was installed. Passing null installs a NullPatcher and
// still returns false, the same result as a timeout, so false alone does not tell whether the old
// patcher is still running.
bool Engine::setPatcher(PatcherPtr patcher)
{
    using Clock = std::chrono::steady_clock;
    const bool given = patcher != nullptr;
    if (!given)
        patcher.reset(new NullPatcher());

    // Both waits below share this one start time, so time spent getting the flag shortens the time
    // left for running calls to finish.
    const auto start = Clock::now();
    auto timedOut = [&] { return Clock::now() - start > _installTimeout; };

    // Raise the flag (another installation may hold it for a moment).
    while (_locked.exchange(true)) {
        if (timedOut())
            return false; // the given patcher is destroyed on return
        std::this_thread::yield();
    }
    // New guarded calls are turned away by now, so the count can only settle at 0. On a timeout
    // the flag must be lowered by hand, because the Unlock object does not exist yet.
    while (_inUse.load() != 0) {
        if (timedOut()) {
            _locked.store(false);
            return false;
        }
        std::this_thread::yield();
    }

    // From here on the flag is lowered on every way out, including an exception; otherwise guarded
    // calls would stay shut out.
    struct Unlock {
        std::atomic<bool>& flag;
        ~Unlock() { flag.store(false); }
    } unlock{_locked};

    drainRegistrations();

    // State, sample rate and block size have to be read before replacePatcher(), since
    // getPatcher() refers to the new patcher afterwards.
    PatcherState state;
    getPatcher().extractState(state);
    const double sampleRate = getPatcher().getSampleRate();
    const Index blockSize = getPatcher().getMaxBlockSize();

    // Events addressed to objects of the old patcher go with it.
    removeTargetedPendingEvents();
    replacePatcher(std::move(patcher));
    startPatcher(state);
    rebuildParameterIdMap();
    // The records still point at DataRefs of the replaced patcher until this call rebuilds them.
    refreshExternalDataRefs();
    runEvents().clear();
    for (auto* i : getParameterInterfaces())
        i->patcherChanged();

    // The new patcher is prepared with the old settings, for example 48000 and 512. If both are 0
    // there is nothing to carry over, and preparation is left to a later prepareToProcess().
    if (sampleRate != 0.0 || blockSize != 0) {
        setMillisecondsPerSample(sampleRate);
        getPatcher().prepareToProcess(sampleRate, blockSize, false);
    }
    return given;
}

ParameterEventInterfaceUniquePtr Engine::createParameterInterface(ParameterInterfaceKind kind, EventHandler* handler)
{
    switch (kind) {
    case Synchronous: return std::make_unique<ParameterInterfaceSync>(this, handler);
    case Trigger: return std::make_unique<ParameterInterfaceTrigger>(this, handler);
    // Kinds other than the two above share the asynchronous class, which is told which kind it
    // serves.
    default: return std::make_unique<ParameterInterfaceAsync>(this, handler, kind);
    }
}

// ---------------------------------------------------------------------------
// Registration

void Engine::registerSharedImpl(std::shared_ptr<ParameterEventInterfaceImpl> impl)
{
    std::lock_guard<std::mutex> lock(_sharedLock);
    // Entries that no longer report themselves as registered are swept out here, when another one
    // is added, so the list does not grow with dead interfaces.
    std::erase_if(_sharedInterfaces, [](const auto& i) { return !i->isRegistered(); });
    _sharedInterfaces.push_back(std::move(impl));
}

void Engine::postRegistration(ServiceNotification notification)
{
    // The lock only keeps posting threads apart; drainRegistrations() does not take it, so
    // processing never waits for a poster.
    std::lock_guard<std::mutex> lock(_registrationLock);
    _registrations.enqueue(std::move(notification));
}

void Engine::drainRegistrations()
{
    ServiceNotification n;
    while (_registrations.tryDequeue(n)) {
        if (n.interface == nullptr)
            continue;
        if (n.type == ServiceAdd) {
            addParameterInterface(n.interface);
        } else if (n.type == ServiceRemove) {
            removeParameterInterface(n.interface);
            // The registration is cleared last, after the engine has let go of the interface,
            // because registerSharedImpl() may drop entries that are no longer registered.
            n.interface->clearRegistration();
        }
    }
}

// ---------------------------------------------------------------------------
// Event targets

void Engine::retargetRunEvents(const EventTarget* target, PatcherEventTarget* newTarget, bool setTarget)
{
    for (EventVariant& e : runEvents()) {
        if (!e.isValid() || e.getEventTarget() != target)
            continue;
        if (setTarget)
            e.setEventTarget(newTarget);
        // A copy is queued in time order while the event itself stays in the run list, so the
        // loop's iterators remain valid. Without setTarget the copy keeps its present target and
        // newTarget is unused.
        EventVariant copy = e;
        insertEventByTime(pendingEvents(), std::move(copy));
    }
}

void Engine::updatePatcherEventTarget(const EventTarget* oldTarget, PatcherEventTarget* newTarget)
{
    retargetRunEvents(oldTarget, newTarget, true);
}

void Engine::rescheduleEventTarget(const EventTarget* target) { retargetRunEvents(target, nullptr, false); }

// ---------------------------------------------------------------------------
// External data

const char* Engine::getExternalDataId(Index index) const noexcept
{
    // The argument is a position in _dataRefsByIndex, not the patcher's own index. If ref 0 is
    // internal and refs 1 and 2 are named, position 0 yields the name of ref 1.
    return index < _dataRefsByIndex.size() ? _dataRefsByIndex[index]->id.c_str() : "";
}

void Engine::refreshExternalDataRefs()
{
    // Clearing the pointers doubles as a mark: a record still null after the loop over the
    // patcher's refs has no counterpart there and is erased at the end.
    for (auto& [id, record] : _dataRefs)
        record->dataRef = nullptr;
    _dataRefsByIndex.clear();

    PatcherInterface& patcher = getPatcher();
    const Index n = patcher.getNumDataRefs();
    for (Index i = 0; i < n; ++i) {
        DataRef* ref = patcher.getDataRef(i);
        // Internal and unnamed refs get no record, so they cannot be reached through external data
        // calls.
        if (ref == nullptr || ref->isInternal() || ref->getName() == nullptr || *ref->getName() == '\0')
            continue;
        const String name(ref->getName());
        auto it = _dataRefs.find(name);
        std::shared_ptr<ExternalDataRef> record;
        if (it == _dataRefs.end()) {
            record = std::make_shared<ExternalDataRef>();
            record->id = name;
            record->externalData = ref->getData();
            _dataRefs.emplace(name, record);
        } else {
            record = it->second;
            if (record->callback && record->externalData != ref->getData())
                record->callback(record->id.c_str(), record->externalData);
        }
        // This keeps the patcher's index, which can be higher than the record's position in the
        // list because of the skipped refs.
        record->index = i;
        record->dataRef = ref;
        record->file = ref->getFile() ? ref->getFile() : "";
        record->tag = ref->getTag() ? ref->getTag() : "";
        _dataRefsByIndex.push_back(record.get());
    }

    for (auto it = _dataRefs.begin(); it != _dataRefs.end();) {
        ExternalDataRef& record = *it->second;
        if (record.dataRef != nullptr) {
            ++it;
            continue;
        }
        if (record.callback && record.externalData != nullptr)
            record.callback(record.id.c_str(), record.externalData);
        it = _dataRefs.erase(it);
    }
}

void Engine::setExternalData(const char* id, char* data, std::uint64_t sizeInBytes, const DataType& type,
                             ExternalDataReleaseCallback callback)
{
    // An unknown id, a detached record, an untyped ref or a different type ends the call with
    // nothing queued and the callback not called.
    auto it = _dataRefs.find(String(id));
    if (it == _dataRefs.end())
        return;
    const ExternalDataRef& record = *it->second;
    if (record.dataRef == nullptr)
        return;
    const auto kind = record.dataRef->getType().type;
    if (kind == DataType::Untyped || kind != type.type)
        return;
    ExternalDataEvent event;
    event.id = std::make_shared<String>(id);
    event.data = data;
    event.sizeInBytes = sizeInBytes;
    event.type = type;
    event.request = ExternalDataSet;
    event.callback = std::move(callback);
    _externalDataQueue.enqueue(std::move(event));
}

void Engine::scheduleDataRefEvent(Index index)
{
    scheduleEvent(DataRefEvent{index, getCurrentTime(), DataRefUpdated, nullptr});
}

void Engine::beginProcessDataRefs()
{
    // The handler goes first and the queue second, so a queued request for the same id overrides
    // what the handler set in this block.
    if (_dataRefHandler != nullptr && !_dataRefsByIndex.empty()) {
        const DataRefHandler::SetFunction set = [this](Index index, char* data, std::uint64_t size,
                                                       const DataType& type) {
            if (index >= _dataRefsByIndex.size())
                return;
            ExternalDataRef& record = *_dataRefsByIndex[index];
            // A detached record counts as Untyped, so the first branch never runs without a
            // DataRef, on which setData() would throw. A type mismatch detaches the current memory
            // instead of keeping it.
            const auto kind = record.dataRef ? record.dataRef->getType().type : DataType::Untyped;
            if (kind != DataType::Untyped && kind == type.type) {
                record.setData(data, size);
                record.dataRef->setType(type);
            } else if (record.dataRef != nullptr) {
                record.setData(nullptr, 0);
            }
            // The event carries the patcher's index, not the list position the handler passed in.
            scheduleDataRefEvent(record.index);
        };
        const DataRefHandler::ReleaseFunction release = [this](Index index) {
            if (index >= _dataRefsByIndex.size())
                return;
            ExternalDataRef& record = *_dataRefsByIndex[index];
            if (record.dataRef != nullptr)
                record.setData(nullptr, 0);
            scheduleDataRefEvent(record.index);
        };
        _dataRefHandler->processBegin(_dataRefsByIndex, set, release);
    }

    ExternalDataEvent event;
    while (_externalDataQueue.tryDequeue(event)) {
        if (!event.id)
            continue;
        // The id is looked up again because a patcher installed since the request was queued may
        // have dropped the record.
        auto it = _dataRefs.find(*event.id);
        if (it == _dataRefs.end())
            continue;
        ExternalDataRef& record = *it->second;
        if (record.dataRef == nullptr)
            continue;
        if (event.request == ExternalDataSet) {
            // setData() must run before the callback is replaced: it hands the old memory to the
            // old callback. In the other order the new callback would receive a pointer it was not
            // given for.
            record.setData(event.data, event.sizeInBytes);
            record.dataRef->setType(event.type);
            record.callback = std::move(event.callback);
        } else if (event.request == ExternalDataRelease) {
            record.setData(nullptr, 0);
            record.callback = nullptr;
        }
        scheduleDataRefEvent(record.index);
    }
}

void Engine::endProcessDataRefs()
{
    // The handler is called before the touched flags are reset, so it can still see which refs
    // were written during the block.
    if (_dataRefHandler != nullptr && !_dataRefsByIndex.empty())
        _dataRefHandler->processEnd(_dataRefsByIndex);
    for (ExternalDataRef* record : _dataRefsByIndex)
        if (record->dataRef != nullptr)
            record->dataRef->setTouched(false);
}

} // namespace GRAPH
