// Messages of the page as the browser view receives them, and the native functions'
// argument checks they lead to.
#include "tests/fuzz/Fuzz.h"

#include "plugin/SavedState.h"
#include "plugin/StrictJson.h"

std::vector<std::string> fuzzSeeds()
{
    std::string names, keys;
    for (int i = 0; i < 500; ++i) {
        names += std::string(i ? "," : "") + (i % 2 ? "\"Volume\"" : "\"No such thing\"");
        keys += std::string(i ? "," : "") + "\"k" + std::to_string(i) + "\":0";
    }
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
        VX::pageNumber(args[0]);
        VX::pageNumber(args[1]);
    } else if (name == "setState") {
        VX::isStorableLayoutState(args[0]);
    } else {
        VX::isStorableUiState(args[0]);
    }
    return 0;
}
