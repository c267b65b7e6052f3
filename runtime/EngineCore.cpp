// EngineCore's calls out to the parameter interfaces, its running of the events due
// and of each block, the patcher's installation and the parameter face; its
// schedule is in EngineCoreSchedule.cpp.
#include "runtime/EngineCore.h"

#include "runtime/ScopedNoDenormals.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

namespace GRAPH {

namespace {

// A MIDI byte from a list value: truncated toward zero, low 8 bits; a value
// that is not a finite number inside the 64-bit range gives 0.
std::uint8_t midiByteFromValue(double value) noexcept
{
    if (!std::isfinite(value) || value >= 9.2e18 || value <= -9.2e18)
        return 0;
    return static_cast<std::uint8_t>(static_cast<std::int64_t>(value) & 0xFF);
}

Index midiByteCount(int status) noexcept
{
    const int s = status & 0xFF;
    if ((s & 0xF0) == 0xC0 || (s & 0xF0) == 0xD0 || s == 0xF1 || s == 0xF3)
        return 2;
    if (s == 0xF6 || s >= 0xF8)
        return 1;
    return 3;
}

} // namespace

void zeroChannels(SampleValue* const* outputs, Index from, Index to, Index frameCount) noexcept
{
    if (outputs == nullptr)
        return;
    for (Index c = from; c < to; ++c)
        if (SampleValue* out = outputs[c])
            std::fill(out, out + frameCount, 0.0);
}

EngineCore::EngineCore() : _patcher(new NullPatcher())
{
    _patcherTarget = dynamic_cast<PatcherEventTarget*>(_patcher.get());
    _patcherProbing = dynamic_cast<ProbingInterface*>(_patcher.get());
    _runList.reserve(kReservedEvents);
    _pending.reserve(kReservedEvents);
    _later.reserve(kReservedEvents);
    _sortScratch.reserve(kReservedEvents);
    _interfaces.reserve(kReservedInterfaces);
}

EngineCore::~EngineCore()
{
    _scheduleCallback = nullptr;
    _runList.clear();
    _pending.clear();
    _patcher.reset();
}

// ---------------------------------------------------------------------------
// Outgoing

void EngineCore::pushToInterfaces(const EventVariant& event)
{
    for (auto* i : _interfaces)
        i->pushOutgoingEvent(event);
}

void EngineCore::emitMidi(const MidiEvent& event)
{
    if (_midiOut != nullptr) {
        auto pos = std::upper_bound(_midiOut->begin(), _midiOut->end(), event.time,
                                    [](MillisecondTime t, const MidiEvent& e) { return t < e.time; });
        _midiOut->insert(pos, event);
    }
    pushToInterfaces(EventVariant(event));
}

void EngineCore::sendMidiEvent(int port, int b1, int b2, int b3, MillisecondTime time)
{
    const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(b1 & 0xFF), static_cast<std::uint8_t>(b2 & 0xFF),
                                   static_cast<std::uint8_t>(b3 & 0xFF)};
    emitMidi(MidiEvent(std::max(time, now()), port, bytes, midiByteCount(b1)));
}

void EngineCore::sendMidiEventList(int port, const list& data, MillisecondTime time)
{
    time = std::max(time, now());
    const std::uint64_t n = data.size();
    for (std::uint64_t i = 0; i < n; i += 3) {
        const Index count = std::min<std::uint64_t>(3, n - i);
        std::uint8_t bytes[3] = {0, 0, 0};
        for (Index k = 0; k < count; ++k)
            bytes[k] = midiByteFromValue(data[i + k]);
        emitMidi(MidiEvent(time, port, bytes, count));
    }
}

void EngineCore::sendOutlet(EngineLink* sender, OutletIndex index, ParameterValue value, std::uint32_t sampleOffset)
{
    if (sender == nullptr)
        return;
    PatcherEventTarget* parent = sender->getParentPatcher();
    if (!_inProcess) {
        if (parent != nullptr)
            parent->processOutletAtCurrentTime(sender, index, value);
        return;
    }
    // From inside the block's rendering: one largest block later.
    const double sampleRate = _patcher->getSampleRate();
    const double msPerSample = sampleRate > 0.0 ? 1000.0 / sampleRate : _msPerSample;
    const MillisecondTime time = now() + static_cast<double>(_patcher->getMaxBlockSize() + sampleOffset) * msPerSample;
    scheduleEvent(OutletEvent{time, sender, index, value, parent});
}

void EngineCore::sendDataRefUpdated(DataRefIndex index)
{
    if (_run != nullptr) {
        if (_patcherTarget)
            _patcherTarget->processDataViewUpdate(index, _run->handledTime);
        return;
    }
    scheduleEvent(DataRefEvent{index, now(), DataRefUpdated, nullptr});
}

void EngineCore::sendTempoEvent(Tempo tempo) { pushToInterfaces(TempoEvent{now(), tempo}); }

void EngineCore::sendTransportEvent(TransportState state) { pushToInterfaces(TransportEvent{now(), state}); }

void EngineCore::sendBeatTimeEvent(BeatTime beatTime) { pushToInterfaces(BeatTimeEvent{now(), beatTime}); }

void EngineCore::sendTimeSignatureEvent(TimeSignatureValue numerator, TimeSignatureValue denominator)
{
    pushToInterfaces(TimeSignatureEvent{now(), numerator, denominator});
}

void EngineCore::sendNumMessage(MessageTag tag, MessageTag objectId, number payload, MillisecondTime time)
{
    pushToInterfaces(MessageEvent(tag, objectId, time, payload));
}

void EngineCore::sendListMessage(MessageTag tag, MessageTag objectId, const list& payload, MillisecondTime time)
{
    // Each interface gets a list of its own.
    for (auto* i : _interfaces)
        i->pushOutgoingEvent(MessageEvent(tag, objectId, time, new list(payload)));
}

void EngineCore::sendBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time)
{
    pushToInterfaces(MessageEvent::bang(tag, objectId, time));
}

void EngineCore::notifyParameterValueChanged(ParameterIndex index, ParameterValue value, bool ignoreValue)
{
    ParameterEvent cause;
    cause.time = now();
    if (_run != nullptr && !ignoreValue) {
        if (const auto* p = _run->current->getIf<ParameterEvent>())
            cause = *p;
    }
    for (auto* i : _interfaces) {
        if (_presetOrStartup)
            i->pushOutgoingEvent(ParameterEvent{index, now(), value, cause.source, nullptr});
        else
            i->parameterValueChanged(cause, index, value);
    }
}

void EngineCore::presetTouched()
{
    ++_presetChanges;
    if (!_presetOrStartup)
        _presetTouched = true;
}

// ---------------------------------------------------------------------------
// Running

void EngineCore::processEventsUntil(MillisecondTime time)
{
    if (!(time >= now()))
        time = now();

    std::size_t due = 0;
    while (due < _pending.size() && _pending[due].getTime() <= time)
        ++due;
    for (std::size_t i = 0; i < due; ++i)
        insertEventByTime(_runList, std::move(_pending[i]));
    _pending.erase(_pending.begin(), _pending.begin() + static_cast<std::ptrdiff_t>(due));
    // Counted at the run's first flush, if any: most runs flush no clock.
    _clocksCounted = false;
    _clocksToCount = true;

    const PatcherEventSender sender(_patcherTarget, now());
    RunState run{time, 0, 0.0, nullptr};
    for (std::size_t pos = 0; pos < _runList.size(); ++pos) {
        // Handle a copy: the handler may schedule into the run list, which can
        // move its elements.
        const EventVariant current = _runList[pos];
        if (const auto* c = current.getIf<ClockEvent>(); c != nullptr && _clocksCounted)
            _clockCounts.remove(c->target, c->clockIndex);
        run.position = pos;
        run.handledTime = current.getTime();
        run.current = &current;
        _run = &run;
        if (current.type() != EventType::Clock)
            ++_outsideEventsRun;
        try {
            switch (current.type()) {
            case EventType::Preset: handlePresetEvent(current.get<PresetEvent>()); break;
            case EventType::Startup:
                ++_presetChanges;
                pushToInterfaces(current);
                _presetOrStartup = current.get<StartupEvent>().type == StartupBegin;
                break;
            default: sender.sendEvent(current); break;
            }
        } catch (...) {
            // An event handler that fails does not stop the run.
        }
        _run = nullptr;
    }
    mergeLater();
    // Lists and presets made on other threads go back there to be freed.
    for (auto& e : _runList)
        if (RetiredEvents::holdsHeapPayload(e))
            _retired.retire(e);
    _runList.clear();
    _clocksCounted = false;
    _clocksToCount = false;
}

void EngineCore::applyPreset(MillisecondTime time, PatcherState& preset)
{
    ++_presetChanges;
    _presetOrStartup = true;
    pushToInterfaces(PresetEvent(now(), PresetSettingBegin));

    // A preset that fails half way leaves the patcher as it was before. The state
    // before it is recorded into storage made at construction, so that applying a
    // preset between two blocks touches no heap; only a failed preset, which threw
    // already, has the recording rebuilt to go back to it.
    bool haveBefore = false;
    try {
        _patcher->getPreset(_presetBefore.begin());
        haveBefore = _presetBefore.complete();
    } catch (...) {
        haveBefore = false;
    }
    try {
        _patcher->setPreset(time, preset);
    } catch (...) {
        if (haveBefore) {
            try {
                PatcherState before;
                _presetBefore.replayInto(before);
                _patcher->setPreset(time, before);
            } catch (...) {
            }
        }
    }

    pushToInterfaces(PresetEvent(now(), PresetSettingEnd));
    _presetOrStartup = false;
}

void EngineCore::handlePresetEvent(const PresetEvent& event)
{
    switch (event.type) {
    case PresetSet:
        if (event.preset)
            applyPreset(event.time, *event.preset);
        break;
    case PresetProgram:
        _programs.applyWaiting(event.program, [&](PatcherState& program) { applyPreset(event.time, program); });
        break;
    case PresetGet: {
        auto state = std::make_shared<PatcherState>();
        _patcher->getPreset(*state);
        if (event.callback)
            event.callback(std::move(state));
        break;
    }
    default: break;
    }
}

void EngineCore::setPresetSync(UniquePresetPtr preset)
{
    if (!preset)
        return;
    mergeLater();
    if (!isPrepared()) {
        // Nothing has run yet, so the changes queued for the engine still wait. Those of
        // parameters this preset sets were made before it and give way to it (run later,
        // they would undo it); the others keep their turn.
        for (auto* i : _interfaces)
            i->beginProcess(_pending, now());
        std::erase_if(_pending, [&](const EventVariant& e) {
            const auto* p = e.getIf<ParameterEvent>();
            if (p == nullptr || p->source == nullptr || p->target != nullptr || p->index >= getNumParameters())
                return false;
            const char* id = _patcher->getParameterId(p->index);
            const PatcherState& given = *preset;
            return id != nullptr && given.containsValue(id) && !given.getSubState(id).isEmpty();
        });
    }
    applyPreset(now(), *preset);
}

bool EngineCore::isPrepared() const noexcept
{
    const double sampleRate = _patcher->getSampleRate();
    return _prepared && sampleRate > 0.0 && std::isfinite(sampleRate);
}

void EngineCore::runDueEvents()
{
    // Start-up events and parameter setters computed for a graph not yet prepared
    // would act on the first seconds of sound: nothing runs before the first block.
    // The queues are taken all the same, so that they do not grow for as long as a
    // host sends changes to an engine it never prepares (blocks at a rate the engine
    // does not run at): what they held waits in the schedule. This is no run: the
    // patcher has not seen it yet.
    if (!isPrepared()) {
        takeQueues();
        keepNewestWaitingSets();
        return;
    }
    ++_eventPasses;
    beginProcessDataRefs();
    takeQueues();
    processEventsUntil(now());
    reportToInterfaces();
    endProcessDataRefs();
}

void EngineCore::keepNewestWaitingSets() noexcept
{
    // Nothing runs while the engine waits for its preparation, and what waits runs at
    // one moment once it comes: of the sets of one parameter (from one interface, to
    // one target, at one time) only the newest can be heard, so the earlier give way,
    // as they do within one take. Likewise an earlier program marker gives way to a
    // later one (only the newest program offered is applied). Found from the back;
    // past kSetsKept distinct sets the rest are kept as they are.
    struct Set {
        ParameterIndex index;
        MillisecondTime time;
        const ParameterEventInterface* source;
        const PatcherEventTarget* target;
    };
    constexpr std::size_t kSetsKept = 64;
    std::array<Set, kSetsKept> newer{};
    std::size_t known = 0;
    bool programAfter = false;
    std::size_t dropped = 0;
    EventList& pending = pendingEvents();
    for (std::size_t i = pending.size(); i-- > 0;) {
        EventVariant& e = pending[i];
        if (const auto* p = e.getIf<ParameterEvent>(); p != nullptr && p->source != nullptr) {
            const Set set{p->index, p->time, p->source, p->target};
            const auto end = newer.begin() + static_cast<std::ptrdiff_t>(known);
            const bool replaced = std::any_of(newer.begin(), end, [&](const Set& n) {
                return n.index == set.index && n.time == set.time && n.source == set.source && n.target == set.target;
            });
            if (replaced) {
                e = EventVariant{};
                ++dropped;
            } else if (known < kSetsKept) {
                newer[known++] = set;
            }
        } else if (const auto* m = e.getIf<PresetEvent>(); m != nullptr && m->type == PresetProgram) {
            if (programAfter) {
                e = EventVariant{};
                ++dropped;
            }
            programAfter = true;
        }
    }
    if (dropped > 0)
        std::erase_if(pending, [](const EventVariant& e) { return !e.isValid(); });
}

void EngineCore::takeQueues()
{
    _queuesLeft = false;
    for (auto* i : _interfaces) {
        i->beginProcess(_pending, now());
        _queuesLeft = _queuesLeft || i->leftEventsQueued();
    }
}

void EngineCore::reportToInterfaces()
{
    for (auto* i : _interfaces) {
        i->endProcess(now());
        if (_presetTouched)
            i->pushOutgoingEvent(PresetEvent(now(), PresetTouched));
        i->notifyHandler();
    }
    _presetTouched = false;
}

bool EngineCore::readPresetInto(PatcherStateInterface& state)
{
    _patcher->getPreset(state);
    return true;
}

ConstPatcherStatePtr EngineCore::getPresetSync()
{
    auto state = std::make_shared<PatcherState>();
    _patcher->getPreset(*state);
    return state;
}

void EngineCore::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                         Index numOutputs, Index frameCount, const MidiEventList* midiIn, MidiEventList* midiOut)
{
    const ScopedNoDenormals noDenormals;
    const double sampleRate = _patcher->getSampleRate();
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate)) {
        // Not prepared: no time can pass. Silence, and the time stays.
        zeroChannels(outputs, 0, numOutputs, frameCount);
        return;
    }
    const MillisecondTime end = now() + static_cast<double>(frameCount) * (1000.0 / sampleRate);

    if (frameCount != _patcher->getMaxBlockSize() && _patcher->hasFixedVectorSize()) {
        zeroChannels(outputs, 0, numOutputs, frameCount);
        _currentTime.store(end, std::memory_order_relaxed);
        _midiOut = nullptr;
        return;
    }

    ++_eventPasses;
    beginProcessDataRefs();

    if (midiIn != nullptr)
        for (const MidiEvent& e : *midiIn)
            scheduleEvent(e);

    _midiOut = midiOut;

    takeQueues();

    processEventsUntil(end);

    _inProcess = true;
    const Index patcherInputs = _patcher->getNumSignalInParameters() + _patcher->getNumInputChannels();
    const Index patcherOutputs = _patcher->getNumSignalOutParameters() + _patcher->getNumOutputChannels();
    const Index usedOutputs = std::min(numOutputs, patcherOutputs);
    try {
        _patcher->process(inputs, std::min(numInputs, patcherInputs), outputs, usedOutputs, frameCount);
    } catch (...) {
        zeroChannels(outputs, 0, usedOutputs, frameCount);
    }
    zeroChannels(outputs, usedOutputs, numOutputs, frameCount);
    _inProcess = false;

    reportToInterfaces();

    endProcessDataRefs();
    _currentTime.store(end, std::memory_order_relaxed);
    _midiOut = nullptr;
}

// ---------------------------------------------------------------------------
// Installing and preparing

void EngineCore::setMillisecondsPerSample(double sampleRate) noexcept
{
    if (sampleRate > 0.0 && std::isfinite(sampleRate))
        _msPerSample = 1000.0 / sampleRate;
}

bool EngineCore::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    if (sampleRate > 0.0 && std::isfinite(sampleRate))
        _prepared = true;
    setMillisecondsPerSample(sampleRate);
    _patcher->prepareToProcess(sampleRate, maxBlockSize, force);
    return true;
}

void EngineCore::restartPatcher()
{
    // The patcher's own events: its clocks, outlets and start-up steps, and the parameter
    // changes it scheduled itself. Everything else came from outside.
    const auto own = [](const EventVariant& e) {
        switch (e.type()) {
        case EventType::Clock:
        case EventType::Outlet:
        case EventType::DataRef:
        case EventType::ParameterBang:
        case EventType::Startup: return true;
        case EventType::Parameter: return e.get<ParameterEvent>().source == nullptr;
        default: return false;
        }
    };
    // What came from outside runs now, also what was meant for a later moment (the rest
    // of a host block whose end the engine had not reached): the patcher then holds all
    // that was set. What waits for a first preparation waits on, at the new time.
    mergeLater();
    for (EventVariant& e : _pending)
        if (!own(e))
            e.setTime(now());
    std::stable_sort(_pending.begin(), _pending.end(),
                     [](const EventVariant& a, const EventVariant& b) { return a.getTime() < b.getTime(); });
    if (isPrepared())
        runDueEvents();
    mergeLater();
    std::erase_if(_pending, own);
    for (EventVariant& e : _pending)
        e.setTime(0.0);
    _runList.clear();
    _clocksCounted = false;
    _clocksToCount = false;
    _currentTime.store(0.0, std::memory_order_relaxed);
    scheduleEvent(StartupEvent{now(), StartupBegin});
    _patcher->restart();
    scheduleEvent(StartupEvent{now(), StartupEnd});
}

void EngineCore::replacePatcher(PatcherPtr patcher)
{
    _patcher = std::move(patcher);
    _patcherTarget = dynamic_cast<PatcherEventTarget*>(_patcher.get());
    _patcherProbing = dynamic_cast<ProbingInterface*>(_patcher.get());
    if (auto* link = dynamic_cast<EngineLink*>(_patcher.get()))
        link->setEngineAndPatcher(this, nullptr);
}

void EngineCore::startPatcher(PatcherStateInterface& state)
{
    scheduleEvent(StartupEvent{now(), StartupBegin});
    _patcher->initialize(state);
    scheduleEvent(StartupEvent{now(), StartupEnd});
}

void EngineCore::rebuildParameterIdMap()
{
    _parameterIds.clear();
    const ParameterIndex n = _patcher->getNumParameters();
    for (ParameterIndex i = 0; i < n; ++i) {
        const char* id = _patcher->getParameterId(i);
        _parameterIds[id ? id : ""] = i;
    }
}

void EngineCore::removeTargetedPendingEvents()
{
    mergeLater();
    _clocksCounted = false;
    _pending.erase(std::remove_if(_pending.begin(), _pending.end(),
                                  [](const EventVariant& e) { return e.getEventTarget() != nullptr; }),
                   _pending.end());
}

bool EngineCore::setPatcher(PatcherPtr patcher)
{
    const bool given = patcher != nullptr;
    if (!given)
        patcher.reset(new NullPatcher());
    removeTargetedPendingEvents();
    replacePatcher(std::move(patcher));
    PatcherStateDummy dummy;
    startPatcher(dummy);
    rebuildParameterIdMap();
    for (auto* i : _interfaces)
        i->patcherChanged();
    return given;
}

ParameterIndex EngineCore::getParameterIndexForId(const char* id) const
{
    auto it = _parameterIds.find(id ? id : "");
    return it == _parameterIds.end() ? INVALID_INDEX : it->second;
}

ParameterEventInterfaceUniquePtr EngineCore::createParameterInterface(ParameterInterfaceKind kind,
                                                                      EventHandler* handler)
{
    if (kind == Trigger)
        return std::make_unique<ParameterInterfaceTrigger>(this, handler);
    return std::make_unique<ParameterInterfaceSync>(this, handler);
}

void EngineCore::addParameterInterface(ParameterEventInterfaceImpl* parameterInterface)
{
    _interfaces.push_back(parameterInterface);
}

void EngineCore::removeParameterInterface(ParameterEventInterfaceImpl* parameterInterface)
{
    _interfaces.erase(std::remove(_interfaces.begin(), _interfaces.end(), parameterInterface), _interfaces.end());
}

// ---------------------------------------------------------------------------
// Parameter face

ParameterIndex EngineCore::getNumParameters() const { return _patcher->getNumParameters(); }

ConstCharPointer EngineCore::getParameterName(ParameterIndex index) const { return _patcher->getParameterName(index); }

ConstCharPointer EngineCore::getParameterId(ParameterIndex index) const { return _patcher->getParameterId(index); }

void EngineCore::getParameterInfo(ParameterIndex index, ParameterInfo* info) const
{
    if (info != nullptr)
        _patcher->getParameterInfo(index, info);
}

ParameterValue EngineCore::getParameterValue(ParameterIndex index) { return _patcher->getParameterValue(index); }

ParameterValue EngineCore::convertToNormalizedParameterValue(ParameterIndex index, ParameterValue value) const
{
    return _patcher->convertToNormalizedParameterValue(index, value);
}

ParameterValue EngineCore::convertFromNormalizedParameterValue(ParameterIndex index, ParameterValue value) const
{
    return _patcher->convertFromNormalizedParameterValue(index, value);
}

ParameterValue EngineCore::constrainParameterValue(ParameterIndex index, ParameterValue value) const
{
    return _patcher->constrainParameterValue(index, value);
}

} // namespace GRAPH
