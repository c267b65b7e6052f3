#pragma once
// The plug-in's saved state: one JSON text
//   {"graph": <engine preset as JSON text>, "ui_h": int, "ui_skin": int,
//    "state_ui": <page UI state>, "state_plugin": <page layout state>}
// followed by a zero byte. A state handed back by the host is outside input: it is
// read within its size, checked member by member, and refused as a whole when any
// part is malformed.
#include <memory>
#include <optional>

#include <juce_core/juce_core.h>

#include "runtime/PatcherState.h"

namespace VX {

struct SavedState {
    int uiHeight = 0;
    int uiSkin = 0;
    std::optional<juce::var> stateUi;     // present in the text
    std::optional<juce::var> statePlugin; // present in the text
    GRAPH::UniquePresetPtr graph;         // null when "graph" is absent or empty
};

constexpr int maxSavedStateBytes = 16 * 1024 * 1024;

// Reads a saved state; nothing when the bytes do not form a valid one.
std::optional<SavedState> parseSavedState(const void* data, int sizeInBytes);

// Writes the saved-state text (multi-line JSON, CR LF, 15 decimals) and a zero byte.
void writeSavedState(juce::MemoryBlock& destination, const std::string& graphText, int uiHeight, int uiSkin,
                     const juce::var& stateUi, const juce::var& statePlugin);

} // namespace VX
