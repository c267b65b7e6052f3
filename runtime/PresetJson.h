#pragma once
// Engine presets as JSON text (the host's saved state) and the named-preset list
// (the built-in programs).
//
// Failures are exceptions, never crashes: the JSON library's own exceptions
// (nlohmann::json::exception: parse_error, type_error, invalid_iterator,
// out_of_range), GRAPH::Base64Error for bad blob data, GRAPH::PresetError for
// values nested deeper than kMaxPresetDepth or numbers out of range, and
// std::out_of_range for sub-state arrays with gaps. Nothing here catches them.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/Base64.h"
#include "runtime/PatcherState.h"

namespace GRAPH {

using Json = nlohmann::json;

// The state as a JSON object ({} for an empty state).
Json presetToJSON(const PatcherState& state);
// presetToJSON serialised compactly (sorted keys, no spaces, UTF-8 kept; invalid
// UTF-8 in a text raises the library's type error 316).
std::string presetToJSONText(const PatcherState& state);

// Fills state from a JSON value: null or an empty array add nothing; any other
// non-object raises invalid_iterator 207.
void presetFromJSON(const Json& value, PatcherStateInterface& state);
// The same for a preset from outside: a member that cannot be read (a list holding a
// text, a blob with bad data, values nested too deep) is left out, every other one is
// read. A value that is not an object adds nothing.
void presetFromJSONSkippingDamage(const Json& value, PatcherStateInterface& state);
// Parses the text (strict JSON) and converts it into a new state.
UniquePresetPtr presetFromJSONText(std::string_view text);

// Refuses (PresetError) text whose arrays/objects nest deeper than kMaxPresetDepth.
void checkJSONTextDepth(std::string_view text);
// Parses strict JSON after the depth check.
Json parseJSONText(std::string_view text);

struct NamedPresetEntry {
    std::string name;
    SharedPresetPtr preset;
};
using SharedNamedPreset = std::shared_ptr<NamedPresetEntry>;

// Appends {name, preset} for every object element of the parsed text; an error
// leaves the entries appended so far and propagates.
void namedPresetsFromJSONText(std::string_view text, std::vector<SharedNamedPreset>& list);

class PresetList {
public:
    explicit PresetList(std::string_view text) { namedPresetsFromJSONText(text, _entries); }
    PresetList() = default;

    std::size_t size() const noexcept { return _entries.size(); }
    // A copy of entry i's name, or empty text when i is not below size().
    std::string presetNameAtIndex(std::size_t i) const;
    // A new state holding a copy of entry i's preset, or none when i is not below size().
    UniquePresetPtr presetAtIndex(std::size_t i) const;

    const std::vector<SharedNamedPreset>& entries() const noexcept { return _entries; }

private:
    std::vector<SharedNamedPreset> _entries;
};

// Converts a JSON number to an unsigned 64-bit integer (floating values truncate);
// negative, NaN or too large numbers raise PresetError; non-numbers raise the
// library's type error 302.
std::uint64_t jsonToUInt64(const Json& value);

} // namespace GRAPH
