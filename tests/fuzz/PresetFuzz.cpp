// The engine's preset JSON, as it comes inside a saved state.
#include "tests/fuzz/Fuzz.h"

#include "runtime/PresetJson.h"

std::vector<std::string> fuzzSeeds()
{
    return {
        R"({"Volume": {"value": -6}, "Contour": {"value": 2}, "__sps": {"room": {"Size": {"value": 0.5}}}})",
        R"({"a": [1, 2, {"b": null}], "c": "text", "d": 1e308, "e": -12345678901234567890})",
        R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]])",
        // A long list of numbers, and an array of many empty sub-states.
        R"({"list": [)" + repeated("0.5", 2000) + R"(], "Volume": {"value": -6}})",
        R"({"subs": [)" + repeated("{}", 2000) + R"(], "Volume": {"value": -6}})",
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        auto preset = GRAPH::presetFromJSONText(std::string_view(reinterpret_cast<const char*>(data), size));
        if (preset)
            GRAPH::presetToJSONText(*preset);
    } catch (const std::exception&) {
        // Refused with a report: the expected answer to bad text.
    }
    return 0;
}
