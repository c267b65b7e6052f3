// The saved state a host hands back when a project opens.
#include "tests/fuzz/Fuzz.h"

#include "plugin/SavedState.h"

std::vector<std::string> fuzzSeeds()
{
    return {
        R"({"graph": "", "ui_h": 679, "ui_skin": 0, "state_ui": {"meters": {"page": "out"}},)"
        R"( "state_plugin": {"routing": [0, 1], "states": [1, 1], "gains": [1, 0.5], "highCutFrequency": [-1, 120],)"
        R"( "coordinates": [30, 0, -30, 0], "layoutType": 3}})",
        R"({"graph": "{\"parameters\": {\"Volume\": -6}}", "ui_h": 12345678901234567890, "state_ui": [[[]]]})",
        R"({"state_plugin": {"routing": [0], "states": [1], "gains": [1], "highCutFrequency": [1e-30], "coordinates": [null, 0]}})",
        std::string("{\"ui_h\": 1}\0trailing", 20),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 1 << 20)
        return 0;
    if (auto state = VX::parseSavedState(data, static_cast<int>(size))) {
        // Whatever was accepted must write out and read back the same.
        juce::MemoryBlock block;
        VX::writeSavedState(block, "", state->uiHeight, state->uiSkin, state->stateUi.value_or(juce::var()),
                            state->statePlugin.value_or(juce::var()));
        const auto again = VX::parseSavedState(block.getData(), static_cast<int>(block.getSize()));
        if (!again || again->uiHeight != state->uiHeight || again->stateUi.has_value() != true
            || again->statePlugin.has_value() != true)
            __builtin_trap();
    }
    return 0;
}
