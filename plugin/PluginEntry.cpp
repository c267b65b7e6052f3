// Plug-in entry: the framework's plug-in client asks here for a processor.
#include "plugin/QVLAudioProcessor.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return VX::createProcessorFromDescription(); }
