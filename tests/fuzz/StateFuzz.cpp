// The saved state a host hands back when a project opens: the framework's framing
// around it (checked before the framework reads its private data) and the processor's
// own JSON text.
#include "tests/fuzz/Fuzz.h"

#include "plugin/SavedState.h"
#include "plugin/StateFraming.h"

namespace {

// The processor's text framed as the framework's client frames it, with a private tree
// whose one "Bypass" property holds the given value bytes.
std::string framed(const std::string& state, const std::string& value)
{
    std::string tree = std::string("JUCEPrivateData") + '\0' + "\x01\x01" + "Bypass" + '\0' + value + '\0';
    std::string b = state + '\0' + std::string(8, '\0') + tree;
    for (int i = 0; i < 8; ++i)
        b += static_cast<char>((tree.size() >> (8 * i)) & 0xff);
    return b + "JUCEPrivateData";
}

std::string nestedArrays(int depth)
{
    std::string v;
    for (int i = 0; i < depth; ++i)
        v += std::string("\x01\x01\x07\x01\x01", 5);
    return v + "\x01\x01\x02";
}

// n object members "k0":0,"k1":0,... without the braces.
std::string manyKeys(int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += std::string(i ? "," : "") + "\"k" + std::to_string(i) + "\":0";
    return out;
}

// The same, with the quotes escaped for a JSON string.
std::string escapedKeys(int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += std::string(i ? "," : "") + "\\\"k" + std::to_string(i) + "\\\":0";
    return out;
}

} // namespace

std::vector<std::string> fuzzSeeds()
{
    const std::string good =
        R"({"graph": "", "ui_h": 679, "ui_skin": 0, "state_ui": {"meters": {"page": "out"}},)"
        R"( "state_plugin": {"routing": [0, 1], "states": [1, 1], "gains": [1, 0.5], "highCutFrequency": [-1, 120],)"
        R"( "coordinates": [30, 0, -30, 0], "layoutType": 3}})";
    return {
        good,
        R"({"graph": "{\"parameters\": {\"Volume\": -6}}", "ui_h": 12345678901234567890, "state_ui": [[[]]]})",
        R"({"state_plugin": {"routing": [0], "states": [1], "gains": [1], "highCutFrequency": [1e-30], "coordinates": [null, 0]}})",
        std::string("{\"ui_h\": 1}\0trailing", 20),
        // One damaged member among sound ones: nesting, a lone surrogate, a byte that is
        // not UTF-8, many keys, a damaged preset value.
        R"({"ui_h": 700, "state_ui": {"deep": )" + std::string(300, '[') + std::string(300, ']') +
            R"(}, "ui_skin": 1})",
        R"({"ui_h": 700, "state_ui": {"t": "\ud800"}, "state_plugin": {"a": "\udfff\ud800x"}, "ui_skin": 1})",
        "{\"ui_h\": 700, \"state_ui\": {\"t\": \"a\xff\xc0\xafz\"}, \"ui_skin\": 1}",
        R"({"ui_h": 700, "state_ui": {)" + manyKeys(600) + R"(}, "ui_skin": 1})",
        R"({"graph": "{\"Contour\":{\"value\":\"x\"},\"Mode\":{\"value\":1.0},\"junk\":[1,\"x\"],\"__sps\":{\"a\":[{},3]}}", "ui_h": 700})",
        R"({"gr\u0061ph": "{}", "ui_h": [1], "ui_h": 2, "x": {"y": [}]}, "ui_skin": 3})",
        // Countless small values: arrays of empty objects and long lists in the preset,
        // containers where a number belongs, documents of empty arrays.
        R"({"graph": "{\"many\":[)" + repeated("{}", 2000) + R"(],\"Mode\":{\"value\":1.0}}", "ui_h": 700})",
        R"({"graph": "{\"many\":[)" + repeated("0", 3000) + R"(],\"Mode\":{\"value\":1.0}}", "ui_h": 700})",
        R"({"ui_h": [700], "ui_skin": [[]], "state_ui": {"many": [)" + repeated("[]", 2000) + "]}}",
        // Preset members past what a member may hold, deep inside the preset: too many
        // values, nesting too deep, an array element with too many members. Each is
        // dropped as it is read, the rest kept.
        R"({"graph": "{\"__sps\":{\"a\":{\"many\":[)" + repeated("0", 120000) +
            R"(]},\"b\":{\"value\":1}},\"Mode\":{\"value\":1.0}}", "ui_h": 700})",
        R"({"graph": "{\"x\":{\"y\":)" + std::string(70, '[') + std::string(70, ']') +
            R"(,\"z\":1},\"Mode\":{\"value\":1.0}}", "ui_h": 700})",
        R"({"graph": "{\"arr\":[{)" + escapedKeys(10001) + R"(},{}],\"Mode\":{\"value\":1.0}}", "ui_h": 700})",
        // The framework's framing, sound and with private data its own reader cannot take.
        framed(good, "\x01\x01\x02"),
        framed(good, nestedArrays(400)),
        framed(good, std::string("\x01\x06\x07\x04\x00\xe1\xf5\x05", 8)),
        framed(good, std::string("\x01\x06\x07\x04\xff\xff\xff\x7f", 8)),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 1 << 20)
        return 0;
    (void)VX::checkStateFraming(data, size);
    if (auto state = VX::parseSavedState(data, static_cast<int>(size))) {
        // Whatever was accepted must write out and read back the same.
        juce::MemoryBlock block;
        VX::writeSavedState(block, "", state->program.value_or(0), state->uiHeight, state->uiSkin,
                            state->stateUi.value_or(juce::var()), state->statePlugin.value_or(juce::var()));
        const auto again = VX::parseSavedState(block.getData(), static_cast<int>(block.getSize()));
        if (!again || again->uiHeight != state->uiHeight || again->stateUi.has_value() != true ||
            again->statePlugin.has_value() != true)
            __builtin_trap();
    }
    return 0;
}
