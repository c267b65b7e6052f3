#include "plugin/SavedState.h"

#include <array>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

// The members of the top-level object, found without reading their values, which are
// read one by one afterwards: a value the strict reader refuses (a lone surrogate, a
// byte that is not UTF-8, nesting too deep, too many members, too large) is then lost
// on its own. Only the object's own syntax is checked here; the scan keeps no more
// than the six known members, counts brackets without recursion and reads every byte
// once. A text that is not one object gives nothing.
enum Member { graphMember, programMember, uiHeightMember, uiSkinMember, stateUiMember, statePluginMember, numMembers };
constexpr const char* memberNames[numMembers] = {"graph", "program", "ui_h", "ui_skin", "state_ui", "state_plugin"};

using MemberTexts = std::array<std::optional<std::string_view>, numMembers>;

class MemberScanner {
public:
    explicit MemberScanner(std::string_view text) : t(text) {}

    std::optional<MemberTexts> scan()
    {
        MemberTexts members;
        space();
        if (!take('{'))
            return std::nullopt;
        space();
        if (!take('}')) {
            for (;;) {
                space();
                const std::size_t keyStart = pos;
                if (!at('"') || !string())
                    return std::nullopt;
                const auto key = t.substr(keyStart, pos - keyStart);
                space();
                if (!take(':'))
                    return std::nullopt;
                space();
                const std::size_t valueStart = pos;
                if (!value())
                    return std::nullopt;
                if (const auto m = known(key))
                    members[static_cast<std::size_t>(*m)] =
                        t.substr(valueStart, pos - valueStart); // the last one counts
                space();
                if (take(','))
                    continue;
                if (take('}'))
                    break;
                return std::nullopt;
            }
        }
        space();
        if (pos != t.size())
            return std::nullopt;
        return members;
    }

private:
    bool at(char c) const { return pos < t.size() && t[pos] == c; }
    bool take(char c)
    {
        if (!at(c))
            return false;
        ++pos;
        return true;
    }
    void space()
    {
        while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t' || t[pos] == '\n' || t[pos] == '\r'))
            ++pos;
    }
    // From the opening quote to just past the closing one.
    bool string()
    {
        ++pos;
        while (pos < t.size()) {
            const char c = t[pos++];
            if (c == '\\')
                ++pos;
            else if (c == '"')
                return true;
        }
        return false;
    }
    bool value()
    {
        if (at('"'))
            return string();
        if (at('[') || at('{')) {
            std::size_t depth = 0;
            while (pos < t.size()) {
                const char c = t[pos];
                if (c == '"') {
                    if (!string())
                        return false;
                    continue;
                }
                ++pos;
                if (c == '[' || c == '{')
                    ++depth;
                else if ((c == ']' || c == '}') && --depth == 0)
                    return true;
            }
            return false;
        }
        const std::size_t start = pos; // a number or a literal, read later
        while (pos < t.size() && t[pos] != ',' && t[pos] != '}' && t[pos] != ']' && t[pos] != ' ' && t[pos] != '\t' &&
               t[pos] != '\n' && t[pos] != '\r')
            ++pos;
        return pos > start;
    }
    // Which known member a key (with its quotes) names; keys with escapes are decoded.
    static std::optional<Member> known(std::string_view quoted)
    {
        constexpr std::size_t longestEscaped = 2 + 6 * 12; // "state_plugin" written with \u escapes
        std::string decoded;
        auto key = quoted.substr(1, quoted.size() - 2);
        if (key.find('\\') != std::string_view::npos) {
            if (quoted.size() > longestEscaped)
                return std::nullopt;
            const auto v = parseJson(quoted, true, 1);
            if (!v || !v->isString())
                return std::nullopt;
            decoded = v->toString().toStdString();
            key = decoded;
        }
        for (int m = 0; m < numMembers; ++m)
            if (key == memberNames[m])
                return static_cast<Member>(m);
        return std::nullopt;
    }

    std::string_view t;
    std::size_t pos = 0;
};

// A member's value read on its own, within the limits of what a saved state holds: a
// number (no array or object at all), or a page document.
std::optional<juce::var> readMember(std::string_view text, bool document)
{
    if (text.size() > static_cast<std::size_t>(maxSavedStateBytes))
        return std::nullopt;
    return document ? parseJson(text, true, maxDocumentDepth, maxDocumentValues) : parseJson(text, true, 0, 1);
}

// Builds a preset's JSON value from its text in one pass, leaving out each member (at
// any depth) that is damaged past what a member may hold: nested too deep, an object of
// too many members, or too many values in all; and, once the values kept reach the total
// a preset may hold, each member read after. A member is dropped as soon as it is found
// out, with what was built of it, so the memory never goes past these limits and the
// time grows with the text's length alone. Only a damaged preset object itself (too
// many members of its own) or a text that is not JSON loses the whole preset.
class PresetBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    using json = nlohmann::json;

    bool null() override { return scalar(json()); }
    bool boolean(bool v) override { return scalar(json(v)); }
    bool number_integer(number_integer_t v) override { return scalar(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
    bool string(string_t& v) override { return scalar(json(std::move(v))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override
    {
        if (skipping > 0)
            return true;
        Frame& f = frames.back();
        if (++f.members > maxPresetMembers)
            return drop(frames.size() - 1);
        pendingKey = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    json take() { return std::move(root); }

private:
    // An open array or object: where it sits in its parent, and what it holds so far.
    struct Frame {
        json* value;
        std::string key; // its key in the parent object; empty in an array or at the root
        bool member;     // the value of an object member (not an array element, not the root)
        int values = 0;  // values inside it, at any depth
        int members = 0; // its own members (objects)
    };

    bool scalar(json&& v)
    {
        if (skipping > 0)
            return true;
        if (frames.empty()) {
            root = std::move(v);
            return true;
        }
        place(std::move(v));
        return count();
    }

    bool open(json&& container)
    {
        if (skipping > 0) {
            ++skipping;
            return true;
        }
        if (frames.empty()) {
            root = std::move(container);
            frames.push_back({&root, {}, false});
            return true;
        }
        const bool member = frames.back().value->is_object();
        std::string key = member ? pendingKey : std::string();
        json* placed = place(std::move(container));
        frames.push_back({placed, std::move(key), member});
        if (static_cast<int>(frames.size()) > GRAPH::kMaxPresetDepth)
            return drop(frames.size() - 1);
        return count();
    }

    bool close()
    {
        if (skipping > 0)
            --skipping;
        else
            frames.pop_back();
        return true;
    }

    json* place(json&& v)
    {
        json& parent = *frames.back().value;
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        json& slot = parent[pendingKey];
        slot = std::move(v);
        return &slot;
    }

    // One more value in every open container; too many under one member, or in all,
    // drop the innermost member concerned.
    bool count()
    {
        ++total;
        for (auto& f : frames)
            ++f.values;
        for (std::size_t i = frames.size(); i-- > 1;)
            if (frames[i].values > maxPresetValues)
                return drop(i);
        if (total > maxPresetTotalValues) {
            if (frames.size() > 1)
                return drop(frames.size() - 1);
            // A value of the preset object itself: it alone is dropped.
            if (frames.back().value->is_object())
                frames.back().value->erase(pendingKey);
            --total;
            --frames.back().values;
        }
        return true;
    }

    // Drops the object member that holds frame i (frame i itself, or the nearest frame
    // outside it that is a member): it leaves its parent, and what follows of it until
    // it closes is skipped. The preset object itself cannot be dropped: the text fails.
    bool drop(std::size_t i)
    {
        while (i > 0 && !frames[i].member)
            --i;
        if (i == 0)
            return false;
        const int lost = frames[i].values;
        skipping = static_cast<int>(frames.size() - i);
        frames[i - 1].value->erase(frames[i].key);
        frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(i), frames.end());
        for (auto& f : frames)
            f.values -= lost;
        total -= lost;
        return true;
    }

    json root;
    std::vector<Frame> frames;
    std::string pendingKey;
    int skipping = 0; // open containers still to close inside a dropped member
    int total = 0;
};

// The engine's preset, written as JSON text inside a JSON string. Members of it that
// cannot be read, or hold more than a member may, are left out; a text that is not a
// preset gives none.
GRAPH::UniquePresetPtr readGraph(std::string_view member)
{
    if (member.size() > static_cast<std::size_t>(maxSavedStateBytes) || member.empty() || member.front() != '"')
        return nullptr;
    try {
        const auto quoted = nlohmann::json::parse(member.begin(), member.end());
        const auto& text = quoted.get_ref<const std::string&>();
        if (text.empty())
            return nullptr;
        PresetBuilder builder;
        if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder))
            return nullptr;
        const auto value = builder.take();
        if (!value.is_object())
            return nullptr;
        auto preset = std::make_unique<GRAPH::PatcherState>();
        GRAPH::presetFromJSONSkippingDamage(value, *preset);
        return preset;
    } catch (...) {
        return nullptr;
    }
}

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
    if (data == nullptr || size <= 0)
        return std::nullopt;
    const auto* bytes = static_cast<const char*>(data);
    const auto* end = static_cast<const char*>(std::memchr(bytes, 0, static_cast<std::size_t>(size)));
    const std::size_t length = end ? static_cast<std::size_t>(end - bytes) : static_cast<std::size_t>(size);
    const auto members = MemberScanner(std::string_view(bytes, length)).scan();
    if (!members)
        return std::nullopt;
    const auto text = [&members](Member m) { return (*members)[static_cast<std::size_t>(m)]; };

    // Each member on its own: a damaged one counts as absent.
    SavedState state;
    for (auto [m, target] : {std::pair{uiHeightMember, &state.uiHeight}, std::pair{uiSkinMember, &state.uiSkin}})
        if (const auto t = text(m))
            if (const auto v = readMember(*t, false))
                if (const auto value = smallInt(*v))
                    *target = *value;
    if (const auto t = text(programMember))
        if (const auto v = readMember(*t, false))
            state.program = smallInt(*v);
    if (const auto t = text(stateUiMember))
        if (const auto v = readMember(*t, true); v && isStorableUiState(*v))
            state.stateUi = *v;
    if (const auto t = text(statePluginMember))
        if (const auto v = readMember(*t, true); v && isStorableLayoutState(*v))
            state.statePlugin = *v;
    if (const auto t = text(graphMember))
        state.graph = readGraph(*t);
    return state;
}

void writeSavedState(juce::MemoryBlock& destination, const std::string& graphText, int program, int uiHeight,
                     int uiSkin, const juce::var& stateUi, const juce::var& statePlugin)
{
    auto* o = new juce::DynamicObject();
    o->setProperty("graph", juce::String::fromUTF8(graphText.data(), static_cast<int>(graphText.size())));
    o->setProperty("program", program);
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
