#include "plugin/StateFraming.h"

#include <cstring>

namespace VX {
namespace {

constexpr char marker[] = "JUCEPrivateData";
constexpr std::size_t markerSize = sizeof(marker) - 1;
constexpr std::size_t sizeField = 8;
constexpr std::size_t maxNameLength = 256;

// Reads the private tree strictly and without recursion: its type, at most the one
// property the framework stores there ("Bypass") with a plain scalar value, and no
// children. Anything else is damage, refused before the framework's own reader, which
// recurses into nested values and trusts the element counts it finds, ever sees it.
class TreeReader {
public:
    TreeReader(const std::uint8_t* d, std::size_t n) noexcept : data(d), size(n) {}

    bool string(std::string& out) noexcept
    {
        const auto* end = static_cast<const std::uint8_t*>(std::memchr(data + pos, 0, size - pos));
        if (end == nullptr || static_cast<std::size_t>(end - (data + pos)) > maxNameLength)
            return false;
        out.assign(reinterpret_cast<const char*>(data + pos), static_cast<std::size_t>(end - (data + pos)));
        pos = static_cast<std::size_t>(end - data) + 1;
        return true;
    }

    // A count byte (top bit = negative) followed by up to four little-endian bytes.
    bool compressedInt(long long& out) noexcept
    {
        if (pos >= size)
            return false;
        const std::uint8_t head = data[pos++];
        const std::size_t n = head & 0x7f;
        if (n > 4 || size - pos < n)
            return false;
        unsigned long long v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v |= static_cast<unsigned long long>(data[pos + i]) << (8 * i);
        pos += n;
        out = (head & 0x80) != 0 ? -static_cast<long long>(v) : static_cast<long long>(v);
        return true;
    }

    bool byte(std::uint8_t& out) noexcept
    {
        if (pos >= size)
            return false;
        out = data[pos++];
        return true;
    }

    bool skip(long long n) noexcept
    {
        if (n < 0 || static_cast<unsigned long long>(n) > size - pos)
            return false;
        pos += static_cast<std::size_t>(n);
        return true;
    }

    bool atEnd() const noexcept { return pos == size; }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
};

// A value as the framework writes one: its size, then a kind byte and the payload. Only
// the scalars are allowed (no texts, blobs or arrays): nothing, a boolean, a 32- or
// 64-bit integer, a double or the undefined value.
bool scalarValueIsSound(TreeReader& r)
{
    long long size = 0;
    if (!r.compressedInt(size) || size < 0)
        return false;
    if (size == 0)
        return true;
    std::uint8_t kind = 0;
    if (!r.byte(kind))
        return false;
    const long long expected = kind == 1                             ? 5
                               : kind == 2 || kind == 3 || kind == 9 ? 1
                               : kind == 4 || kind == 6              ? 9
                                                                     : -1;
    return size == expected && r.skip(size - 1);
}

bool privateTreeIsSound(const std::uint8_t* data, std::size_t size)
{
    TreeReader r(data, size);
    std::string type;
    long long numProperties = 0, numChildren = 0;
    if (!r.string(type) || type != marker || !r.compressedInt(numProperties) || numProperties < 0 || numProperties > 1)
        return false;
    for (long long i = 0; i < numProperties; ++i) {
        std::string name;
        if (!r.string(name) || name != "Bypass" || !scalarValueIsSound(r))
            return false;
    }
    return r.compressedInt(numChildren) && numChildren == 0 && r.atEnd();
}

StateFramingCheck refuse(std::string reason)
{
    StateFramingCheck c;
    c.ok = false;
    c.reason = std::move(reason);
    return c;
}

} // namespace

StateFramingCheck checkStateFraming(const std::uint8_t* data, std::size_t size) noexcept
{
    try {
        if (data == nullptr || size == 0)
            return refuse("the block is empty");
        StateFramingCheck sound;
        sound.processorBytes = size;
        if (size < markerSize + sizeField || std::memcmp(data + size - markerSize, marker, markerSize) != 0)
            return sound; // no framing: the processor reads the block as it is
        std::uint64_t privateSize = 0;
        for (std::size_t i = 0; i < sizeField; ++i)
            privateSize |= static_cast<std::uint64_t>(data[size - markerSize - sizeField + i]) << (8 * i);
        // Tail marker, size field, the private tree and the zero field before it.
        const std::size_t fixed = markerSize + 2 * sizeField;
        if (size < fixed || privateSize > size - fixed)
            return refuse("its framing names " + std::to_string(privateSize) + " bytes of private data in a block of " +
                          std::to_string(size) + " bytes");
        const auto treeSize = static_cast<std::size_t>(privateSize);
        const std::uint8_t* tree = data + size - markerSize - sizeField - treeSize;
        if (treeSize > 0 && !privateTreeIsSound(tree, treeSize))
            return refuse("its private data is damaged");
        sound.processorBytes = size - fixed - treeSize;
        return sound;
    } catch (...) {
        return refuse("it could not be checked");
    }
}

} // namespace VX
