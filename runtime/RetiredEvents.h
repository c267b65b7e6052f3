#pragma once
// Events whose payload lives on the heap (lists, presets) are made on other threads
// and run on the audio thread. Once run, the audio thread hands them back through
// this ring instead of destroying them, so the memory is released where it was
// made. One producer (the thread running the engine) and any number of releasing
// threads, serialised by a lock the producer never takes. The ring's slots exist
// from construction on; a full ring leaves the event to its owner (destroyed where
// it is, as before).
#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

#include "runtime/Events.h"

namespace GRAPH {

class RetiredEvents {
public:
    static constexpr std::size_t capacity = 1024;

    // Whether an event holds memory that another thread made.
    static bool holdsHeapPayload(const EventVariant& e) noexcept
    {
        if (const auto* m = e.getIf<MessageEvent>())
            return m->listValue != nullptr;
        if (const auto* p = e.getIf<PresetEvent>())
            return p->preset != nullptr || static_cast<bool>(p->callback);
        return false;
    }

    // Producer: moves the event into the ring; false (event untouched) when full.
    bool retire(EventVariant& e) noexcept
    {
        const std::size_t head = _head.load(std::memory_order_relaxed);
        const std::size_t tail = _tail.load(std::memory_order_acquire);
        if (head - tail >= capacity)
            return false;
        _slots[head % capacity] = std::move(e);
        _head.store(head + 1, std::memory_order_release);
        return true;
    }

    // Any thread but the producer: destroys every event handed back so far.
    std::size_t release()
    {
        const std::lock_guard<std::mutex> lock(_releaseLock);
        std::size_t tail = _tail.load(std::memory_order_relaxed);
        const std::size_t head = _head.load(std::memory_order_acquire);
        const std::size_t n = head - tail;
        for (; tail != head; ++tail)
            _slots[tail % capacity].clear();
        _tail.store(tail, std::memory_order_release);
        return n;
    }

    std::size_t size() const noexcept
    {
        return _head.load(std::memory_order_acquire) - _tail.load(std::memory_order_acquire);
    }

private:
    std::array<EventVariant, capacity> _slots{};
    std::atomic<std::size_t> _head{0};
    std::atomic<std::size_t> _tail{0};
    std::mutex _releaseLock;
};

} // namespace GRAPH
