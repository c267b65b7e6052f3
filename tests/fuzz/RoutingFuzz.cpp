// Routing documents as the page sends them (JSON text), through the strict reader.
#include "tests/fuzz/Fuzz.h"

#include <cmath>

#include "plugin/RoutingDocument.h"
#include "plugin/SavedState.h"
#include "plugin/StrictJson.h"

std::vector<std::string> fuzzSeeds()
{
    // The later seeds write their numbers as strings, some with signs, spaces or exponents, and
    // some lists are shorter than the routing they go with.
    return {
        R"({"routing":[0,1],"states":[1,1],"gains":[1,1],"highCutFrequency":[-1,-1],"coordinates":[30,0,-30,0]})",
        R"({"routing":[2,3],"states":[1000000,-5],"gains":[3.4e38,0.5],"highCutFrequency":[1e-30],"coordinates":[1e30,-1e30,720,95]})",
        R"({"routing":[99999999999999999999],"states":[true],"gains":[1],"highCutFrequency":[0],"coordinates":[]})",
        R"({"routing":["1"," 0 "],"states":["1","0.5"],"gains":["0.5","1e40"],"highCutFrequency":["-1","1e-300"],"coordinates":["30","-0","540","-95"]})",
        R"({"routing":["+1","+0"],"states":["+1","1"],"gains":["+0.5","+-1"],"highCutFrequency":["++1","+"],"coordinates":["+30","0"]})",
        R"({"routing":["x"],"states":["1e999"],"gains":["NaN"],"highCutFrequency":["inf"],"coordinates":["", "0x10"]})",
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto document = VX::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!document)
        return 0;
    // A refused document skips these checks, but still goes through the layout check below.
    if (const auto routing = VX::parseRoutingDocument(*document)) {
        // Every accepted value lies within what it means.
        const auto& a = routing->arrays;
        for (int i = 0; i < a.size; ++i) {
            const auto k = static_cast<std::size_t>(i);
            // The ranges are written as negated conditions because a comparison with NaN is false:
            // a NaN gain fails the range and traps, where "gain < 0 or gain > 16" would let it
            // through. The seed gains 3.4e38 and 1e40 must likewise never come out as they are.
            if (!(a.states[k] == 0 || a.states[k] == 1) || !(a.gains[k] >= 0.0f && a.gains[k] <= 16.0f) ||
                !std::isfinite(a.highCutFrequency[k]))
                __builtin_trap();
        }
        // Angles such as the seeds' 720 and 540 must be refused or brought within 180 either way
        // before they get here.
        for (const double c : routing->coordinates)
            if (!(std::abs(c) <= 180.0))
                __builtin_trap();
        VX::positionsList(routing->coordinates);
    }
    (void)VX::isStorableLayoutState(*document);
    return 0;
}
