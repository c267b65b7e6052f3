#pragma once
// The buffers of a process call as the audio component hands them on: each direction's
// buses with the channels agreed for them, where each channel sits in the processor's
// buffer, and the host's output channels the component clears.
#include <pluginterfaces/vst/ivstaudioprocessor.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "plugin/vst3/Forwarding.h"

namespace VX::vst3 {

// The channels a speaker arrangement holds.
int countSpeakers(Vst::SpeakerArrangement arr);

// One direction's buses as the process call hands them on.
struct BusSide {
    std::vector<int> agreed;  // channels agreed per bus (arrangement)
    std::vector<bool> active; // bus activated by the host
    std::vector<Vst::AudioBusBuffers> buses;
    std::vector<void*> pointers; // per bus, agreed entries
    std::vector<int> offsets;    // where each bus's pointers start
    int totalChannels() const
    {
        int n = 0;
        for (int a : agreed)
            n += a;
        return n;
    }
};

// Where each VST3 channel of a bus sits in the processor's buffer.
struct ProcessorBus {
    bool enabled = false;     // the processor has the bus on
    int offset = 0;           // its first channel in the processor's buffer
    std::vector<int> channel; // per VST3 channel, the processor's channel within the bus
};

// Whether the host has turned bus i of the side off.
bool busIsOff(const BusSide& side, std::size_t i);

// The call with its parameter changes, events and context, and no audio.
Vst::ProcessData withoutAudio(const Vst::ProcessData& data);

// The size of one sample of the call.
std::size_t sampleBytes(const Vst::ProcessData& data);

// Calls f(bus, channel, first byte from start) for every output channel the host gave.
template <class F> void forEachOutput(const Vst::ProcessData& data, int32 start, F&& f)
{
    if (data.outputs == nullptr)
        return;
    const std::size_t from = sampleBytes(data) * static_cast<std::size_t>(start);
    for (int32 i = 0; i < data.numOutputs; ++i) {
        const auto& b = data.outputs[i];
        if (b.channelBuffers32 == nullptr)
            continue;
        for (int32 c = 0; c < b.numChannels; ++c)
            if (auto* p = reinterpret_cast<std::uint8_t*>(b.channelBuffers32[c]))
                f(static_cast<std::size_t>(i), c, p + from);
    }
}

// Clears n samples from start in every output channel the host gave.
void clearOutputs(const Vst::ProcessData& data, int32 start, int32 n);

// Fills side.buses from the host's buses: the agreed number of channels per bus,
// host buffers where there are any, else the given fill (silence for inputs, a
// scratch channel each for outputs).
void arrange(BusSide& side, const Vst::AudioBusBuffers* host, int32 numHost, std::uint8_t* fill, std::size_t stride,
             std::size_t bytes, std::size_t hostOffset);

} // namespace VX::vst3
