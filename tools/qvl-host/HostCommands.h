#pragma once
// What the commands of qvl-host share (Main.cpp; the editor command in EditorCommand.cpp).
#include <juce_audio_processors/juce_audio_processors.h>

#include <nlohmann/json.hpp>

#include "tools/common/Cli.h"

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvlhost {

using qvltool::Options;
using qvltool::parseInteger;
using qvltool::parseNumber;
using qvltool::UsageError;

// The answer, on the original stdout.
void printAnswer(const nlohmann::json& answer, int indent = -1);
juce::File absoluteFile(const std::string& path);
std::unique_ptr<juce::AudioPluginInstance> loadPlugin(const std::string& path, double rate, int block);
// A file's bytes, the path taken as given.
juce::MemoryBlock readWholeFile(const std::string& path);
// A plug-in state as --state-out writes it; anything else is an error.
juce::MemoryBlock readHostState(const std::string& path);

int runEditor(const Options& o);
int runWatch(const Options& o);

} // namespace qvlhost
