/*
 * Renders pieces of a block through one float work buffer that the processor reads and overwrites
 * in place. map fixes the channel layout and allocates ahead; render then copies host inputs in,
 * runs the processor and copies its outputs back by that same layout. A successful map must come
 * before render, and the buffer and MIDI storage are reused from piece to piece.
 */
#include "plugin/vst3/ProcessorRender.h"

#include <juce_audio_processors/juce_audio_processors.h>
#define JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY 1
#include <juce_audio_processors/format_types/juce_VST3Headers.h>
#include <juce_audio_processors/utilities/juce_FlagCache.h>
#include <juce_audio_processors/format_types/juce_VST3Common.h>

#include <algorithm>
#include <cstring>

namespace VX::vst3 {

// On false the bus lists may already be replaced while the channel totals and work buffer are
// still the old ones, so render must not follow a failed map.
bool ProcessorRender::map(juce::AudioProcessor& audio, const BusSide& inputs, const BusSide& outputs, int32 pieceSize)
{
    int channels[2] = {0, 0};
    for (const bool isInput : {true, false}) {
        auto& buses = isInput ? processorInputs : processorOutputs;
        const auto& side = isInput ? inputs : outputs;
        const int count = audio.getBusCount(isInput);
        if (count != static_cast<int>(side.agreed.size()))
            return false;
        buses.assign(static_cast<std::size_t>(count), ProcessorBus{});
        int at = 0;
        for (int b = 0; b < count; ++b) {
            const auto* bus = audio.getBus(isInput, b);
            if (bus == nullptr)
                return false;
            const juce::ChannelMapping map(*bus);
            auto& mine = buses[static_cast<std::size_t>(b)];
            mine.enabled = map.isActive();
            mine.offset = at;
            mine.channel.resize(map.size());
            for (std::size_t c = 0; c < map.size(); ++c)
                mine.channel[c] = map.getJuceChannelForVst3Channel(static_cast<int>(c));
            // Only enabled buses take up room: stereo, disabled stereo, mono get offsets 0, 2 and
            // 2, and 3 channels in total.
            if (mine.enabled)
                at += static_cast<int>(map.size());
        }
        channels[isInput ? 0 : 1] = at;
    }
    processorInputChannels = channels[0];
    // One buffer serves both directions, so it needs the larger count: 2 inputs and 6 outputs give
    // 6.
    workChannels = std::max(channels[0], channels[1]);
    sizeBuffer(work, pieceSize);
    midi.ensureSize(2048);
    return true;
}

void ProcessorRender::sizeBuffer(juce::AudioBuffer<float>& buffer, int32 size) const
{
    const int rows = std::max(workChannels, 1);
    buffer.setSize(rows, size, false, true, false);
    // Written out explicitly because zeroed memory from the allocator may not be backed by real
    // pages until its first write.
    for (int c = 0; c < rows; ++c)
        std::memset(buffer.getWritePointer(c), 0, sizeof(float) * static_cast<std::size_t>(size));
}

void ProcessorRender::render(juce::AudioProcessor& audio, Vst::ProcessData& data, int32 start, int32 n, bool bypassed,
                             const BusSide& inputs, const BusSide& outputs) noexcept
{
    // The last argument keeps the existing allocation, so a piece no longer than the mapped size
    // takes nothing from the heap. The old contents are not kept; each channel is refilled below.
    work.setSize(workChannels, n, false, false, true);
    const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
    for (std::size_t b = 0; b < processorInputs.size(); ++b) {
        const auto& bus = processorInputs[b];
        if (!bus.enabled)
            continue;
        const Vst::AudioBusBuffers* h =
            !busIsOff(inputs, b) && data.inputs != nullptr && static_cast<int32>(b) < data.numInputs ? &data.inputs[b]
                                                                                                     : nullptr;
        const int delivered = h != nullptr && h->channelBuffers32 != nullptr ? h->numChannels : 0;
        for (std::size_t c = 0; c < bus.channel.size(); ++c) {
            // Host channels come in VST3 speaker order; the map puts each one where the processor
            // expects it within its bus.
            float* to = work.getWritePointer(bus.offset + bus.channel[c]);
            const float* from = static_cast<int>(c) < delivered ? h->channelBuffers32[c] : nullptr;
            if (from != nullptr)
                std::memcpy(to, from + start, bytes);
            else
                std::memset(to, 0, bytes);
        }
    }
    // Channels beyond the inputs would otherwise still hold output from an earlier piece.
    for (int c = processorInputChannels; c < workChannels; ++c)
        std::memset(work.getWritePointer(c), 0, bytes);

    audio.setNonRealtime(data.processMode == Vst::kOffline);
    {
        // Suspending the processor takes this same lock, so the suspended state cannot change
        // between the check and the end of the block.
        const juce::ScopedLock lock(audio.getCallbackLock());
        if (audio.isSuspended())
            work.clear();
        else if (bypassed)
            audio.processBlockBypassed(work, midi);
        else
            audio.processBlock(work, midi);
    }
    // Events the processor left in the buffer would otherwise be fed to it as input with the next
    // piece.
    midi.clear();

    // Host outputs are written only after all inputs of the piece were copied, so a host may use
    // the same memory for both.
    forEachOutput(data, start, [&](std::size_t b, int32 c, std::uint8_t* to) {
        const bool rendered = b < processorOutputs.size() && processorOutputs[b].enabled && !busIsOff(outputs, b) &&
                              static_cast<std::size_t>(c) < processorOutputs[b].channel.size();
        if (rendered) {
            const auto& bus = processorOutputs[b];
            std::memcpy(to, work.getReadPointer(bus.offset + bus.channel[static_cast<std::size_t>(c)]), bytes);
        } else {
            std::memset(to, 0, bytes);
        }
    });
}

} // namespace VX::vst3
