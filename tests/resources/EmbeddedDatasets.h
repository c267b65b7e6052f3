// The embedded datasets read straight through the dataset reader, once per test
// program, for the tests of the datasets and of the renderer.
#pragma once

#include "resources/BinaryData.h"

#include "castor/hrirtools.h"

#include <map>
#include <memory>
#include <string>

namespace qvltest {

inline const castor::hrirtools<float>& embeddedDataset(const std::string& kind, int rate)
{
    static std::map<std::string, std::unique_ptr<castor::hrirtools<float>>> cache;
    const std::string name = "hrtf_" + kind + "_hd_" + std::to_string(rate) + "_bino";
    auto& slot = cache[name];
    if (!slot) {
        int size = 0;
        const char* data = BinaryData::getNamedResource(name.c_str(), size);
        castor::membuf buf(data, static_cast<std::size_t>(size));
        std::istream in(&buf);
        slot = std::make_unique<castor::hrirtools<float>>(in);
    }
    return *slot;
}

} // namespace qvltest
