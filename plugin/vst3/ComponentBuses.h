#pragma once
// The audio component's buses and the buffers its process path works in: the channels
// agreed for each bus and whether the host has it on, read from the framework's
// component; the bus buffers laid out at setActive; and what depends on the largest
// block (the longest piece rendered at once, silence and scratch room for the
// framework's path, the processor's buffer), made before it is taken in so that taking
// it in allocates nothing.
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "plugin/vst3/Forwarding.h"
#include "plugin/vst3/ProcessBuffers.h"
#include "plugin/vst3/ProcessorRender.h"

namespace VX::vst3 {

class ComponentBuses {
public:
    // What depends on the largest block: pieces of the announced maximum at most; room
    // for double samples, whichever size the host chose; the processor's buffer for a
    // piece (in its layout once known), touched here rather than by the audio thread's
    // first use.
    struct BlockBuffers {
        int32 size = -1;
        std::vector<std::uint8_t> silence, scratch;
        bool withWork = false;
        juce::AudioBuffer<float> work;
    };

    // After the framework's component was initialised: its audio buses, on as it says
    // they start, with their arrangements.
    void read(Vst::IComponent& component, Vst::IAudioProcessor& processor);
    // The channels of each bus's arrangement now.
    void readArrangements(Vst::IAudioProcessor& processor);
    // A bus the host turned on or off.
    void noteActive(Vst::BusDirection dir, int32 index, bool state);
    // At setActive(true): the bus buffers for the arrangements now, and those for the
    // largest block (`largest`; 0: none set up) without the processor's buffer, which
    // follows once its layout is known (ProcessorRender::map).
    void prepare(Vst::IAudioProcessor& processor, int32 largest, ProcessorRender& rendering);

    BlockBuffers make(int32 size, const ProcessorRender& rendering, bool withWork = true) const;
    // Takes them in; `made` gets the old ones.
    void take(BlockBuffers& made, ProcessorRender& rendering) noexcept;

    BusSide inputs, outputs;
    int32 pieceSize = 0; // the longest piece rendered at once (prepared at setActive)
    std::size_t scratchStride = 0;
    std::vector<std::uint8_t> silence, scratch;
};

} // namespace VX::vst3
