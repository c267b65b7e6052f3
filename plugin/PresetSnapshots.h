#pragma once
// The engine's preset as recorded between two engine runs, handed from the thread that
// runs the engine to a saving thread without either of them waiting: three recordings
// in turn (one being written, one published, one being read), each with the set stamp
// it holds (see GRAPH::CoreObject::setStamp).
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/CoreObject.h"
#include "runtime/PresetRecorder.h"

namespace VX {

class PresetSnapshots {
public:
    // Storage for recordings of up to `limits` each (allocated here, never again).
    explicit PresetSnapshots(const GRAPH::PresetRecorder::Limits& limits);

    // The engine's thread (the audio thread, or a holder of the engine while no block
    // runs), right after an engine run: records the patcher's preset and publishes it as
    // holding every set up to `stamp`. Allocates nothing; false when the preset could
    // not be recorded (the last one stays published).
    bool record(GRAPH::CoreObject& core, std::uint64_t stamp) noexcept;
    // The same thread, after a run that left the preset as it was: what is published
    // holds every set up to `stamp` too.
    void cover(std::uint64_t stamp) noexcept { covered.store(stamp, std::memory_order_release); }
    // Any thread: the stamp the latest recording holds every set up to.
    std::uint64_t holds() const noexcept { return covered.load(std::memory_order_acquire); }

    // A saving thread: the latest recording, read in two steps while it is held (no
    // other reader meanwhile): take() answers the stamp it holds every set up to
    // (nothing before the first recording), replayInto rebuilds it in a preset.
    class Reader {
    public:
        explicit Reader(PresetSnapshots& s) : snapshots(s), lock(s.readers) {}
        std::optional<std::uint64_t> take();
        void replayInto(GRAPH::PatcherStateInterface& state) const;

    private:
        PresetSnapshots& snapshots;
        std::lock_guard<std::mutex> lock;
    };

private:
    static constexpr int fresh = 4; // flag beside a slot index: published, not yet read

    std::array<std::unique_ptr<GRAPH::PresetRecorder>, 3> slots;
    std::array<std::uint64_t, 3> stamps{};
    std::array<bool, 3> filled{};
    int back = 0;               // the writer's slot
    int front = 1;              // the reader's slot
    std::atomic<int> middle{2}; // the published slot (| fresh when not yet read)
    std::atomic<std::uint64_t> covered{0};
    std::mutex readers;
};

} // namespace VX
