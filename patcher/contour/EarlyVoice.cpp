/*
 * Runs one voice of a room's early reflections: one of eight input buses feeds a network of eight
 * delay taps, the taps are mixed to two signals, and each is filtered and added to eight output
 * buses through a 2 by 8 gain matrix. The gains come from a spread value, which the routing
 * section turns into an own gain and a neighbour gain, sets beside the matrix coordinates stored
 * for the voice number, and sends back to the voice three values at a time. Audio work is split
 * into a front and a back half so that a caller can run the two filters between them; the rows of
 * _signals carry the data across. The routing boxes are filled by initializeObjects, and the
 * startup bang sets the key that picks one, so a spread takes effect on the gains only after both.
 */
#include "patcher/contour/EarlyVoice.h"

#include "patcher/contour/ContourSection.h"
#include "patcher/common/PathLanes.h"
#include "runtime/SimdClones.h"

#include <algorithm>
#include <cmath>

namespace GRAPH::contour {

namespace {
constexpr MessageTag kValin = hashString("valin");
constexpr MessageTag kFormat = hashString("format");
constexpr MessageTag kListIn = hashString("listin");
constexpr MessageTag kStartupBang = hashString("startupbang");

// Position k belongs to voice k + 1. The same index serves boxes and kStoredRouting, so the names
// and the rows must stay in the same order.
constexpr const char* kStoreBoxNames[8] = {
    "CONTOUR/early/p_obj-20/p_obj-18/message_obj-30", "CONTOUR/early/p_obj-20/p_obj-18/message_obj-5",
    "CONTOUR/early/p_obj-20/p_obj-18/message_obj-7",  "CONTOUR/early/p_obj-20/p_obj-18/message_obj-6",
    "CONTOUR/early/p_obj-20/p_obj-18/message_obj-11", "CONTOUR/early/p_obj-20/p_obj-18/message_obj-10",
    "CONTOUR/early/p_obj-20/p_obj-18/message_obj-9",  "CONTOUR/early/p_obj-20/p_obj-18/message_obj-8"};
// The matrix coordinates of each voice: own bus (mix A, mix B), then the two
// neighbour pairs.
constexpr double kStoredRouting[8][8] = {{0, 0, 1, 0, 0, 3, 1, 1}, {0, 1, 1, 1, 1, 2, 0, 0}, {0, 2, 1, 2, 1, 3, 0, 1},
                                         {0, 3, 1, 3, 0, 2, 1, 0}, {0, 4, 1, 4, 0, 7, 1, 5}, {0, 5, 1, 5, 1, 6, 0, 4},
                                         {0, 6, 1, 6, 1, 7, 0, 5}, {0, 7, 1, 7, 0, 6, 1, 4}};

constexpr const char* kNumber10 = "CONTOUR/early/p_obj-20/number_obj-10";
constexpr const char* kNumber9 = "CONTOUR/early/p_obj-20/number_obj-9";
constexpr const char* kNumber23 = "CONTOUR/early/number_obj-23";
constexpr const char* kMessage18 = "CONTOUR/early/message_obj-18";
constexpr const char* kLoadbang2 = "CONTOUR/early/loadbang_obj-2";
constexpr std::uint64_t kBoxCapacity = 16;
} // namespace

// ---------------------------------------------------------------------------
// Routing store "p_obj-18"

void Subpatcher_3262::initialize()
{
    // Leaves voiceKey at 0, which matches no box, so selectAndSend sends nothing until a voice
    // number is stored there. The boxes are emptied here and filled only by initializeObjects.
    resetSection();
    voiceKey = 0.0;
    for (list& b : boxes) {
        b.length = 0;
        reserveList(b, kBoxCapacity);
    }
    _initialised = true;
}

void Subpatcher_3262::initializeObjects()
{
    for (std::size_t k = 0; k < 8; ++k)
        assignList(boxes[k], Values(kStoredRouting[k], 8));
}

// Hashes the eight names in turn and answers the first match, or -1 for an id that is not a box.
// Callers must test for -1 before they index boxes.
int Subpatcher_3262::boxIndexOf(MessageTag objectId) const noexcept
{
    for (int k = 0; k < 8; ++k)
        if (hashString(kStoreBoxNames[k]) == objectId)
            return k;
    return -1;
}

// A number replaces the whole box by a list of one value and sends nothing. When that box is sent
// later, only the first coordinate of the owner's routing changes and the others keep their
// values.
void Subpatcher_3262::processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload)
{
    updateTime(time);
    if (tag != kListIn)
        return;
    const int k = boxIndexOf(objectId);
    if (k >= 0) {
        const double v = payload;
        assignList(boxes[static_cast<std::size_t>(k)], Values(&v, 1));
    }
}

void Subpatcher_3262::processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload)
{
    updateTime(time);
    if (tag != kListIn)
        return;
    const int k = boxIndexOf(objectId);
    if (k >= 0)
        assignList(boxes[static_cast<std::size_t>(k)], valuesOf(payload));
}

// A bang sends the named box whatever voiceKey holds, so it can load the routing of another voice
// into the owner.
void Subpatcher_3262::processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time)
{
    updateTime(time);
    if (tag != kListIn)
        return;
    const int k = boxIndexOf(objectId);
    if (k >= 0 && !boxes[static_cast<std::size_t>(k)].empty())
        list_out(boxes[static_cast<std::size_t>(k)]);
}

// Turns a hash back into its name by comparing with the known ones; null means that this section
// does not know the tag.
ConstCharPointer Subpatcher_3262::resolveTag(MessageTag tag) const
{
    if (tag == hashString("listout"))
        return "listout";
    if (tag == kListIn)
        return "listin";
    const int k = boxIndexOf(tag);
    return k >= 0 ? kStoreBoxNames[k] : nullptr;
}

// Brings the owner's clock to this section's time before the list goes out, so that what follows
// in the owner and the voice is stamped with the time of the event that caused it.
void Subpatcher_3262::list_out(const list& box) noexcept
{
    if (_owner == nullptr)
        return;
    _owner->updateTime(_currentTime);
    _owner->routing_unpack_list_set(valuesOf(box));
}

// The key is cut to a whole number and matched against 1 to 8: 3.9 becomes 3 and sends boxes[2]. A
// key of 0, 9 or NaN matches nothing, and the routing stays as it was.
void Subpatcher_3262::selectAndSend() noexcept
{
    const double k = std::trunc(voiceKey);
    for (int s = 1; s <= 8; ++s) {
        if (static_cast<double>(s) == k) {
            const list& box = boxes[static_cast<std::size_t>(s - 1)];
            if (!box.empty())
                list_out(box);
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Routing and gains "p_obj-20"

void Subpatcher_3271::initialize()
{
    resetSection();
    _routing.fill(0.0);
    _number10 = _number9 = 0.0;
    _format10 = _format9 = 6;
    // list_out drops its list while there is no owner, so the link is made before the store is
    // initialised.
    _pobj18.setOwner(this);
    initializeChild(_pobj18);
    _initialised = true;
}

void Subpatcher_3271::initializeObjects()
{
    _pobj18.initializeObjects();
    _format10 = _format9 = 6;
}

void Subpatcher_3271::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    prepareSection(sampleRate, maxBlockSize, force);
    _pobj18.prepareToProcess(sampleRate, maxBlockSize, force);
}

void Subpatcher_3271::process(const SampleValue* const*, Index, SampleValue* const*, Index, Index frames)
{
    beginBlock(frames);
    _pobj18.process(nullptr, 0, nullptr, 0, frames);
    endBlock();
}

// Like process, but the block starts at a time given by the caller, and the store only has its
// time moved on instead of running a process call of its own.
void Subpatcher_3271::processAt(Index frames, MillisecondTime engineNow) noexcept
{
    beginBlockAt(frames, engineNow);
    _pobj18.timeBlock(frames, _currentTime); // the store keeps time only
    endBlock();
}

// The two number boxes take a value or a format here without touching _routing; the gains change
// only through own_share_set. The message then goes on to the store in any case, which checks the
// id itself.
void Subpatcher_3271::processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload)
{
    updateTime(time);
    if (tag == kValin) {
        if (objectId == hashString(kNumber10))
            _number10 = numberBoxValue(payload, _format10);
        else if (objectId == hashString(kNumber9))
            _number9 = numberBoxValue(payload, _format9);
    } else if (tag == kFormat) {
        if (objectId == hashString(kNumber10))
            _format10 = numberBoxFormat(payload);
        else if (objectId == hashString(kNumber9))
            _format9 = numberBoxFormat(payload);
    }
    _pobj18.processNumMessage(tag, objectId, time, payload);
}

void Subpatcher_3271::processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload)
{
    updateTime(time);
    _pobj18.processListMessage(tag, objectId, time, payload);
}

void Subpatcher_3271::processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time)
{
    updateTime(time);
    _pobj18.processBangMessage(tag, objectId, time);
}

void Subpatcher_3271::processDataViewUpdate(DataRefIndex index, MillisecondTime time)
{
    _pobj18.processDataViewUpdate(index, time);
}

ConstCharPointer Subpatcher_3271::resolveTag(MessageTag tag) const
{
    for (const char* t : {"setup", "valin", "format", kNumber10, kNumber9, "valout"})
        if (hashString(t) == tag)
            return t;
    return _pobj18.resolveTag(tag);
}

// Only the store's state is passed on, under "__sps" and then "p_obj-18". setPreset must follow
// the same path to find it.
void Subpatcher_3271::getPreset(PatcherStateInterface& state)
{
    updateTime(engineTime());
    _pobj18.getPreset(state.getSubState("__sps").getSubState("p_obj-18"));
}

void Subpatcher_3271::setPreset(MillisecondTime time, PatcherStateInterface& state)
{
    _pobj18.setPreset(time, state.getSubState("__sps").getSubState("p_obj-18"));
}

// Square roots keep the power constant: own² + neighbour² = 1 for u from 0 to 1. With u = 0.64 the
// own gain is 0.8 and the neighbour gain 0.6. Outside that range one root is of a negative number,
// and finiteOrZero turns the NaN into 0.
void Subpatcher_3271::own_share_set(double u) noexcept
{
    const double neighbour = finiteOrZero(std::pow(1.0 - u, 0.5)) * 1.0;
    _number9 = numberBoxValue(neighbour, _format9);
    // Slots 8 and 11 are the gains of the two neighbour cells, slots 2 and 5 those of the voice's
    // own bus. They take the exact values, not the ones formatted for the number boxes.
    _routing[11] = neighbour;
    _routing[8] = neighbour;
    const double own = finiteOrZero(std::pow(u, 0.5)) * 1.0;
    _number10 = numberBoxValue(own, _format10);
    _routing[5] = own;
    _routing[2] = own;
    _pobj18.updateTime(_currentTime);
    // Must come after all four gains are written: sending the coordinates is what passes the whole
    // routing on to the matrix.
    _pobj18.selectAndSend();
}

// Spreads up to eight coordinates over the slots that are not gains, leaving 2, 5, 8 and 11 alone.
// The first row of kStoredRouting gives (0, 0, own), (1, 0, own), (0, 3, neighbour), (1, 1,
// neighbour). A shorter list leaves the remaining coordinates as they were.
void Subpatcher_3271::routing_unpack_list_set(Values l) noexcept
{
    static constexpr std::size_t kTo[8] = {0, 1, 3, 4, 6, 7, 9, 10};
    for (std::size_t i = 8; i >= 2; --i)
        if (l.size() >= i)
            _routing[kTo[i - 1]] = l[i - 1];
    // The first value goes in last because it sets off the sending; by then the other coordinates
    // are in place. An empty list sends nothing.
    if (!l.empty()) {
        _routing[0] = l[0];
        zl_iter_list_set(Values(_routing.data(), _routing.size()));
    }
}

// Cuts the list into triplets of mix, bus and gain, so twelve values make four matrix messages. A
// length that is not a multiple of three ends in a shorter piece, whose absent entries
// early_matrix_list_set replaces by defaults.
void Subpatcher_3271::zl_iter_list_set(Values r) noexcept
{
    constexpr std::size_t kChunk = 3;
    std::size_t start = 0;
    while (start < r.size()) {
        const std::size_t n = std::min(kChunk, r.size() - start);
        if (_voice != nullptr) {
            _voice->updateTime(_currentTime);
            _voice->early_matrix_list_set(r.subspan(start, n));
        }
        start += n;
    }
}

// ---------------------------------------------------------------------------
// Early voice

Subpatcher_3303::Subpatcher_3303() noexcept { _pobj20.setVoice(this); }

// Every nested section is listed by hand, so a new one must be added here to get the number.
// loadbang_obj_2_bang later reads the number for the bus selector and the routing key.
void Subpatcher_3303::setVoiceNumber(std::uint64_t n) noexcept
{
    for (Section* s :
         std::initializer_list<Section*>{this, &_pobj20, &_pobj20.store(), &_pobj28, &_pobj28.designer(),
                                         &_pobj28.control(), &_pobj29, &_pobj29.distributor(), &_pobj29.delayTimes()})
        s->voiceNumber = n;
}

void Subpatcher_3303::initialize()
{
    resetSection();
    _message18.length = 0;
    reserveList(_message18, kBoxCapacity);
    _lastSpread.length = 0;
    reserveList(_lastSpread, kBoxCapacity);
    _lastMatrix.length = 0;
    reserveList(_lastMatrix, kBoxCapacity);
    _inverterLeft = 0.0;
    // The value the spread is subtracted from: number_obj_23_value_set computes the own share as 1
    // - spread.
    _inverterRight = 1.0;
    _ownShare = 0.0;
    _number23 = 0.0;
    _format23 = 6;
    _rampTime = 0.0;
    _rampLength = 0.0;
    _selector = 1.0;
    _current.fill(0.0);
    _increment.fill(0.0);
    _target.fill(0.0);
    // The voice starts muted, and processFront answers false until something clears the flag.
    muteFlag = 1;
    initializeChild(_pobj20);
    initializeChild(_pobj28);
    initializeChild(_pobj29);
    _initialised = true;
}

void Subpatcher_3303::initializeObjects()
{
    // A starting content only: each matrix message that reaches early_matrix_list_set overwrites
    // this box.
    const double box18[3] = {1.0, 4.0, 0.707107};
    assignList(_message18, Values(box18, 3));
    // Milliseconds to samples: 10 ms at 48000 Hz would give 480. With a length of 0 a new gain is
    // taken at once, without a ramp.
    _rampLength = _sampleRate * _rampTime * 0.001;
    _format23 = 6;
    _pobj20.initializeObjects();
    _pobj29.initializeObjects();
}

void Subpatcher_3303::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    prepareSection(sampleRate, maxBlockSize, force);
    // Rows 1 to 8 hold the taps and rows 9 and 10 the two filtered mixes.
    _signals.resize(11, static_cast<std::size_t>(maxBlockSize));
    _pobj20.prepareToProcess(sampleRate, maxBlockSize, force);
    _pobj28.prepareToProcess(sampleRate, maxBlockSize, force);
    _pobj29.prepareToProcess(sampleRate, maxBlockSize, force);
}

void Subpatcher_3303::clearSignals() noexcept
{
    // The voice's own blocks are rewritten in every block before they are read.
    _pobj29.clearSignals();
    _pobj28.clearSignals();
}

namespace {

#define QVL_WIDE_CLONES QVL_SIMD_CLONES("avx2", "default")

// o_j[n] += (0 + ga_j a[n]) + gb_j b[n] for the count outputs j, the mixes read once.
template <SimdPath Path>
[[gnu::always_inline]] inline void addTwoMixesBody(const double* ga, const double* a, const double* gb, const double* b,
                                                   double* const* o, int count, Index frames)
{
    using Lanes = typename PathLanes<Path>::Doubles;
    constexpr Index lanes = PathLanes<Path>::count;
    // Starting the sum at +0 turns a product of -0 into +0, just as y = 0.0 does in the loop for
    // the remaining samples.
    const Lanes zero = {};
    Index n = 0;
    for (; n + lanes <= frames; n += lanes) {
        Lanes x, z, y;
        __builtin_memcpy(&x, a + n, sizeof x);
        __builtin_memcpy(&z, b + n, sizeof z);
        for (int j = 0; j < count; ++j) {
            Lanes out;
            __builtin_memcpy(&out, o[j] + n, sizeof out);
            y = zero + ga[j] * x;
            y = y + gb[j] * z;
            out = out + y;
            __builtin_memcpy(o[j] + n, &out, sizeof out);
        }
    }
    // Takes the samples that do not fill a lane group: with 4 lanes and 50 frames, 48 are done
    // above and 2 here, with the additions in the same order.
    for (; n < frames; ++n)
        for (int j = 0; j < count; ++j) {
            double y = 0.0;
            y += ga[j] * a[n];
            y += gb[j] * b[n];
            o[j][n] += y;
        }
}

QVL_SIMD_KERNEL(addTwoMixes,
                (const double* ga, const double* a, const double* gb, const double* b, double* const* o, int count,
                 Index frames),
                (ga, a, gb, b, o, count, frames))

// Whether every sample of two blocks is finite: an infinity or a NaN has every
// exponent bit set, and adding one there carries into the sign bit.
QVL_WIDE_CLONES
bool bothFinite(const double* __restrict a, const double* __restrict b, Index frames) noexcept
{
    // For 1.0 the exponent field 0x3ff becomes 0x400 and the sign bit stays clear; the largest
    // finite field, 0x7fe, becomes 0x7ff, also clear. Only 0x7ff carries into bit 63. The OR
    // gathers both blocks without a branch, so one test at the end is enough.
    constexpr std::uint64_t exponent = 0x7ff0000000000000ull, exponentOne = 0x0010000000000000ull;
    std::uint64_t flags = 0;
    for (Index n = 0; n < frames; ++n) {
        std::uint64_t u, v;
        __builtin_memcpy(&u, a + n, sizeof u);
        __builtin_memcpy(&v, b + n, sizeof v);
        flags |= ((u & exponent) + exponentOne) | ((v & exponent) + exponentOne);
    }
    return (flags >> 63) == 0;
}

// o[n] += t[n]
QVL_WIDE_CLONES
void addTap(const double* __restrict t, double* __restrict o, Index frames) noexcept
{
    for (Index n = 0; n < frames; ++n)
        o[n] += t[n];
}

} // namespace

// A muted voice adds nothing to the outputs. Otherwise the two mixes go through their filters into
// rows 9 and 10, which processBack reads, so the three steps must keep this order.
void Subpatcher_3303::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                              Index numOutputs, Index frames)
{
    const double* mixes[2];
    double* filtered[2];
    Biquad* sections[2];
    if (!processFront(inputs, numInputs, frames, mixes, filtered, sections))
        return;
    biquad_bank_perform(mixes, filtered, sections, 2, frames);
    processBack(outputs, numOutputs, frames);
}

// Hands out the filter inputs, the filter outputs and the filter states, so a caller can run the
// filters itself before it calls processBack or processBackHeld. On false the three arrays are not
// set and the filter and back half must be skipped. With busTaps given, the taps are already added
// to those buses on return.
bool Subpatcher_3303::processFront(const SampleValue* const* inputs, Index numInputs, Index frames,
                                   const double* (&mixes)[2], double* (&filtered)[2], Biquad* (&sections)[2],
                                   double* const* busTaps) noexcept
{
    Front front;
    if (!frontStart(inputs, numInputs, frames, busTaps, front))
        return false;
    // With the delays held, the taps go straight into the buses and the mixes.
    const bool mixed = busTaps != nullptr && _pobj29.processMixed(front.selected, front.taps, frames);
    frontEnd(front, mixed, frames, mixes, filtered, sections, busTaps);
    return true;
}

bool Subpatcher_3303::frontStart(const SampleValue* const* inputs, Index numInputs, Index frames,
                                 double* const* busTaps, Front& front) noexcept
{
    beginBlock(frames);
    if (muteFlag != 0)
        return false;
    _pobj20.processAt(frames, _currentTime);

    // Bus selector: input k for k <= choice < k + 1.
    const double c = _selector;
    front.selected = _zero.data();
    for (Index k = 1; k <= 8; ++k)
        if (static_cast<double>(k) <= c && c < static_cast<double>(k + 1))
            front.selected = inputOr(inputs, numInputs, k - 1);
    // front.taps is filled only when buses are given, and processFront tests the same pointer
    // before it uses it.
    if (busTaps != nullptr) {
        const Subpatcher_3272::MixTarget t = _pobj28.mixFrontTarget(frames);
        front.taps = {busTaps, t.weightA, t.weightB, t.mixA, t.mixB};
    }
    return true;
}

// Either route ends with two mixes ready for the filters. The mixed route leaves rows 1 to 8
// unwritten, so processBack must not be asked to add the taps after it.
void Subpatcher_3303::frontEnd(const Front& front, bool mixed, Index frames, const double* (&mixes)[2],
                               double* (&filtered)[2], Biquad* (&sections)[2], double* const* busTaps) noexcept
{
    if (mixed) {
        mixes[0] = front.taps.mixA;
        mixes[1] = front.taps.mixB;
    } else {
        double* taps[8];
        for (std::size_t k = 0; k < 8; ++k)
            taps[k] = _signals[1 + k];
        // Both network inputs get the same selected bus.
        const double* networkIn[2] = {front.selected, front.selected};
        _pobj29.process(networkIn, 2, taps, 8, frames);

        const double* stageIn[8];
        for (std::size_t k = 0; k < 8; ++k)
            stageIn[k] = taps[k];
        _pobj28.mixFront(stageIn, 8, frames, mixes);
        // processMixed would have added the taps to the buses; on this route they are added from
        // their blocks, after the mixes are formed.
        for (std::size_t k = 0; busTaps != nullptr && k < 8; ++k)
            addTap(taps[k], busTaps[k], frames);
    }
    filtered[0] = _signals[9];
    filtered[1] = _signals[10];
    sections[0] = &_pobj28.sectionA();
    sections[1] = &_pobj28.sectionB();
}

// Adds to the outputs and never overwrites them, so several voices can share buses. Outputs 0 to 7
// take the matrix and outputs 8 to 15 the plain taps. addTaps must be false when the front half
// was given busTaps, or the taps would count twice or come from stale rows.
void Subpatcher_3303::processBack(SampleValue* const* outputs, Index numOutputs, Index frames, bool addTaps) noexcept
{
    _pobj28.mixBack(frames);
    const double* mixA = _signals[9];
    const double* mixB = _signals[10];
    double* out[16];
    for (Index j = 0; j < 16; ++j)
        out[j] = outputOr(outputs, numOutputs, j);
    if (gainsHeld()) {
        // No cell moves: every gain sits at its target for the whole block.
        _current = _target;
        // A pair of zero gains adds +0: nothing, while both mixes are finite (the
        // room's buses start at +0, and no sum turns them to -0).
        const bool finite = bothFinite(mixA, mixB, frames);
        double ga[8], gb[8];
        double* to[8];
        int count = 0;
        for (std::size_t j = 0; j < 8; ++j)
            if (!(finite && _current[j] == 0.0 && _current[8 + j] == 0.0)) {
                // Packs the cells still in use together, so that ga, gb and to share one index and
                // the kernel runs over count outputs only.
                ga[count] = _current[j];
                gb[count] = _current[8 + j];
                to[count++] = out[j];
            }
        // Outputs that share memory take their additions one after the other.
        bool apart = true;
        // Two blocks are apart when one ends at or before the start of the other; a single
        // overlapping pair sends all outputs down the one-by-one route.
        for (int j = 0; j < count; ++j)
            for (int k = 0; k < j; ++k)
                apart = apart && (to[j] + frames <= to[k] || to[k] + frames <= to[j]);
        if (apart)
            addTwoMixes(ga, mixA, gb, mixB, to, count, frames);
        else
            for (int j = 0; j < count; ++j)
                addTwoMixes(ga + j, mixA, gb + j, mixB, to + j, 1, frames);
    } else {
        for (Index n = 0; n < frames; ++n) {
            for (std::size_t j = 0; j < 8; ++j) {
                double y = 0.0;
                for (std::size_t cell : {j, 8 + j}) {
                    // The step comes before the gain is used: a ramp from 0 to 1 over 4 samples
                    // gives 0.25, 0.5, 0.75, 1. At or past the target the gain is set to it
                    // exactly, which removes rounding error, and the increment is zeroed so that
                    // gainsHeld can answer true for later blocks.
                    double cur = _current[cell] + _increment[cell];
                    const double inc = _increment[cell];
                    if ((inc > 0.0 && cur >= _target[cell]) || (inc < 0.0 && cur <= _target[cell]) || inc == 0.0) {
                        cur = _target[cell];
                        _increment[cell] = 0.0;
                    }
                    _current[cell] = cur;
                    y += cur * (cell < 8 ? mixA[n] : mixB[n]);
                }
                out[j][n] += y;
            }
        }
    }
    for (std::size_t k = 0; addTaps && k < 8; ++k)
        addTap(_signals[1 + k], out[8 + k], frames);
    endBlock();
}

bool Subpatcher_3303::gainsHeld() const noexcept
{
    for (double inc : _increment)
        if (inc != 0.0)
            return false;
    return true;
}

// The back half without any output: it gives the caller the two mixes and their gains to add
// itself. It jumps every gain to its target, so it may only be called when gainsHeld answers true;
// a running ramp would be cut short. The taps are not added here either.
void Subpatcher_3303::processBackHeld(Index frames, HeldMixes& mixes) noexcept
{
    _pobj28.mixBack(frames);
    mixes.a = _signals[9];
    mixes.b = _signals[10];
    _current = _target;
    const bool finite = bothFinite(mixes.a, mixes.b, frames);
    for (std::size_t j = 0; j < 8; ++j) {
        mixes.ga[j] = _current[j];
        mixes.gb[j] = _current[8 + j];
        // Marks an output whose addition would be +0 throughout, under the same condition as in
        // processBack.
        mixes.skip[j] = finite && _current[j] == 0.0 && _current[8 + j] == 0.0;
    }
    endBlock();
}

void Subpatcher_3303::processClockEvent(MillisecondTime time, ClockId clock, bool, ParameterValue)
{
    updateTime(time);
    if (clock == kStartupClock)
        loadbang_obj_2_bang();
}

// Handles the voice's own boxes, then passes every message to the three sections, whether or not
// it matched here; each section has to pick out its own ids.
void Subpatcher_3303::processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload)
{
    updateTime(time);
    if (tag == kValin && objectId == hashString(kNumber23)) {
        number_obj_23_value_set(payload);
    } else if (tag == kFormat && objectId == hashString(kNumber23)) {
        _format23 = numberBoxFormat(payload);
    } else if (tag == kListIn && objectId == hashString(kMessage18)) {
        const double v = payload;
        assignList(_message18, Values(&v, 1));
    }
    _pobj20.processNumMessage(tag, objectId, time, payload);
    _pobj28.processNumMessage(tag, objectId, time, payload);
    _pobj29.processNumMessage(tag, objectId, time, payload);
}

void Subpatcher_3303::processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload)
{
    updateTime(time);
    if (tag == kListIn && objectId == hashString(kMessage18))
        assignList(_message18, valuesOf(payload));
    _pobj20.processListMessage(tag, objectId, time, payload);
    _pobj28.processListMessage(tag, objectId, time, payload);
    _pobj29.processListMessage(tag, objectId, time, payload);
}

void Subpatcher_3303::processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time)
{
    updateTime(time);
    if (tag == kStartupBang && objectId == hashString(kLoadbang2))
        loadbang_obj_2_bang();
    _pobj20.processBangMessage(tag, objectId, time);
    _pobj28.processBangMessage(tag, objectId, time);
    _pobj29.processBangMessage(tag, objectId, time);
}

void Subpatcher_3303::processDataViewUpdate(DataRefIndex index, MillisecondTime time)
{
    _pobj20.processDataViewUpdate(index, time);
    _pobj28.processDataViewUpdate(index, time);
    _pobj29.processDataViewUpdate(index, time);
}

// The voice's own names are tried first, then the sections in turn, and the first match wins.
ConstCharPointer Subpatcher_3303::resolveTag(MessageTag tag) const
{
    for (const char* t :
         {"setup", "valin", kLoadbang2, "format", "listout", "listin", kMessage18, "valout", kNumber23, "startupbang"})
        if (hashString(t) == tag)
            return t;
    if (ConstCharPointer t = _pobj20.resolveTag(tag))
        return t;
    if (ConstCharPointer t = _pobj28.resolveTag(tag))
        return t;
    return _pobj29.resolveTag(tag);
}

void Subpatcher_3303::getPreset(PatcherStateInterface& state)
{
    updateTime(engineTime());
    auto& sps = state.getSubState("__sps");
    _pobj20.getPreset(sps.getSubState("p_obj-20"));
    _pobj28.getPreset(sps.getSubState("p_obj-28"));
    _pobj29.getPreset(sps.getSubState("p_obj-29"));
}

void Subpatcher_3303::setPreset(MillisecondTime time, PatcherStateInterface& state)
{
    auto& sps = state.getSubState("__sps");
    _pobj20.setPreset(time, sps.getSubState("p_obj-20"));
    _pobj28.setPreset(time, sps.getSubState("p_obj-28"));
    _pobj29.setPreset(time, sps.getSubState("p_obj-29"));
}

// Keeps the whole list but uses only its first value. An empty list counts as spread 0: own gain
// 1, neighbour gain 0.
void Subpatcher_3303::spreadListIn(const list& spread) noexcept
{
    assignList(_lastSpread, valuesOf(spread));
    number_obj_23_value_set(spread.empty() ? 0.0 : spread.data()[0]);
}

// A spread of 0.36, if the box format leaves it unchanged, gives an own share of 0.64.
// own_share_set then runs the whole chain at once, so the new targets are in the matrix before
// this method returns.
void Subpatcher_3303::number_obj_23_value_set(double v) noexcept
{
    v = numberBoxValue(v, _format23);
    _number23 = v;
    _inverterLeft = v;
    _ownShare = _inverterRight - v;
    _pobj20.updateTime(_currentTime);
    _pobj20.own_share_set(_ownShare);
}

// Sets one cell's target and the step towards it from the gain it has now, so a message during a
// ramp bends it without a jump. A message without mix or bus, or with a negative one, changes no
// cell; a negative gain becomes 0.
void Subpatcher_3303::early_matrix_list_set(Values m) noexcept
{
    assignList(_lastMatrix, m);
    const double in = m.size() > 0 ? m[0] : -1.0;
    const double out = m.size() > 1 ? m[1] : -1.0;
    const double gain = m.size() > 2 ? m[2] : 0.0;
    if (in >= 0.0 && out >= 0.0) {
        const std::size_t i = static_cast<std::size_t>(std::min(in, 1.0));
        const std::size_t o = static_cast<std::size_t>(std::min(out, 7.0));
        // Cells 0 to 7 belong to mix A and 8 to 15 to mix B. Mix 1 and bus 3 give cell 11; the
        // clamps above keep the index at 15 or below.
        const std::size_t cell = i * 8 + o;
        _target[cell] = std::max(0.0, gain);
        _increment[cell] = _rampLength != 0.0 ? (_target[cell] - _current[cell]) / _rampLength : 0.0;
    }
    assignList(_message18, m);
}

// Sends the root the pair of voice number and 0, then points the selector and the routing key at
// this voice. Voice 3 thus hears input index 2 and uses the third stored routing. It only stores
// the key: the gains follow with the next spread.
void Subpatcher_3303::loadbang_obj_2_bang() noexcept
{
    if (_root != nullptr) {
        const double message[2] = {static_cast<double>(voiceNumber), 0.0};
        _root->updateTime(_currentTime);
        _root->early_mute_set(Values(message, 2));
    }
    _selector = static_cast<double>(voiceNumber);
    _pobj20.updateTime(_currentTime);
    _pobj20.store().updateTime(_pobj20.currentTime());
    _pobj20.store().voiceKey = static_cast<double>(voiceNumber);
}

} // namespace GRAPH::contour
