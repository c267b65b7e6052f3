/*
 * Turns preset states into JSON and back. Writing walks a PatcherState recursively and builds a
 * Json tree, which is then dumped as text. Reading scans the raw text for nesting first, parses
 * it, and then stateFromJSON and memberFromJSON call each other down the tree, adding to the state
 * through its interface. Both directions carry the current level, starting at 1 for a root object,
 * and check it before going deeper. The skipDamaged flag travels down the same way and decides
 * whether a member that throws ends the reading or is dropped.
 */
#include "runtime/PresetJson.h"

#include <cmath>
#include <new>
#include <string>

namespace GRAPH {

namespace {

// Callers pass the level they are about to enter, so the recursion stops before it goes too deep.
// A level equal to kMaxPresetDepth is still accepted.
void checkDepth(int depth)
{
    if (depth > kMaxPresetDepth)
        throw PresetError("preset nested deeper than " + std::to_string(kMaxPresetDepth) + " levels");
}

// A kind outside the four falls out of the switch and answers null, which blobToJSON writes as a
// JSON null instead of a name.
const char* dataTypeName(DataType::Kind kind)
{
    switch (kind) {
    case DataType::Untyped: return "Untyped";
    case DataType::Float32AudioBuffer: return "Float32AudioBuffer";
    case DataType::Float64AudioBuffer: return "Float64AudioBuffer";
    case DataType::TypedArray: return "TypedArray";
    }
    return nullptr;
}

Json blobToJSON(const DataBlob& blob)
{
    Json type = Json::object();
    const char* name = dataTypeName(blob.type.type);
    if (name == nullptr) {
        type["type"] = nullptr;
    } else {
        type["type"] = name;
        if (blob.type.type == DataType::Float32AudioBuffer || blob.type.type == DataType::Float64AudioBuffer) {
            type["channels"] = blob.type.channels;
            type["samplerate"] = blob.type.samplerate;
        }
    }
    Json out = Json::object();
    // memberFromJSON tells a blob from an ordinary sub-state by this flag, so it has to stay a
    // boolean true.
    out["binary"] = true;
    out["data"] = base64Encode(blob.bytes);
    out["type"] = std::move(type);
    return out;
}

// Levels count JSON containers, not states. A sub-state sits one level down, but an element of a
// sub-state array sits two down, because the array takes a level itself: in {"a":[{}]} the root is
// 1, the array 2 and the element 3.
Json stateToJSON(const PatcherState& state, int depth)
{
    checkDepth(depth);
    Json out = Json::object();
    for (const auto& [key, holder] : state.values()) {
        const std::string k(key.view());
        // Each label is the holder's index for the type fetched beside it, so a label and its get
        // must change together.
        switch (holder.index()) {
        // Widening to double is exact, so 0.1f is written as 0.10000000149011612 and not as 0.1.
        case 1: out[k] = static_cast<double>(holder.get<float>()); break;
        case 2: out[k] = holder.get<double>(); break;
        case 4: out[k] = static_cast<std::uint64_t>(holder.get<std::uint32_t>()); break;
        case 15: out[k] = holder.get<std::uint64_t>(); break;
        case 14: out[k] = std::string(holder.get<String>().view()); break;
        case 10: {
            const list& values = holder.get<list>();
            if (values.size() == 0) {
                // An empty list becomes null, and reading adds nothing for null, so the key is
                // absent after a round trip.
                out[k] = nullptr;
            } else {
                checkDepth(depth + 1);
                Json arr = Json::array();
                for (std::uint64_t i = 0; i < values.size(); ++i)
                    arr.push_back(values[i]);
                out[k] = std::move(arr);
            }
            break;
        }
        case 7: {
            const auto& sub = holder.get<std::shared_ptr<PatcherState>>();
            // A null pointer is written like an empty sub-state.
            out[k] = sub ? stateToJSON(*sub, depth + 1) : Json::object();
            break;
        }
        case 9: {
            const std::uint64_t count = holder.getSubStateCount();
            // With no elements the key is left out altogether, unlike an empty list, which leaves
            // a null.
            if (count == 0)
                break;
            checkDepth(depth + 1);
            Json arr = Json::array();
            for (std::uint64_t i = 0; i < count; ++i) {
                // The elements are fetched through the owning state by key, not from the holder.
                // The cast is unchecked and relies on each element being a PatcherState.
                const auto& element = static_cast<const PatcherState&>(state.getSubStateAt(key.c_str(), i));
                arr.push_back(stateToJSON(element, depth + 2));
            }
            out[k] = std::move(arr);
            break;
        }
        case 16: out[k] = blobToJSON(holder.get<DataBlob>()); break;
        default: break; // not written
        }
    }
    return out;
}

// t[name] for a const object, or null when absent (so that the library reports
// "type must be ..., but is null").
const Json& memberOrNull(const Json& object, const char* name)
{
    // Static, so that the reference handed back outlives the call.
    static const Json null;
    auto it = object.find(name);
    return it == object.end() ? null : *it;
}

// Missing or non-text data leaves the bytes as a new DataBlob has them, and a missing type object
// leaves its default type. Data that is present but cannot be decoded raises an error instead.
DataBlob blobFromJSON(const Json& v)
{
    DataBlob blob;
    auto data = v.find("data");
    if (data != v.end() && data->is_string())
        blob.bytes = base64Decode(data->get_ref<const std::string&>());
    auto typeIt = v.find("type");
    if (typeIt != v.end() && typeIt->is_object()) {
        const Json& t = *typeIt;
        // A type object has to carry a text here; an absent name arrives as null and raises type
        // error 302.
        const std::string name = memberOrNull(t, "type").get<std::string>();
        if (name == "Float32AudioBuffer" || name == "Float64AudioBuffer") {
            blob.type.type = name == "Float32AudioBuffer" ? DataType::Float32AudioBuffer : DataType::Float64AudioBuffer;
            // A plain get would wrap a negative count, turning -1 into 2^64 - 1; jsonToUInt64
            // refuses it.
            blob.type.channels = jsonToUInt64(memberOrNull(t, "channels"));
            blob.type.samplerate = memberOrNull(t, "samplerate").get<double>();
        } else {
            // Any other name, known or not, ends up as Untyped.
            blob.type.type = name == "TypedArray" ? DataType::TypedArray : DataType::Untyped;
            blob.type.channels = 0;
            blob.type.samplerate = 0.0;
        }
    }
    return blob;
}

// Declared ahead because memberFromJSON and stateFromJSON call each other.
void stateFromJSON(const Json& value, PatcherStateInterface& state, int depth, bool skipDamaged);

// One member of an object. Lists and blobs are complete before they are added, so a
// member that raises adds nothing of its own.
void memberFromJSON(const char* k, const Json& v, PatcherStateInterface& state, int depth, bool skipDamaged)
{
    if (v.is_number()) {
        // Every number is added as a double, whatever type it had when it was written, so an
        // integer 7 comes back as 7.0.
        state.add(k, v.get<double>());
    } else if (v.is_string()) {
        state.add(k, v.get_ref<const std::string&>().c_str());
    } else if (v.is_array()) {
        // Without a first element there is no telling a list from an array of sub-states.
        if (v.empty())
            return;
        checkDepth(depth + 1);
        // The first element alone decides what the array is. [1, "a"] is taken for a list and
        // raises type error 302 at the text, while ["a", 1] matches neither branch and adds
        // nothing.
        const Json& first = v.front();
        if (first.is_number()) {
            list values;
            values.allocate(0, v.size(), false); // one allocation: growing by push alone copies it again and again
            for (const Json& item : v)
                values.push(item.get<double>());
            state.add(k, values);
        } else if (first.is_object()) {
            // The sub-state is fetched before its element is read, so a null element still takes
            // its index: [{}, null, {}] asks for 0, 1 and 2 without a gap.
            std::uint64_t i = 0;
            for (const Json& item : v)
                stateFromJSON(item, state.getSubStateAt(k, i++), depth + 2, skipDamaged);
        }
    } else if (v.is_object()) {
        auto binary = v.find("binary");
        // Only a boolean true makes a blob. A sub-state that happens to have a number or text
        // under this key is still read as a sub-state.
        if (binary != v.end() && binary->is_boolean() && binary->get<bool>()) {
            state.add(k, blobFromJSON(v));
        } else {
            stateFromJSON(v, state.getSubState(k), depth + 1, skipDamaged);
        }
    }
    // booleans and null add nothing
}

void stateFromJSON(const Json& value, PatcherStateInterface& state, int depth, bool skipDamaged)
{
    if (value.is_null() || (value.is_array() && value.empty()))
        return;
    // Outside the try below on purpose: a level too deep throws to the caller, where skipping
    // drops the member that holds it.
    checkDepth(depth);
    // Iterating a value that is not an object: key() raises invalid_iterator 207.
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!skipDamaged) {
            memberFromJSON(it.key().c_str(), it.value(), state, depth, false);
            continue;
        }
        try {
            // key() is called inside the try, so a value that is not an object adds nothing here
            // instead of raising.
            memberFromJSON(it.key().c_str(), it.value(), state, depth, true);
        } catch (const std::bad_alloc&) {
            // Running out of memory says nothing about this member; swallowing it would silently
            // lose good ones.
            throw;
        } catch (...) {
            // this member alone is lost
        }
    }
}

} // namespace

std::uint64_t jsonToUInt64(const Json& value)
{
    // Unsigned has to be tested first, because is_number_integer is also true for unsigned values,
    // and reading 2^63 as int64 would make it look negative.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < 0)
            throw PresetError("negative number where a count is expected");
        return static_cast<std::uint64_t>(v);
    }
    if (value.is_number_float()) {
        // Both tests are negated comparisons so that NaN, which fails every comparison, is refused
        // too. The range has to be checked before the cast, which is undefined for values that do
        // not fit. 2.9 gives 2, and -0.5 is refused.
        const double d = value.get<double>();
        // 18446744073709551616.0 == 2^64: the first value that does not fit.
        if (!(d >= 0.0) || !(d < 18446744073709551616.0))
            throw PresetError("number out of range where a count is expected");
        return static_cast<std::uint64_t>(d);
    }
    return value.get<std::uint64_t>(); // the library's type error 302
}

Json presetToJSON(const PatcherState& state) { return stateToJSON(state, 1); }

std::string presetToJSONText(const PatcherState& state)
{
    return presetToJSON(state).dump(-1, ' ', false, Json::error_handler_t::strict);
}

// An error part-way leaves the members read before it in the state.
void presetFromJSON(const Json& value, PatcherStateInterface& state) { stateFromJSON(value, state, 1, false); }

// Running out of memory still propagates.
void presetFromJSONSkippingDamage(const Json& value, PatcherStateInterface& state)
{
    stateFromJSON(value, state, 1, true);
}

// Counts open brackets outside strings in one pass, so too deep a text is refused before a tree is
// built from it. It does not check that brackets match; that is left to the parser.
void checkJSONTextDepth(std::string_view text)
{
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped character, so that \" does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > kMaxPresetDepth)
                throw PresetError("JSON nested deeper than " + std::to_string(kMaxPresetDepth) + " levels");
            break;
        case ']':
        case '}':
            // Surplus closing brackets must not push the count below zero, or later opening ones
            // would nest deeper than counted.
            if (depth > 0)
                --depth;
            break;
        default: break;
        }
    }
}

Json parseJSONText(std::string_view text)
{
    checkJSONTextDepth(text);
    // No callback, errors as exceptions, and comments in the text refused.
    return Json::parse(text.begin(), text.end(), nullptr, true, false);
}

// The state is handed over only once it is filled; an error frees it on the way out.
UniquePresetPtr presetFromJSONText(std::string_view text)
{
    const Json value = parseJSONText(text);
    auto state = std::make_unique<PatcherState>();
    presetFromJSON(value, *state);
    return state;
}

void namedPresetsFromJSONText(std::string_view text, std::vector<SharedNamedPreset>& presets)
{
    const Json value = parseJSONText(text);
    // depth is the level of the element itself, so its preset starts one deeper: 3 for an entry in
    // the outer array.
    auto visit = [&presets](const Json& element, int depth) {
        if (!element.is_object())
            return;
        auto entry = std::make_shared<NamedPresetEntry>();
        entry->name = memberOrNull(element, "name").get<std::string>();
        entry->preset = std::make_shared<PatcherState>();
        auto preset = element.find("preset");
        if (preset != element.end())
            stateFromJSON(*preset, *entry->preset, depth + 1, false);
        // Appended last, so an entry whose name or preset raises does not reach the list.
        presets.push_back(std::move(entry));
    };
    if (value.is_null())
        return;
    // An outer object is walked by its values and its keys are ignored: {"a":{"name":"x"}} gives
    // one entry named x.
    if (value.is_array() || value.is_object()) {
        for (const Json& element : value)
            visit(element, 2);
    } else {
        visit(value, 1);
    }
}

std::string PresetList::presetNameAtIndex(std::size_t i) const
{
    if (i >= _entries.size())
        return std::string();
    return _entries[i]->name;
}

UniquePresetPtr PresetList::presetAtIndex(std::size_t i) const
{
    if (i >= _entries.size())
        return nullptr;
    auto state = std::make_unique<PatcherState>();
    // An entry without a preset gives an empty state; null is kept for an index out of range.
    if (_entries[i]->preset)
        copyPreset(*_entries[i]->preset, *state);
    return state;
}

} // namespace GRAPH
