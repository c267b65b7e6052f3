#pragma once
// Hands the module's VST3 entry point the processor that the framework's client has
// just created for a new audio component: the client asks the plug-in entry for it
// inside the component's construction, on the same thread.
namespace juce {
class AudioProcessor;
}

namespace VX::vst3 {

// The processor the plug-in entry created last on this thread (null once taken).
juce::AudioProcessor* takeCreatedProcessor() noexcept;
// Called by the plug-in entry.
void noteCreatedProcessor(juce::AudioProcessor* processor) noexcept;

} // namespace VX::vst3
