// The module's embedded resources (datasets and page files), found by name.
//
// A resource name is the embedded file's name with every "." replaced by "_"
// ("hrtf_music_hd_44100.bino" is "hrtf_music_hd_44100_bino"). The data blocks are
// read-only and live as long as the module; the lookup never copies or allocates,
// and any thread may call it.
#pragma once

#include <cstdint>

namespace BinaryData {

// Start of the named resource's data with its byte count in dataSizeInBytes; null
// and 0 for a null, empty or unknown name. Names are compared byte for byte.
const char* getNamedResource(const char* resourceNameUTF8, int& dataSizeInBytes);

// The embedded file name of a resource ("hrtf_music_hd_44100.bino"), or null.
const char* getNamedResourceOriginalFilename(const char* resourceNameUTF8);

// Number of embedded resources and their names in the module's order.
int getNamedResourceCount();
const char* getNamedResourceName(int index);

// hash = hash * 31 + byte, every byte taken as a signed 8-bit value, 32-bit wrap.
constexpr std::int32_t resourceHash(const char* name)
{
    std::uint32_t h = 0;
    for (; *name != 0; ++name)
        h = h * 31u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*name)));
    return static_cast<std::int32_t>(h);
}

struct Entry {
    const char* name;
    const char* fileName;
    std::int32_t hash;
    const char* data;
    const std::int32_t* size;
};

// The table, generated with the embedded data (resources/CMakeLists.txt).
extern const Entry entries[];
extern const int entryCount;

} // namespace BinaryData
