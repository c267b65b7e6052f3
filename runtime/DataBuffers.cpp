/*
 * Manages the block of bytes behind a DataRef, which is either owned or borrowed. Sizing takes two
 * steps: a request is recorded first, then allocateIfNeeded() keeps, grows or replaces the block.
 * The typed views in the header build on this and read pointer and size again afterwards, since
 * both may have changed. Owned blocks are freed with _allocatedSize, not _size, so that field must
 * keep matching the block.
 */
#include "runtime/DataBuffers.h"

#include <new>

#include "runtime/ZeroedBlocks.h"

namespace GRAPH {

// Members already hold their defaults here, so the assignment finds no owned block to free.
DataRef::DataRef(DataRef&& other) noexcept { *this = std::move(other); }

DataRef& DataRef::operator=(DataRef&& other) noexcept
{
    if (&other == this)
        return *this;
    // Memory this reference owned would otherwise be lost.
    if (_ownsData && _data != nullptr)
        freeZeroedBlock(_data, static_cast<std::size_t>(_allocatedSize));
    _name = other._name;
    _file = other._file;
    _tag = other._tag;
    _size = other._size;
    _requestedSize = other._requestedSize;
    _allocatedSize = other._allocatedSize;
    _data = other._data;
    _touched = other._touched;
    _ownsData = other._ownsData;
    _internal = other._internal;
    _index = other._index;
    _type = other._type;

    other._name = nullptr;
    other._file = nullptr;
    other._tag = nullptr;
    other._size = 0;
    other._requestedSize = 0;
    other._allocatedSize = 0;
    other._data = nullptr;
    other._ownsData = false;
    other._index = -1;
    return *this;
}

DataRef::~DataRef()
{
    if (_ownsData && _data != nullptr)
        freeZeroedBlock(_data, static_cast<std::size_t>(_allocatedSize));
}

void DataRef::allocateIfNeeded()
{
    const std::uint64_t n = _requestedSize;
    if (n == 0)
        return;
    // A large enough owned block is kept and only bytes coming back into use are cleared: with 800
    // allocated, size 400 and 600 requested, bytes 400 to 599 are zeroed.
    if (_ownsData && _data != nullptr && _allocatedSize >= n) {
        if (_size < n)
            std::memset(_data + _size, 0, static_cast<std::size_t>(n - _size));
        _size = n;
        return;
    }
    if (n > std::uint64_t(PTRDIFF_MAX))
        throw std::bad_alloc();
    // The new block is obtained before the old one is freed, so a throw here leaves the reference
    // unchanged. Borrowed bytes are neither copied nor freed.
    char* fresh = allocateZeroedBlock(static_cast<std::size_t>(n));
    if (_ownsData && _data != nullptr) {
        std::memcpy(fresh, _data, static_cast<std::size_t>(std::min(_size, n)));
        freeZeroedBlock(_data, static_cast<std::size_t>(_allocatedSize));
    }
    _data = fresh;
    _allocatedSize = n;
    _size = n;
    _ownsData = true;
}

void DataRef::setBorrowedData(char* data, std::uint64_t size) noexcept
{
    if (_ownsData && _data != nullptr && _data != data)
        freeZeroedBlock(_data, static_cast<std::size_t>(_allocatedSize));
    _data = data;
    _allocatedSize = size;
    _size = size;
    _ownsData = false;
}

void DataRef::freeOwnedData() noexcept
{
    if (_ownsData && _data != nullptr)
        freeZeroedBlock(_data, static_cast<std::size_t>(_allocatedSize));
    _data = nullptr;
    _allocatedSize = 0;
    _size = 0;
    _ownsData = false;
}

void DataRef::zero() noexcept
{
    if (_data != nullptr && _size != 0)
        std::memset(_data, 0, static_cast<std::size_t>(_size));
}

} // namespace GRAPH
