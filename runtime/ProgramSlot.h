#pragma once
// Program changes on their way to the audio thread, where only the newest one not yet
// applied matters. A program is made ready on the thread that changes it and offered
// here, where it replaces (and frees) an older one still waiting; a marker event with
// its number goes through the engine's queue after it, so that the program takes effect
// after whatever was queued before the change. When the engine reaches the marker of
// the program waiting, it takes that program out and applies it; the marker of a program
// replaced since finds another number and does nothing. However many changes come, one
// program waits at a time, and the engine never allocates or frees one: programs it is
// done with go onto a list that the offering threads free.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/PatcherState.h"

namespace GRAPH {

class ProgramSlot {
public:
    ProgramSlot() = default;
    ~ProgramSlot()
    {
        delete _waiting.exchange(nullptr);
        release();
    }
    ProgramSlot(const ProgramSlot&) = delete;
    ProgramSlot& operator=(const ProgramSlot&) = delete;

    // Any thread but the engine's: the program (made ready to be read without
    // allocating) becomes the one waiting. Answers its number, for the marker event.
    std::uint64_t offer(std::unique_ptr<PatcherState> ready)
    {
        const std::uint64_t id = _numbers.fetch_add(1) + 1;
        std::unique_ptr<Program> replaced(
            _waiting.exchange(new Program{std::move(ready), id, nullptr}, std::memory_order_acq_rel));
        release();
        return id;
    }

    // The engine's thread, at the marker of program `id`: applies that program with
    // apply(PatcherState&) when it is the one waiting. False when it was replaced since.
    template <typename Apply> bool applyWaiting(std::uint64_t id, Apply&& apply) noexcept
    {
        Program* p = _waiting.exchange(nullptr, std::memory_order_acq_rel);
        if (p == nullptr)
            return false;
        if (p->id != id) {
            // Another program's marker: the one waiting goes back to wait for its own,
            // unless an even newer one came meanwhile.
            Program* none = nullptr;
            if (!_waiting.compare_exchange_strong(none, p, std::memory_order_acq_rel))
                retire(p);
            return false;
        }
        try {
            apply(*p->preset);
        } catch (...) {
        }
        retire(p);
        return true;
    }

    // Any thread but the engine's: frees the programs the engine is done with.
    std::size_t release() noexcept
    {
        std::size_t n = 0;
        for (Program* p = _retired.exchange(nullptr, std::memory_order_acquire); p != nullptr; ++n) {
            Program* next = p->next;
            delete p;
            p = next;
        }
        return n;
    }

private:
    struct Program {
        std::unique_ptr<PatcherState> preset;
        std::uint64_t id = 0;
        Program* next = nullptr; // on the retired list
    };

    void retire(Program* p) noexcept
    {
        p->next = _retired.load(std::memory_order_relaxed);
        while (!_retired.compare_exchange_weak(p->next, p, std::memory_order_release, std::memory_order_relaxed)) {
        }
    }

    std::atomic<Program*> _waiting{nullptr};
    std::atomic<Program*> _retired{nullptr};
    std::atomic<std::uint64_t> _numbers{0};
};

} // namespace GRAPH
