#pragma once
// Data buffers — GRAPH::DataRef, typed views over it
// (GRAPH::DataView, GRAPH::InterleavedAudioBuffer, GRAPH::Float64Buffer) and the
// counted handle GRAPH::DataViewRef.

#include <algorithm>
#include <cstddef>
#include <new>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "runtime/RuntimeBasics.h"

namespace GRAPH {

struct DataType {
    enum Kind : std::int32_t {
        Untyped = 0,
        Float32AudioBuffer = 1,
        Float64AudioBuffer = 2,
        TypedArray = 4,
    };
    Kind type = Untyped;
    std::uint64_t channels = 0;
    double samplerate = 0.0;

    bool operator==(const DataType& o) const noexcept
    {
        return type == o.type && channels == o.channels && samplerate == o.samplerate;
    }
};

// A named block of bytes with its size, type and sample rate. Owns its memory
// (allocated zeroed, freed here) or borrows memory handed in from outside.
class DataRef {
public:
    DataRef() noexcept = default;
    DataRef(const DataRef&) = delete;
    DataRef& operator=(const DataRef&) = delete;
    // Move: takes over all fields; the other one is left empty (no name, file or
    // tag, sizes 0, no data, not owning, index -1; touched, internal, type stay).
    DataRef(DataRef&& other) noexcept;
    DataRef& operator=(DataRef&& other) noexcept;
    ~DataRef();

    // Makes the memory match the requested size.
    // Throws std::bad_alloc when the memory cannot be had.
    void allocateIfNeeded();

    // Replaces the memory by borrowed memory (the engine's external data):
    // owned memory is freed first; size = allocated size = size; not owned.
    void setBorrowedData(char* data, std::uint64_t size) noexcept;
    // Frees the memory when owned and clears data, sizes and ownership.
    void freeOwnedData() noexcept;
    // Zeroes the current size bytes of memory.
    void zero() noexcept;

    const char* getName() const noexcept { return _name; }
    void setName(const char* name) noexcept { _name = name; }
    const char* getFile() const noexcept { return _file; }
    void setFile(const char* file) noexcept { _file = file; }
    const char* getTag() const noexcept { return _tag; }
    void setTag(const char* tag) noexcept { _tag = tag; }

    std::uint64_t getSizeInBytes() const noexcept { return _size; }
    void setSizeInBytes(std::uint64_t size) noexcept { _size = size; }
    std::uint64_t getRequestedSizeInBytes() const noexcept { return _requestedSize; }
    void requestSizeInBytes(std::uint64_t size) noexcept { _requestedSize = size; }
    std::uint64_t getAllocatedSizeInBytes() const noexcept { return _allocatedSize; }

    char* getData() const noexcept { return _data; }
    bool getTouched() const noexcept { return _touched; }
    void setTouched(bool touched) noexcept { _touched = touched; }
    bool ownsData() const noexcept { return _ownsData; }
    bool isInternal() const noexcept { return _internal; }
    void setInternal(bool internal) noexcept { _internal = internal; }
    std::int64_t getIndex() const noexcept { return _index; }
    void setIndex(std::int64_t index) noexcept { _index = index; }

    const DataType& getType() const noexcept { return _type; }
    DataType& getType() noexcept { return _type; }
    void setType(const DataType& type) noexcept { _type = type; }

private:
    const char* _name = nullptr;
    const char* _file = nullptr;
    const char* _tag = nullptr;
    std::uint64_t _size = 0;
    std::uint64_t _requestedSize = 0;
    std::uint64_t _allocatedSize = 0;
    char* _data = nullptr;
    bool _touched = false;
    bool _ownsData = false;
    bool _internal = false;
    std::int64_t _index = -1;
    DataType _type;
};

// A flat view of a DataRef as elements of T. Slots: 0 deleting destructor,
// 1 refresh, 2 allocateIfNeeded, 3 dataRefUpdated, 4 requestSize.
template <typename T, typename R> class DataView {
public:
    explicit DataView(R& ref) noexcept : _dataRef(&ref) { _size = ref.getSizeInBytes() / sizeof(T); }
    DataView(const DataView&) = delete;
    DataView& operator=(const DataView&) = delete;
    virtual ~DataView() = default;

    virtual void refresh() { _size = _dataRef->getSizeInBytes() / sizeof(T); }
    virtual void allocateIfNeeded()
    {
        _dataRef->allocateIfNeeded();
        refresh();
    }
    virtual void dataRefUpdated() { refresh(); }
    virtual void requestSize(std::uint64_t n)
    {
        _dataRef->requestSizeInBytes(checkedBytes(n, 1));
        _dataRef->allocateIfNeeded();
        refresh();
    }

    std::uint64_t getSize() const noexcept { return _size; }
    R* getDataRef() const noexcept { return _dataRef; }
    T* getData() const noexcept { return reinterpret_cast<T*>(_dataRef->getData()); }
    // Checked element access: out of range reads 0, writes are dropped.
    T getSample(std::uint64_t i) const noexcept { return i < _size ? getData()[i] : T(0); }
    void setSample(std::uint64_t i, T v) noexcept
    {
        if (i < _size) {
            getData()[i] = v;
            _dataRef->setTouched(true);
        }
    }
    void setTouched(bool t) noexcept { _dataRef->setTouched(t); }
    bool getTouched() const noexcept { return _dataRef->getTouched(); }

    // The view's plain reference count (counted by DataViewRef).
    std::int32_t _refCount = 0;

protected:
    // elements * channels * sizeof(T), refusing sizes that overflow.
    static std::uint64_t checkedBytes(std::uint64_t elements, std::uint64_t channels)
    {
        constexpr std::uint64_t limit = std::uint64_t(PTRDIFF_MAX);
        if (channels != 0 && elements > limit / channels / sizeof(T))
            throw std::bad_alloc();
        return elements * channels * sizeof(T);
    }

    std::uint64_t _size = 0;
    R* _dataRef;
};

// Channels x frames of interleaved T over a DataRef; size counts frames.
// Adds slot 5 setChannels.
template <typename T, typename R> class InterleavedAudioBuffer : public DataView<T, R> {
    using Base = DataView<T, R>;

public:
    explicit InterleavedAudioBuffer(R& ref) : Base(ref)
    {
        this->_size = ref.getSizeInBytes() / sizeof(T);
        if (ref.getType().type == DataType::Untyped) {
            DataType t;
            t.type = std::is_same_v<T, float> ? DataType::Float32AudioBuffer : DataType::Float64AudioBuffer;
            t.channels = 0;
            t.samplerate = 44100.0;
            ref.setType(t);
        }
        refresh();
    }

    void refresh() override
    {
        _channels = this->_dataRef->getType().channels;
        _data = reinterpret_cast<T*>(this->_dataRef->getData());
        this->_size = _channels == 0 ? 0 : this->_dataRef->getSizeInBytes() / sizeof(T) / _channels;
    }

    void allocateIfNeeded() override
    {
        if (_requestedChannels == 0)
            return;
        if (_channels != 0 && _channels != _requestedChannels)
            this->_dataRef->zero();
        this->_dataRef->getType().channels = _requestedChannels;
        refresh();
        this->_dataRef->allocateIfNeeded();
        refresh();
    }

    void dataRefUpdated() override { refresh(); }

    void requestSize(std::uint64_t frames) override
    {
        this->_dataRef->requestSizeInBytes(Base::checkedBytes(frames, _channels));
        this->_dataRef->allocateIfNeeded();
        refresh();
    }

    virtual void setChannels(std::uint64_t channels)
    {
        if (channels == _channels)
            return;
        const std::uint64_t frames = this->_size;
        const std::uint64_t bytes = Base::checkedBytes(frames, channels);
        this->_dataRef->getType().channels = channels;
        refresh();
        this->_dataRef->freeOwnedData();
        this->_dataRef->requestSizeInBytes(bytes);
        this->_dataRef->allocateIfNeeded();
        refresh();
    }

    std::uint64_t getChannels() const noexcept { return _channels; }
    std::uint64_t getRequestedChannels() const noexcept { return _requestedChannels; }
    void requestChannels(std::uint64_t channels) noexcept { _requestedChannels = channels; }
    double getSampleRate() const noexcept { return this->_dataRef->getType().samplerate; }
    void setSampleRate(double rate) noexcept { this->_dataRef->getType().samplerate = rate; }
    T* getData() const noexcept { return _data; }

    // Checked access (channel, frame): out of range reads 0, writes are dropped.
    T getSample(std::uint64_t channel, std::uint64_t frame) const noexcept
    {
        if (channel >= _channels || frame >= this->_size || _data == nullptr)
            return T(0);
        return _data[frame * _channels + channel];
    }
    void setSample(std::uint64_t channel, std::uint64_t frame, T v) noexcept
    {
        if (channel >= _channels || frame >= this->_size || _data == nullptr)
            return;
        _data[frame * _channels + channel] = v;
        this->_dataRef->setTouched(true);
    }
    void setZero() noexcept { this->_dataRef->zero(); }

private:
    std::uint64_t _requestedChannels = 0;
    std::uint64_t _channels = 0;
    T* _data = nullptr;
};

class Float64Buffer : public InterleavedAudioBuffer<double, DataRef> {
public:
    explicit Float64Buffer(DataRef& ref) : InterleavedAudioBuffer<double, DataRef>(ref) {}
};

// Counted handle to a view: taking adds 1 to its count; dropping subtracts 1 and
// deletes the view when the count reaches 0. Not thread-safe (audio thread only).
template <typename T, typename B> class DataViewRef {
public:
    DataViewRef() noexcept = default;
    explicit DataViewRef(B* buffer) noexcept : _buffer(buffer) { take(); }
    DataViewRef(const DataViewRef& other) noexcept : _buffer(other._buffer) { take(); }
    DataViewRef(DataViewRef&& other) noexcept : _buffer(other._buffer) { other._buffer = nullptr; }
    ~DataViewRef() { drop(); }

    // self-assignment does nothing; the new buffer gains a count before
    // the old one loses its count.
    DataViewRef& operator=(const DataViewRef& other) noexcept
    {
        if (&other == this)
            return *this;
        B* incoming = other._buffer;
        if (incoming)
            incoming->_refCount += 1;
        drop();
        _buffer = incoming;
        return *this;
    }
    DataViewRef& operator=(DataViewRef&& other) noexcept
    {
        if (&other == this)
            return *this;
        drop();
        _buffer = other._buffer;
        other._buffer = nullptr;
        return *this;
    }

    B* operator->() const noexcept { return _buffer; }
    B& operator*() const noexcept { return *_buffer; }
    B* get() const noexcept { return _buffer; }
    explicit operator bool() const noexcept { return _buffer != nullptr; }

private:
    void take() noexcept
    {
        if (_buffer)
            _buffer->_refCount += 1;
    }
    void drop() noexcept
    {
        if (_buffer) {
            _buffer->_refCount -= 1;
            if (_buffer->_refCount <= 0)
                delete _buffer;
            _buffer = nullptr;
        }
    }

    B* _buffer = nullptr;
};

using Float64BufferRef = DataViewRef<double, Float64Buffer>;

} // namespace GRAPH
