#pragma once
// The plug-in a command hosts and the files it reads, by the paths the command line gives.
#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <string>

namespace qvlhost {

juce::File absoluteFile(const std::string& path);
std::unique_ptr<juce::AudioPluginInstance> loadPlugin(const std::string& path, double rate, int block);
// A file's bytes, the path taken as given.
juce::MemoryBlock readWholeFile(const std::string& path);
// A plug-in state as --state-out writes it; anything else is an error.
juce::MemoryBlock readHostState(const std::string& path);

} // namespace qvlhost
