/*
 * Passes preset recordings between a writing and a reading thread by swapping slot indexes through
 * the atomic middle, without copying them. record() fills its own slot before the swap; take()
 * must come before replayInto(), which reads the slot it obtained.
 */
#include "plugin/PresetSnapshots.h"

#include <algorithm>

namespace VX {

PresetSnapshots::PresetSnapshots(const GRAPH::PresetRecorder::Limits& limits)
{
    for (auto& s : slots)
        s = std::make_unique<GRAPH::PresetRecorder>(limits);
}

bool PresetSnapshots::record(GRAPH::CoreObject& core, std::uint64_t stamp) noexcept
{
    GRAPH::PresetRecorder& recorder = *slots[static_cast<std::size_t>(back)];
    bool read = false;
    try {
        read = core.readPresetInto(recorder.begin()) && recorder.complete();
    } catch (...) {
        read = false;
    }
    if (!read)
        return false;
    stamps[static_cast<std::size_t>(back)] = stamp;
    filled[static_cast<std::size_t>(back)] = true;
    // At first back is 0 and middle 2: middle becomes 4 (slot 0, fresh) and the writer goes on
    // with slot 2.
    back = middle.exchange(back | fresh, std::memory_order_acq_rel) & ~fresh;
    covered.store(stamp, std::memory_order_release);
    return true;
}

std::optional<std::uint64_t> PresetSnapshots::Reader::take()
{
    // The stamp first: the recording taken after it is at least as new as the one
    // published when the stamp was.
    const std::uint64_t atLeast = snapshots.covered.load(std::memory_order_acquire);
    // Swapping without the fresh flag would trade the reader's recording for an older one.
    if ((snapshots.middle.load(std::memory_order_acquire) & fresh) != 0)
        snapshots.front = snapshots.middle.exchange(snapshots.front, std::memory_order_acq_rel) & ~fresh;
    const auto f = static_cast<std::size_t>(snapshots.front);
    if (!snapshots.filled[f])
        return std::nullopt;
    // cover() may have moved the stamp past the one recorded with the slot.
    return std::max(atLeast, snapshots.stamps[f]);
}

void PresetSnapshots::Reader::replayInto(GRAPH::PatcherStateInterface& state) const
{
    snapshots.slots[static_cast<std::size_t>(snapshots.front)]->replayInto(state);
}

} // namespace VX
