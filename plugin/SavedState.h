#pragma once
// The plug-in's saved state: one JSON text
//   {"graph": <engine preset as JSON text>, "program": int, "ui_h": int, "ui_skin": int,
//    "state_ui": <page UI state>, "state_plugin": <page layout state>}
// "program" is the program chosen last (the host's program list): a restore makes it the
// current program again without putting its values in place of the graph's.
// followed by a zero byte. A state handed back by the host is outside input: it is
// read within its size with the strict JSON reader, and each member is checked on its
// own, so a damaged member is skipped while every valid one is restored.
//
// The page's two documents are checked with the same rules when they arrive, so that
// whatever is stored can be restored.
#include <memory>
#include <optional>

#include <juce_core/juce_core.h>

#include "runtime/PatcherState.h"

namespace VX {

struct SavedState {
    int uiHeight = 0;
    int uiSkin = 0;
    std::optional<int> program;           // present in the text and a small integer
    std::optional<juce::var> stateUi;     // present in the text and valid
    std::optional<juce::var> statePlugin; // present in the text and valid
    GRAPH::UniquePresetPtr graph;         // null when "graph" is absent, empty or not a preset
};

// A member of a saved state is read only within this size; a larger one is lost on its
// own. In the engine's preset, a member (at any depth) whose value holds more than
// maxPresetValues values (numbers, texts, arrays, objects ...), an object of more than
// maxPresetMembers members, or nesting deeper than the preset's depth limit is lost on
// its own, and so is every member read once the values kept reach maxPresetTotalValues.
constexpr int maxSavedStateBytes = 16 * 1024 * 1024;
constexpr int maxPresetMembers = 10000;       // the graph's own preset holds about 300
constexpr int maxPresetValues = 100000;       // ... and about 350 values
constexpr int maxPresetTotalValues = 1000000; // ten members at their largest
// A stored page document nests at most this deep and takes at most this many bytes as
// JSON text, so that the saved state that holds it stays readable.
constexpr int maxDocumentDepth = 60;
constexpr int maxDocumentBytes = 1024 * 1024;
// Written compactly, every value of a document but the first takes at least three
// bytes with its separator, so a storable document holds fewer values than this; a
// text of more is lost before it is built.
constexpr int maxDocumentValues = maxDocumentBytes / 2;

// Reads a saved state; nothing when the bytes are not a JSON object at all. The time it
// takes grows with the size of the state and no faster.
std::optional<SavedState> parseSavedState(const void* data, int sizeInBytes);

// Whether the page's UI state may be stored: null or an object within the limits.
bool isStorableUiState(const juce::var& document);
// Whether a layout state may be stored: as a UI state, and its routing members, when
// present, are arrays that (all five together) form a valid routing document.
bool isStorableLayoutState(const juce::var& document);

// Writes the saved-state text (multi-line JSON, CR LF, 15 decimals) and a zero byte.
void writeSavedState(juce::MemoryBlock& destination, const std::string& graphText, int program, int uiHeight,
                     int uiSkin, const juce::var& stateUi, const juce::var& statePlugin);

} // namespace VX
