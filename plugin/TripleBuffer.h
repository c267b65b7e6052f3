#pragma once
// Hands a value from one writer thread to one reader thread without blocking either:
// the reader always sees a whole value, the last one published or an earlier one,
// never a mixture. T must be copyable without allocating for the reader to stay
// real-time safe (the reader only switches slots; it never copies).
#include <atomic>

namespace VX {

template <typename T> class TripleBuffer {
public:
    TripleBuffer() = default;
    explicit TripleBuffer(const T& initial) : slots{initial, initial, initial} {}

    // Writer side (one thread at a time).
    void publish(const T& value)
    {
        slots[back] = value;
        const int previous = middle.exchange(back | freshFlag, std::memory_order_acq_rel);
        back = previous & indexMask;
    }

    // Reader side (one thread): the latest published value.
    const T& read() noexcept
    {
        if (middle.load(std::memory_order_acquire) & freshFlag) {
            const int previous = middle.exchange(front, std::memory_order_acq_rel);
            front = previous & indexMask;
        }
        return slots[front];
    }

private:
    static constexpr int indexMask = 3;
    static constexpr int freshFlag = 4;
    T slots[3]{};
    std::atomic<int> middle{1};
    int front = 0; // reader's slot
    int back = 2;  // writer's slot
};

} // namespace VX
