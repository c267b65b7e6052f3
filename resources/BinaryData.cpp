#include "resources/BinaryData.h"

#include <cstring>

namespace BinaryData {

namespace {

// The entry of a name: its hash selects the candidates, and the name itself must
// match too, so that another name with an equal hash finds nothing.
const Entry* findEntry(const char* name)
{
    if (name == nullptr || *name == 0)
        return nullptr;
    const std::int32_t hash = resourceHash(name);
    for (int i = 0; i < entryCount; ++i)
        if (entries[i].hash == hash && std::strcmp(entries[i].name, name) == 0)
            return &entries[i];
    return nullptr;
}

} // namespace

const char* getNamedResource(const char* resourceNameUTF8, int& dataSizeInBytes)
{
    const Entry* e = findEntry(resourceNameUTF8);
    dataSizeInBytes = e != nullptr ? *e->size : 0;
    return e != nullptr ? e->data : nullptr;
}

const char* getNamedResourceOriginalFilename(const char* resourceNameUTF8)
{
    const Entry* e = findEntry(resourceNameUTF8);
    return e != nullptr ? e->fileName : nullptr;
}

int getNamedResourceCount() { return entryCount; }

const char* getNamedResourceName(int index) { return index >= 0 && index < entryCount ? entries[index].name : nullptr; }

} // namespace BinaryData
