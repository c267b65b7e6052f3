// The top level's two inports: head tracking through its gate, 1 ms rate limiter and
// change detector into the rotation, and the source directions through routing,
// "uzi", "add" and the rotation matrix into the signal matrix.
#include "patcher/core/MainPatcher.h"

#include "patcher/core/CoreMath.h"
#include "patcher/core/SourceDirections.h"

#include <algorithm>
#include <cmath>

namespace GRAPH {

using namespace core;

// ---------------------------------------------------------------------------
// Head tracking: gate, 1 ms rate limiter, change detector

void mainpatcher<EXTERNALENGINE>::startRateLimitInterval()
{
    // An interval of zero or less turns the limiter off: the state stays 0 and each value goes
    // straight on. States are 0 idle, 1 waiting with nothing held, 2 a number held, 3 a list held,
    // 4 a bang held.
    if (_htInterval > 0.0) {
        _htState = 1;
        engine().scheduleClockEvent(this, kHeadTrackingRateLimitClock, _currentTime + _htInterval);
    }
}

void mainpatcher<EXTERNALENGINE>::headtrackingListIn(const list& angles)
{
    // The gate opens only at exactly 1.0. A list with a non-finite item is dropped whole, so the
    // last good angles stay in force.
    if (_htGate != 1.0 || !isFiniteList(angles))
        return;
    headtrackingLimiterListIn(angles);
}

// Entry behind the gate. headTrackerValueSet also calls it directly, when the gate has just
// closed.
void mainpatcher<EXTERNALENGINE>::headtrackingLimiterListIn(const list& angles)
{
    // While an interval runs, the newest input replaces the one held: a list followed by a number
    // leaves state 2, so the number is what waits.
    if (_htState != 0) {
        copyInto(angles, _htPendingList);
        _htState = 3;
        return;
    }
    headtrackingListSet(angles);
    startRateLimitInterval();
}

void mainpatcher<EXTERNALENGINE>::headtrackingNumberIn(double value)
{
    if (_htGate != 1.0 || !std::isfinite(value))
        return;
    if (_htState != 0) {
        _htPendingNumber = value;
        _htState = 2;
        return;
    }
    setOneItem(_htOneItem, value);
    // Passing false keeps the number out of _htCurrent1. After the list [10, 20, 30] and the
    // number 5, a bang therefore offers [10, 20, 30] again.
    headtrackingListSet(_htOneItem, false);
    startRateLimitInterval();
}

void mainpatcher<EXTERNALENGINE>::headtrackingBangIn()
{
    if (_htGate != 1.0)
        return;
    if (_htState != 0) {
        _htState = 4;
        return;
    }
    // headtrackingListSet writes its argument into _htCurrent1, so the list is handed over through
    // _scratch rather than as source and destination at once.
    copyInto(_htCurrent1, _scratch);
    headtrackingListSet(_scratch);
    startRateLimitInterval();
}

// The number form leaves the first copy (the one a bang offers again) untouched.
void mainpatcher<EXTERNALENGINE>::headtrackingListSet(const list& angles, bool writeFirstCopy)
{
    if (writeFirstCopy)
        copyInto(angles, _htCurrent1);
    copyInto(angles, _htCurrent2);
    // Change detector: sizes first, then items compared exactly, stopping at the first difference.
    // [10, 0, 0] sent twice rotates once, while [10, 0, 0.1] after it rotates again.
    bool same = angles.size() == _htPrevious.size();
    for (std::uint64_t i = 0; same && i < angles.size(); ++i)
        same = angles.data()[i] == _htPrevious.data()[i];
    copyInto(angles, _htPrevious);
    if (!same)
        headtrackingToRotation(angles);
}

void mainpatcher<EXTERNALENGINE>::headtrackingToRotation(const list& angles)
{
    copyInto(angles, _htRotation1);
    copyInto(angles, _htRotation2);
    _matrixrot.updateTime(_currentTime);
    copyInto(angles, _matrixrot.box);
    // The angles must be stored before the recompute, which reads them from currentAngles.
    copyInto(angles, _matrixrot.currentAngles);
    matrixrotRecompute();
}

// ---------------------------------------------------------------------------
// Source directions

void mainpatcher<EXTERNALENGINE>::positionsIn(const list& positions)
{
    // A list that is empty, odd in length, longer than 32 pairs or not finite would
    // misalign the renderer's lists or overrun its 40 inputs: it is not taken, and
    // the previous directions stay.
    if (!isValidPositionsList(positions))
        return;
    // Both copies are refreshed before anything is sent on, because positionsBang and
    // addRoomElevationsSet later rebuild from _currentPositions without a new list.
    copyInto(positions, _lastPositions);
    copyInto(positions, _currentPositions);
    routingPositionsSet(_currentPositions);
    uziPositionsSet(_lastPositions);
    addPositionsSet(_lastPositions);
}

void mainpatcher<EXTERNALENGINE>::positionsBang()
{
    routingPositionsSet(_currentPositions);
    // uziPositionsSet copies its argument into _uzi.positions, so the stored list takes a detour
    // through _scratch.
    copyInto(_uzi.positions, _scratch);
    uziPositionsSet(_scratch);
    _add.updateTime(_currentTime);
    // An empty box leaves the room list of the last run in place.
    if (_add.box.size() != 0)
        copyInto(_add.box, _add.output);
    concatInto(_add.currentPositions, _add.output, _add.combined);
    updateTime(_add.currentTime());
    matrixrotPositionsSet(_add.combined);
}

void mainpatcher<EXTERNALENGINE>::routingPositionsSet(const list& positions)
{
    _routing.updateTime(_currentTime);
    // Two values make one source, so 10 values give 5. With no whole pair the method leaves the
    // existing ear pairs alone.
    const double count = std::trunc(static_cast<double>(positions.size()) / 2.0);
    if (count <= 0.0)
        return;
    if (_routing.box.size() != 0)
        copyInto(_routing.box, _routing.output);
    buildEarPairs(static_cast<std::uint64_t>(count), _routing.output, _routing.earPairs);
    removeListSet(_routing.earPairs);
}

void mainpatcher<EXTERNALENGINE>::uziPositionsSet(const list& positions)
{
    _uzi.updateTime(_currentTime);
    copyInto(positions, _uzi.positions);
    // This may be fractional; matrixRoute truncates it.
    _uzi.sourceCount = static_cast<double>(positions.size()) / _uzi.valuesPerSource;
    matrixRoute(_uzi.sourceCount);
    _contour.updateTime(_currentTime);
    _contour.positionsIn(positions);
}

void mainpatcher<EXTERNALENGINE>::matrixRoute(double sourceCount)
{
    const int n = static_cast<int>(std::trunc(sourceCount));
    // Clearing all cells first removes the routes of an earlier, different source count.
    for (int i = 0; i < SignalMatrix::kSize; ++i)
        for (int j = 0; j < SignalMatrix::kSize; ++j)
            _matrix.setCell(i, j, 0.0);
    // Room sources start at row 32 and land right behind the n directions, in the order in which
    // "add" joins its lists. With n = 5, cells (0,0) to (4,4) and (32,5), (33,6) and so on become
    // 1. The limit of 32 pairs in positionsIn keeps n from running into the room rows.
    for (int k = 0; k < static_cast<int>(kRoomSources); ++k)
        _matrix.setCell(32 + k, n + k, 1.0);
    for (int m = 0; m < n; ++m)
        _matrix.setCell(m, m, 1.0);
}

void mainpatcher<EXTERNALENGINE>::addPositionsSet(const list& positions)
{
    _add.updateTime(_currentTime);
    copyInto(positions, _add.lastPositions);
    // currentPositions keeps the last non-empty list, so an empty one still sends the earlier
    // directions on, together with the room list.
    if (positions.size() != 0)
        copyInto(positions, _add.currentPositions);
    if (_add.box.size() != 0)
        copyInto(_add.box, _add.output);
    concatInto(_add.currentPositions, _add.output, _add.combined);
    updateTime(_add.currentTime());
    matrixrotPositionsSet(_add.combined);
}

// The list store's "t" cell: [upper, lower] ring elevations of the room sources,
// written into the room template of "add"; the room list follows the template and
// the directions are sent again with them.
void mainpatcher<EXTERNALENGINE>::addRoomElevationsSet(MillisecondTime time, const list& elevations)
{
    if (elevations.size() == 0)
        return;
    updateTime(time);
    _add.updateTime(time);
    applyRingElevations(_add.roomTemplate, elevations);
    copyInto(_add.roomTemplate, _add.box);
    if (_add.box.size() != 0)
        copyInto(_add.box, _add.output);
    concatInto(_add.currentPositions, _add.output, _add.combined);
    updateTime(_add.currentTime());
    matrixrotPositionsSet(_add.combined);
    // Routing keeps its own output list, so the ear pairs are rebuilt too, from the unchanged
    // directions.
    routingPositionsSet(_currentPositions);
}

void mainpatcher<EXTERNALENGINE>::matrixrotPositionsSet(const list& combined)
{
    _matrixrot.updateTime(_currentTime);
    copyInto(combined, _matrixrot.lastCombined);
    // Kept for matrixrotRecompute, which must have directions to turn even if the latest list was
    // empty.
    if (combined.size() != 0)
        copyInto(combined, _matrixrot.lastNonEmptyCombined);
    copyInto(_matrixrot.currentAngles, _matrixrot.rotationAngles);
    rotateSources(combined, _matrixrot.rotationAngles, _matrixrot.orientation, _matrixrot.rotated);
    remove1ListSet(_matrixrot.rotated);
}

// Lets new head angles or a new orientation turn the stored directions without the sources being
// sent again.
void mainpatcher<EXTERNALENGINE>::matrixrotRecompute() { matrixrotPositionsSet(_matrixrot.lastNonEmptyCombined); }

void mainpatcher<EXTERNALENGINE>::removeListSet(const list& earPairs)
{
    _remove.updateTime(_currentTime);
    // number63ValueSet passes lastList itself when only the contour changed; the address test
    // avoids copying the list onto itself.
    if (&earPairs != &_remove.lastList)
        copyInto(earPairs, _remove.lastList);
    _tovik.updateTime(_currentTime);
    // The tail is dropped from a copy while lastList stays complete, so a later, smaller drop
    // count can bring entries back.
    dropTail(_remove.lastList, _remove.dropCount(), _tovik.earPairList);
}

void mainpatcher<EXTERNALENGINE>::remove1ListSet(const list& directions)
{
    _remove1.updateTime(_currentTime);
    if (&directions != &_remove1.lastList)
        copyInto(directions, _remove1.lastList);
    _tovik.updateTime(_currentTime);
    // Same scheme as removeListSet, for the directions. Both lists feed _tovik, and
    // number63ValueSet refreshes the two together so that they follow the same contour value.
    dropTail(_remove1.lastList, _remove1.dropCount(), _tovik.directionList);
}

void mainpatcher<EXTERNALENGINE>::loadbangBang()
{
    // The stored start directions pass the same validity check as any other list.
    if (_message247.size() != 0)
        positionsIn(_message247);
}

void mainpatcher<EXTERNALENGINE>::loadmessBang()
{
    // Only the first item counts; an empty message starts the store with 0.
    number25ValueSet(_loadmess67.size() != 0 ? _loadmess67.data()[0] : 0.0);
}

} // namespace GRAPH
