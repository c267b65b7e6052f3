#include "plugin/SavedState.h"

#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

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
// than the five known members, counts brackets without recursion and reads every byte
// once. A text that is not one object gives nothing.
enum Member { graphMember, uiHeightMember, uiSkinMember, stateUiMember, statePluginMember, numMembers };
constexpr const char* memberNames[numMembers] = {"graph", "ui_h", "ui_skin", "state_ui", "state_plugin"};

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

// Counts what a preset text holds before it is built: nesting, object members and
// values. The parser reports them one by one without recursion, so the count takes
// one pass over the text and no memory of its own; a text past any limit is refused
// before a single value of it is built.
class PresetCounter : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return ++members <= maxPresetMembers; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool value() { return ++values <= maxPresetValues; }
    bool open() { return value() && ++depth <= GRAPH::kMaxPresetDepth; }
    bool close()
    {
        --depth;
        return true;
    }

    int depth = 0, members = 0, values = 0;
};

// The engine's preset, written as JSON text inside a JSON string. Members of it that
// cannot be read are left out; a text that is not a preset gives none.
GRAPH::UniquePresetPtr readGraph(std::string_view member)
{
    if (member.size() > static_cast<std::size_t>(maxSavedStateBytes) || member.empty() || member.front() != '"')
        return nullptr;
    try {
        const auto quoted = nlohmann::json::parse(member.begin(), member.end());
        const auto& text = quoted.get_ref<const std::string&>();
        if (text.empty())
            return nullptr;
        PresetCounter counter;
        if (!nlohmann::json::sax_parse(text.begin(), text.end(), &counter))
            return nullptr;
        // Built by the parser without a callback: with one, it searches the enclosing
        // array again after every object it closes, a time that grows with the square
        // of the array's length.
        const auto value = nlohmann::json::parse(text.begin(), text.end());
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
