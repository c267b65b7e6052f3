#pragma once
// The 25 list store cells: message-only children of "STORE", each holding one,
// two or four message boxes and sending one of them to a fixed receiver when
// STORE recalls it.
//
//   t cells (7): one box per "Contour" value 0 ... 3, recalled by "Contour";
//   m cells (6): one box per "Mode" value 0 and 1, recalled by "Mode";
//   g cells (12): one box, sent again on every "Mode" value.
//
// A box's object id is the message-tag hash of "STORE/<key>/<box name>"; "listin"
// with a number or a list replaces the box, "listin" with a bang sends it.

#include "patcher/common/MessageSection.h"

#include <array>
#include <cstdint>
#include <string>

namespace GRAPH {

class Subpatcher_3392;

// The shape STORE and its cells share: message-only sections without
// parameters, whose parameter operations give the fallbacks of a graph section.
class StoreSectionBase : public MessageSection {
public:
    ConstCharPointer getParameterName(ParameterIndex) const override { return "bogus"; }
    ConstCharPointer getParameterId(ParameterIndex) const override { return "bogus"; }
    ParameterValue convertFromNormalizedParameterValue(ParameterIndex, ParameterValue value) const override
    {
        return value < 0.0 ? 0.0 : (value > 1.0 ? 1.0 : value);
    }
    void setParameterValue(ParameterIndex, ParameterValue, MillisecondTime time) override { updateTime(time); }
};

enum class CellFamily : std::uint8_t { T, M, G };

// Where a cell's chosen list goes.
enum class CellReceiver : std::uint8_t {
    ContourFilter,  // "t[3]"
    EarlyMix,       // "t[2]"
    EarlyFilter,    // "t[5]"
    LateLevels,     // "t[6]"
    LateOutput,     // "t[4]"
    RoomElevations, // "t"
    FeedbackDelay,  // "t[1]"
    PostGain,       // "m[5]"
    Limiter,        // "m[4]"
    Externaliser,   // "m[3]"
    EqBand,         // "m", "m[1]", "m[2]" and the g cells, with their band address in front
};

struct StoreCellInfo {
    const char* key;       // the child's name under "__sps" and in its object ids
    const char* className; // the generated class that holds the cell
    CellFamily family;
    CellReceiver receiver;
    double bandAddress; // EqBand cells: the key put in front of the list; else 0
};

constexpr int kNumStoreCells = 25;

// The cells in child order.
extern const StoreCellInfo kStoreCells[kNumStoreCells];

// The child index of a key, or -1.
int storeCellIndex(const char* key) noexcept;

class StoreCell final : public StoreSectionBase {
public:
    static constexpr int kMaxBoxes = 4;
    // Boxes keep room for this many values, so that recalls and "listin" messages of
    // up to this length never allocate.
    static constexpr std::uint64_t kBoxCapacity = 32;

    // Called once by STORE's constructor.
    void bind(Subpatcher_3392* store, const StoreCellInfo& info);

    const StoreCellInfo& info() const noexcept { return *_info; }
    int boxCount() const noexcept { return _boxCount; }
    const list& box(int index) const noexcept { return _boxes[static_cast<std::size_t>(index)]; }
    list& box(int index) noexcept { return _boxes[static_cast<std::size_t>(index)]; }
    const char* boxName(int index) const noexcept { return _boxNames[static_cast<std::size_t>(index)].c_str(); }

    // storecell_recall: t and m cells send the box whose selector value equals v
    // exactly (when that box is not empty); a g cell sends its box whatever v is.
    void recall(double v);
    // storecell_startvalue_set: recorded, read by nothing.
    void recordStartValue(double v) noexcept { _startValue = v; }
    double startValue() const noexcept { return _startValue; }

    void processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload) override;
    void processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload) override;
    void processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) override;
    ConstCharPointer resolveTag(MessageTag tag) const override;

protected:
    void assignDefaults() override;

private:
    int boxOf(MessageTag objectId) const noexcept;
    void send(const list& values);

    Subpatcher_3392* _store = nullptr;
    const StoreCellInfo* _info = nullptr;
    int _boxCount = 0;
    std::array<list, kMaxBoxes> _boxes;
    std::array<std::string, kMaxBoxes> _boxNames;
    std::array<MessageTag, kMaxBoxes> _boxIds{};
    std::array<double, kMaxBoxes> _selectors{};
    double _lastRecall = 0.0;
    double _startValue = 0.0;
};

// The initial contents that STORE's object set-up writes into the cells' boxes.
void writeInitialCellContents(std::array<StoreCell, kNumStoreCells>& cells);

} // namespace GRAPH
