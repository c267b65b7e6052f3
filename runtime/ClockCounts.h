#pragma once
// How many clock events the schedule holds per target and clock, so that a flush of a
// clock can tell at once whether there is any, and stop looking once it has seen them
// all. Fixed storage: nothing is allocated after construction. Past a few hundred
// different clocks it no longer knows (known() is false until the next clear()).

#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/PatcherInterface.h"

namespace GRAPH {

class ClockCounts {
public:
    static constexpr std::size_t capacity = 1024; // a power of two
    static constexpr std::size_t mostKeys = capacity / 2;

    void clear() noexcept
    {
        for (std::size_t k = 0; k < usedCount; ++k)
            slots[used[k]] = Slot{};
        usedCount = 0;
        full = false;
    }
    bool known() const noexcept { return !full; }

    void add(const EventTarget* target, ClockId clock) noexcept
    {
        if (Slot* s = find(target, clock, true))
            ++s->count;
    }
    void remove(const EventTarget* target, ClockId clock) noexcept
    {
        if (Slot* s = find(target, clock, false); s != nullptr && s->count > 0)
            --s->count;
    }
    std::size_t count(const EventTarget* target, ClockId clock) noexcept
    {
        const Slot* s = find(target, clock, false);
        return s != nullptr ? s->count : 0;
    }

private:
    struct Slot {
        const EventTarget* target = nullptr;
        ClockId clock = 0;
        std::size_t count = 0;
        bool taken = false;
    };

    Slot* find(const EventTarget* target, ClockId clock, bool make) noexcept
    {
        if (full)
            return nullptr;
        const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(target));
        std::uint64_t h = (bits >> 4) * 0x9E3779B97F4A7C15ull ^ (clock + 1) * 0xC2B2AE3D27D4EB4Full;
        h ^= h >> 29;
        for (std::size_t probe = 0; probe < capacity; ++probe) {
            const std::size_t i = static_cast<std::size_t>(h + probe) & (capacity - 1);
            Slot& s = slots[i];
            if (s.taken && s.target == target && s.clock == clock)
                return &s;
            if (!s.taken) {
                if (!make)
                    return nullptr;
                if (usedCount == mostKeys) {
                    full = true;
                    return nullptr;
                }
                s.taken = true;
                s.target = target;
                s.clock = clock;
                used[usedCount++] = static_cast<std::uint16_t>(i);
                return &s;
            }
        }
        full = true;
        return nullptr;
    }

    std::array<Slot, capacity> slots{};
    std::array<std::uint16_t, mostKeys> used{};
    std::size_t usedCount = 0;
    bool full = false;
};

} // namespace GRAPH
