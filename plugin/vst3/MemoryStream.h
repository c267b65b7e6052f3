/*
 * Keeps one cursor, shared by reading and writing, over a byte vector that grows as needed, so a
 * caller that has just written must seek back before reading those bytes. The cursor may stand
 * beyond the last byte: a read there yields nothing, and a write there first extends the vector.
 * The whole content can be taken at once through bytes(), wherever the cursor is.
 */
#pragma once
// An IBStream over bytes in memory, owned by the stream; reference counted as the
// VST3 interfaces expect (created with one reference).
#include <pluginterfaces/base/ibstream.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "plugin/vst3/RefCount.h"

namespace VX::vst3 {

class MemoryStream final : public Steinberg::IBStream, public Steinberg::ISizeableStream {
public:
    MemoryStream() = default;
    explicit MemoryStream(std::vector<std::uint8_t> bytes) : data(std::move(bytes)) {}

    // A reference to the live vector, not a copy: it shows later writes and ends with the stream.
    const std::vector<std::uint8_t>& bytes() const { return data; }

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override
    {
        using namespace Steinberg;
        if (obj == nullptr)
            return kInvalidArgument;
        *obj = nullptr;
        // Both bases derive from FUnknown, so one of them, IBStream, has to answer for it each
        // time: hosts compare FUnknown pointers to tell objects apart.
        if (FUnknownPrivate::iidEqual(iid, FUnknown_iid) || FUnknownPrivate::iidEqual(iid, IBStream_iid))
            *obj = static_cast<IBStream*>(this);
        else if (FUnknownPrivate::iidEqual(iid, ISizeableStream_iid))
            *obj = static_cast<ISizeableStream*>(this);
        if (*obj == nullptr)
            return kNoInterface;
        addRef();
        return kResultOk;
    }
    Steinberg::uint32 PLUGIN_API addRef() override { return refs.add(); }
    Steinberg::uint32 PLUGIN_API release() override { return refs.drop(this); }

    Steinberg::tresult PLUGIN_API read(void* buffer, Steinberg::int32 numBytes, Steinberg::int32* numBytesRead) override
    {
        // With 10 bytes and the cursor at 8, a request for 4 gives 2. Testing the cursor against
        // the size first keeps the unsigned subtraction from wrapping when the cursor is past the
        // end.
        const auto n = numBytes <= 0 || position >= data.size()
                           ? std::size_t{0}
                           : std::min(static_cast<std::size_t>(numBytes), data.size() - position);
        if (n > 0)
            std::memcpy(buffer, data.data() + position, n);
        position += n;
        if (numBytesRead != nullptr)
            *numBytesRead = static_cast<Steinberg::int32>(n);
        // Reaching the end is no error here; a caller sees it only from a count smaller than it
        // asked for.
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API write(void* buffer, Steinberg::int32 numBytes,
                                        Steinberg::int32* numBytesWritten) override
    {
        if (numBytes < 0)
            return Steinberg::kInvalidArgument;
        const auto n = static_cast<std::size_t>(numBytes);
        // Writing 3 bytes at cursor 6 into 4 bytes of data resizes to 9, with bytes 4 and 5 zero.
        // Writing inside the data overwrites and keeps the size.
        if (position + n > data.size())
            data.resize(position + n);
        if (n > 0)
            std::memcpy(data.data() + position, buffer, n);
        position += n;
        if (numBytesWritten != nullptr)
            *numBytesWritten = numBytes;
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API seek(Steinberg::int64 pos, Steinberg::int32 mode, Steinberg::int64* result) override
    {
        Steinberg::int64 base = 0;
        if (mode == kIBSeekCur)
            base = static_cast<Steinberg::int64>(position);
        else if (mode == kIBSeekEnd)
            base = static_cast<Steinberg::int64>(data.size());
        else if (mode != kIBSeekSet)
            return Steinberg::kInvalidArgument;
        const Steinberg::int64 to = base + pos;
        // A target before the start leaves the cursor and `result` untouched; there is no upper
        // limit. From the end of 10 bytes, -4 leads to 6.
        if (to < 0)
            return Steinberg::kResultFalse;
        position = static_cast<std::size_t>(to);
        if (result != nullptr)
            *result = to;
        return Steinberg::kResultTrue;
    }
    Steinberg::tresult PLUGIN_API tell(Steinberg::int64* pos) override
    {
        if (pos == nullptr)
            return Steinberg::kInvalidArgument;
        *pos = static_cast<Steinberg::int64>(position);
        return Steinberg::kResultTrue;
    }
    Steinberg::tresult PLUGIN_API getStreamSize(Steinberg::int64& size) override
    {
        size = static_cast<Steinberg::int64>(data.size());
        return Steinberg::kResultTrue;
    }
    Steinberg::tresult PLUGIN_API setStreamSize(Steinberg::int64 size) override
    {
        if (size < 0)
            return Steinberg::kInvalidArgument;
        // Growing adds zeros. Shrinking leaves the cursor alone, so it may then lie past the end.
        data.resize(static_cast<std::size_t>(size));
        return Steinberg::kResultTrue;
    }

private:
    friend class RefCount;
    // Private, so that the stream can be neither a local variable nor deleted directly: it ends
    // through release().
    ~MemoryStream() = default;

    RefCount refs;
    std::vector<std::uint8_t> data;
    std::size_t position = 0;
};

} // namespace VX::vst3
