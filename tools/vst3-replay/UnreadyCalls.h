#pragma once
#include <nlohmann/json.hpp>

#include "tools/vst3-replay/Session.h"

namespace qvlreplay {

// process() outside the processing state: before setupProcessing, after it but before
// setActive, and after setActive(false). The host fills its outputs with 7.0 first; a
// plug-in must write every output sample all the same (silence when it cannot render).
nlohmann::json runUnready(Session& session, double rate, int maxBlock);

} // namespace qvlreplay
