#include "tools/qvl-host/Answer.h"

#include "tools/common/Headless.h"

namespace qvlhost {

// (A path that is no UTF-8 shows with its odd bytes replaced: JSON holds text only.)
void printAnswer(const nlohmann::json& answer, int indent)
{
    qvltool::printAnswerText(answer.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

} // namespace qvlhost
