/*
 * Keeps preset values in a map from text key to a tagged union, and nests further states inside it
 * singly or as indexed arrays. Writing goes through addValue, where the first value stored under a
 * key wins. The typed getters read through lookupOrInsert, which creates an empty entry for an
 * absent key, while the const lookups go through find and leave the map's entries as they are.
 * copyPreset walks such a tree recursively and replays the copyable kinds into a destination
 * through its public interface.
 */
#include "runtime/PatcherState.h"

#include "runtime/PatcherInterface.h"

#include <stdexcept>
#include <string>

namespace GRAPH {

// Defined here because calling destroy needs the full PatcherInterface type, which the header only
// forward-declares. unique_ptr skips the deleter for null by itself, so the check matters for
// direct calls.
void PatcherDeleter::operator()(PatcherInterface* patcher) const noexcept
{
    if (patcher != nullptr)
        patcher->destroy();
}

namespace {
// Being noreturn, it lets callers use the pointer or iterator they just checked without a further
// branch.
[[noreturn]] void throwMissingKey() { throw std::out_of_range("invalid unordered_map<K, T> key"); }
} // namespace

// ---------------------------------------------------------------------------
// ValueHolder

ValueHolder::~ValueHolder()
{
    // A memory block still held is released first; then the alternative goes.
    if (auto* memory = std::get_if<MemoryBlock>(&value))
        memory->reset();
}

// Translates the variant position into the public kind code, and the two numberings differ: an
// int64 sits at position 3 but answers 14. Reordering the variant's alternatives means updating
// this switch and the one in copyPresetAt.
ValueHolder::Type ValueHolder::getType() const noexcept
{
    switch (value.index()) {
    case 0: return NONE;
    case 1: return FLOAT;
    case 2: return DOUBLE;
    case 3: return INT64;
    case 4: return UINT32;
    case 5: return BOOLEAN;
    case 6: return PATCHER;
    case 7: return SUBSTATE;
    case 8: return BOOLEAN; // the pointer kind shares code 13 with the boolean
    case 9: return SUBSTATEMAP;
    case 10: return LIST;
    case 11: return DATAREF;
    case 12: return RECORD;
    case 13: return MEMORY;
    case 14: return STRING;
    case 15: return UINT64;
    case 16: return BLOB;
    default: return NONE;
    }
}

std::uint64_t ValueHolder::getSubStateCount() const noexcept
{
    // A holder can carry the array kind with a null pointer, which counts as 0 elements.
    if (auto* array = std::get_if<std::shared_ptr<SubStateArray>>(&value))
        return *array ? (*array)->size() : 0;
    return 0;
}

// ---------------------------------------------------------------------------
// PatcherStateInterface / PatcherState

PatcherStateInterface::~PatcherStateInterface() = default;
PatcherState::~PatcherState() = default;

// Lookups go by the text itself: a key that is present costs no allocation.
ValueHolder& PatcherState::lookupOrInsert(const char* key)
{
    // A null key is treated as an empty one, the same rule as in find and addValue, so both reach
    // the same entry.
    const char* k = key != nullptr ? key : "";
    auto it = _map.find(k);
    if (it != _map.end())
        return it->second;
    // unordered_map keeps references to its elements valid when it rehashes, so the returned
    // holder stays usable after later insertions.
    return _map.emplace(String(k), ValueHolder()).first->second;
}

const ValueHolder* PatcherState::find(const char* key) const
{
    auto it = _map.find(key != nullptr ? key : "");
    return it == _map.end() ? nullptr : &it->second;
}

template <typename T> void PatcherState::addValue(const char* key, T&& v)
{
    const char* k = key != nullptr ? key : "";
    // On a duplicate key v has not been moved from, so a caller's patcher or memory block still
    // owns its resource after the call.
    if (_map.find(k) != _map.end())
        return; // the old value stays; v is destroyed by the caller's scope
    ValueHolder holder;
    // Naming the alternative by the decayed argument type avoids variant's converting assignment,
    // so a bool is stored as bool and a uint32 as uint32.
    holder.value.template emplace<std::decay_t<T>>(std::forward<T>(v));
    _map.emplace(String(k), std::move(holder));
}

const PatcherStateInterface& PatcherState::getSubState(const char* key) const
{
    const ValueHolder* holder = find(key);
    if (!holder)
        throwMissingKey();
    const auto& sub = holder->get<std::shared_ptr<PatcherState>>();
    return *sub;
}

PatcherStateInterface& PatcherState::getSubState(const char* key)
{
    ValueHolder& holder = lookupOrInsert(key);
    // holds must come first, because get throws for another alternative. A freshly inserted holder
    // is empty, fails the test and receives its new state here.
    if (!holder.holds<std::shared_ptr<PatcherState>>() || !holder.get<std::shared_ptr<PatcherState>>())
        holder.value = std::make_shared<PatcherState>();
    return *holder.get<std::shared_ptr<PatcherState>>();
}

namespace {
PatcherState& elementSubState(ValueHolder& element)
{
    if (!element.holds<std::shared_ptr<PatcherState>>() || !element.get<std::shared_ptr<PatcherState>>())
        element.value = std::make_shared<PatcherState>();
    return *element.get<std::shared_ptr<PatcherState>>();
}
} // namespace

// A missing key, a null array, an absent index and a null element raise std::out_of_range; a value
// of another kind raises std::bad_variant_access.
const PatcherStateInterface& PatcherState::getSubStateAt(const char* key, std::uint64_t index) const
{
    const ValueHolder* holder = find(key);
    if (!holder)
        throwMissingKey();
    const auto& array = holder->get<std::shared_ptr<SubStateArray>>();
    if (!array)
        throwMissingKey();
    auto it = array->find(index);
    if (it == array->end() || !it->second)
        throwMissingKey();
    // Constness ends at the shared_ptr, so the element is writable even here, and one without a
    // sub-state is given a new empty one.
    return elementSubState(*it->second);
}

PatcherStateInterface& PatcherState::getSubStateAt(const char* key, std::uint64_t index)
{
    ValueHolder& holder = lookupOrInsert(key);
    if (!holder.holds<std::shared_ptr<SubStateArray>>() || !holder.get<std::shared_ptr<SubStateArray>>())
        holder.value = std::make_shared<SubStateArray>();
    auto& array = *holder.get<std::shared_ptr<SubStateArray>>();
    // Creates just this index and does not fill the gaps: asking a new array for index 5 gives a
    // count of 1 with no element 0.
    auto& element = array[index];
    if (!element)
        element = std::make_shared<ValueHolder>();
    return elementSubState(*element);
}

void PatcherState::add(const char* key, DataBlob&& blob) { addValue(key, std::move(blob)); }
void PatcherState::add(const char* key, const char* text) { addValue(key, String(text)); }
void PatcherState::add(const char* key, MemoryBlock&& memory) { addValue(key, std::move(memory)); }
void PatcherState::add(const char* key, MemoryRecord&& record) { addValue(key, std::move(record)); }
void PatcherState::add(const char* key, DataRef&& dataRef) { addValue(key, std::move(dataRef)); }
void PatcherState::add(const char* key, const list& values) { addValue(key, list(values)); }
void PatcherState::add(const char* key, void* pointer) { addValue(key, std::move(pointer)); }
void PatcherState::add(const char* key, UniquePatcherPtr&& patcher) { addValue(key, std::move(patcher)); }
void PatcherState::add(const char* key, bool value) { addValue(key, std::move(value)); }
void PatcherState::add(const char* key, std::uint64_t value) { addValue(key, std::move(value)); }
void PatcherState::add(const char* key, std::uint32_t value) { addValue(key, std::move(value)); }
void PatcherState::add(const char* key, std::int64_t value) { addValue(key, std::move(value)); }
void PatcherState::add(const char* key, double value) { addValue(key, std::move(value)); }
void PatcherState::add(const char* key, float value) { addValue(key, std::move(value)); }

// For an absent key the getters first insert an empty holder and then throw
// std::bad_variant_access. The empty entry remains, so containsValue then answers true and a later
// add under that key has no effect.
float PatcherState::getFloat(const char* key) { return lookupOrInsert(key).get<float>(); }
double PatcherState::getDouble(const char* key) { return lookupOrInsert(key).get<double>(); }
std::int64_t PatcherState::getInt64(const char* key) { return lookupOrInsert(key).get<std::int64_t>(); }
std::uint32_t PatcherState::getUInt32(const char* key) { return lookupOrInsert(key).get<std::uint32_t>(); }
std::uint64_t PatcherState::getUInt64(const char* key) { return lookupOrInsert(key).get<std::uint64_t>(); }
bool PatcherState::getBool(const char* key) { return lookupOrInsert(key).get<bool>(); }
UniquePatcherPtr PatcherState::takePatcher(const char* key)
{
    // Ownership moves out but the entry stays as a null patcher, so a second call returns null.
    // takeMemory behaves the same way.
    return std::move(lookupOrInsert(key).get<UniquePatcherPtr>());
}
void* PatcherState::getPointer(const char* key) { return lookupOrInsert(key).get<void*>(); }
list PatcherState::getList(const char* key) { return lookupOrInsert(key).get<list>(); }
DataRef& PatcherState::getDataRef(const char* key) { return lookupOrInsert(key).get<DataRef>(); }
MemoryRecord& PatcherState::getRecord(const char* key) { return lookupOrInsert(key).get<MemoryRecord>(); }
MemoryBlock PatcherState::takeMemory(const char* key) { return std::move(lookupOrInsert(key).get<MemoryBlock>()); }
const char* PatcherState::getString(const char* key) { return lookupOrInsert(key).get<String>().c_str(); }
DataBlob& PatcherState::getDataBlob(const char* key) { return lookupOrInsert(key).get<DataBlob>(); }

bool PatcherState::containsValue(const char* key) const { return find(key) != nullptr; }

// ---------------------------------------------------------------------------
// copyPreset

namespace {
void copyPresetAt(const PatcherState& source, PatcherStateInterface& destination, int depth)
{
    // The root counts as depth 1, so 64 nested levels pass and the 65th throws. Whatever was
    // copied before that stays in the destination.
    if (depth > kMaxPresetDepth)
        throw PresetError("preset nested too deeply");
    for (const auto& [key, holder] : source.values()) {
        const char* k = key.c_str();
        // These cases are variant positions, not getType codes: 10 means a list here, whereas code
        // 10 is MEMORY.
        switch (holder.index()) {
        case 1: destination.add(k, holder.get<float>()); break;
        case 2: destination.add(k, holder.get<double>()); break;
        case 4: destination.add(k, holder.get<std::uint32_t>()); break;
        case 15: destination.add(k, holder.get<std::uint64_t>()); break;
        case 10: destination.add(k, holder.get<list>()); break;
        case 16: {
            // The source is const and add takes an rvalue, so the bytes are duplicated first and
            // the duplicate is moved in.
            DataBlob copy{holder.get<DataBlob>().type, holder.get<DataBlob>().bytes};
            destination.add(k, std::move(copy));
            break;
        }
        case 7: {
            const auto& sub = holder.get<std::shared_ptr<PatcherState>>();
            // A null sub-state leaves no entry in the destination. Otherwise the contents merge
            // into the sub-state found or created there; a PatcherState destination replaces a
            // value of another kind under that key.
            if (sub)
                copyPresetAt(*sub, destination.getSubState(k), depth + 1);
            break;
        }
        case 9: {
            const std::uint64_t count = holder.getSubStateCount();
            // Indices are assumed to run from 0 to count-1. An array holding only index 5 has
            // count 1, so the lookup of index 0 throws std::out_of_range.
            for (std::uint64_t i = 0; i < count; ++i) {
                // The const source selects the read-only overload, which adds no map entry and so
                // leaves the running iteration valid. The downcast relies on array elements being
                // PatcherState objects.
                const auto& element = static_cast<const PatcherState&>(source.getSubStateAt(k, i));
                copyPresetAt(element, destination.getSubStateAt(k, i), depth + 1);
            }
            break;
        }
        default: break; // empty, int64, bool, patcher, pointer, DataRef, record, memory, text
        }
    }
}
} // namespace

void copyPreset(const PatcherState& source, PatcherStateInterface& destination)
{
    copyPresetAt(source, destination, 1);
}

} // namespace GRAPH
