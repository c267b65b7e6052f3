/*
 * Bus and sample helpers for a process call. arrange rebuilds one direction's bus list from the
 * host's, giving each bus its agreed channel count, or none when it is off, and putting fill
 * memory where the host has no buffer. It writes into tables held by the BusSide, so buses,
 * offsets and pointers must be sized beforehand.
 */
#include "plugin/vst3/ProcessBuffers.h"

#include <cstring>

namespace VX::vst3 {

using Vst::AudioBusBuffers;
using Vst::ProcessData;

int countSpeakers(Vst::SpeakerArrangement arr)
{
    int n = 0;
    // Each pass clears the lowest set bit, so the loop runs once per speaker: 0b1011 becomes
    // 0b1010, then 0b1000, then 0, giving 3.
    for (; arr != 0; arr &= arr - 1)
        ++n;
    return n;
}

bool busIsOff(const BusSide& side, std::size_t i) { return !side.active[i]; }

ProcessData withoutAudio(const ProcessData& data)
{
    ProcessData control = data;
    control.numSamples = 0;
    control.numInputs = 0;
    control.numOutputs = 0;
    control.inputs = nullptr;
    control.outputs = nullptr;
    return control;
}

std::size_t sampleBytes(const ProcessData& data)
{
    return data.symbolicSampleSize == Vst::kSample64 ? sizeof(double) : sizeof(float);
}

void clearOutputs(const ProcessData& data, int32 start, int32 n)
{
    if (n <= 0 || start < 0)
        return;
    const std::size_t size = sampleBytes(data);
    forEachOutput(data, start,
                  [&](std::size_t, int32, std::uint8_t* p) { std::memset(p, 0, size * static_cast<std::size_t>(n)); });
}

void arrange(BusSide& side, const AudioBusBuffers* host, int32 numHost, std::uint8_t* fill, std::size_t stride,
             std::size_t bytes, std::size_t hostOffset)
{
    int scratchIndex = 0;
    for (std::size_t i = 0; i < side.agreed.size(); ++i) {
        auto& bus = side.buses[i];
        const int agreed = busIsOff(side, i) ? 0 : side.agreed[i];
        void** ptrs = side.pointers.data() + side.offsets[i];
        const AudioBusBuffers* h = (host != nullptr && static_cast<int32>(i) < numHost) ? &host[i] : nullptr;
        const int delivered = (h != nullptr && h->channelBuffers32 != nullptr) ? h->numChannels : 0;
        for (int c = 0; c < agreed; ++c) {
            void* p = c < delivered && h->channelBuffers32[c] != nullptr
                          ? static_cast<void*>(reinterpret_cast<std::uint8_t*>(h->channelBuffers32[c]) + hostOffset)
                          : nullptr;
            // With a stride of 0 all missing channels share one fill, left unwritten here;
            // otherwise each takes the next strip, counted on across buses, so fill needs one
            // strip per missing channel.
            if (p == nullptr) {
                p = fill + stride * static_cast<std::size_t>(scratchIndex++);
                if (stride != 0)
                    std::memset(p, 0, bytes);
            }
            ptrs[c] = p;
        }
        bus.numChannels = agreed;
        bus.silenceFlags = h != nullptr ? h->silenceFlags : ~uint64{0};
        // The 32-bit and 64-bit pointer fields share storage, so this serves both sample sizes.
        bus.channelBuffers32 = reinterpret_cast<Vst::Sample32**>(ptrs);
    }
}

} // namespace VX::vst3
