/*
 * Turns the --blocks text into a plan of either random lengths up to a bound or a list to cycle
 * through, with lengths from 1 to 65536.
 */
#include "tools/vst3-replay/BlockPlan.h"

#include <algorithm>
#include <sstream>

#include "tools/common/Cli.h"

namespace qvlreplay {

using qvltool::parseInteger;
using qvltool::UsageError;

BlockPlan parseBlocks(const std::string& text, unsigned seed)
{
    BlockPlan plan;
    plan.rng.seed(seed);
    if (text.rfind("random", 0) == 0) {
        plan.random = true;
        // Plain "random" keeps the default bound of 512.
        if (text.size() > 6) {
            if (text[6] != ':')
                throw UsageError("--blocks random takes the form random:MAX");
            plan.maxBlock = (int)parseInteger(text.substr(7), "--blocks random:MAX", 1, 65536);
        }
        return plan;
    }
    std::stringstream ss(text);
    std::string part;
    while (std::getline(ss, part, ','))
        plan.fixed.push_back((int)parseInteger(part, "--blocks", 1, 65536));
    if (plan.fixed.empty())
        throw UsageError("--blocks is empty");
    // For "441,1000,64" this is 1000, the longest block nextSize() can then return.
    plan.maxBlock = *std::max_element(plan.fixed.begin(), plan.fixed.end());
    return plan;
}

} // namespace qvlreplay
