#pragma once
// The audio component's own rendering: a piece of a block straight into the framework's
// processor, in the processor's channel layout (as the framework's client lays it out),
// without the framework's block call, which lays out a new channel map per block on the
// heap. Host inputs go in (silence for what the host does not deliver), the processor's
// outputs go to every host output channel (silence beyond them).
#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <vector>

#include "plugin/vst3/ProcessBuffers.h"

namespace VX::vst3 {

class ProcessorRender {
public:
    // The processor's buffer layout per bus, for the buses agreed with the host, and a
    // buffer for pieces of up to pieceSize samples; false when the processor's buses are
    // not the host's (the framework's path renders then).
    bool map(juce::AudioProcessor& audio, const BusSide& inputs, const BusSide& outputs, int32 pieceSize);

    // Renders n samples of the block from start (at most the mapped piece size).
    void render(juce::AudioProcessor& audio, Vst::ProcessData& data, int32 start, int32 n, bool bypassed,
                const BusSide& inputs, const BusSide& outputs) noexcept;

    // A buffer in the mapped layout for pieces of `size`, touched here rather than by the
    // audio thread's first use; and the one in use, to be swapped for it.
    void sizeBuffer(juce::AudioBuffer<float>& buffer, int32 size) const;
    juce::AudioBuffer<float>& buffer() noexcept { return work; }
    bool fits(const juce::AudioBuffer<float>& buffer) const noexcept
    {
        return buffer.getNumChannels() == std::max(workChannels, 1);
    }

private:
    std::vector<ProcessorBus> processorInputs, processorOutputs;
    int processorInputChannels = 0, workChannels = 0;
    juce::AudioBuffer<float> work;
    juce::MidiBuffer midi;
};

} // namespace VX::vst3
