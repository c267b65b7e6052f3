// Messages of the page as the browser view receives them, and the native functions'
// argument checks they lead to: the window's height always within what the window can
// show, and a request for parameter names refused when it asks for too many.
#include "tests/fuzz/Fuzz.h"

#include "editor/PageArguments.h"
#include "plugin/SavedState.h"
#include "plugin/StrictJson.h"

#include <algorithm>

std::vector<std::string> fuzzSeeds()
{
    std::string names, keys;
    for (int i = 0; i < 500; ++i) {
        names += std::string(i ? "," : "") + (i % 2 ? "\"Volume\"" : "\"No such thing\"");
        keys += std::string(i ? "," : "") + "\"k" + std::to_string(i) + "\":0";
    }
    const auto manyNames = [](int count) {
        std::string text = R"({"eventId":"__juce__invoke","payload":{"name":"getPluginState","params":[)";
        for (int i = 0; i < count; ++i)
            text += i ? ",\"Volume\"" : "\"Volume\"";
        return text + R"(],"resultId":12}})";
    };
    const auto height = [](const std::string& key, const std::string& value) {
        return R"({"eventId":"__juce__invoke","payload":{"name":"setSettingValue","params":[")" + key + "\"," + value +
               R"(],"resultId":13}})";
    };
    return {
        R"({"eventId":"__juce__invoke","payload":{"name":"setParamValue","params":[2,90],"resultId":1}})",
        R"({"eventId":"__juce__invoke","payload":{"name":"setParamValue","params":[5,"NaN"],"resultId":2}})",
        R"({"eventId":"__juce__invoke","payload":{"name":"setState","params":[{"routing":[0,1],"states":[1,1],"gains":[1,1],"highCutFrequency":[-1,-1],"coordinates":[30,0,null,0]}],"resultId":3}})",
        R"({"eventId":"__juce__invoke","payload":{"name":"setUIState","params":[{"sphereOrientation":{"elevation":30},"screen":{"page":"default"}}],"resultId":4}})",
        R"("a script result")",
        R"({"eventId":"__juce__invoke","payload":{"name":"setSettingValue","params":["ui_h",20000],"resultId":5}})",
        R"({"eventId":"__juce__invoke","payload":{"name":"getPluginState","params":[)" + names + R"(],"resultId":6}})",
        R"({"eventId":"__juce__invoke","payload":{"name":"setUIState","params":[{"deep":)" + std::string(70, '[') +
            std::string(70, ']') + R"(}],"resultId":7}})",
        R"({"eventId":"__juce__invoke","payload":{"name":"setUIState","params":[{"t":"\ud800","u":"\udc00\ud800"}],"resultId":8}})",
        "{\"eventId\":\"__juce__invoke\",\"payload\":{\"name\":\"setState\",\"params\":[{\"t\":\"\xff\"}],\"resultId\":"
        "9}}",
        R"({"eventId":"__juce__invoke","payload":{"name":"setUIState","params":[{)" + keys + R"(}],"resultId":10}})",
        R"({"eventId":"__juce__invoke","payload":{"name":"setState","params":[{"routing":["1","0"],"states":["1","1"],"gains":["0.5","1e999"],"highCutFrequency":["-1","x"],"coordinates":["30","0","-30","0"]}],"resultId":11}})",
        // Heights the window cannot show, and values that are no height at all.
        height("ui_h", "1e300"),
        height("ui_h", "-1e300"),
        height("ui_h", "2147483648"),
        height("ui_h", "-7"),
        height("ui_h", "null"),
        height("ui_h", "\"20000\""),
        height("ui_h", "[20000]"),
        height("ui_w", "1e9"),
        // As many names as a call may ask for, one more, and far too many.
        manyNames(VX::maxRequestedNames),
        manyNames(VX::maxRequestedNames + 1),
        manyNames(100000),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    VX::parseJson(text, true); // a script's result
    const auto message = VX::parseJson(text);
    if (!message || message->getDynamicObject() == nullptr)
        return 0;
    const auto payload = message->getProperty("payload", {});
    const auto name = payload.getProperty("name", {}).toString();
    juce::Array<juce::var> args;
    if (const auto* params = payload.getProperty("params", {}).getArray())
        args = *params;
    if (name == "setParamValue") {
        VX::pageInteger(args[0]);
        VX::pageNumber(args[1]);
    } else if (name == "setSettingValue") {
        // The window's height as the editor takes it, for the product's window and a
        // few others: the default size (0), or within the window's limits.
        constexpr struct {
            float ratio;
            int minWidth, maxWidth;
        } windows[] = {{1.618034f, 452, 1920}, {1.0f, 1, 1}, {0.001f, 100, 200000}, {4.0f, 2000, 100}};
        const int requested = VX::pageInteger(args[1]);
        for (const auto& w : windows) {
            const int h = VX::windowHeightWithin(requested, w.ratio, w.minWidth, w.maxWidth);
            const int minHeight = VX::toPixels(static_cast<float>(w.minWidth) / w.ratio);
            const int maxHeight = std::max(minHeight, VX::toPixels(static_cast<float>(w.maxWidth) / w.ratio));
            if (h != 0 && (h < minHeight || h > maxHeight))
                __builtin_trap();
            if (h == 0 && requested > 0)
                __builtin_trap();
        }
    } else if (name == "getPluginState") {
        if (args.size() <= VX::maxRequestedNames)
            for (const auto& a : args)
                a.toString();
    } else if (name == "setState") {
        VX::isStorableLayoutState(args[0]);
    } else {
        VX::isStorableUiState(args[0]);
    }
    return 0;
}
