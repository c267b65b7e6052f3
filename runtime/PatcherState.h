#pragma once
// Preset tree of a patcher: GRAPH::PatcherState maps text keys to typed values
// (GRAPH::ValueHolder); nested sub-states and arrays of sub-states hold the presets
// of subpatchers.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <variant>
#include <vector>

#include "runtime/DataBuffers.h"
#include "runtime/RuntimeBasics.h"

namespace GRAPH {

class PatcherInterface; // the generated patcher's interface

// Base of the failures raised by preset conversion (besides the JSON library's own
// exceptions and the std errors of the state lookups).
class PresetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Nesting of states / JSON values deeper than this is refused with a PresetError.
constexpr int kMaxPresetDepth = 64;
class PatcherState;
class ValueHolder;

// Deletes an owned patcher held in a state (through its virtual destructor).
struct PatcherDeleter {
    void operator()(PatcherInterface* patcher) const noexcept;
};
using UniquePatcherPtr = std::unique_ptr<PatcherInterface, PatcherDeleter>;

// Memory released with the standard C allocator (std::free).
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using MemoryBlock = std::unique_ptr<char, FreeDeleter>;

// A 32-byte record owning one memory block (released with std::free).
struct MemoryRecord {
    MemoryRecord() = default;
    MemoryRecord(const MemoryRecord&) = delete;
    MemoryRecord& operator=(const MemoryRecord&) = delete;
    MemoryRecord(MemoryRecord&& o) noexcept : data(o.data), size(o.size), tag(o.tag), flags(o.flags)
    {
        o.data = nullptr;
        o.size = 0;
    }
    MemoryRecord& operator=(MemoryRecord&& o) noexcept
    {
        if (this != &o) {
            std::free(data);
            data = o.data;
            size = o.size;
            tag = o.tag;
            flags = o.flags;
            o.data = nullptr;
            o.size = 0;
        }
        return *this;
    }
    ~MemoryRecord() { std::free(data); }

    void* data = nullptr;
    std::uint64_t size = 0;
    std::uint64_t tag = 0;
    std::uint64_t flags = 0;
};

// Typed binary data (e.g. a sample buffer) stored in a preset.
struct DataBlob {
    DataType type;
    std::vector<std::uint8_t> bytes;
    std::uint64_t size() const noexcept { return bytes.size(); }
    bool operator==(const DataBlob& o) const noexcept { return type == o.type && bytes == o.bytes; }
};

// Elements of a sub-state array by index; each element holds a sub-state.
using SubStateArray = std::map<std::uint64_t, std::shared_ptr<ValueHolder>>;

// A tagged union of the empty alternative and 16 value kinds.
class ValueHolder {
public:
    // Kind codes answered by getType.
    enum Type : std::uint32_t {
        NONE = 0,
        FLOAT = 1,
        DOUBLE = 2,
        PATCHER = 3,
        SUBSTATE = 4,
        SUBSTATEMAP = 5,
        LIST = 7,
        DATAREF = 8,
        RECORD = 9,
        MEMORY = 10,
        STRING = 11,
        UINT32 = 12,
        BOOLEAN = 13, // also answered for a pointer
        INT64 = 14,
        UINT64 = 15,
        BLOB = 16,
    };

    using Variant = std::variant<std::monostate,                 // 0 empty
                                 float,                          // 1
                                 double,                         // 2
                                 std::int64_t,                   // 3
                                 std::uint32_t,                  // 4
                                 bool,                           // 5
                                 UniquePatcherPtr,               // 6
                                 std::shared_ptr<PatcherState>,  // 7 sub-state
                                 void*,                          // 8 pointer, not owned
                                 std::shared_ptr<SubStateArray>, // 9 sub-state array
                                 list,                           // 10
                                 DataRef,                        // 11
                                 MemoryRecord,                   // 12
                                 MemoryBlock,                    // 13
                                 String,                         // 14
                                 std::uint64_t,                  // 15
                                 DataBlob>;                      // 16

    ValueHolder() = default;
    template <typename T> explicit ValueHolder(std::in_place_type_t<T> t, T&& v) : value(t, std::forward<T>(v)) {}
    ValueHolder(const ValueHolder&) = delete;
    ValueHolder& operator=(const ValueHolder&) = delete;
    ValueHolder(ValueHolder&&) noexcept = default;
    ValueHolder& operator=(ValueHolder&&) noexcept = default;
    ~ValueHolder();

    Type getType() const noexcept;
    // Number of elements of a sub-state array (0 when the value is not one).
    std::uint64_t getSubStateCount() const noexcept;
    std::size_t index() const noexcept { return value.index(); }

    template <typename T> bool holds() const noexcept { return std::holds_alternative<T>(value); }
    // Throws std::bad_variant_access for another alternative.
    template <typename T> T& get() { return std::get<T>(value); }
    template <typename T> const T& get() const { return std::get<T>(value); }

    Variant value;
};

// The abstract preset state.
class PatcherStateInterface {
public:
    virtual ~PatcherStateInterface();

    // Read-only: the sub-state under key. Missing key: std::out_of_range
    // ("invalid unordered_map<K, T> key"); not a sub-state: std::bad_variant_access.
    virtual const PatcherStateInterface& getSubState(const char* key) const = 0;
    // Creating: replaces a value of another kind by a new empty sub-state.
    virtual PatcherStateInterface& getSubState(const char* key) = 0;
    virtual const PatcherStateInterface& getSubStateAt(const char* key, std::uint64_t index) const = 0;
    virtual PatcherStateInterface& getSubStateAt(const char* key, std::uint64_t index) = 0;
    virtual bool isEmpty() const = 0;

    // add keeps an existing key's value; the new value is destroyed.
    virtual void add(const char* key, DataBlob&& blob) = 0;
    virtual void add(const char* key, const char* text) = 0;
    virtual void add(const char* key, MemoryBlock&& memory) = 0;
    virtual void add(const char* key, MemoryRecord&& record) = 0;
    virtual void add(const char* key, DataRef&& dataRef) = 0;
    virtual void add(const char* key, const list& values) = 0;
    virtual void add(const char* key, void* pointer) = 0;
    virtual void add(const char* key, UniquePatcherPtr&& patcher) = 0;
    virtual void add(const char* key, bool value) = 0;
    virtual void add(const char* key, std::uint64_t value) = 0;
    virtual void add(const char* key, std::uint32_t value) = 0;
    virtual void add(const char* key, std::int64_t value) = 0;
    virtual void add(const char* key, double value) = 0;
    virtual void add(const char* key, float value) = 0;

    // Getters insert an empty value for a missing key; another alternative raises
    // std::bad_variant_access.
    virtual float getFloat(const char* key) = 0;
    virtual double getDouble(const char* key) = 0;
    virtual std::int64_t getInt64(const char* key) = 0;
    virtual std::uint32_t getUInt32(const char* key) = 0;
    virtual std::uint64_t getUInt64(const char* key) = 0;
    virtual bool getBool(const char* key) = 0;
    virtual UniquePatcherPtr takePatcher(const char* key) = 0;
    virtual void* getPointer(const char* key) = 0;
    virtual list getList(const char* key) = 0;
    virtual DataRef& getDataRef(const char* key) = 0;
    virtual MemoryRecord& getRecord(const char* key) = 0;
    virtual MemoryBlock takeMemory(const char* key) = 0;
    virtual const char* getString(const char* key) = 0;
    virtual DataBlob& getDataBlob(const char* key) = 0;

    virtual bool containsValue(const char* key) const = 0;
};

class PatcherState : public PatcherStateInterface {
public:
    using Map = std::unordered_map<String, ValueHolder, StringHash, StringEqual>;

    PatcherState() = default;
    PatcherState(const PatcherState&) = delete;
    PatcherState& operator=(const PatcherState&) = delete;
    ~PatcherState() override;

    const PatcherStateInterface& getSubState(const char* key) const override;
    PatcherStateInterface& getSubState(const char* key) override;
    const PatcherStateInterface& getSubStateAt(const char* key, std::uint64_t index) const override;
    PatcherStateInterface& getSubStateAt(const char* key, std::uint64_t index) override;
    bool isEmpty() const override { return _map.empty(); }

    void add(const char* key, DataBlob&& blob) override;
    void add(const char* key, const char* text) override;
    void add(const char* key, MemoryBlock&& memory) override;
    void add(const char* key, MemoryRecord&& record) override;
    void add(const char* key, DataRef&& dataRef) override;
    void add(const char* key, const list& values) override;
    void add(const char* key, void* pointer) override;
    void add(const char* key, UniquePatcherPtr&& patcher) override;
    void add(const char* key, bool value) override;
    void add(const char* key, std::uint64_t value) override;
    void add(const char* key, std::uint32_t value) override;
    void add(const char* key, std::int64_t value) override;
    void add(const char* key, double value) override;
    void add(const char* key, float value) override;

    float getFloat(const char* key) override;
    double getDouble(const char* key) override;
    std::int64_t getInt64(const char* key) override;
    std::uint32_t getUInt32(const char* key) override;
    std::uint64_t getUInt64(const char* key) override;
    bool getBool(const char* key) override;
    UniquePatcherPtr takePatcher(const char* key) override;
    void* getPointer(const char* key) override;
    list getList(const char* key) override;
    DataRef& getDataRef(const char* key) override;
    MemoryRecord& getRecord(const char* key) override;
    MemoryBlock takeMemory(const char* key) override;
    const char* getString(const char* key) override;
    DataBlob& getDataBlob(const char* key) override;

    bool containsValue(const char* key) const override;

    virtual bool isDummy() const { return false; }

    // The held values (iteration order carries no meaning).
    const Map& values() const noexcept { return _map; }
    // The holder under key (nullptr when absent); no insertion.
    const ValueHolder* find(const char* key) const;

protected:
    // The holder under key, an empty one inserted when absent (the typed getters read
    // through it).
    virtual ValueHolder& lookupOrInsert(const char* key);
    Map& mutableValues() noexcept { return _map; }

private:
    friend class ReadyPreset; // takes the values of the preset it is made from
    template <typename T> void addValue(const char* key, T&& v);

    Map _map;
};

// The empty state the engine hands out while it is locked.
class DummyPreset : public PatcherState {
public:
    bool isDummy() const override { return true; }
};

using UniquePresetPtr = std::unique_ptr<PatcherState>;
using SharedPresetPtr = std::shared_ptr<PatcherState>;

// Copies floats, doubles, 32/64-bit unsigned values, lists, blobs and (recursively)
// sub-states and sub-state arrays from source into destination; values already
// present in the destination win. A sub-state array whose indices are not exactly
// 0..count-1 raises std::out_of_range.
void copyPreset(const PatcherState& source, PatcherStateInterface& destination);

} // namespace GRAPH
