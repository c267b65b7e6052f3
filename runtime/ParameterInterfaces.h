#pragma once
// Parameter interfaces: the doors through which code outside the engine sets and
// reads the patcher's parameters, schedules events for the engine and receives
// the engine's outgoing events through an EventHandler.
//
// Kinds (Engine::createParameterInterface):
//   0 SingleProducer  one non-audio caller thread; single-producer queues; plain
//                     shadow values with a handler (the editor's), atomic ones
//                     without;
//   1 MultiProducer   any caller threads; multi-producer queues; atomic shadow
//                     values (the front object's);
//   2 Synchronous     the engine's own thread; events delivered at once;
//   3 Trigger         like 2, and every scheduled event is run at once.

#include "runtime/Events.h"
#include "runtime/HeldReports.h"
#include "runtime/PatcherInterface.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace GRAPH {

class EngineCore;
class Engine;

using ScheduleCallback = std::function<void(MillisecondTime)>;

enum ParameterInterfaceKind : std::int32_t {
    SingleProducer = 0,
    MultiProducer = 1,
    Synchronous = 2,
    Trigger = 3,
};

// The parameter operations plus event scheduling.
class ParameterEventInterface : public ParameterInterface {
public:
    ~ParameterEventInterface() override = default;
    virtual void scheduleEvent(EventVariant event) = 0;
    virtual void setScheduleCallback(ScheduleCallback callback) = 0;
    // Delivers the queued outgoing events to the handler (asynchronous kinds,
    // on the handler's thread).
    virtual void drainEvents() = 0;
};

using ParameterEventInterfaceUniquePtr = std::unique_ptr<ParameterEventInterface>;

// What the engine calls on a registered interface.
class ParameterEventInterfaceImpl : public ParameterEventInterface {
public:
    virtual void patcherChanged() = 0;
    // cause: the parameter event being handled, or an empty one (index INVALID_INDEX).
    virtual void parameterValueChanged(const ParameterEvent& cause, ParameterIndex index, ParameterValue value) = 0;
    virtual void beginProcess(EventList& pending, MillisecondTime now) = 0;
    // After beginProcess: whether it left events in the queue for the next pass.
    virtual bool leftEventsQueued() const noexcept { return false; }
    virtual void endProcess(MillisecondTime now) = 0;
    virtual void pushOutgoingEvent(const EventVariant& event) = 0;
    virtual void notifyHandler() = 0;
    virtual bool isRegistered() const = 0;
    // Clears the registered flag and answers its old value.
    virtual bool clearRegistration() = 0;
    virtual void requestUnregister() = 0;
    // Detaches the handler: once this returns, nothing calls it again.
    virtual void detachHandler() noexcept {}
};

// The events the asynchronous interfaces of this process have moved into the engines'
// schedules, those taken from their queues and those handed on: a measure of the work a
// flood of changes costs the audio thread, read by the hosts that test it.
std::atomic<std::uint64_t>& eventWork() noexcept;
// Of those: the events put on the asynchronous interfaces' queues, from any thread, and
// the events taken from them, so that a test can tell each was taken once.
std::atomic<std::uint64_t>& eventsQueued() noexcept;
std::atomic<std::uint64_t>& eventsTaken() noexcept;

// Delivers an outgoing event to the handler's operation of its kind; clock,
// data-ref, outlet and parameter-bang events and the empty event go nowhere.
void dispatchToHandler(EventHandler& handler, const EventVariant& event);

// ---------------------------------------------------------------------------
// An interface whose parameter descriptions and conversions are the engine's.
class EngineParameterInterfaceImpl : public ParameterEventInterfaceImpl {
public:
    explicit EngineParameterInterfaceImpl(EngineCore* engine) noexcept : _engine(engine) {}

    ParameterIndex getNumParameters() const override;
    ConstCharPointer getParameterName(ParameterIndex index) const override;
    ConstCharPointer getParameterId(ParameterIndex index) const override;
    void getParameterInfo(ParameterIndex index, ParameterInfo* info) const override;
    ParameterValue convertToNormalizedParameterValue(ParameterIndex index, ParameterValue value) const override;
    ParameterValue convertFromNormalizedParameterValue(ParameterIndex index, ParameterValue value) const override;
    ParameterValue constrainParameterValue(ParameterIndex index, ParameterValue value) const override;

protected:
    EngineCore* _engine;
};

// Runs on the engine's thread: events go straight into the engine, outgoing
// events straight to the handler.
class ParameterInterfaceSync : public EngineParameterInterfaceImpl {
public:
    ParameterInterfaceSync(EngineCore* engine, EventHandler* handler);
    ~ParameterInterfaceSync() override;

    ParameterValue getParameterValue(ParameterIndex index) override;
    void setParameterValue(ParameterIndex index, ParameterValue value, MillisecondTime time) override;

    void scheduleEvent(EventVariant event) override;
    void setScheduleCallback(ScheduleCallback) override {}
    void drainEvents() override {}

    void patcherChanged() override;
    void parameterValueChanged(const ParameterEvent& cause, ParameterIndex index, ParameterValue value) override;
    void beginProcess(EventList&, MillisecondTime) override {}
    void endProcess(MillisecondTime) override {}
    void pushOutgoingEvent(const EventVariant& event) override;
    void notifyHandler() override {}
    bool isRegistered() const override { return true; }
    bool clearRegistration() override { return false; }
    void requestUnregister() override {}

protected:
    EventHandler* _handler;
    std::vector<double> _shadowValues;
};

// Makes the engine act on every scheduled event at once, without an audio callback.
class ParameterInterfaceTrigger final : public ParameterInterfaceSync {
public:
    using ParameterInterfaceSync::ParameterInterfaceSync;
    void scheduleEvent(EventVariant event) override;
    void setScheduleCallback(ScheduleCallback callback) override;
};

// ---------------------------------------------------------------------------
// Shadow-value policies: how one shadow value is stored.
// replace stores v only over `expected` (bit for bit), and answers whether it did.
struct ShadowValue {
    using Slot = double;
    static double load(const Slot& s) noexcept { return s; }
    static void store(Slot& s, double v) noexcept { s = v; }
    static bool replace(Slot& s, double expected, double v) noexcept;
};

struct AtomicShadowValue {
    using Slot = std::atomic<std::uint64_t>;
    static double load(const Slot& s) noexcept;
    static void store(Slot& s, double v) noexcept;
    static bool replace(Slot& s, double expected, double v) noexcept;
};

// The asynchronous interface's working part: shared by its handle and the
// engine, so it outlives a handle until the engine has taken the removal.
template <typename Policy> class ParameterInterfaceAsyncImpl final : public EngineParameterInterfaceImpl {
public:
    // kind SingleProducer or MultiProducer selects the queues.
    ParameterInterfaceAsyncImpl(Engine* engine, EventHandler* handler, ParameterInterfaceKind kind);
    ~ParameterInterfaceAsyncImpl() override;

    // The shadow value; 0.0 for an index outside the parameters.
    ParameterValue getParameterValue(ParameterIndex index) override;
    void setParameterValue(ParameterIndex index, ParameterValue value, MillisecondTime time) override;

    void scheduleEvent(EventVariant event) override;
    void setScheduleCallback(ScheduleCallback) override {}
    void drainEvents() override;

    void patcherChanged() override;
    void parameterValueChanged(const ParameterEvent& cause, ParameterIndex index, ParameterValue value) override;
    void beginProcess(EventList& pending, MillisecondTime now) override;
    void endProcess(MillisecondTime now) override;
    void pushOutgoingEvent(const EventVariant& event) override;
    void notifyHandler() override;
    bool isRegistered() const override { return _registered.load(); }
    bool clearRegistration() override { return _registered.exchange(false); }
    void requestUnregister() override;

    // Waits for a notification in flight: call it on the handler's thread,
    // never on the audio thread.
    void detachHandler() noexcept override;
    bool leftEventsQueued() const noexcept override { return _leftQueued; }

    static constexpr MillisecondTime kFlushInterval = 15.0;
    // Events handed to the schedule in one block without touching the heap.
    static constexpr std::size_t kIncomingRoom = 1024;
    // Events a block takes from the queue at most, however many a stalled host left:
    // the rest wait for the next block.
    static constexpr std::size_t kTakenPerBlock = 4096;

    // Reports to the handler that found no room in its queue and were lost (neither a
    // parameter's value nor a touch of the preset, which are held, but other events
    // beyond the room kept for them while the handler's thread lags).
    std::uint64_t reportsDropped() const noexcept { return _reportsDropped.load(std::memory_order_relaxed); }

private:
    // Queues a report for the handler's thread without growing the queue: past the room
    // for parameter reports, a parameter's newest value and a touch of the preset are
    // held for drainEvents to take after the queue (engine thread).
    void queueReport(const EventVariant& event);
    // drainEvents: hands a parameter report to the handler unless it is out of date.
    void deliverReport(EventHandler& handler, const ParameterEvent& p);
    // drainEvents: a held report with the markers of the span it was made in, unless
    // the handler is inside that span already.
    void deliverHeld(EventHandler& handler, const ParameterEvent& p, HeldReports::Span span);
    void writeShadow(ParameterIndex index, double value) noexcept;
    bool replaceShadow(ParameterIndex index, double expected, double value) noexcept;
    double readShadow(ParameterIndex index) const noexcept;
    // Sets of this interface the engine has not taken yet, per parameter: a change
    // reported for such a parameter is older than what was set since. The engine's
    // thread notes the pass that takes one (delta -1) before it stops counting it.
    void countSet(const ParameterEvent& event, int delta) noexcept;
    bool setInFlight(ParameterIndex index) const noexcept;
    // Drops the emptied places of _incoming, keeping the order of the others.
    // Sets made on different threads leave the queue in no set order: once every set of
    // a parameter made so far has been taken, the newest is the one the shadow holds
    // (each set writes it as it is made), and the last one taken carries that value.
    void takeNewestSets() noexcept;
    void compactIncoming() noexcept;
    // A queue with several producers hands out what they queued in any order between
    // them: a set queued after a program change (the host's next value, from another
    // thread than the program's) can come out before the program's marker, and the
    // program would then put its value over it. The newest set of each parameter, made
    // after the program was chosen, goes behind the marker of this block.
    void placeLaterSetsAfterTheProgram() noexcept;

    bool _eventsQueued = false; // audio thread only
    bool _leftQueued = false;   // the last beginProcess stopped at its bound (engine thread)
    Engine* _registry;
    std::unique_ptr<EventQueueBase<EventVariant>> _toEngine;
    std::unique_ptr<EventQueueBase<EventVariant>> _fromEngine;
    std::atomic<EventHandler*> _handler;
    std::atomic<int> _notifyInFlight{0};
    std::atomic<bool> _registered{false};
    std::unique_ptr<typename Policy::Slot[]> _shadowValues;
    std::unique_ptr<std::atomic<int>[]> _setsInFlight;
    // Per parameter, the engine pass that last took a set of this interface: a report
    // made in an earlier pass is older than that set.
    std::unique_ptr<std::atomic<std::uint64_t>[]> _setTakenInPass;
    // The order in which this interface's sets and program changes were made: per
    // parameter, the place of its newest set; and the newest program's place and number.
    std::atomic<std::uint64_t> _order{0};
    std::unique_ptr<std::atomic<std::uint64_t>[]> _lastSetOrder;
    std::atomic<std::uint64_t> _programOrder{0};
    std::atomic<std::uint64_t> _orderedProgram{0};
    std::size_t _numShadowValues = 0;
    std::vector<ParameterEvent> _pending;
    // The engine pass in which a change of each parameter last went out at once (a
    // preset's or the start-up's, not waiting for a flush); engine thread only.
    std::vector<std::uint64_t> _sentInPass;
    std::uint64_t _pass = 1; // past every _sentInPass entry until a pass sends one
    EventList _incoming;     // beginProcess: the events taken from the queue (room kept)
    // Per parameter, where in _incoming its latest set of this block lies (engine thread).
    std::vector<std::size_t> _latestTaken;
    std::size_t _latestProgramMarker = SIZE_MAX; // where in _incoming the latest program marker lies
    MillisecondTime _flushInterval = kFlushInterval;
    MillisecondTime _lastFlushTime = -1.0;
    const ParameterEventInterface* _lastSource;
    ParameterIndex _lastIndex = INVALID_INDEX;
    ParameterValue _lastValue = 0.0;

    HeldReports _held;
    std::size_t _reportLimit = 0; // the queue's room made up front
    std::size_t _reportRoom = 0;  // of it, what parameter reports may fill (the rest: markers, messages)
    HeldReports::Span _span = HeldReports::NoSpan;          // engine thread: the span being reported
    bool _spanDropped = false;                              // engine thread: its opening marker was lost
    HeldReports::Span _deliveredSpan = HeldReports::NoSpan; // handler's thread: the span delivered last
    std::atomic<std::uint64_t> _reportsDropped{0};
};

extern template class ParameterInterfaceAsyncImpl<ShadowValue>;
extern template class ParameterInterfaceAsyncImpl<AtomicShadowValue>;

// The handle the caller owns; forwards to its impl.
class ParameterInterfaceAsync final : public ParameterEventInterface {
public:
    ParameterInterfaceAsync(Engine* engine, EventHandler* handler, ParameterInterfaceKind kind);
    ~ParameterInterfaceAsync() override;

    ParameterIndex getNumParameters() const override { return _impl->getNumParameters(); }
    ConstCharPointer getParameterName(ParameterIndex i) const override { return _impl->getParameterName(i); }
    ConstCharPointer getParameterId(ParameterIndex i) const override { return _impl->getParameterId(i); }
    void getParameterInfo(ParameterIndex i, ParameterInfo* info) const override { _impl->getParameterInfo(i, info); }
    ParameterValue getParameterValue(ParameterIndex i) override { return _impl->getParameterValue(i); }
    void setParameterValue(ParameterIndex i, ParameterValue v, MillisecondTime t) override
    {
        _impl->setParameterValue(i, v, t);
    }
    ParameterValue getNormalizedParameterValue(ParameterIndex i) override
    {
        return _impl->getNormalizedParameterValue(i);
    }
    void setNormalizedParameterValue(ParameterIndex i, ParameterValue v, MillisecondTime t) override
    {
        _impl->setNormalizedParameterValue(i, v, t);
    }
    ParameterValue convertToNormalizedParameterValue(ParameterIndex i, ParameterValue v) const override
    {
        return _impl->convertToNormalizedParameterValue(i, v);
    }
    ParameterValue convertFromNormalizedParameterValue(ParameterIndex i, ParameterValue v) const override
    {
        return _impl->convertFromNormalizedParameterValue(i, v);
    }
    ParameterValue constrainParameterValue(ParameterIndex i, ParameterValue v) const override
    {
        return _impl->constrainParameterValue(i, v);
    }
    void scheduleEvent(EventVariant event) override { _impl->scheduleEvent(std::move(event)); }
    void setScheduleCallback(ScheduleCallback) override {}
    void drainEvents() override { _impl->drainEvents(); }

    ParameterEventInterfaceImpl& impl() noexcept { return *_impl; }

private:
    std::shared_ptr<ParameterEventInterfaceImpl> _impl;
};

} // namespace GRAPH
