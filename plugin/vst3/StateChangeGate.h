#pragma once
// Keeps a change of the component's state (setActive, setupProcessing, bus
// arrangements) and a host block apart: the change waits for a block under way, and a
// block that comes during the change is silent (never a half-prepared processor).
#include <atomic>
#include <mutex>
#include <thread>

namespace VX::vst3 {

class StateChangeGate {
public:
    // A change of state: waits for a block under way; blocks meanwhile are silent.
    // (Hosts may call one change from inside another, on the same thread.)
    class Change {
    public:
        explicit Change(StateChangeGate& g) : self(g), lock(g.changeLock)
        {
            self.changing.fetch_add(1, std::memory_order_seq_cst);
            while (self.inBlock.load(std::memory_order_seq_cst))
                std::this_thread::yield();
        }
        ~Change() { self.changing.fetch_sub(1, std::memory_order_release); }
        Change(const Change&) = delete;
        Change& operator=(const Change&) = delete;

    private:
        StateChangeGate& self;
        std::lock_guard<std::recursive_mutex> lock;
    };

    // A block's pass: refused (nothing waits) while a change of state is under way.
    class Block {
    public:
        explicit Block(StateChangeGate& g) noexcept : self(g)
        {
            self.inBlock.store(true, std::memory_order_seq_cst);
            entered = self.changing.load(std::memory_order_seq_cst) == 0;
            if (!entered)
                self.inBlock.store(false, std::memory_order_release);
        }
        ~Block()
        {
            if (entered)
                self.inBlock.store(false, std::memory_order_release);
        }
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        explicit operator bool() const noexcept { return entered; }

    private:
        StateChangeGate& self;
        bool entered = false;
    };

private:
    std::recursive_mutex changeLock;
    std::atomic<int> changing{0};
    std::atomic<bool> inBlock{false};
};

} // namespace VX::vst3
