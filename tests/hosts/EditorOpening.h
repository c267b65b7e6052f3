#pragma once
// What showing the editor costs a host's audio thread: an instance of the built plug-in
// in this process, blocks on a block thread of their own paced as a sound card asks for
// them (at a real-time priority when the system grants it), after `settle` of playing
// measured for `window` without an editor and then for the same time from the moment
// the editor is shown in a window of the host's on the display DISPLAY names. Then the
// editor is given another size and closed. Answers in JSON:
//   {"realTime": bool, "attached": bool, "blocks": [without, opening],
//    "threadFaults": [without, opening] (the block thread's minor page faults, all of its
//    work), "processFaults": [without, opening] (those inside the process() calls),
//    "longestMs": [without, opening] (the longest process() call), "faultedBlocks":
//    [without, opening] (blocks whose process() faulted), "childProcessesRefused": N (the
//    module's count after closing)}
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace qvltest {

nlohmann::json measureEditorOpening(const std::string& bundle, int channels, double rate, int block,
                                    std::chrono::milliseconds settle, std::chrono::milliseconds window);

} // namespace qvltest
