#pragma once
// A preset made ready on another thread for the audio thread to apply.
//
// Applying a preset only reads it: the patcher asks for sub-states by key and by
// index, whether a key is present or a state empty, and reads numbers. An ordinary
// preset inserts what such a request lacks (a missing key, a sub-state stored as
// another kind), which allocates. A ReadyPreset takes over the values of an ordinary
// preset on the thread that made it and turns every sub-state into a ReadyPreset as
// well; it answers a sub-state it lacks with one empty state shared by its whole tree,
// and a value it lacks with an empty holder, without inserting anything. The reader
// sees the values an ordinary preset would show it, and nothing is allocated or freed
// while it reads (a getter of the wrong kind still raises the variant's exception).
// Nothing is added to a ReadyPreset once it is made.
#include <cstdint>
#include <memory>

#include "runtime/PatcherState.h"

namespace GRAPH {

class ReadyPreset final : public PatcherState {
public:
    // Takes every value out of source (left empty). Sub-states nested deeper than
    // kMaxPresetDepth raise a PresetError.
    static std::unique_ptr<ReadyPreset> from(PatcherState& source);

    using PatcherState::getSubState;
    using PatcherState::getSubStateAt;
    PatcherStateInterface& getSubState(const char* key) override;
    PatcherStateInterface& getSubStateAt(const char* key, std::uint64_t index) override;

protected:
    ValueHolder& lookupOrInsert(const char* key) override;

private:
    explicit ReadyPreset(ReadyPreset* empty) noexcept : _empty(empty != nullptr ? empty : this) {}
    void adopt(PatcherState& source, int depth);
    std::shared_ptr<PatcherState> readyChild(PatcherState& source, int depth);

    ReadyPreset* _empty;                    // the tree's empty state (itself for that state)
    std::unique_ptr<ReadyPreset> _ownEmpty; // held by the root of the tree
    ValueHolder _missing;                   // answered for a value this state lacks
};

} // namespace GRAPH
