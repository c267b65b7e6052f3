#pragma once
// Keeps the host's blocks and the calls that change or read the engine from other
// threads (prepare, release, a restore or a save while no block runs) apart, without
// the audio thread ever waiting: a block that finds the engine held outputs silence,
// and a holder waits only for a block already under way (no longer than one block).
#include <atomic>
#include <mutex>
#include <thread>

namespace VX {

class EngineGate {
public:
    // Audio thread: true when the block may run (then leave() after it); false while
    // another thread holds the engine.
    bool enter() noexcept
    {
        busy.store(true, std::memory_order_seq_cst);
        if (held.load(std::memory_order_seq_cst)) {
            busy.store(false, std::memory_order_release);
            return false;
        }
        return true;
    }
    void leave() noexcept { busy.store(false, std::memory_order_release); }

    // The audio thread's pass for one block.
    class Pass {
    public:
        explicit Pass(EngineGate& g) noexcept : gate(g), entered(g.enter()) {}
        ~Pass()
        {
            if (entered)
                gate.leave();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const noexcept { return entered; }

    private:
        EngineGate& gate;
        const bool entered;
    };

    // Any other thread: holds the engine while it lives (one holder at a time; not
    // to be taken again by its own holder).
    class Hold {
    public:
        explicit Hold(EngineGate& g) : gate(g), lock(g.holders)
        {
            gate.held.store(true, std::memory_order_seq_cst);
            while (gate.busy.load(std::memory_order_seq_cst))
                std::this_thread::yield();
        }
        ~Hold() { gate.held.store(false, std::memory_order_release); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        EngineGate& gate;
        std::lock_guard<std::mutex> lock;
    };

private:
    std::atomic<bool> busy{false};
    std::atomic<bool> held{false};
    std::mutex holders;
};

} // namespace VX
