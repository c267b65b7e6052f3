#pragma once
// What the commands of qvl-host share (Main.cpp; the editor command in EditorCommand.cpp).
#include <juce_audio_processors/juce_audio_processors.h>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvlhost {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Command-line options: "--name value" pairs, repeated names kept in order.
struct Options {
    std::vector<std::string> positional;
    std::multimap<std::string, std::string> named;

    std::optional<std::string> get(const std::string& name) const
    {
        auto it = named.find(name);
        if (it == named.end()) return std::nullopt;
        return it->second;
    }
    std::vector<std::string> all(const std::string& name) const
    {
        std::vector<std::string> out;
        auto range = named.equal_range(name);
        for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
        return out;
    }
};

// The answer, on the original stdout.
void printAnswer(const nlohmann::json& answer, int indent = -1);
long parseInteger(const std::string& text, const std::string& what, long lo, long hi);
double parseNumber(const std::string& text, const std::string& what);
juce::File absoluteFile(const std::string& path);
std::unique_ptr<juce::AudioPluginInstance> loadPlugin(const std::string& path, double rate, int block);
juce::MemoryBlock readWholeFile(const std::string& path);

int runEditor(const Options& o);

} // namespace qvlhost
