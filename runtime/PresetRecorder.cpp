/*
 * Records writes to a preset as flat arrays of nodes, entries, numbers and characters that refer
 * to each other by index, and later plays them back into another preset. begin resets the counters
 * and hands out the root node; its add and getSubState calls append entries, each linked to the
 * chain of its node. replayNode then follows these chains from the root in the order of writing. A
 * first failure stays set until the next begin, so complete() has to be asked before replayInto,
 * which does not check it. Counters and arrays are plain members without a lock, so recording and
 * replay must not overlap.
 */
#include "runtime/PresetRecorder.h"

#include <algorithm>
#include <cstring>

namespace GRAPH {

PresetRecorder::PresetRecorder(const Limits& limits)
{
    // At least one node, since begin uses node 0 as the root whatever the limits say.
    const std::size_t nodes = std::max<std::size_t>(1, limits.nodes);
    // The vector does not grow after construction, so references to nodes handed out while
    // recording stay valid. Each node also keeps a pointer to this recorder, which therefore must
    // stay where it is.
    _nodes.reserve(nodes);
    for (std::size_t i = 0; i < nodes; ++i)
        _nodes.emplace_back(this, static_cast<std::uint32_t>(i));
    // One extra, because index 0 stands for "no entry": a limit of 100 leaves 100 usable ones.
    _entries.resize(limits.entries + 1);
    _numbers.resize(limits.numbers);
    _characters.resize(limits.characters);
    begin();
}

// Resets counters only, so its cost does not depend on how much was recorded before. Old contents
// stay in the arrays and are overwritten as slots are used again; child nodes are cleared when
// subState hands them out.
PatcherStateInterface& PresetRecorder::begin() noexcept
{
    _nodeCount = 1;
    _entryCount = 1;
    _numberCount = 0;
    _characterCount = 0;
    _failed = false;
    _nodes[0].first = _nodes[0].last = 0;
    return _nodes[0];
}

// Walks the node's chain from its first entry, so the cost grows with the number of keys in that
// node.
std::uint32_t PresetRecorder::findEntry(const Node& node, const char* key, bool array,
                                        std::uint64_t index) const noexcept
{
    for (std::uint32_t e = node.first; e != 0; e = _entries[e].next) {
        const Entry& entry = _entries[e];
        if (std::strcmp(keyText(entry.key), key) != 0)
            continue;
        // A plain search accepts whatever kind is under the key, while an array search also needs
        // the element index to match. With elements 0 and 1 under "v", an array search for 1
        // passes over the first entry, but a plain search stops at it.
        if (!array || (entry.kind == Kind::SubAt && entry.index == index))
            return e;
    }
    return 0;
}

// Copies the text with its terminator, so that keyText can hand out a pointer into the storage as
// a C string: "gain" takes five characters. The text must not be null; callers pass empty text
// instead.
bool PresetRecorder::storeText(const char* text, std::uint32_t& start, std::uint32_t& length) noexcept
{
    const std::size_t n = std::strlen(text);
    if (_characterCount + n + 1 > _characters.size()) {
        fail();
        return false;
    }
    std::memcpy(_characters.data() + _characterCount, text, n + 1);
    start = static_cast<std::uint32_t>(_characterCount);
    length = static_cast<std::uint32_t>(n);
    _characterCount += n + 1;
    return true;
}

// The key is stored before the entry is counted and linked, so a key that does not fit leaves the
// chain as it was.
std::uint32_t PresetRecorder::appendEntry(Node& node, Kind kind, const char* key) noexcept
{
    // Once the recording has failed nothing more is appended, which keeps later writes harmless
    // when subState had to answer the parent.
    if (_failed || _entryCount >= _entries.size()) {
        fail();
        return 0;
    }
    Entry& entry = _entries[_entryCount];
    // Clears what an earlier recording left in this slot, above all next, which would otherwise
    // lead into old entries.
    entry = Entry{};
    entry.kind = kind;
    std::uint32_t keyLength = 0;
    if (!storeText(key != nullptr ? key : "", entry.key, keyLength))
        return 0;
    const auto e = static_cast<std::uint32_t>(_entryCount++);
    // Appending at the tail keeps the order of writing for the replay; 0 in last means the chain
    // is still empty.
    if (node.last != 0)
        _entries[node.last].next = e;
    else
        node.first = e;
    node.last = e;
    return e;
}

// Finds the sub-state or creates it. The caller needs a reference in any case, so every failure
// answers the parent, after the recording has been marked failed.
PresetRecorder::Node& PresetRecorder::subState(Node& parent, const char* key, bool array, std::uint64_t index) noexcept
{
    const char* k = key != nullptr ? key : "";
    const std::uint32_t found = findEntry(parent, k, array, index);
    if (found != 0) {
        const Entry& entry = _entries[found];
        // Asking again for the same sub-state gives the same node, so later writes join the
        // earlier ones.
        if (entry.kind == (array ? Kind::SubAt : Kind::Sub))
            return _nodes[entry.child];
        // The key holds a value: a preset would replace it; the recording cannot.
        fail();
        return parent;
    }
    // Checked before the entry is appended, so that no entry is left without a child node.
    if (_failed || _nodeCount >= _nodes.size()) {
        fail();
        return parent;
    }
    const std::uint32_t e = appendEntry(parent, array ? Kind::SubAt : Kind::Sub, k);
    if (e == 0)
        return parent;
    // The node may still hold the chain of an earlier recording, so it starts empty here.
    Node& child = _nodes[_nodeCount];
    child.first = child.last = 0;
    _entries[e].child = static_cast<std::uint32_t>(_nodeCount++);
    _entries[e].index = index;
    return child;
}

// kind and T have to agree: T picks the union member written here, and replayNode picks the one to
// read by kind. A double stored under Kind::Float would be read back from the wrong member.
template <typename T> void PresetRecorder::addValue(Node& node, const char* key, Kind kind, T value) noexcept
{
    const char* k = key != nullptr ? key : "";
    if (findEntry(node, k, false, 0) != 0)
        return; // the first value under a key stays, as in a preset
    const std::uint32_t e = appendEntry(node, kind, k);
    if (e == 0)
        return;
    auto& v = _entries[e].value;
    if constexpr (std::is_same_v<T, double>)
        v.d = value;
    else if constexpr (std::is_same_v<T, float>)
        v.f = value;
    else if constexpr (std::is_same_v<T, std::int64_t>)
        v.i = value;
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        v.u32 = value;
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        v.u64 = value;
    else if constexpr (std::is_same_v<T, bool>)
        v.b = value;
}

void PresetRecorder::replayInto(PatcherStateInterface& destination) const
{
    if (!_nodes.empty())
        replayNode(_nodes[0], destination, 1);
}

// Recurses once per sub-state, with the root at level 1. Nesting beyond kMaxPresetDepth throws and
// leaves in the destination what was replayed before. Unlike recording, this may allocate.
void PresetRecorder::replayNode(const Node& node, PatcherStateInterface& destination, int depth) const
{
    if (depth > kMaxPresetDepth)
        throw PresetError("preset nested too deeply");
    for (std::uint32_t e = node.first; e != 0; e = _entries[e].next) {
        const Entry& entry = _entries[e];
        const char* key = keyText(entry.key);
        switch (entry.kind) {
        case Kind::Sub: replayNode(_nodes[entry.child], destination.getSubState(key), depth + 1); break;
        // Elements are replayed in the order they were first asked for, not sorted by index.
        case Kind::SubAt:
            replayNode(_nodes[entry.child], destination.getSubStateAt(key, entry.index), depth + 1);
            break;
        case Kind::Double: destination.add(key, entry.value.d); break;
        case Kind::Float: destination.add(key, entry.value.f); break;
        case Kind::Int64: destination.add(key, entry.value.i); break;
        case Kind::UInt32: destination.add(key, entry.value.u32); break;
        case Kind::UInt64: destination.add(key, entry.value.u64); break;
        case Kind::Bool: destination.add(key, entry.value.b); break;
        // dataStart is a position in _numbers for a list but in _characters for a text.
        case Kind::List: {
            list values;
            for (std::uint32_t i = 0; i < entry.dataLength; ++i)
                values.push(_numbers[entry.dataStart + i]);
            destination.add(key, values);
            break;
        }
        case Kind::Text: destination.add(key, keyText(entry.dataStart)); break;
        }
    }
}

// ---------------------------------------------------------------------------
// Node: the preset interface over the recorder's storage

const PatcherStateInterface& PresetRecorder::Node::getSubState(const char*) const
{
    rec->fail(); // reading back is not what a recording is for
    return *this;
}

PatcherStateInterface& PresetRecorder::Node::getSubState(const char* key)
{
    return rec->subState(*this, key, false, 0);
}

const PatcherStateInterface& PresetRecorder::Node::getSubStateAt(const char*, std::uint64_t) const
{
    rec->fail();
    return *this;
}

PatcherStateInterface& PresetRecorder::Node::getSubStateAt(const char* key, std::uint64_t index)
{
    return rec->subState(*this, key, true, index);
}

// Looks at the chain alone, so unlike the value getters it leaves the recording usable.
bool PresetRecorder::Node::isEmpty() const { return first == 0; }

// Takes two pieces of character storage, the key and then the text; a null text is recorded as an
// empty one.
void PresetRecorder::Node::add(const char* key, const char* text)
{
    const char* k = key != nullptr ? key : "";
    if (rec->findEntry(*this, k, false, 0) != 0)
        return;
    const std::uint32_t e = rec->appendEntry(*this, Kind::Text, k);
    if (e == 0)
        return;
    std::uint32_t length = 0;
    // The length is not kept, since the terminator marks the end on replay. If the text does not
    // fit, the entry stays linked, but the recording is marked failed.
    rec->storeText(text != nullptr ? text : "", rec->_entries[e].dataStart, length);
}

void PresetRecorder::Node::add(const char* key, const list& values)
{
    const char* k = key != nullptr ? key : "";
    if (rec->findEntry(*this, k, false, 0) != 0)
        return;
    const std::uint64_t n = values.length;
    // Checked before the entry is appended, so a list that does not fit leaves no entry behind.
    if (rec->_numberCount + n > rec->_numbers.size()) {
        rec->fail();
        return;
    }
    const std::uint32_t e = rec->appendEntry(*this, Kind::List, k);
    if (e == 0)
        return;
    for (std::uint64_t i = 0; i < n; ++i)
        rec->_numbers[rec->_numberCount + i] = values[i];
    // The start is taken before the counter moves on: with 10 numbers stored, a list of 3 gets
    // start 10 and length 3, and the next one starts at 13.
    rec->_entries[e].dataStart = static_cast<std::uint32_t>(rec->_numberCount);
    rec->_entries[e].dataLength = static_cast<std::uint32_t>(n);
    rec->_numberCount += n;
}

// Kinds a preset of this program never holds: the recording cannot stand for it.
void PresetRecorder::Node::add(const char*, DataBlob&&) { rec->fail(); }
void PresetRecorder::Node::add(const char*, MemoryBlock&&) { rec->fail(); }
void PresetRecorder::Node::add(const char*, MemoryRecord&&) { rec->fail(); }
void PresetRecorder::Node::add(const char*, DataRef&&) { rec->fail(); }
void PresetRecorder::Node::add(const char*, void*) { rec->fail(); }
void PresetRecorder::Node::add(const char*, UniquePatcherPtr&&) { rec->fail(); }

// Each overload names the kind of its own type, so the replay calls the same overload again and a
// float does not turn into a double.
void PresetRecorder::Node::add(const char* key, bool value) { rec->addValue(*this, key, Kind::Bool, value); }
void PresetRecorder::Node::add(const char* key, std::uint64_t value) { rec->addValue(*this, key, Kind::UInt64, value); }
void PresetRecorder::Node::add(const char* key, std::uint32_t value) { rec->addValue(*this, key, Kind::UInt32, value); }
void PresetRecorder::Node::add(const char* key, std::int64_t value) { rec->addValue(*this, key, Kind::Int64, value); }
void PresetRecorder::Node::add(const char* key, double value) { rec->addValue(*this, key, Kind::Double, value); }
void PresetRecorder::Node::add(const char* key, float value) { rec->addValue(*this, key, Kind::Float, value); }

// Reading values back is not part of a recording; each marks it unusable.
float PresetRecorder::Node::getFloat(const char*)
{
    rec->fail();
    return 0.0f;
}
double PresetRecorder::Node::getDouble(const char*)
{
    rec->fail();
    return 0.0;
}
std::int64_t PresetRecorder::Node::getInt64(const char*)
{
    rec->fail();
    return 0;
}
std::uint32_t PresetRecorder::Node::getUInt32(const char*)
{
    rec->fail();
    return 0;
}
std::uint64_t PresetRecorder::Node::getUInt64(const char*)
{
    rec->fail();
    return 0;
}
bool PresetRecorder::Node::getBool(const char*)
{
    rec->fail();
    return false;
}
UniquePatcherPtr PresetRecorder::Node::takePatcher(const char*)
{
    rec->fail();
    return nullptr;
}
void* PresetRecorder::Node::getPointer(const char*)
{
    rec->fail();
    return nullptr;
}
list PresetRecorder::Node::getList(const char*)
{
    rec->fail();
    return {};
}
DataRef& PresetRecorder::Node::getDataRef(const char*)
{
    rec->fail();
    // A member shared by all nodes: what is written through this reference is not part of the
    // recording and is not replayed.
    return rec->_noDataRef;
}
MemoryRecord& PresetRecorder::Node::getRecord(const char*)
{
    rec->fail();
    return rec->_noRecord;
}
MemoryBlock PresetRecorder::Node::takeMemory(const char*)
{
    rec->fail();
    return nullptr;
}
const char* PresetRecorder::Node::getString(const char*)
{
    rec->fail();
    // A literal, so the pointer stays valid after the call.
    return "";
}
DataBlob& PresetRecorder::Node::getDataBlob(const char*)
{
    rec->fail();
    return rec->_noBlob;
}

// True for a sub-state or array element under the key as well as for a value, and does not mark
// the recording failed.
bool PresetRecorder::Node::containsValue(const char* key) const
{
    return rec->findEntry(*this, key != nullptr ? key : "", false, 0) != 0;
}

} // namespace GRAPH
