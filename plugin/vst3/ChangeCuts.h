#pragma once
// The cutting of a host block at its parameter changes: where each change must reach
// the processor (ChangeCuts), where the block is cut into pieces for that (PieceStarts),
// and the host's parameter queues as each piece sees them (its input changes, and its
// output changes moved by its start).
#include <pluginterfaces/vst/ivstparameterchanges.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <vector>

#include "plugin/vst3/Forwarding.h"

namespace VX::vst3 {

// Where each parameter change of a block is handed to the processor: the offset in the
// block before which it must reach the processor (0: before the block). Without an
// engine behind the front, a change goes with the piece that holds its own offset.
// With one, it goes right after the last engine run of the block that comes before its
// output stage's sample: the engine runs when the host's samples complete an engine
// block (at `firstRun` and every engine block after it), its output starts with the
// host's output sample there, and the output stage's settings are heard `outputLookahead` samples
// into it. So a change enters the first engine run whose output stage reaches its
// sample, and is heard from its sample to less than one engine block after it; a run
// that came before the block took it (its output is already handed over) makes it
// later.
struct ChangeCuts {
    int32 firstRun = 0;    // offset of the block's first engine run
    int32 engineBlock = 0; // the engine block's length (0: no engine behind the front)
    int32 outputLookahead = 0;
    // The offset before which a change at `offset` reaches the processor.
    int32 cutFor(int32 offset) const noexcept
    {
        if (engineBlock <= 0)
            return offset;
        const long long stage = static_cast<long long>(offset) - outputLookahead;
        if (stage <= firstRun)
            return 0;
        const long long lastRun = firstRun + (stage - 1 - firstRun) / engineBlock * engineBlock;
        return static_cast<int32>(std::min<long long>(lastRun + 1, std::numeric_limits<int32>::max()));
    }
    // Calls f(index, cut) for each point of a host queue, in the queue's order (points
    // come sorted by offset, and so by cut).
    template <class F> void forEachCut(Vst::IParamValueQueue* q, F&& f) const noexcept
    {
        const int32 n = q != nullptr ? q->getPointCount() : 0;
        for (int32 i = 0; i < n; ++i) {
            int32 offset = 0;
            Vst::ParamValue value = 0;
            if (q->getPoint(i, offset, value) == kResultTrue)
                f(i, cutFor(offset));
        }
    }
};

// Where the block is cut so that each parameter change reaches the processor where
// ChangeCuts puts it.
struct PieceStarts {
    std::vector<int32> offsets; // sized for the largest block (one start per engine block)
    std::size_t count = 0;
    // Room for blocks of up to `maxSamples` (the engine's blocks are 128 samples or
    // more at every supported rate), sized before blocks run.
    void sizeFor(int32 maxSamples)
    {
        constexpr std::size_t shortestEngineBlock = 128, most = std::size_t{1} << 16;
        offsets.assign(std::min(most, static_cast<std::size_t>(std::max(0, maxSamples)) / shortestEngineBlock + 2), 0);
        count = 0;
    }
    void add(int32 s) noexcept
    {
        std::size_t i = 0;
        while (i < count && offsets[i] < s)
            ++i;
        if ((i < count && offsets[i] == s) || count == offsets.size())
            return;
        for (std::size_t j = count; j > i; --j)
            offsets[j] = offsets[j - 1];
        offsets[i] = s;
        ++count;
    }
};

// One host queue seen from a piece of the block: the points handed over with the piece
// (see ChangeCuts), their offsets counted from its start. Points before the block go
// with the first piece, points beyond it with the last.
class PieceQueue final : public ComponentOwned<Vst::IParamValueQueue> {
public:
    void show(Vst::IParamValueQueue* q, const ChangeCuts& cuts, int32 from, int32 to, int32 pieceStart,
              int32 length) noexcept
    {
        host = q;
        start = pieceStart;
        size = length;
        first = 0;
        count = 0;
        cuts.forEachCut(q, [&](int32 i, int32 cut) {
            if (cut >= from && cut < to) {
                if (count == 0)
                    first = i;
                count = i - first + 1;
            }
        });
    }
    Vst::ParamID PLUGIN_API getParameterId() override { return host != nullptr ? host->getParameterId() : 0; }
    int32 PLUGIN_API getPointCount() override { return count; }
    tresult PLUGIN_API getPoint(int32 index, int32& offset, Vst::ParamValue& value) override
    {
        if (host == nullptr || index < 0 || index >= count)
            return kResultFalse;
        const tresult r = host->getPoint(first + index, offset, value);
        offset = static_cast<int32>(
            std::clamp<long long>(static_cast<long long>(offset) - start, 0, std::max<int32>(size - 1, 0)));
        return r;
    }
    tresult PLUGIN_API addPoint(int32, Vst::ParamValue, int32&) override { return kResultFalse; }

private:
    Vst::IParamValueQueue* host = nullptr;
    int32 start = 0, size = 0, first = 0, count = 0;
};

// The host's input parameter changes as one piece of the block sees them.
class PieceChanges final : public ComponentOwned<Vst::IParameterChanges> {
public:
    Vst::IParameterChanges* show(Vst::IParameterChanges* changes, const ChangeCuts& cuts, int32 start, int32 length,
                                 bool firstPiece, bool lastPiece) noexcept
    {
        host = changes;
        shownCuts = &cuts;
        from = firstPiece ? std::numeric_limits<int32>::min() : start;
        to = lastPiece ? std::numeric_limits<int32>::max() : start + length;
        pieceStart = start;
        pieceLength = length;
        return changes != nullptr ? this : nullptr;
    }
    int32 PLUGIN_API getParameterCount() override
    {
        return std::min<int32>(host->getParameterCount(), static_cast<int32>(queues.size()));
    }
    Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override
    {
        if (index < 0 || index >= getParameterCount())
            return nullptr;
        auto& q = queues[static_cast<std::size_t>(index)];
        q.show(host->getParameterData(index), *shownCuts, from, to, pieceStart, pieceLength);
        return &q;
    }
    Vst::IParamValueQueue* PLUGIN_API addParameterData(const Vst::ParamID&, int32&) override { return nullptr; }

private:
    Vst::IParameterChanges* host = nullptr;
    const ChangeCuts* shownCuts = nullptr;
    int32 from = 0, to = 0, pieceStart = 0, pieceLength = 0;
    std::array<PieceQueue, 128> queues;
};

// A host output queue written from a piece: offsets move by the piece's start.
class ShiftedQueue final : public ComponentOwned<Vst::IParamValueQueue> {
public:
    Vst::IParamValueQueue* host = nullptr;
    int32 shift = 0;
    Vst::ParamID PLUGIN_API getParameterId() override { return host->getParameterId(); }
    int32 PLUGIN_API getPointCount() override { return host->getPointCount(); }
    tresult PLUGIN_API getPoint(int32 index, int32& offset, Vst::ParamValue& value) override
    {
        return host->getPoint(index, offset, value);
    }
    tresult PLUGIN_API addPoint(int32 offset, Vst::ParamValue value, int32& index) override
    {
        return host->addPoint(offset + shift, value, index);
    }
};

class ShiftedChanges final : public ComponentOwned<Vst::IParameterChanges> {
public:
    Vst::IParameterChanges* show(Vst::IParameterChanges* changes, int32 start) noexcept
    {
        host = changes;
        shift = start;
        return changes != nullptr ? this : nullptr;
    }
    int32 PLUGIN_API getParameterCount() override { return host->getParameterCount(); }
    Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override
    {
        return wrap(host->getParameterData(index), index);
    }
    Vst::IParamValueQueue* PLUGIN_API addParameterData(const Vst::ParamID& id, int32& index) override
    {
        return wrap(host->addParameterData(id, index), index);
    }

private:
    Vst::IParamValueQueue* wrap(Vst::IParamValueQueue* q, int32 index) noexcept
    {
        if (q == nullptr || index < 0 || index >= static_cast<int32>(queues.size()))
            return q;
        auto& w = queues[static_cast<std::size_t>(index)];
        w.host = q;
        w.shift = shift;
        return &w;
    }
    Vst::IParameterChanges* host = nullptr;
    int32 shift = 0;
    std::array<ShiftedQueue, 128> queues;
};

} // namespace VX::vst3
