#include "plugin/SavedState.h"

#include <cmath>
#include <cstring>

#include "plugin/RoutingDocument.h"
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
bool isDocument(const juce::var& v) { return v.isVoid() || v.getDynamicObject() != nullptr; }

// A layout state: an object (or null); its routing members, when present, must be
// arrays, and when all five are there they must form a valid routing document.
bool isValidLayoutState(const juce::var& v)
{
    if (!isDocument(v))
        return false;
    auto* o = v.getDynamicObject();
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
    return present < 5 || parseRoutingDocument(v).has_value();
}

} // namespace

std::optional<SavedState> parseSavedState(const void* data, int size)
{
    if (data == nullptr || size <= 0 || size > maxSavedStateBytes)
        return std::nullopt;
    const auto* bytes = static_cast<const char*>(data);
    const auto* end = static_cast<const char*>(std::memchr(bytes, 0, static_cast<std::size_t>(size)));
    const std::size_t length = end ? static_cast<std::size_t>(end - bytes) : static_cast<std::size_t>(size);
    const std::string_view text(bytes, length);

    try {
        GRAPH::checkJSONTextDepth(text); // the framework's parser recurses per level
    } catch (...) {
        return std::nullopt;
    }
    if (!juce::CharPointer_UTF8::isValidString(bytes, static_cast<int>(length)))
        return std::nullopt;
    juce::var root;
    if (juce::JSON::parse(juce::String::fromUTF8(bytes, static_cast<int>(length)), root).failed())
        return std::nullopt;
    auto* object = root.getDynamicObject();
    if (object == nullptr)
        return std::nullopt;

    SavedState state;
    for (auto [key, target] : {std::pair{"ui_h", &state.uiHeight}, std::pair{"ui_skin", &state.uiSkin}}) {
        if (!object->hasProperty(key))
            continue;
        const auto value = smallInt(object->getProperty(key));
        if (!value)
            return std::nullopt;
        *target = *value;
    }
    if (object->hasProperty("state_ui")) {
        const auto v = object->getProperty("state_ui");
        if (!isDocument(v))
            return std::nullopt;
        state.stateUi = v;
    }
    if (object->hasProperty("state_plugin")) {
        const auto v = object->getProperty("state_plugin");
        if (!isValidLayoutState(v))
            return std::nullopt;
        state.statePlugin = v;
    }
    if (object->hasProperty("graph")) {
        const auto v = object->getProperty("graph");
        if (!v.isString())
            return std::nullopt;
        const auto graphText = v.toString().toStdString();
        if (!graphText.empty()) {
            try {
                state.graph = GRAPH::presetFromJSONText(graphText);
            } catch (...) {
                return std::nullopt;
            }
            if (!state.graph)
                return std::nullopt;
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
