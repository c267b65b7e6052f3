// Plug-in entry: the framework's plug-in client asks here for a processor.
#include "plugin/QVLAudioProcessor.h"
#include "plugin/vst3/CreatedProcessor.h"

namespace VX::vst3 {
namespace {
thread_local juce::AudioProcessor* createdProcessor = nullptr;
}

juce::AudioProcessor* takeCreatedProcessor() noexcept
{
    auto* p = createdProcessor;
    createdProcessor = nullptr;
    return p;
}

void noteCreatedProcessor(juce::AudioProcessor* processor) noexcept { createdProcessor = processor; }

} // namespace VX::vst3

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    auto* processor = VX::createProcessorFromDescription();
    VX::vst3::noteCreatedProcessor(processor);
    return processor;
}
