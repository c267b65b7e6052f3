/*
 * Keeps each bus's channel count and on/off flag for both directions, and sizes the memory a block
 * is rendered in from them. read() fixes the number of buses and the other methods work within it,
 * so it comes first. prepare() refreshes the channel counts before it lays anything out, since
 * offsets, pointers and scratch room follow from them. Memory that depends on the block size takes
 * two steps: make() allocates it without changing any member, and take() swaps it in.
 */
#include "plugin/vst3/ComponentBuses.h"

#include <algorithm>
#include <utility>

namespace VX::vst3 {

void ComponentBuses::read(Vst::IComponent& component, Vst::IAudioProcessor& processor)
{
    for (auto dir : {Vst::kInput, Vst::kOutput}) {
        auto& side = dir == Vst::kInput ? inputs : outputs;
        const int32 n = std::max<int32>(0, component.getBusCount(Vst::kAudio, dir));
        side.agreed.assign(static_cast<std::size_t>(n), 0);
        side.active.assign(static_cast<std::size_t>(n), false);
        for (int32 i = 0; i < n; ++i) {
            Vst::BusInfo info{};
            // A bus whose info cannot be read stays off, as assigned above.
            if (component.getBusInfo(Vst::kAudio, dir, i, info) == kResultOk)
                side.active[static_cast<std::size_t>(i)] = (info.flags & Vst::BusInfo::kDefaultActive) != 0;
        }
    }
    readArrangements(processor);
}

void ComponentBuses::readArrangements(Vst::IAudioProcessor& processor)
{
    for (auto dir : {Vst::kInput, Vst::kOutput}) {
        auto& side = dir == Vst::kInput ? inputs : outputs;
        for (std::size_t i = 0; i < side.agreed.size(); ++i) {
            Vst::SpeakerArrangement arr = 0;
            // A bus that reports no arrangement counts as 0 channels and so takes no pointers in
            // prepare().
            side.agreed[i] =
                processor.getBusArrangement(dir, static_cast<int32>(i), arr) == kResultOk ? countSpeakers(arr) : 0;
        }
    }
}

void ComponentBuses::noteActive(Vst::BusDirection dir, int32 index, bool state)
{
    auto& side = dir == Vst::kInput ? inputs : outputs;
    if (index >= 0 && index < static_cast<int32>(side.active.size()))
        side.active[static_cast<std::size_t>(index)] = state;
}

void ComponentBuses::prepare(Vst::IAudioProcessor& processor, int32 largest, ProcessorRender& rendering)
{
    readArrangements(processor);
    for (auto* side : {&inputs, &outputs}) {
        side->buses.assign(side->agreed.size(), Vst::AudioBusBuffers{});
        side->offsets.assign(side->agreed.size(), 0);
        int at = 0;
        // Each bus starts where the one before it ends: channel counts 2, 1, 2 give offsets 0, 2,
        // 3 and five pointers.
        for (std::size_t i = 0; i < side->agreed.size(); ++i) {
            side->offsets[i] = at;
            at += side->agreed[i];
        }
        side->pointers.assign(static_cast<std::size_t>(std::max(at, 1)), nullptr);
    }
    auto made = make(largest, rendering, false);
    take(made, rendering);
}

ComponentBuses::BlockBuffers ComponentBuses::make(int32 size, const ProcessorRender& rendering, bool withWork) const
{
    BlockBuffers made;
    made.size = size;
    // Bytes for one channel of doubles: 512 samples give 4096, and a size of 0 or less still gives
    // 8.
    const std::size_t stride = static_cast<std::size_t>(std::max(size, 1)) * sizeof(double);
    made.silence.assign(stride, 0);
    made.scratch.assign(stride * static_cast<std::size_t>(std::max(outputs.totalChannels(), 1)), 0);
    made.withWork = withWork;
    if (withWork)
        rendering.sizeBuffer(made.work, size);
    return made;
}

void ComponentBuses::take(BlockBuffers& made, ProcessorRender& rendering) noexcept
{
    pieceSize = std::max(made.size, 0);
    // Has to be the stride make() used, or channels would be placed wrongly in the scratch room.
    scratchStride = static_cast<std::size_t>(std::max(made.size, 1)) * sizeof(double);
    std::swap(silence, made.silence);
    std::swap(scratch, made.scratch);
    if (made.withWork)
        std::swap(rendering.buffer(), made.work);
    // The vectors left in `made` are the old ones, which this size no longer describes; they are
    // freed with it, outside this call.
    made.size = -1;
}

} // namespace VX::vst3
