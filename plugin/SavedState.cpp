#include "plugin/SavedState.h"

#include <cmath>
#include <cstring>

#include "plugin/RoutingDocument.h"
#include "plugin/StrictJson.h"
#include "runtime/PresetJson.h"

namespace VX {
namespace {

// An integer member in 0 … 1 000 000, or nothing.
std::optional<int> smallInt(const juce::var& v)
{
    if (!(v.isInt() || v.isInt64() || v.isDouble()))
        return std::nullopt;
    const double d = static_cast<double>(v);
    if (!std::isfinite(d) || d < 0.0 || d > 1.0e6)
        return std::nullopt;
    return static_cast<int>(d);
}

// Null or an object (the framework counts arrays as objects too; they are not documents).
bool isDocument(const juce::var& v) { return v.isVoid() || (v.getDynamicObject() != nullptr && !v.isArray()); }

// Deep texts are read with room to spare, so that one member nested too deep is skipped
// on its own instead of losing the whole state.
constexpr int savedStateReadDepth = 4 * maxDocumentDepth;

} // namespace

bool isStorableUiState(const juce::var& document)
{
    if (!isDocument(document))
        return false;
    if (document.isVoid())
        return true;
    if (jsonDepth(document, maxDocumentDepth) > maxDocumentDepth)
        return false;
    return juce::JSON::toString(document, true, 15).getNumBytesAsUTF8() <= static_cast<size_t>(maxDocumentBytes);
}

bool isStorableLayoutState(const juce::var& document)
{
    if (!isStorableUiState(document))
        return false;
    auto* o = document.getDynamicObject();
    if (o == nullptr)
        return true;
    int present = 0;
    for (const char* key : {"routing", "states", "gains", "highCutFrequency", "coordinates"}) {
        if (!o->hasProperty(key))
            continue;
        if (!o->getProperty(key).isArray())
            return false;
        ++present;
    }
    return present < 5 || parseRoutingDocument(document).has_value();
}

std::optional<SavedState> parseSavedState(const void* data, int size)
{
    if (data == nullptr || size <= 0 || size > maxSavedStateBytes)
        return std::nullopt;
    const auto* bytes = static_cast<const char*>(data);
    const auto* end = static_cast<const char*>(std::memchr(bytes, 0, static_cast<std::size_t>(size)));
    const std::size_t length = end ? static_cast<std::size_t>(end - bytes) : static_cast<std::size_t>(size);
    const auto root = parseJson(std::string_view(bytes, length), false, savedStateReadDepth);
    if (!root || root->isArray())
        return std::nullopt;
    auto* object = root->getDynamicObject();
    if (object == nullptr)
        return std::nullopt;

    // Each member on its own: a damaged one counts as absent.
    SavedState state;
    for (auto [key, target] : {std::pair{"ui_h", &state.uiHeight}, std::pair{"ui_skin", &state.uiSkin}})
        if (const auto value = smallInt(object->getProperty(key)))
            *target = *value;
    if (object->hasProperty("state_ui")) {
        const auto v = object->getProperty("state_ui");
        if (isStorableUiState(v))
            state.stateUi = v;
    }
    if (object->hasProperty("state_plugin")) {
        const auto v = object->getProperty("state_plugin");
        if (isStorableLayoutState(v))
            state.statePlugin = v;
    }
    const auto graph = object->getProperty("graph");
    if (graph.isString()) {
        const auto graphText = graph.toString().toStdString();
        if (!graphText.empty()) {
            try {
                state.graph = GRAPH::presetFromJSONText(graphText);
            } catch (...) {
                state.graph.reset();
            }
        }
    }
    return state;
}

void writeSavedState(juce::MemoryBlock& destination, const std::string& graphText, int uiHeight, int uiSkin,
                     const juce::var& stateUi, const juce::var& statePlugin)
{
    auto* o = new juce::DynamicObject();
    o->setProperty("graph", juce::String::fromUTF8(graphText.data(), static_cast<int>(graphText.size())));
    o->setProperty("ui_h", uiHeight);
    o->setProperty("ui_skin", uiSkin);
    o->setProperty("state_ui", stateUi);
    o->setProperty("state_plugin", statePlugin);
    const auto text = juce::JSON::toString(juce::var(o), false, 15);
    const auto utf8 = text.toRawUTF8();
    const auto n = std::strlen(utf8);
    destination.replaceAll(utf8, n + 1); // the zero byte included
}

} // namespace VX
