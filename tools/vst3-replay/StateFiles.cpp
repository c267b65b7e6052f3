#include "tools/vst3-replay/StateFiles.h"

#include <cstring>

#include "tools/common/OutputFile.h"

namespace qvlreplay {

std::vector<std::uint8_t> readBytes(const std::string& path) { return qvltool::readFileBytes(path); }

bool isHostState(const std::vector<std::uint8_t>& bytes)
{
    return bytes.size() >= 4 && std::memcmp(bytes.data(), "VC2!", 4) == 0;
}

} // namespace qvlreplay
