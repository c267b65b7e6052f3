/*
 * Drains an ordinary preset into a tree whose lookups leave it unchanged. One empty state is made
 * first, then the root; adopt and readyChild call each other down the tree to convert the nested
 * states. Failed lookups end at that shared empty state or at _missing.
 */
#include "runtime/ReadyPreset.h"

#include <utility>
#include <variant>

namespace GRAPH {

std::unique_ptr<ReadyPreset> ReadyPreset::from(PatcherState& source)
{
    std::unique_ptr<ReadyPreset> empty(new ReadyPreset(nullptr));
    std::unique_ptr<ReadyPreset> root(new ReadyPreset(empty.get()));
    // The root owns the empty state and its descendants keep only a raw pointer to it, so they
    // must not outlive the root.
    root->_ownEmpty = std::move(empty);
    root->adopt(source, 1);
    return root;
}

void ReadyPreset::adopt(PatcherState& source, int depth)
{
    // The root counts as depth 1, so a sub-state directly inside it is checked as depth 2.
    if (depth > kMaxPresetDepth)
        throw PresetError("preset nested too deeply");
    Map& values = mutableValues();
    values = std::move(source.mutableValues());
    // A moved-from container is only sure to be valid, not empty, hence the explicit clear.
    source.mutableValues().clear();
    for (auto& entry : values) {
        auto& value = entry.second.value;
        if (auto* sub = std::get_if<std::shared_ptr<PatcherState>>(&value)) {
            // Only the mapped value is replaced, never a key, so the loop's iterators stay valid.
            if (*sub)
                *sub = readyChild(**sub, depth + 1);
        } else if (auto* array = std::get_if<std::shared_ptr<SubStateArray>>(&value)) {
            if (!*array)
                continue;
            // The array adds no level of its own: its elements get depth + 1, like a direct
            // sub-state.
            for (auto& element : **array) {
                if (!element.second)
                    continue;
                auto* elementSub = std::get_if<std::shared_ptr<PatcherState>>(&element.second->value);
                if (elementSub != nullptr && *elementSub)
                    *elementSub = readyChild(**elementSub, depth + 1);
            }
        }
    }
}

std::shared_ptr<PatcherState> ReadyPreset::readyChild(PatcherState& source, int depth)
{
    std::shared_ptr<ReadyPreset> child(new ReadyPreset(_empty));
    child->adopt(source, depth);
    return child;
}

PatcherStateInterface& ReadyPreset::getSubState(const char* key)
{
    if (const ValueHolder* holder = find(key))
        if (const auto* sub = std::get_if<std::shared_ptr<PatcherState>>(&holder->value); sub != nullptr && *sub)
            return **sub;
    return *_empty;
}

PatcherStateInterface& ReadyPreset::getSubStateAt(const char* key, std::uint64_t index)
{
    const ValueHolder* holder = find(key);
    const auto* array = holder != nullptr ? std::get_if<std::shared_ptr<SubStateArray>>(&holder->value) : nullptr;
    if (array == nullptr || !*array)
        return *_empty;
    const auto it = (*array)->find(index);
    if (it == (*array)->end() || !it->second)
        return *_empty;
    if (const auto* sub = std::get_if<std::shared_ptr<PatcherState>>(&it->second->value); sub != nullptr && *sub)
        return **sub;
    return *_empty;
}

ValueHolder& ReadyPreset::lookupOrInsert(const char* key)
{
    Map& values = mutableValues();
    const auto it = values.find(key != nullptr ? key : "");
    // All misses on this state share one holder, so a write through it would show up in later
    // misses.
    return it != values.end() ? it->second : _missing;
}

} // namespace GRAPH
