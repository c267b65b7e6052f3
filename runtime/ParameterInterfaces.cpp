#include "runtime/ParameterInterfaces.h"

#include "runtime/Engine.h"
#include "runtime/EngineCore.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <utility>

namespace GRAPH {

void dispatchToHandler(EventHandler& handler, const EventVariant& event)
{
    switch (event.type()) {
    case EventType::Midi: handler.handleMidiEvent(event.get<MidiEvent>()); break;
    case EventType::Parameter: handler.handleParameterEvent(event.get<ParameterEvent>()); break;
    case EventType::Message: handler.handleMessageEvent(event.get<MessageEvent>()); break;
    case EventType::Preset: handler.handlePresetEvent(event.get<PresetEvent>()); break;
    case EventType::Tempo: handler.handleTempoEvent(event.get<TempoEvent>()); break;
    case EventType::Transport: handler.handleTransportEvent(event.get<TransportEvent>()); break;
    case EventType::BeatTime: handler.handleBeatTimeEvent(event.get<BeatTimeEvent>()); break;
    case EventType::TimeSignature: handler.handleTimeSignatureEvent(event.get<TimeSignatureEvent>()); break;
    case EventType::Startup: handler.handleStartupEvent(event.get<StartupEvent>()); break;
    case EventType::Position: handler.handlePositionEvent(event.get<PositionEvent>()); break;
    default: break;
    }
}

std::atomic<std::uint64_t>& eventWork() noexcept
{
    static std::atomic<std::uint64_t> work{0};
    return work;
}

std::atomic<std::uint64_t>& eventsQueued() noexcept
{
    static std::atomic<std::uint64_t> queued{0};
    return queued;
}

std::atomic<std::uint64_t>& eventsTaken() noexcept
{
    static std::atomic<std::uint64_t> taken{0};
    return taken;
}

// ---------------------------------------------------------------------------
// Synchronous

ParameterInterfaceSync::ParameterInterfaceSync(EngineCore* engine, EventHandler* handler)
    : EngineParameterInterfaceImpl(engine), _handler(handler)
{
    _engine->addParameterInterface(this);
    if (_handler != nullptr)
        _handler->setParameterInterface(this);
    patcherChanged();
}

ParameterInterfaceSync::~ParameterInterfaceSync() { _engine->removeParameterInterface(this); }

ParameterIndex EngineParameterInterfaceImpl::getNumParameters() const { return _engine->getNumParameters(); }
ConstCharPointer EngineParameterInterfaceImpl::getParameterName(ParameterIndex i) const
{
    return _engine->getParameterName(i);
}
ConstCharPointer EngineParameterInterfaceImpl::getParameterId(ParameterIndex i) const
{
    return _engine->getParameterId(i);
}
void EngineParameterInterfaceImpl::getParameterInfo(ParameterIndex i, ParameterInfo* info) const
{
    _engine->getParameterInfo(i, info);
}
ParameterValue EngineParameterInterfaceImpl::convertToNormalizedParameterValue(ParameterIndex i, ParameterValue v) const
{
    return _engine->convertToNormalizedParameterValue(i, v);
}
ParameterValue EngineParameterInterfaceImpl::convertFromNormalizedParameterValue(ParameterIndex i,
                                                                                 ParameterValue v) const
{
    return _engine->convertFromNormalizedParameterValue(i, v);
}
ParameterValue EngineParameterInterfaceImpl::constrainParameterValue(ParameterIndex i, ParameterValue v) const
{
    return _engine->constrainParameterValue(i, v);
}

ParameterValue ParameterInterfaceSync::getParameterValue(ParameterIndex i) { return _engine->getParameterValue(i); }

void ParameterInterfaceSync::setParameterValue(ParameterIndex index, ParameterValue value, MillisecondTime time)
{
    scheduleEvent(ParameterEvent{index, time, value, this, nullptr});
}

void ParameterInterfaceSync::scheduleEvent(EventVariant event)
{
    if (!event.isValid() || event.type() == EventType::Empty)
        return;
    const MillisecondTime now = _engine->getCurrentTime();
    if (!(event.getTime() >= now))
        event.setTime(now);
    if (const auto* preset = event.getIf<PresetEvent>(); preset != nullptr && preset->type == PresetGet) {
        _engine->handlePresetEvent(*preset);
        return;
    }
    _engine->scheduleEvent(std::move(event));
}

void ParameterInterfaceSync::patcherChanged()
{
    const ParameterIndex n = _engine->getNumParameters();
    _shadowValues.assign(n, 0.0);
    for (ParameterIndex i = 0; i < n; ++i)
        _shadowValues[i] = _engine->getPatcher().getParameterValue(i);
}

void ParameterInterfaceSync::parameterValueChanged(const ParameterEvent& cause, ParameterIndex index,
                                                   ParameterValue value)
{
    const bool sameValue = value == cause.value || (std::isnan(value) && std::isnan(cause.value));
    const bool echo = cause.source == this && cause.index == index && !std::isnan(cause.time) && sameValue &&
                      cause.target == nullptr && index < _shadowValues.size() && value == _shadowValues[index];
    if (echo)
        return;
    pushOutgoingEvent(ParameterEvent{index, cause.time, value, cause.source ? cause.source : this, nullptr});
}

void ParameterInterfaceSync::pushOutgoingEvent(const EventVariant& event)
{
    if (_handler == nullptr)
        return;
    if (const auto* p = event.getIf<ParameterEvent>(); p != nullptr && p->index < _shadowValues.size())
        _shadowValues[p->index] = p->value;
    dispatchToHandler(*_handler, event);
}

void ParameterInterfaceTrigger::scheduleEvent(EventVariant event)
{
    if (!event.isValid() || event.type() == EventType::Empty)
        return;
    MillisecondTime time = event.getTime();
    const MillisecondTime now = _engine->getCurrentTime();
    if (!(time >= now))
        time = now;
    ParameterInterfaceSync::scheduleEvent(event);
    if (_engine->isRunningEvent())
        return;
    _engine->beginProcessDataRefs();
    _engine->processEventsUntil(time);
    _engine->endProcessDataRefs();
}

void ParameterInterfaceTrigger::setScheduleCallback(ScheduleCallback callback)
{
    _engine->setScheduleCallback(std::move(callback));
}

// ---------------------------------------------------------------------------
// Asynchronous

bool ShadowValue::replace(Slot& s, double expected, double v) noexcept
{
    if (std::bit_cast<std::uint64_t>(s) != std::bit_cast<std::uint64_t>(expected))
        return false;
    s = v;
    return true;
}

// Acquire: a value read here that a set wrote shows that set's count in flight too.
double AtomicShadowValue::load(const Slot& s) noexcept
{
    return std::bit_cast<double>(s.load(std::memory_order_acquire));
}

void AtomicShadowValue::store(Slot& s, double v) noexcept { s.exchange(std::bit_cast<std::uint64_t>(v)); }

bool AtomicShadowValue::replace(Slot& s, double expected, double v) noexcept
{
    auto bits = std::bit_cast<std::uint64_t>(expected);
    return s.compare_exchange_strong(bits, std::bit_cast<std::uint64_t>(v));
}

template <typename Policy>
ParameterInterfaceAsyncImpl<Policy>::ParameterInterfaceAsyncImpl(Engine* engine, EventHandler* handler,
                                                                 ParameterInterfaceKind kind)
    : EngineParameterInterfaceImpl(engine), _registry(engine), _handler(handler), _lastSource(this)
{
    if (kind == MultiProducer) {
        _toEngine = std::make_unique<ConcurrentEventQueue<EventVariant>>(kConcurrentQueueCapacity);
        _fromEngine = std::make_unique<ConcurrentEventQueue<EventVariant>>(kConcurrentQueueCapacity);
        _reportLimit = kConcurrentQueueCapacity;
    } else {
        _toEngine = std::make_unique<SingleProducerEventQueue<EventVariant>>(kSingleProducerQueueCapacity);
        _fromEngine = std::make_unique<SingleProducerEventQueue<EventVariant>>(kSingleProducerQueueCapacity);
        _reportLimit = kSingleProducerQueueCapacity;
    }
    // A quarter stays for the markers and messages, which cannot be held.
    _reportRoom = _reportLimit - _reportLimit / 4;
    if (handler != nullptr)
        handler->setParameterInterface(this);
    _incoming.reserve(kIncomingRoom);
    patcherChanged();
    _registered.exchange(true);
    _registry->postRegistration(ServiceNotification{ServiceAdd, this});
}

template <typename Policy> ParameterInterfaceAsyncImpl<Policy>::~ParameterInterfaceAsyncImpl() = default;

template <typename Policy>
void ParameterInterfaceAsyncImpl<Policy>::writeShadow(ParameterIndex index, double value) noexcept
{
    if (index < _numShadowValues)
        Policy::store(_shadowValues[index], value);
}

template <typename Policy>
bool ParameterInterfaceAsyncImpl<Policy>::replaceShadow(ParameterIndex index, double expected, double value) noexcept
{
    return index < _numShadowValues && Policy::replace(_shadowValues[index], expected, value);
}

template <typename Policy> double ParameterInterfaceAsyncImpl<Policy>::readShadow(ParameterIndex index) const noexcept
{
    return index < _numShadowValues ? Policy::load(_shadowValues[index]) : 0.0;
}

template <typename Policy>
void ParameterInterfaceAsyncImpl<Policy>::countSet(const ParameterEvent& event, int delta) noexcept
{
    if (event.source != this || event.index >= _numShadowValues)
        return;
    auto& count = _setsInFlight[event.index];
    if (delta > 0) {
        // Before it is queued: its place among this interface's program changes.
        _lastSetOrder[event.index].store(_order.fetch_add(1) + 1);
        count.fetch_add(1);
        return;
    }
    _setTakenInPass[event.index].store(_pass);
    int n = count.load();
    while (n > 0 && !count.compare_exchange_weak(n, n - 1)) {
    }
}

template <typename Policy> bool ParameterInterfaceAsyncImpl<Policy>::setInFlight(ParameterIndex index) const noexcept
{
    return index < _numShadowValues && _setsInFlight[index].load() > 0;
}

template <typename Policy> ParameterValue ParameterInterfaceAsyncImpl<Policy>::getParameterValue(ParameterIndex i)
{
    return readShadow(i);
}

template <typename Policy>
void ParameterInterfaceAsyncImpl<Policy>::setParameterValue(ParameterIndex index, ParameterValue value,
                                                            MillisecondTime time)
{
    const ParameterValue constrained = _engine->constrainParameterValue(index, value);
    // Counted in flight before the shadow shows it: a report taken meanwhile either
    // sees it on its way or finds the shadow changed (see deliverReport).
    const ParameterEvent event{index, time, constrained, this, nullptr};
    countSet(event, +1);
    writeShadow(index, constrained);
    eventsQueued().fetch_add(1, std::memory_order_relaxed);
    _toEngine->enqueue(event);
}

template <typename Policy> void ParameterInterfaceAsyncImpl<Policy>::scheduleEvent(EventVariant event)
{
    if (const auto* p = event.getIf<ParameterEvent>()) {
        countSet(*p, +1);
        writeShadow(p->index, p->value);
    } else if (const auto* marker = event.getIf<PresetEvent>(); marker != nullptr && marker->type == PresetProgram) {
        _programOrder.store(_order.fetch_add(1) + 1);
        _orderedProgram.store(marker->program);
    }
    eventsQueued().fetch_add(1, std::memory_order_relaxed);
    _toEngine->enqueue(std::move(event));
}

template <typename Policy>
void ParameterInterfaceAsyncImpl<Policy>::beginProcess(EventList& pending, MillisecondTime now)
{
    ++_pass;
    // However many events a stalled host left queued, a block takes at most
    // kTakenPerBlock of them (the rest wait for the next block, in order), and never
    // more than the schedule and _incoming have room for: nothing grows here.
    const std::size_t room = std::min(kIncomingRoom, pending.capacity() - std::min(pending.capacity(), pending.size()));
    _incoming.clear();
    _latestProgramMarker = SIZE_MAX;
    std::size_t taken = 0;
    std::size_t superseded = 0;
    EventVariant event;
    _leftQueued = true; // unless the queue runs empty below
    while (taken < kTakenPerBlock) {
        if (_incoming.size() >= room) {
            if (superseded == 0)
                break; // the rest wait for the next block, in order
            compactIncoming();
            superseded = 0;
        }
        if (!_toEngine->tryDequeue(event)) {
            _leftQueued = false;
            break;
        }
        ++taken;
        if (!event.isValid() || event.type() == EventType::Empty)
            continue;
        if (!(event.getTime() >= now))
            event.setTime(now);
        if (const auto* p = event.getIf<ParameterEvent>()) {
            countSet(*p, -1);
            // Only the newest value of a parameter at one time can be heard: a set taken
            // earlier in this block for the same parameter and time gives way. Its place
            // is emptied rather than taken, so that what came between keeps its order
            // before the newer set (a program change between two sets of Volume still
            // comes first).
            if (p->index < _latestTaken.size()) {
                std::size_t& at = _latestTaken[p->index];
                if (at < _incoming.size()) {
                    const auto* earlier = _incoming[at].getIf<ParameterEvent>();
                    if (earlier != nullptr && earlier->index == p->index && earlier->time == p->time &&
                        earlier->source == p->source && earlier->target == p->target) {
                        _incoming[at] = EventVariant{};
                        ++superseded;
                    }
                }
                at = _incoming.size();
            }
        } else if (const auto* marker = event.getIf<PresetEvent>();
                   marker != nullptr && marker->type == PresetProgram) {
            // A program marker applies the engine's waiting program only while that is
            // the marker's own: an earlier marker, of a program offered since, does
            // nothing, and gives way at once.
            if (_latestProgramMarker < _incoming.size()) {
                const auto* earlier = _incoming[_latestProgramMarker].getIf<PresetEvent>();
                if (earlier != nullptr && earlier->type == PresetProgram) {
                    _incoming[_latestProgramMarker] = EventVariant{};
                    ++superseded;
                }
            }
            _latestProgramMarker = _incoming.size();
        }
        _incoming.push_back(std::move(event));
    }
    if (superseded > 0)
        compactIncoming();
    if (_latestProgramMarker < _incoming.size())
        placeLaterSetsAfterTheProgram();
    if (!_incoming.empty())
        takeNewestSets();
    eventWork().fetch_add(taken + _incoming.size(), std::memory_order_relaxed);
    eventsTaken().fetch_add(taken, std::memory_order_relaxed);
    // All at once: they join the schedule in one pass.
    insertEventsByTime(pending, _incoming);
}

template <typename Policy> void ParameterInterfaceAsyncImpl<Policy>::placeLaterSetsAfterTheProgram() noexcept
{
    const auto* program = _incoming[_latestProgramMarker].getIf<PresetEvent>();
    if (program == nullptr || program->program != _orderedProgram.load())
        return;
    const std::uint64_t programOrder = _programOrder.load();
    const std::size_t end = _latestProgramMarker + 1; // the sets moved go right behind the marker
    for (ParameterIndex index = 0; index < _latestTaken.size() && index < _numShadowValues; ++index) {
        const std::size_t at = _latestTaken[index];
        if (at >= _latestProgramMarker)
            continue;
        const auto* p = _incoming[at].getIf<ParameterEvent>();
        // The parameter's newest set is this one (none is on its way still), and it was
        // made after the program was chosen.
        if (p == nullptr || p->index != index || p->source != this || setInFlight(index) ||
            _lastSetOrder[index].load() <= programOrder)
            continue;
        std::rotate(_incoming.begin() + static_cast<std::ptrdiff_t>(at),
                    _incoming.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                    _incoming.begin() + static_cast<std::ptrdiff_t>(end));
        for (auto& position : _latestTaken)
            if (position > at && position < end)
                --position;
        _latestTaken[index] = end - 1;
        --_latestProgramMarker;
    }
}

template <typename Policy> void ParameterInterfaceAsyncImpl<Policy>::takeNewestSets() noexcept
{
    // Only shadows kept in atomics may be read here, on the engine's thread: a plain one
    // belongs to the single thread that sets through it, whose sets arrive in order anyway.
    if constexpr (!std::is_same_v<Policy, AtomicShadowValue>)
        return;
    for (ParameterIndex index = 0; index < _latestTaken.size() && index < _numShadowValues; ++index) {
        const std::size_t at = _latestTaken[index];
        auto* p = at < _incoming.size() ? _incoming[at].getIf<ParameterEvent>() : nullptr;
        if (p == nullptr || p->index != index || p->source != this || p->target != nullptr || setInFlight(index))
            continue;
        const double newest = readShadow(index);
        if (!std::isnan(newest))
            p->value = newest;
    }
}

template <typename Policy> void ParameterInterfaceAsyncImpl<Policy>::compactIncoming() noexcept
{
    std::size_t kept = 0;
    for (std::size_t i = 0; i < _incoming.size(); ++i) {
        if (!_incoming[i].isValid())
            continue;
        if (const auto* p = _incoming[i].getIf<ParameterEvent>(); p != nullptr && p->index < _latestTaken.size())
            _latestTaken[p->index] = kept;
        else if (const auto* marker = _incoming[i].getIf<PresetEvent>();
                 marker != nullptr && marker->type == PresetProgram)
            _latestProgramMarker = kept;
        if (kept != i)
            _incoming[kept] = std::move(_incoming[i]);
        ++kept;
    }
    _incoming.erase(_incoming.begin() + static_cast<std::ptrdiff_t>(kept), _incoming.end());
}

template <typename Policy>
void ParameterInterfaceAsyncImpl<Policy>::parameterValueChanged(const ParameterEvent& cause, ParameterIndex index,
                                                                ParameterValue value)
{
    if (index >= _pending.size())
        return;
    // A set of this interface taken as it was made: the shadow holds it already. Its
    // report would only go out with a later flush, and by then this interface may have
    // set the parameter again: delivered, it would put the older value back. It also
    // supersedes whatever was waiting for the parameter.
    const bool ownEcho = cause.source == this && cause.index == index && cause.target == nullptr &&
                         (value == cause.value || (std::isnan(value) && std::isnan(cause.value)));
    if (ownEcho) {
        _pending[index].index = INVALID_INDEX;
        // Unless a preset or the start-up reported the parameter earlier in this pass
        // (a set made before the engine first ran is taken after the start-up's report
        // of the initial value): that report reaches the handler and the shadow, so this
        // value has to follow it, or the parameter would show, and the next set be
        // compared with, a value the engine no longer has.
        if (_sentInPass[index] == _pass)
            pushOutgoingEvent(ParameterEvent{index, cause.time, value, this, nullptr});
        return;
    }
    _pending[index] = ParameterEvent{index, cause.time, value, cause.source, nullptr};
}

template <typename Policy> void ParameterInterfaceAsyncImpl<Policy>::endProcess(MillisecondTime now)
{
    if (!(_lastFlushTime < 0.0 || now >= _lastFlushTime + _flushInterval))
        return;
    for (ParameterEvent& slot : _pending) {
        if (slot.isEmpty())
            continue;
        pushOutgoingEvent(slot);
        slot.index = INVALID_INDEX;
    }
    _lastFlushTime = now;
}

template <typename Policy> void ParameterInterfaceAsyncImpl<Policy>::pushOutgoingEvent(const EventVariant& event)
{
    // A change going out now (a preset's, at start-up) supersedes the one of the same
    // parameter still waiting for the next flush, which would otherwise arrive after
    // it and leave the handler with the older value.
    if (const auto* p = event.getIf<ParameterEvent>(); p != nullptr && p->index < _pending.size()) {
        _pending[p->index].index = INVALID_INDEX;
        _sentInPass[p->index] = _pass;
    }
    if (_handler.load() != nullptr) {
        queueReport(event);
        _eventsQueued = true;
    } else if (const auto* p = event.getIf<ParameterEvent>()) {
        writeShadow(p->index, p->value);
    }
}

template <typename Policy> void ParameterInterfaceAsyncImpl<Policy>::queueReport(const EventVariant& event)
{
    const auto tryQueue = [this, &event] {
        EventVariant copy = event;
        return _fromEngine->tryEnqueue(std::move(copy));
    };
    if (const auto* p = event.getIf<ParameterEvent>(); p != nullptr && p->index < _held.size()) {
        // Marked with the pass it is made in (see deliverReport).
        ParameterEvent report = *p;
        report.pass = _pass;
        // Once one is held, the parameter's later reports follow it there: through the
        // queue they would arrive first and be undone by the older one.
        if (_held.holds(p->index) || _fromEngine->sizeApprox() >= _reportRoom ||
            !_fromEngine->tryEnqueue(EventVariant(report)))
            _held.hold(report, _span);
        return;
    }
    const auto* marker = event.getIf<PresetEvent>();
    if (marker != nullptr && marker->type == PresetTouched) {
        if (_held.holdsTouched() || !tryQueue())
            _held.holdTouched(marker->time);
        return;
    }
    const auto* startup = event.getIf<StartupEvent>();
    const bool opens = (marker != nullptr && marker->type == PresetSettingBegin) ||
                       (startup != nullptr && startup->type == StartupBegin);
    const bool closes =
        (marker != nullptr && marker->type == PresetSettingEnd) || (startup != nullptr && startup->type == StartupEnd);
    if (closes) {
        _span = HeldReports::NoSpan;
        if (std::exchange(_spanDropped, false)) {
            // Its opening marker never went: the handler is not inside the span.
            _reportsDropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    if (opens) {
        _span = marker != nullptr ? HeldReports::PresetSpan : HeldReports::StartupSpan;
        // A span opens only with room to close it: the reports inside are held, if
        // need be, and carry their span with them.
        constexpr std::size_t kRoomToClose = 8;
        _spanDropped = _fromEngine->sizeApprox() + kRoomToClose > _reportLimit || !tryQueue();
        if (_spanDropped)
            _reportsDropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!tryQueue())
        _reportsDropped.fetch_add(1, std::memory_order_relaxed);
}

template <typename Policy> void ParameterInterfaceAsyncImpl<Policy>::notifyHandler()
{
    if (!_eventsQueued)
        return;
    _eventsQueued = false;
    // The handler is read inside the in-flight count, so that detachHandler can
    // tell when the last call into it has returned.
    _notifyInFlight.fetch_add(1);
    if (EventHandler* handler = _handler.load())
        handler->eventsAvailable();
    _notifyInFlight.fetch_sub(1);
}

template <typename Policy> void ParameterInterfaceAsyncImpl<Policy>::detachHandler() noexcept
{
    _handler.store(nullptr);
    while (_notifyInFlight.load() != 0)
        std::this_thread::yield();
}

template <typename Policy> void ParameterInterfaceAsyncImpl<Policy>::drainEvents()
{
    EventHandler* handler = _handler.load();
    if (handler == nullptr)
        return;
    EventVariant event;
    while (_fromEngine->tryDequeue(event)) {
        if (const auto* p = event.getIf<ParameterEvent>()) {
            deliverReport(*handler, *p);
            continue;
        }
        if (const auto* marker = event.getIf<PresetEvent>()) {
            if (marker->type == PresetSettingBegin || marker->type == PresetSettingEnd)
                _deliveredSpan = marker->type == PresetSettingBegin ? HeldReports::PresetSpan : HeldReports::NoSpan;
        } else if (const auto* startup = event.getIf<StartupEvent>()) {
            _deliveredSpan = startup->type == StartupBegin ? HeldReports::StartupSpan : HeldReports::NoSpan;
        }
        dispatchToHandler(*handler, event);
    }
    // What the queue had no room for is newer than all it held.
    _held.take([&](const ParameterEvent& p, HeldReports::Span span) { deliverHeld(*handler, p, span); },
               [&](MillisecondTime time) { handler->handlePresetEvent(PresetEvent(time, PresetTouched)); });
}

template <typename Policy>
void ParameterInterfaceAsyncImpl<Policy>::deliverHeld(EventHandler& handler, const ParameterEvent& p,
                                                      HeldReports::Span span)
{
    const bool wrap = span != HeldReports::NoSpan && span != _deliveredSpan;
    const auto mark = [&](bool begin) {
        if (span == HeldReports::PresetSpan)
            handler.handlePresetEvent(PresetEvent(p.time, begin ? PresetSettingBegin : PresetSettingEnd));
        else
            handler.handleStartupEvent(StartupEvent{p.time, begin ? StartupBegin : StartupEnd});
    };
    if (wrap)
        mark(true);
    deliverReport(handler, p);
    if (wrap)
        mark(false);
}

template <typename Policy>
void ParameterInterfaceAsyncImpl<Policy>::deliverReport(EventHandler& handler, const ParameterEvent& p)
{
    // Whatever the engine reported before it took a later set of this interface
    // is out of date: that set's value stands, whether it is still on its way or was
    // taken in a later pass than the report's. The handler's thread drains reports
    // late while the engine runs on: the values a restart sent on, drained after the
    // next block took the host's set, would put the older value in the shadow, and the
    // host's next set, compared with that, would seem to change nothing and be lost.
    // The shadow is read before the look for sets on their way, and the report's value
    // goes only over what was read: a set made after the look changed it already or
    // comes after the report.
    const double shadow = readShadow(p.index);
    bool drop =
        setInFlight(p.index) || (p.index < _numShadowValues && p.pass != 0 && p.pass < _setTakenInPass[p.index].load());
    if (p.source == this) {
        // An echo of what this interface set, or a repeat of the change it
        // reported last. Two sets of one parameter taken in the same pass go out
        // one after the other with different values: the later is no repeat, and
        // dropping it would leave the earlier value standing.
        drop = drop || (p.index < _numShadowValues && p.value == shadow) ||
               (p.source == _lastSource && p.index == _lastIndex && p.value == _lastValue);
    }
    if (!drop && (p.index >= _numShadowValues || replaceShadow(p.index, shadow, p.value)))
        handler.handleParameterEvent(p);
    _lastSource = p.source;
    _lastIndex = p.index;
    _lastValue = p.value;
}

template <typename Policy> void ParameterInterfaceAsyncImpl<Policy>::patcherChanged()
{
    const ParameterIndex n = _engine->getNumParameters();
    if (n != _numShadowValues) {
        _shadowValues = std::make_unique<typename Policy::Slot[]>(n);
        _setsInFlight = std::make_unique<std::atomic<int>[]>(n);
        _setTakenInPass = std::make_unique<std::atomic<std::uint64_t>[]>(n);
        _lastSetOrder = std::make_unique<std::atomic<std::uint64_t>[]>(n);
        _numShadowValues = n;
    }
    _pending.assign(n, ParameterEvent{});
    _sentInPass.assign(n, 0);
    _latestTaken.assign(n, SIZE_MAX);
    if (_held.size() != n)
        _held.resize(n);
    for (ParameterIndex i = 0; i < n; ++i)
        writeShadow(i, _engine->getPatcher().getParameterValue(i));
    _lastFlushTime = -1.0;
}

template <typename Policy> void ParameterInterfaceAsyncImpl<Policy>::requestUnregister()
{
    _registry->postRegistration(ServiceNotification{ServiceRemove, this});
}

template class ParameterInterfaceAsyncImpl<ShadowValue>;
template class ParameterInterfaceAsyncImpl<AtomicShadowValue>;

ParameterInterfaceAsync::ParameterInterfaceAsync(Engine* engine, EventHandler* handler, ParameterInterfaceKind kind)
{
    if (kind == SingleProducer && handler != nullptr)
        _impl = std::make_shared<ParameterInterfaceAsyncImpl<ShadowValue>>(engine, handler, kind);
    else
        _impl = std::make_shared<ParameterInterfaceAsyncImpl<AtomicShadowValue>>(engine, handler, kind);
    engine->registerSharedImpl(_impl);
}

ParameterInterfaceAsync::~ParameterInterfaceAsync()
{
    _impl->detachHandler();
    if (_impl->isRegistered())
        _impl->requestUnregister();
}

} // namespace GRAPH
