/*
 * Defines the store's cells: what they are called, who receives their lists, what they hold at
 * first and how they answer a value. bind must come first, as it gives a cell its table entry, its
 * box names and ids, and its storage; writeInitialCellContents then fills the boxes. A recall
 * picks a box and a bang names one, and both send it through the store's storecell_out. Incoming
 * "listin" numbers and lists just replace a box's contents, which go out at the next recall or
 * bang.
 */
#include "patcher/store/StoreCells.h"

#include "patcher/store/ListStore.h"

#include <cstring>
#include <initializer_list>

namespace GRAPH {

namespace {

const MessageTag kListinTag = hashString("listin");
const MessageTag kListoutTag = hashString("listout");

// The boxes in the order of the values they answer: 0, 1, 2, 3.
const char* const kBoxNames[StoreCell::kMaxBoxes] = {"message_obj-38", "message_obj-5", "message_obj-9",
                                                     "message_obj-6"};

using C = CellFamily;
using R = CellReceiver;

// Contents of one cell: its boxes in the order of kBoxNames.
struct CellContents {
    // Links the row to its cell by name, so the rows may stand in any order.
    const char* key;
    // Boxes beyond the cell's own count are left empty here and are not copied.
    std::initializer_list<double> boxes[StoreCell::kMaxBoxes];
};

// The T rows start with an empty box, so the value 0 sends nothing for them. Of the M rows, m[3]
// alone starts with two different lists; the others hold the same list for both values.
const CellContents kInitialContents[kNumStoreCells] = {
    {"t[3]", {{}, {0, 0}, {0, 30}, {0, 55}}},
    {"t[2]", {{}, {0.5}, {0.5}, {0.5}}},
    {"t[5]", {{}, {-63, 20}, {-33, 55}, {-15, 65}}},
    {"t[6]", {{}, {-63, 0, 10.6, 50}, {-39, -10, 13, 50}, {-15, -15, 21.7, 45.9}}},
    {"t[4]", {{}, {3000}, {3000}, {3000}}},
    {"t", {{}, {45, -35}, {40, -20}, {25, -15}}},
    {"t[1]", {{}, {0, 3000, 0.530884}, {0, 3000, 0.668344}, {0, 3000, 0.841395}}},
    {"m[5]", {{2.137962}, {2.137962}}},
    {"m[4]", {{0, -0.1, 1, 0, 1, 15, 0, 2}, {0, -0.1, 1, 0, 1, 15, 0, 2}}},
    {"g[6]", {{2, 1, 6, 2200, 1.1, 0.55, 6, 2200, 1.1, 0.55}}},
    {"g[9]", {{2, 2, 4, 11000, 0.7, 1.5, 4, 20, 0, 1}}},
    {"g[11]", {{2, 2, 5, 500, -4.3, 0.5, 5, 20, 0, 1}}},
    {"m[3]", {{0, 1, 1900, 0.163117, 9, 0.3, 3000}, {0, 1, 7000, 0.205353, 9, 0.3, 3000}}},
    {"g[7]", {{2, 1, 6, 8000, 0.8, 1, 6, 8000, 0.8, 1}}},
    {"g[10]", {{2, 2, 4, 1800, 3, 1.5, 4, 20, 0, 1}}},
    {"g[8]", {{2, 1, 4, 5500, 0.9, 0.75, 4, 5500, 0.9, 0.75}}},
    {"m[2]", {{2, 1, 5, 300, -1, 0.7, 5, 300, -1, 0.7}, {2, 1, 5, 300, -1, 0.7, 5, 300, -1, 0.7}}},
    {"g", {{2, 1, 6, 2200, 0.5, 1, 6, 2200, 0.5, 1}}},
    {"g[3]", {{2, 2, 4, 1700, 1, 1, 4, 20, 0, 1}}},
    {"g[5]", {{2, 2, 5, 530, -3, 0.6, 5, 20, 0, 1}}},
    {"m[1]", {{2, 1, 4, 420, -4, 8, 4, 420, -4, 8}, {2, 1, 4, 420, -4, 8, 4, 420, -4, 8}}},
    {"m", {{2, 1, 4, 840, -8, 8, 4, 840, -8, 8}, {2, 1, 4, 840, -8, 8, 4, 840, -8, 8}}},
    {"g[1]", {{2, 1, 6, 12000, 2.8, 1.8, 6, 12000, 2.8, 1.8}}},
    {"g[4]", {{2, 2, 4, 1900, 4, 1.5, 4, 20, 0, 1}}},
    {"g[2]", {{2, 2, 4, 12000, 2.4, 2, 4, 20, 0, 1}}},
};

// The count also limits which values can match: an M cell has boxes for 0 and 1, a T cell for 0 to
// 3. It must not exceed kMaxBoxes.
int familyBoxCount(CellFamily family) noexcept { return family == C::T ? 4 : family == C::M ? 2 : 1; }

} // namespace

// The order matters. contour_in_set addresses the first seven entries by position as the T cells,
// and mode_in_set sends the rest in this order. The last column is the band address; it is 0 and
// unused for receivers other than EqBand.
const StoreCellInfo kStoreCells[kNumStoreCells] = {
    {"t[3]", "Subpatcher_3361", C::T, R::ContourFilter, 0}, {"t[2]", "Subpatcher_3362", C::T, R::EarlyMix, 0},
    {"t[5]", "Subpatcher_3363", C::T, R::EarlyFilter, 0},   {"t[6]", "Subpatcher_3364", C::T, R::LateLevels, 0},
    {"t[4]", "Subpatcher_3365", C::T, R::LateOutput, 0},    {"t", "Subpatcher_3366", C::T, R::RoomElevations, 0},
    {"t[1]", "Subpatcher_3367", C::T, R::FeedbackDelay, 0}, {"m[5]", "Subpatcher_3368", C::M, R::PostGain, 0},
    {"m[4]", "Subpatcher_3369", C::M, R::Limiter, 0},       {"g[6]", "Subpatcher_3370", C::G, R::EqBand, 115},
    {"g[9]", "Subpatcher_3371", C::G, R::EqBand, 113},      {"g[11]", "Subpatcher_3372", C::G, R::EqBand, 111},
    {"m[3]", "Subpatcher_3373", C::M, R::Externaliser, 0},  {"g[7]", "Subpatcher_3374", C::G, R::EqBand, 116},
    {"g[10]", "Subpatcher_3375", C::G, R::EqBand, 112},     {"g[8]", "Subpatcher_3376", C::G, R::EqBand, 114},
    {"m[2]", "Subpatcher_3377", C::M, R::EqBand, 21},       {"g", "Subpatcher_3378", C::G, R::EqBand, 215},
    {"g[3]", "Subpatcher_3379", C::G, R::EqBand, 213},      {"g[5]", "Subpatcher_3380", C::G, R::EqBand, 211},
    {"m[1]", "Subpatcher_3381", C::M, R::EqBand, 22},       {"m", "Subpatcher_3382", C::M, R::EqBand, 23},
    {"g[1]", "Subpatcher_3383", C::G, R::EqBand, 216},      {"g[4]", "Subpatcher_3384", C::G, R::EqBand, 212},
    {"g[2]", "Subpatcher_3385", C::G, R::EqBand, 214},
};

// The whole key must match, so "t" does not find "t[1]". An unknown key gives -1, which is not a
// valid cell index, and a null key is not allowed.
int storeCellIndex(const char* key) noexcept
{
    for (int i = 0; i < kNumStoreCells; ++i)
        if (std::strcmp(kStoreCells[i].key, key) == 0)
            return i;
    return -1;
}

void writeInitialCellContents(std::array<StoreCell, kNumStoreCells>& cells)
{
    for (const CellContents& contents : kInitialContents) {
        // Every key in the contents table must also be in kStoreCells, since the index is used
        // without a test.
        StoreCell& cell = cells[static_cast<std::size_t>(storeCellIndex(contents.key))];
        for (int b = 0; b < cell.boxCount(); ++b) {
            list& box = cell.box(b);
            // Emptying the box first makes a second run replace the contents instead of appending
            // to them.
            box.length = 0;
            for (double v : contents.boxes[b])
                box.push(v);
        }
    }
}

// ---------------------------------------------------------------------------

void StoreCell::bind(Subpatcher_3392* store, const StoreCellInfo& info)
{
    // Pointers are kept to both, so the store and the table entry must outlive the cell.
    _store = store;
    _info = &info;
    _boxCount = familyBoxCount(info.family);
    for (int b = 0; b < _boxCount; ++b) {
        const auto k = static_cast<std::size_t>(b);
        // The second box of t[3] becomes "STORE/t[3]/message_obj-5". The hash of this name is the
        // object id that messages for the box must carry.
        _boxNames[k] = std::string("STORE/") + info.key + "/" + kBoxNames[b];
        _boxIds[k] = hashString(_boxNames[k].c_str());
        _boxes[k].allocate(0, kBoxCapacity, false);
    }
}

void StoreCell::assignDefaults()
{
    // Selector b equals b, so a recalled value is simply the number of its box. The boxes'
    // contents are not touched here.
    for (int b = 0; b < kMaxBoxes; ++b)
        _selectors[static_cast<std::size_t>(b)] = static_cast<double>(b);
    _lastRecall = 0.0;
    _startValue = 0.0;
}

void StoreCell::send(const list& values)
{
    // An empty box sends nothing, so the store's stage keeps the list that was sent before.
    if (values.size() != 0 && _store != nullptr)
        _store->storecell_out(*this, values);
}

void StoreCell::recall(double v)
{
    // The value is recorded even when no list goes out.
    _lastRecall = v;
    if (_info->family == C::G) {
        send(_boxes[0]);
        return;
    }
    for (int b = 0; b < _boxCount; ++b) {
        // The comparison is exact: 2 picks the third box of a T cell, while 0.5, 4 or NaN picks
        // none and nothing is sent. An M cell likewise ignores 2.
        if (_selectors[static_cast<std::size_t>(b)] == v) {
            send(_boxes[static_cast<std::size_t>(b)]);
            return;
        }
    }
}

int StoreCell::boxOf(MessageTag objectId) const noexcept
{
    for (int b = 0; b < _boxCount; ++b)
        if (_boxIds[static_cast<std::size_t>(b)] == objectId)
            return b;
    return -1;
}

void StoreCell::processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload)
{
    updateTime(time);
    // The store offers its messages to every cell, so a tag other than "listin" or an id of
    // another cell's box is normal and ends here.
    const int b = tag == kListinTag ? boxOf(objectId) : -1;
    if (b < 0)
        return;
    list& target = _boxes[static_cast<std::size_t>(b)];
    target.length = 1;
    target[0] = payload;
}

void StoreCell::processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload)
{
    updateTime(time);
    const int b = tag == kListinTag ? boxOf(objectId) : -1;
    // The list is stored without being sent.
    if (b >= 0)
        _boxes[static_cast<std::size_t>(b)] = payload;
}

void StoreCell::processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time)
{
    // The time must be set before the send, because storecell_out takes it from the cell. Unlike a
    // recall, a bang leaves _lastRecall alone.
    updateTime(time);
    const int b = tag == kListinTag ? boxOf(objectId) : -1;
    if (b >= 0)
        send(_boxes[static_cast<std::size_t>(b)]);
}

ConstCharPointer StoreCell::resolveTag(MessageTag tag) const
{
    if (tag == kListinTag)
        return "listin";
    if (tag == kListoutTag)
        return "listout";
    // A box id is the hash of its name, so the same lookup that routes messages also turns an id
    // back into text.
    const int b = boxOf(tag);
    return b >= 0 ? boxName(b) : nullptr;
}

} // namespace GRAPH
