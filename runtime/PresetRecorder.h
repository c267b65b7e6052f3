#pragma once
// A preset recorded without touching the heap, so that the audio thread can take the
// patcher's preset between two engine runs while another thread saves.
//
// The recorder offers the preset interface a patcher's getPreset writes to. Every
// sub-state, key and value goes into storage sized at construction; nothing is
// allocated or freed while recording. The saving thread afterwards replays the
// recording into an ordinary preset. Value kinds a preset of this program never
// holds (patchers, memory, data references, blobs) and a recording that outgrows the
// storage mark the recording as unusable (complete() answers false), and the caller
// takes the preset another way.
#include <cstdint>
#include <vector>

#include "runtime/PatcherState.h"
#include "runtime/ZeroedBlocks.h"

namespace GRAPH {

class PresetRecorder {
public:
    struct Limits {
        std::size_t nodes = 4096;
        std::size_t entries = 16384;
        std::size_t numbers = 16384;
        std::size_t characters = 128 * 1024;
    };

    PresetRecorder() : PresetRecorder(Limits{}) {}
    explicit PresetRecorder(const Limits& limits);
    PresetRecorder(const PresetRecorder&) = delete;
    PresetRecorder& operator=(const PresetRecorder&) = delete;

    // Starts a new recording and answers its root (real-time safe).
    PatcherStateInterface& begin() noexcept;
    // Whether the last recording fits and holds only kinds the replay knows.
    bool complete() const noexcept { return !_failed; }
    // What the last recording took of the storage (to size other recorders by it).
    Limits used() const noexcept { return {_nodeCount, _entryCount, _numberCount, _characterCount}; }
    // Rebuilds the recording in an ordinary preset (not real-time).
    void replayInto(PatcherStateInterface& destination) const;

private:
    enum class Kind : std::uint8_t { Sub, SubAt, Double, Float, Int64, UInt32, UInt64, Bool, List, Text };

    struct Entry {
        Kind kind = Kind::Double;
        std::uint32_t key = 0;   // offset of the key text
        std::uint32_t next = 0;  // next entry of the same node (0 = none)
        std::uint32_t child = 0; // node of a sub-state
        std::uint64_t index = 0; // element index of a sub-state array
        union {
            double d;
            float f;
            std::int64_t i;
            std::uint32_t u32;
            std::uint64_t u64;
            bool b;
        } value{};
        std::uint32_t dataStart = 0; // list values or text offset
        std::uint32_t dataLength = 0;
    };

    class Node final : public PatcherStateInterface {
    public:
        Node(PresetRecorder* r, std::uint32_t i) noexcept : rec(r), id(i) {}

        const PatcherStateInterface& getSubState(const char* key) const override;
        PatcherStateInterface& getSubState(const char* key) override;
        const PatcherStateInterface& getSubStateAt(const char* key, std::uint64_t index) const override;
        PatcherStateInterface& getSubStateAt(const char* key, std::uint64_t index) override;
        bool isEmpty() const override;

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

        PresetRecorder* rec = nullptr;
        std::uint32_t id = 0;
        std::uint32_t first = 0; // first entry (0 = none)
        std::uint32_t last = 0;
    };

    const char* keyText(std::uint32_t offset) const noexcept { return _characters.data() + offset; }
    // The entry of a node under a key (and element index for arrays), or 0.
    std::uint32_t findEntry(const Node& node, const char* key, bool array, std::uint64_t index) const noexcept;
    // Appends an entry to a node; 0 when the storage is full (the recording fails).
    std::uint32_t appendEntry(Node& node, Kind kind, const char* key) noexcept;
    bool storeText(const char* text, std::uint32_t& start, std::uint32_t& length) noexcept;
    Node& subState(Node& parent, const char* key, bool array, std::uint64_t index) noexcept;
    template <typename T> void addValue(Node& node, const char* key, Kind kind, T value) noexcept;
    void fail() noexcept { _failed = true; }
    void replayNode(const Node& node, PatcherStateInterface& destination, int depth) const;

    // Sized once, at construction (some 1.4 MB in all): kept out of the host's heap.
    std::vector<Node, ZeroedBlockAllocator<Node>> _nodes;
    std::vector<Entry, ZeroedBlockAllocator<Entry>> _entries;
    std::vector<double, ZeroedBlockAllocator<double>> _numbers;
    std::vector<char, ZeroedBlockAllocator<char>> _characters;
    std::size_t _nodeCount = 0;
    std::size_t _entryCount = 1; // entry 0 means "none"
    std::size_t _numberCount = 0;
    std::size_t _characterCount = 0;
    bool _failed = false;

    // What the recorder answers where a reference is required but nothing is stored.
    DataRef _noDataRef;
    MemoryRecord _noRecord;
    DataBlob _noBlob;
};

} // namespace GRAPH
