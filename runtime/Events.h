#pragma once
// Engine events: the tagged union that carries everything that reaches a patcher
// besides audio, and everything the engine reports outward; the dispatchers that
// deliver an event to a patcher; the lock-free queues that carry events between
// threads; and EventHandler, the receiver of the engine's outgoing events.

#include "runtime/PatcherInterface.h"
#include "runtime/RuntimeBasics.h"

// Under ThreadSanitizer with GCC (which lacks __has_feature), hand the queue
// library's fence-based hand-over to the sanitizer through its own annotation
// hooks, so that the queues are not reported as racing.
#if defined(__SANITIZE_THREAD__) && !defined(AE_TSAN_ANNOTATE_RELEASE)
extern "C" void AnnotateHappensBefore(const char*, int, void*);
extern "C" void AnnotateHappensAfter(const char*, int, void*);
namespace moodycamel {
inline int queueSanitizerSync;
}
#define AE_TSAN_ANNOTATE_RELEASE() AnnotateHappensBefore(__FILE__, __LINE__, (void*)(&::moodycamel::queueSanitizerSync))
#define AE_TSAN_ANNOTATE_ACQUIRE() AnnotateHappensAfter(__FILE__, __LINE__, (void*)(&::moodycamel::queueSanitizerSync))
#endif

#include <concurrentqueue/concurrentqueue.h>
#include <readerwriterqueue/readerwriterqueue.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace GRAPH {

class PatcherState;
class ParameterEventInterface;
class ParameterEventInterfaceImpl;

using PatcherStatePtr = std::shared_ptr<PatcherState>;
using ConstPatcherStatePtr = std::shared_ptr<const PatcherState>;

// Kind index of an event; Invalid marks a variant that holds nothing (its
// content was destroyed or moved out).
// Tempo and BeatTime are both event kinds and the value types of the same names; the
// kinds are scoped (EventType::Tempo), which GCC's -Wshadow does not take into account.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#endif
enum class EventType : std::int32_t {
    Invalid = -1,
    Empty = 0,
    Clock = 1,
    DataRef = 2,
    Midi = 3,
    Outlet = 4,
    Parameter = 5,
    Reserved = 6,
    Message = 7,
    Preset = 8,
    Tempo = 9,
    Transport = 10,
    BeatTime = 11,
    TimeSignature = 12,
    Startup = 13,
    ParameterBang = 14,
    Position = 15,
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// ---------------------------------------------------------------------------
// The kinds, fields in order.

struct EmptyEvent {
    MillisecondTime getTime() const noexcept { return 0.0; }
};

struct ClockEvent {
    ClockId clockIndex = 0;
    MillisecondTime time = 0.0;
    ParameterValue value = 0.0;
    bool hasValue = false;
    EventTarget* target = nullptr;
};

enum DataRefEventType : std::int32_t { DataRefUpdated = 1 };

struct DataRefEvent {
    DataRefIndex index = 0;
    MillisecondTime time = 0.0;
    std::int32_t type = DataRefUpdated;
    PatcherEventTarget* target = nullptr;
};

struct MidiEvent {
    MillisecondTime time = 0.0;
    std::int32_t port = 0;
    Index length = 0; // 1 to 3
    std::uint8_t data[3] = {0, 0, 0};
    EventTarget* target = nullptr;

    MidiEvent() = default;
    MidiEvent(MillisecondTime t, std::int32_t p, const std::uint8_t* bytes, Index n, EventTarget* tgt = nullptr)
        : time(t), port(p), length(n > 3 ? 3 : n), target(tgt)
    {
        for (Index i = 0; i < length; ++i)
            data[i] = bytes[i];
    }
};
using MidiEventList = std::vector<MidiEvent>;

struct OutletEvent {
    MillisecondTime time = 0.0;
    EngineLink* sender = nullptr;
    OutletIndex index = 0;
    ParameterValue value = 0.0;
    PatcherEventTarget* target = nullptr;
};

struct ParameterEvent {
    ParameterIndex index = INVALID_INDEX; // INVALID_INDEX marks an empty slot
    MillisecondTime time = 0.0;
    ParameterValue value = 0.0;
    ParameterEventInterface* source = nullptr;
    PatcherEventTarget* target = nullptr;
    // A report's: the reporting interface's engine pass it was made in (0: none).
    std::uint64_t pass = 0;

    bool isEmpty() const noexcept { return index == INVALID_INDEX; }
};

// Kind 6: nothing produces or delivers it.
struct ReservedEvent {
    MillisecondTime time = 0.0;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    PatcherEventTarget* target = nullptr;
};

enum MessageEventType : std::int32_t { NumMessage = 0, ListMessage = 1, BangMessage = 2 };

struct MessageEvent {
    MessageTag tag = 0;
    MessageTag objectId = 0;
    MillisecondTime time = 0.0;
    std::int32_t type = BangMessage;
    number numValue = 0.0;
    SharedList listValue;
    PatcherEventTarget* target = nullptr;

    MessageEvent() = default;
    // Number message.
    MessageEvent(MessageTag t, MessageTag id, MillisecondTime tm, number value, PatcherEventTarget* tgt = nullptr)
        : tag(t), objectId(id), time(tm), type(NumMessage), numValue(value), target(tgt)
    {
    }
    // List message: takes ownership of the list (may be none: the list stays empty).
    MessageEvent(MessageTag t, MessageTag id, MillisecondTime tm, list* owned, PatcherEventTarget* tgt = nullptr)
        : tag(t), objectId(id), time(tm), type(ListMessage), target(tgt)
    {
        if (owned != nullptr)
            listValue = makeSharedList(owned);
    }
    // List message sharing an existing list.
    MessageEvent(MessageTag t, MessageTag id, MillisecondTime tm, SharedList shared, PatcherEventTarget* tgt = nullptr)
        : tag(t), objectId(id), time(tm), type(ListMessage), listValue(std::move(shared)), target(tgt)
    {
    }
    // Bang message.
    static MessageEvent bang(MessageTag t, MessageTag id, MillisecondTime tm, PatcherEventTarget* tgt = nullptr)
    {
        MessageEvent e;
        e.tag = t;
        e.objectId = id;
        e.time = tm;
        e.type = BangMessage;
        e.target = tgt;
        return e;
    }
};

enum PresetEventType : std::int32_t {
    PresetSet = 0,
    PresetTouched = 1,
    PresetGet = 2,
    PresetSettingBegin = 3,
    PresetSettingEnd = 4,
    // The marker of a program change: applies the engine's waiting program when it is
    // the one numbered `program` (see ProgramSlot).
    PresetProgram = 5,
};

using PresetCallback = std::function<void(PatcherStatePtr)>;

struct PresetEvent {
    MillisecondTime time = 0.0;
    std::int32_t type = PresetSet;
    PatcherStatePtr preset;
    PresetCallback callback;
    std::uint64_t program = 0; // PresetProgram: the number of its program

    PresetEvent() = default;
    PresetEvent(MillisecondTime t, std::int32_t ty, PatcherStatePtr p = nullptr, PresetCallback cb = nullptr)
        : time(t), type(ty), preset(std::move(p)), callback(std::move(cb))
    {
    }
};

struct TempoEvent {
    MillisecondTime time = 0.0;
    Tempo tempo = 0.0;
};

struct TransportEvent {
    MillisecondTime time = 0.0;
    TransportState state = STOPPED;
};

struct BeatTimeEvent {
    MillisecondTime time = 0.0;
    BeatTime beatTime = 0.0;
};

struct TimeSignatureEvent {
    MillisecondTime time = 0.0;
    TimeSignatureValue numerator = 4;
    TimeSignatureValue denominator = 4;
};

enum StartupEventType : std::int32_t { StartupBegin = 0, StartupEnd = 1 };

struct StartupEvent {
    MillisecondTime time = 0.0;
    std::int32_t type = StartupBegin;
};

struct ParameterBangEvent {
    ParameterIndex index = 0;
    MillisecondTime time = 0.0;
    PatcherEventTarget* target = nullptr;
};

struct PositionEvent {
    MillisecondTime time = 0.0;
    double bar = 0.0;
    double beat = 0.0;
    double ticks = 0.0;
};

// ---------------------------------------------------------------------------
// The tagged union. Operations on a variant that holds nothing raise
// std::bad_variant_access. A moved-from variant holds nothing.
// The event kinds that carry a target.
template <typename E>
inline constexpr bool eventHasTarget =
    std::is_same_v<E, ClockEvent> || std::is_same_v<E, DataRefEvent> || std::is_same_v<E, MidiEvent> ||
    std::is_same_v<E, OutletEvent> || std::is_same_v<E, ParameterEvent> || std::is_same_v<E, ReservedEvent> ||
    std::is_same_v<E, MessageEvent> || std::is_same_v<E, ParameterBangEvent>;

class EventVariant {
    using Storage = std::variant<std::monostate, EmptyEvent, ClockEvent, DataRefEvent, MidiEvent, OutletEvent,
                                 ParameterEvent, ReservedEvent, MessageEvent, PresetEvent, TempoEvent, TransportEvent,
                                 BeatTimeEvent, TimeSignatureEvent, StartupEvent, ParameterBangEvent, PositionEvent>;

public:
    EventVariant() noexcept = default;

    template <typename E, typename = std::enable_if_t<!std::is_same_v<std::decay_t<E>, EventVariant>>>
    EventVariant(E&& event) : _storage(std::forward<E>(event)) // NOLINT: implicit on purpose
    {
    }

    EventVariant(const EventVariant&) = default;
    EventVariant& operator=(const EventVariant&) = default;
    EventVariant(EventVariant&& other) noexcept : _storage(std::move(other._storage)) { other.clear(); }
    EventVariant& operator=(EventVariant&& other) noexcept
    {
        if (this != &other) {
            _storage = std::move(other._storage);
            other.clear();
        }
        return *this;
    }

    EventType type() const noexcept { return static_cast<EventType>(static_cast<int>(_storage.index()) - 1); }
    bool isValid() const noexcept { return _storage.index() != 0; }
    void clear() noexcept { _storage.template emplace<std::monostate>(); }

    template <typename E> bool holds() const noexcept { return std::holds_alternative<E>(_storage); }
    template <typename E> E& get() { return std::get<E>(_storage); }
    template <typename E> const E& get() const { return std::get<E>(_storage); }
    template <typename E> E* getIf() noexcept { return std::get_if<E>(&_storage); }
    template <typename E> const E* getIf() const noexcept { return std::get_if<E>(&_storage); }

    MillisecondTime getTime() const
    {
        return std::visit(
            [](const auto& e) -> MillisecondTime {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, std::monostate>)
                    throw std::bad_variant_access();
                else if constexpr (std::is_same_v<E, EmptyEvent>)
                    return 0.0;
                else
                    return e.time;
            },
            _storage);
    }

    // The empty event's time stays 0.0.
    void setTime(MillisecondTime time)
    {
        std::visit(
            [time](auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, std::monostate>)
                    throw std::bad_variant_access();
                else if constexpr (!std::is_same_v<E, EmptyEvent>)
                    e.time = time;
            },
            _storage);
    }

    // The target of kinds 1 to 7 and 14; none for the others.
    EventTarget* getEventTarget() const
    {
        return std::visit(
            [](const auto& e) -> EventTarget* {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, std::monostate>)
                    throw std::bad_variant_access();
                else if constexpr (eventHasTarget<E>)
                    return e.target;
                else
                    return nullptr;
            },
            _storage);
    }

    void setEventTarget(EventTarget* target)
    {
        std::visit(
            [target](auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, std::monostate>)
                    throw std::bad_variant_access();
                else if constexpr (std::is_same_v<E, ClockEvent> || std::is_same_v<E, MidiEvent>)
                    e.target = target;
                else if constexpr (eventHasTarget<E>)
                    e.target = dynamic_cast<PatcherEventTarget*>(target);
            },
            _storage);
    }

private:
    Storage _storage;
};

using EventList = std::vector<EventVariant>;

// Inserts an event before the first one whose time is greater (equal times
// stay first in, first out). Allocates only when the list is full.
void insertEventByTime(EventList& events, EventVariant&& event);
// Inserts the events of `incoming` (left empty) as insertEventByTime would insert them
// one after the other, in their order, but in one pass: the cost grows with the sum of
// the two lengths, not their product, however many events come at once. Allocates only
// when the list is full.
void insertEventsByTime(EventList& events, EventList& incoming);

// ---------------------------------------------------------------------------
// Dispatchers: deliver an event to its target or to a default target.

class EventSender {
public:
    explicit EventSender(EventTarget* defaultTarget = nullptr) noexcept : _defaultTarget(defaultTarget) {}
    virtual ~EventSender() = default;
    // Delivers clock (kind 1) and MIDI (kind 3) events only.
    virtual void sendEvent(const EventVariant& event) const;
    virtual MillisecondTime adjustTime(MillisecondTime time) const { return time; }

protected:
    EventTarget* _defaultTarget;
};

class PatcherEventSender : public EventSender {
public:
    PatcherEventSender(PatcherEventTarget* defaultTarget, MillisecondTime minimumTime) noexcept
        : EventSender(defaultTarget), _defaultPatcherTarget(defaultTarget), _minimumTime(minimumTime)
    {
    }
    // Delivers every kind a patcher takes; kinds 0, 6, 8 and 13 are not delivered.
    void sendEvent(const EventVariant& event) const override;
    // The larger of the event time and the minimum time.
    MillisecondTime adjustTime(MillisecondTime time) const override
    {
        return time > _minimumTime ? time : _minimumTime;
    }

private:
    PatcherEventTarget* _defaultPatcherTarget;
    MillisecondTime _minimumTime;
};

// ---------------------------------------------------------------------------
// Receiver of the engine's outgoing events (slot order fixed). Which event
// reaches which operation, and on which thread, is decided by the parameter
// interface that serves the handler.
class EventHandler {
public:
    virtual ~EventHandler() = default;
    virtual void eventsAvailable() = 0;
    virtual void handleParameterEvent(const ParameterEvent&) {}
    virtual void handleMidiEvent(const MidiEvent&) {}
    virtual void handleMessageEvent(const MessageEvent&) {}
    virtual void handlePresetEvent(const PresetEvent&) {}
    virtual void handleTempoEvent(const TempoEvent&) {}
    virtual void handleTransportEvent(const TransportEvent&) {}
    virtual void handleBeatTimeEvent(const BeatTimeEvent&) {}
    virtual void handleTimeSignatureEvent(const TimeSignatureEvent&) {}
    virtual void handleStartupEvent(const StartupEvent&) {}
    virtual void handlePositionEvent(const PositionEvent&) {}

    // The interface that serves this handler (written by the interface when it
    // is constructed for the handler; not owned).
    ParameterEventInterface* getParameterInterface() const noexcept { return _parameterInterface; }
    void setParameterInterface(ParameterEventInterface* parameterInterface) noexcept
    {
        _parameterInterface = parameterInterface;
    }

protected:
    ParameterEventInterface* _parameterInterface = nullptr;
};

// ---------------------------------------------------------------------------
// Queues

template <typename T> class EventQueueBase {
public:
    virtual ~EventQueueBase() = default;
    virtual bool enqueue(T&& item) = 0;
    // Enqueues only into the room made up front, never growing the queue: false when
    // there is none (the item stays where it was).
    virtual bool tryEnqueue(T&& item) = 0;
    // About how many items wait (exact for the one consumer).
    virtual std::size_t sizeApprox() const = 0;
    // Moves the oldest item into place; false when the queue is empty.
    virtual bool tryDequeue(T& place) = 0;
};

template <typename T, typename Q> class EventQueue final : public EventQueueBase<T> {
public:
    explicit EventQueue(std::size_t capacity) : _queue(capacity) {}
    bool enqueue(T&& item) override { return _queue.enqueue(std::move(item)); }
    bool tryEnqueue(T&& item) override { return _queue.try_enqueue(std::move(item)); }
    std::size_t sizeApprox() const override { return _queue.size_approx(); }
    bool tryDequeue(T& place) override { return _queue.try_dequeue(place); }

private:
    Q _queue;
};

// Many producers, one consumer, and no heap call when a thread enqueues for the first
// time. The queue library makes a producer of its own for each new thread at its first
// enqueue, which allocates, on whichever thread that is: each audio thread of a host
// that processes on a pool of threads. Here a thread takes one of a fixed set of
// producers made with the queue, for good (a thread that ends leaves its producer to the
// next thread given its id); only threads beyond that set fall back to the library's
// own. The items of one thread keep their order.
template <typename T> class ConcurrentEventQueue final : public EventQueueBase<T> {
public:
    static constexpr std::size_t kProducers = 32;

    // Room for `capacity` items and a block for each producer, made up front.
    explicit ConcurrentEventQueue(std::size_t capacity)
        : _queue(capacity + kProducers * moodycamel::ConcurrentQueueDefaultTraits::BLOCK_SIZE)
    {
        for (auto& p : _producers)
            p.token = std::make_unique<moodycamel::ProducerToken>(_queue);
    }
    bool enqueue(T&& item) override { return put<true>(std::move(item)); }
    bool tryEnqueue(T&& item) override { return put<false>(std::move(item)); }
    std::size_t sizeApprox() const override { return _queued.load(std::memory_order_acquire); }
    // An empty queue answers at once: the library's own look looks through every
    // producer, in every block. An item whose enqueue has not returned yet may wait
    // for the next look.
    bool tryDequeue(T& place) override
    {
        if (_queued.load(std::memory_order_acquire) == 0 || !_queue.try_dequeue(place))
            return false;
        _queued.fetch_sub(1, std::memory_order_relaxed);
        return true;
    }

private:
    template <bool mayGrow> bool put(T&& item)
    {
        auto* token = producerOfThisThread();
        bool queued = false;
        if constexpr (mayGrow)
            queued = token != nullptr ? _queue.enqueue(*token, std::move(item)) : _queue.enqueue(std::move(item));
        else
            queued =
                token != nullptr ? _queue.try_enqueue(*token, std::move(item)) : _queue.try_enqueue(std::move(item));
        if (queued)
            _queued.fetch_add(1, std::memory_order_release);
        return queued;
    }
    // The calling thread's producer: the one it took before, or the first one free.
    // Producers are taken in order and never given back, so a thread's own comes
    // before the first free one.
    moodycamel::ProducerToken* producerOfThisThread() noexcept
    {
        const std::thread::id self = std::this_thread::get_id();
        for (auto& p : _producers) {
            std::thread::id owner = p.owner.load(std::memory_order_acquire);
            if (owner == self)
                return p.token.get();
            if (owner == std::thread::id() && p.owner.compare_exchange_strong(owner, self, std::memory_order_acq_rel))
                return p.token.get();
        }
        return nullptr;
    }

    struct Producer {
        std::atomic<std::thread::id> owner{};
        std::unique_ptr<moodycamel::ProducerToken> token;
    };
    static_assert(std::atomic<std::thread::id>::is_always_lock_free);

    moodycamel::ConcurrentQueue<T> _queue; // before the producers: they go first
    std::array<Producer, kProducers> _producers{};
    // Items enqueued (counted once their enqueue is done) and not yet taken; only the
    // one consumer takes any, so it never counts below the items it can still find.
    std::atomic<std::size_t> _queued{0};
};
// One producer, one consumer; grows on demand, so enqueue never drops an item.
template <typename T> using SingleProducerEventQueue = EventQueue<T, moodycamel::ReaderWriterQueue<T, 512>>;

// Room the single-producer queues are built for.
constexpr std::size_t kSingleProducerQueueCapacity = 255;
// Room the multi-producer queues are built for (blocks preallocated up front).
constexpr std::size_t kConcurrentQueueCapacity = 32 * 32;

// Item of the engine's registration queue.
enum ServiceNotificationType : std::int32_t { ServiceAdd = 1, ServiceRemove = 2 };

struct ServiceNotification {
    std::int32_t type = ServiceAdd;
    ParameterEventInterfaceImpl* interface = nullptr;
};

} // namespace GRAPH
