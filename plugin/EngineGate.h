#pragma once
// Keeps the host's blocks and the calls that change or read the engine from other
// threads (a change of state through the VST3 front, prepare, release, a restore or a
// save while no block runs) apart, without the audio thread ever waiting: a block that
// finds the engine held outputs silence, and a holder waits only for a block already
// under way (no longer than one block). One gate serves the front and the processor
// behind it: the front holds it around a change of state, and the processor's prepare
// inside that change holds it again on the same thread.
//
// Work that must not run beside a block or a holder, asked for on a thread that must
// not wait (the processing thread, which the VST3 contract lets stop processing while
// another thread activates), is run at once when nothing is under way, and otherwise by
// the holder as it lets go (see runOrLeave).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace VX {

class EngineGate {
public:
    // Audio thread: true when the block may run (then leave() after it); false while
    // another thread holds the engine. Passes may nest (the front's block around the
    // processor's) and come from several threads at once.
    bool enter() noexcept
    {
        busy.fetch_add(1, std::memory_order_seq_cst);
        if (owner.load(std::memory_order_seq_cst) != std::thread::id()) {
            busy.fetch_sub(1, std::memory_order_release);
            return false;
        }
        return true;
    }
    void leave() noexcept { busy.fetch_sub(1, std::memory_order_release); }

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

    // Any other thread: holds the engine while it lives, waiting for another holder and
    // for a block under way. Its own holder may take it again (hosts call one change of
    // state from inside another, on the same thread).
    class Hold {
    public:
        explicit Hold(EngineGate& g) : Hold(g, nullptr) {}
        // The same, unless `unlessSet` is found set when this thread's turn comes (a
        // holder before it set it): then it holds nothing and is false. Only holders set
        // it, so it cannot change while this one holds.
        Hold(EngineGate& g, const std::atomic<bool>* unlessSet) : gate(g)
        {
            if (gate.heldHere()) {
                ++gate.depth;
                return;
            }
            queue = std::unique_lock<std::mutex>(gate.holders, std::try_to_lock);
            if (!queue.owns_lock()) {
                ++waitsOfThisThread();
                queue.lock();
            }
            if (unlessSet != nullptr && unlessSet->load(std::memory_order_acquire)) {
                holding = false;
                queue.unlock(); // the next holder's turn comes at once
                return;
            }
            // Only a try (below) can be in between, and it lets go at once.
            while (!gate.takeOwnership())
                std::this_thread::yield();
            while (gate.busy.load(std::memory_order_seq_cst) != 0)
                std::this_thread::yield();
        }
        ~Hold()
        {
            if (holding)
                gate.letGo();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        explicit operator bool() const noexcept { return holding; }

    private:
        EngineGate& gate;
        std::unique_lock<std::mutex> queue; // empty when taken again by its holder, or not held
        bool holding = true;
    };

    // Runs work(context) with the engine held: at once, on this thread, when nothing is
    // under way (no other holder, no block); else never waits, and the holder runs it
    // as it lets go. One piece of work waits at the most: asking again before it ran
    // runs it once. Work left while a block runs waits for the next holder.
    using Work = void (*)(void* context);
    void runOrLeave(Work work, void* context) noexcept
    {
        left.store(work, std::memory_order_relaxed);
        leftContext.store(context, std::memory_order_relaxed);
        leftWaiting.store(true, std::memory_order_seq_cst);
        runLeftWorkIfFree();
    }
    // True on the thread that holds the engine (inside a change of state).
    bool heldByThisThread() const noexcept { return heldHere(); }

    // Forgets work left for a holder (its owner is going away).
    void forgetLeftWork() noexcept { leftWaiting.store(false, std::memory_order_seq_cst); }

    // The holds this thread made that waited for another holder to let go (a
    // preparation, a change of state, a save on another thread), over every gate: for the
    // module's checks of calls that must never wait for one.
    static std::uint64_t& waitsOfThisThread() noexcept
    {
        static thread_local std::uint64_t waits = 0;
        return waits;
    }

private:
    bool heldHere() const noexcept { return owner.load(std::memory_order_seq_cst) == std::this_thread::get_id(); }

    bool takeOwnership() noexcept
    {
        std::thread::id none;
        if (!owner.compare_exchange_strong(none, std::this_thread::get_id(), std::memory_order_seq_cst))
            return false;
        depth = 1;
        return true;
    }

    // Takes the engine only when that needs no wait; runs the left work and lets go.
    void runLeftWorkIfFree() noexcept
    {
        if (heldHere()) {
            ++depth;
            letGo();
            return;
        }
        if (!takeOwnership())
            return; // the holder runs it as it lets go
        if (busy.load(std::memory_order_seq_cst) != 0) {
            owner.store(std::thread::id(), std::memory_order_seq_cst);
            return; // a block is under way: the next holder runs it
        }
        letGo();
    }

    void letGo() noexcept
    {
        if (--depth > 0)
            return;
        if (leftWaiting.exchange(false, std::memory_order_seq_cst))
            if (const Work work = left.load(std::memory_order_relaxed))
                work(leftContext.load(std::memory_order_relaxed));
        owner.store(std::thread::id(), std::memory_order_seq_cst);
        // Work left after the check above, by a thread that found the engine held.
        if (leftWaiting.load(std::memory_order_seq_cst))
            runLeftWorkIfFree();
    }

    std::atomic<int> busy{0};             // passes under way
    std::atomic<std::thread::id> owner{}; // the holder (none: not held)
    int depth = 0;                        // the holder's nested holds
    std::mutex holders;                   // holders waiting in turn
    std::atomic<bool> leftWaiting{false}; // work left for a holder
    std::atomic<Work> left{nullptr};
    std::atomic<void*> leftContext{nullptr};
};

} // namespace VX
