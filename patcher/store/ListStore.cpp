/*
 * Recalls stored settings lists, hands them to the other sections and ramps the gate that opens
 * and closes the room. A "Contour" or "Mode" value goes to the cells, which answer through
 * storecell_out; there the list is copied into the cell's output stage and passed to the matching
 * receiver. Toggles feed two ramps, whose timed values come back as clock events. Cells, stages
 * and kStoreCells share one index. Before a recall, time passes from the parent to the store and
 * on to the cell, because receivers are given the cell's time.
 */
#include "patcher/store/ListStore.h"

namespace GRAPH {

namespace {

const MessageTag kValinTag = hashString("valin");
const MessageTag kListinTag = hashString("listin");
const MessageTag kStartupbangTag = hashString("startupbang");

// Texts that resolveTag can answer for the section itself. A tag or id hashed in this file needs
// its text here too, or it resolves to null unless a cell knows it.
const char* const kOwnTags[] = {"valin",
                                "valout",
                                "listin",
                                "listout",
                                "startupbang",
                                "STORE/loadmess_obj-204",
                                "STORE/loadmess_obj-86",
                                "STORE/toggle_obj-28",
                                "STORE/toggle_obj-97",
                                "STORE/message_obj-27",
                                "STORE/message_obj-88"};

const MessageTag kLoadmess204 = hashString("STORE/loadmess_obj-204");
const MessageTag kLoadmess86 = hashString("STORE/loadmess_obj-86");
const MessageTag kToggle28 = hashString("STORE/toggle_obj-28");
const MessageTag kToggle97 = hashString("STORE/toggle_obj-97");
const MessageTag kMessage27 = hashString("STORE/message_obj-27");
const MessageTag kMessage88 = hashString("STORE/message_obj-88");

// Room for the longest list a stage keeps: a full box with its band address.
constexpr std::uint64_t kStageCapacity = StoreCell::kBoxCapacity + 8;

double toggleValue(double v) noexcept { return v != 0.0 ? 1.0 : 0.0; } // NaN counts as non-zero

// out := first followed by second, in out's own storage.
void assignConcat(list& out, const list& first, const list& second)
{
    // The length of first is read before out.length changes. The out list needs room for both
    // lists and must not be second, whose items the first loop would overwrite. The address {115}
    // followed by ten values gives eleven items, starting with 115.
    const std::uint64_t n = first.size();
    out.length = n + second.size();
    for (std::uint64_t i = 0; i < n; ++i)
        out[i] = first[i];
    for (std::uint64_t i = 0; i < second.size(); ++i)
        out[n + i] = second[i];
}

} // namespace

Subpatcher_3392::Subpatcher_3392()
{
    // Index i ties a cell, its stage and its table entry together; storecell_out relies on this to
    // find the stage from the cell's address.
    for (int i = 0; i < kNumStoreCells; ++i) {
        const auto k = static_cast<std::size_t>(i);
        _cells[k].bind(this, kStoreCells[i]);
        _stages[k].lastCell.allocate(0, kStageCapacity, false);
        _stages[k].lastKeyed.allocate(0, kStageCapacity, false);
    }
    for (list* box : {&_message27, &_message88, &_loadmess204, &_loadmess86})
        box->allocate(0, StoreCell::kBoxCapacity, false);
}

// ---------------------------------------------------------------------------
// Life cycle

void Subpatcher_3392::assignDefaults()
{
    for (int i = 0; i < kNumStoreCells; ++i) {
        OutputStage& stage = _stages[static_cast<std::size_t>(i)];
        stage.keyList.length = 0;
        // Band cells alone get an address to put in front: g[6] keeps {115}, while the keyList of
        // t[3] stays empty.
        if (kStoreCells[i].receiver == CellReceiver::EqBand)
            stage.keyList.push(kStoreCells[i].bandAddress);
        stage.lastCell.length = 0;
        stage.lastKeyed.length = 0;
    }
    // Both start-up lists hold 1, so the start-up bangs switch both toggles on.
    _loadmess204 = list{1.0};
    _loadmess86 = list{1.0};
    _toggle28 = _toggle97 = 0.0;
    // The right operands are 1, so each product equals its toggle.
    _multiplierA[0] = _multiplierB[0] = 0.0;
    _multiplierA[1] = _multiplierB[1] = 1.0;
    _message27.length = 0;
    _message88.length = 0;
    _rampA.reset();
    _rampB.reset();
    // The operand 0 is what makes contour_in_set test for a value above 0.
    _comparatorInput = _comparatorOperand = _comparatorResult = 0.0;
}

void Subpatcher_3392::initialize()
{
    // The cast gives null when the parent is not a PatcherInterface; parentTime then falls back to
    // the section's own time.
    _parent = dynamic_cast<const PatcherInterface*>(getParentPatcher());
    StoreSectionBase::initialize();
    for (StoreCell& c : _cells) {
        // The engine and the parent are set first, so they are in place when the cell's own
        // initialize runs.
        c.setEngineAndPatcher(getEngine(), this);
        c.initialize();
        c.setParameterOffset(0); // no cell has parameters
    }
}

void Subpatcher_3392::initializeObjects()
{
    // assignDefaults leaves both time boxes empty. A toggle set before this point finds no ramp
    // time, and its value is emitted at once instead of over 30 ms.
    _message27 = list{30.0};
    _message88 = list{30.0};
    writeInitialCellContents(_cells);
}

void Subpatcher_3392::startup()
{
    // Without an engine there is no clock to deliver the start-up bangs, so the toggles keep the
    // values they have.
    EngineInterface* engine = getEngine();
    if (engine == nullptr)
        return;
    updateTime(engine->getCurrentTime());
    // The bangs run when these events reach processClockEvent, not inside startup.
    engine->scheduleClockEvent(this, kLoadmess204Clock, currentTime());
    engine->scheduleClockEvent(this, kLoadmess86Clock, currentTime());
}

void Subpatcher_3392::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    StoreSectionBase::prepareToProcess(sampleRate, maxBlockSize, force);
    for (StoreCell& c : _cells)
        c.prepareToProcess(sampleRate, maxBlockSize, force);
}

void Subpatcher_3392::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                              Index numOutputs, Index frames)
{
    StoreSectionBase::process(inputs, numInputs, outputs, numOutputs, frames);
    // Cells carry no audio: they get null buffers and zero channel counts, just the block length.
    for (StoreCell& c : _cells)
        c.process(nullptr, 0, nullptr, 0, frames);
}

void Subpatcher_3392::getPreset(PatcherStateInterface& preset)
{
    if (getEngine() != nullptr)
        updateTime(getEngine()->getCurrentTime());
    // A cell's state lies under "__sps" and then its key, for example "t[3]". setPreset reads the
    // same path, so renaming a key loses the state saved under the old one.
    for (StoreCell& c : _cells)
        c.getPreset(preset.getSubState("__sps").getSubState(c.info().key));
}

void Subpatcher_3392::setPreset(MillisecondTime time, PatcherStateInterface& preset)
{
    for (StoreCell& c : _cells)
        c.setPreset(time, preset.getSubState("__sps").getSubState(c.info().key));
}

// ---------------------------------------------------------------------------
// Recalls

MillisecondTime Subpatcher_3392::parentTime() const noexcept
{
    return _parent != nullptr ? _parent->getPatcherTime() : currentTime();
}

void Subpatcher_3392::recallCell(int index, double v)
{
    // The cell must get the time before it recalls: a list it sends comes back through
    // storecell_out, which sets the section's time from the cell's and passes that on to the
    // receiver.
    updateTime(parentTime());
    StoreCell& c = _cells[static_cast<std::size_t>(index)];
    c.updateTime(currentTime());
    c.recall(v);
}

// With the initial contents, a value of 2 makes t[3] send {0, 30} and opens the gate. A value of 0
// selects the empty first boxes, so no T cell sends a list and just the gate closes. The gate
// moves after the first four cells and before the last three.
void Subpatcher_3392::contour_in_set(double v)
{
    // t[3], t[2], t[5], t[6]; the room gate; t[4], t, t[1].
    for (int i = 0; i < 4; ++i)
        recallCell(i, v);
    updateTime(parentTime());
    _comparatorInput = v;
    _comparatorResult = v > _comparatorOperand ? 1.0 : 0.0; // NaN gives 0
    toggle_obj_28_value_set(_comparatorResult);
    for (int i = 4; i < 7; ++i)
        recallCell(i, v);
}

void Subpatcher_3392::mode_in_set(double v)
{
    // M cells choose a box by the value; G cells send their single box whatever it is. The lists
    // go out in table order.
    for (int i = 0; i < kNumStoreCells; ++i)
        if (kStoreCells[i].family != CellFamily::T)
            recallCell(i, v);
}

void Subpatcher_3392::startvalue_in_set(double v)
{
    for (StoreCell& c : _cells) {
        updateTime(parentTime());
        c.updateTime(currentTime());
        c.recordStartValue(v);
    }
}

void Subpatcher_3392::storecell_out(const StoreCell& cell, const list& values)
{
    updateTime(cell.currentTime());
    // The address difference is the index, so the cell must be an element of _cells; a copy of one
    // would give a meaningless index.
    const int index = static_cast<int>(&cell - _cells.data());
    OutputStage& stage = _stages[static_cast<std::size_t>(index)];
    // The stage is filled before the receivers are tested, so lastSent and lastKeyed answer even
    // when none are set.
    stage.lastCell = values;
    const MillisecondTime time = currentTime();
    if (cell.info().receiver == CellReceiver::EqBand)
        assignConcat(stage.lastKeyed, stage.keyList, stage.lastCell);
    if (_receivers == nullptr)
        return;
    const list& l = stage.lastCell;
    switch (cell.info().receiver) {
    case CellReceiver::ContourFilter: _receivers->filterstage_control_list_set(time, l); break;
    case CellReceiver::EarlyMix: _receivers->early_mix_list_set(time, l); break;
    case CellReceiver::EarlyFilter: _receivers->early_filter_list_set(time, l); break;
    case CellReceiver::LateLevels: _receivers->late_levels_list_set(time, l); break;
    case CellReceiver::LateOutput: _receivers->late_output_list_set(time, l); break;
    case CellReceiver::RoomElevations: _receivers->add_room_elevations_set(time, l); break;
    case CellReceiver::FeedbackDelay: _receivers->delay_wrapper_list_set(time, l); break;
    case CellReceiver::PostGain: _receivers->post_gain_list_set(time, l); break;
    case CellReceiver::Limiter: _receivers->limiter_list_set(time, l); break;
    case CellReceiver::Externaliser: _receivers->externaliser_list_set(time, l); break;
    // Fifteen cells share this call, so the band address in front is what tells their lists apart.
    case CellReceiver::EqBand: _receivers->store_eq_distribute(time, stage.lastKeyed); break;
    }
}

// ---------------------------------------------------------------------------
// Toggles, start-up messages and ramps

void Subpatcher_3392::rampInput(MessageRamp& ramp, const list& timeBox, double v)
{
    // An empty box leaves the pending time as it is, normally 0 because the previous number
    // consumed it.
    if (timeBox.size() != 0)
        ramp.setPendingTime(timeBox[0]);
    // A true answer means there was no ramp time and the value is due now. Otherwise the values
    // follow through processClockEvent, which takes an engine.
    if (ramp.numberIn(v, currentTime(), getEngine(), this))
        rampOutput(ramp);
}

void Subpatcher_3392::rampOutput(MessageRamp& ramp)
{
    // Ramp B's value stays here; ramp A's opens and closes the room.
    if (&ramp == &_rampA && _receivers != nullptr)
        _receivers->room_gain_out(currentTime(), ramp.lastOutput);
}

void Subpatcher_3392::toggle_obj_28_value_set(double v)
{
    _toggle28 = toggleValue(v);
    _multiplierA[0] = _toggle28;
    // There is no test for a change. A toggle falling from a settled 1 to 0 over 30 ms has slope
    // -1/30, so the first step, 1 ms later, carries about 0.967. A repeated 1 starts a new ramp
    // from 1 to 1 and sends 1 again at every step.
    rampInput(_rampA, _message27, _multiplierA[0] * _multiplierA[1]);
}

void Subpatcher_3392::toggle_obj_97_value_set(double v)
{
    _toggle97 = toggleValue(v);
    _multiplierB[0] = _toggle97;
    rampInput(_rampB, _message88, _multiplierB[0] * _multiplierB[1]);
}

void Subpatcher_3392::loadmess_obj_204_bang()
{
    // An empty start-up list counts as 0 and switches the toggle off.
    toggle_obj_28_value_set(_loadmess204.size() != 0 ? toggleValue(_loadmess204[0]) : 0.0);
}

void Subpatcher_3392::loadmess_obj_86_bang()
{
    toggle_obj_97_value_set(_loadmess86.size() != 0 ? toggleValue(_loadmess86[0]) : 0.0);
}

// ---------------------------------------------------------------------------
// Events

void Subpatcher_3392::processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload)
{
    updateTime(time);
    if (tag == kValinTag) {
        if (objectId == kToggle28)
            toggle_obj_28_value_set(payload);
        else if (objectId == kToggle97)
            toggle_obj_97_value_set(payload);
    } else if (tag == kListinTag) {
        // An id that is neither time box gives null here; it may belong to a cell's box, which the
        // loop below finds.
        list* box = objectId == kMessage27 ? &_message27 : objectId == kMessage88 ? &_message88 : nullptr;
        if (box != nullptr) {
            // A number replaces the whole list with one item. A running ramp keeps its duration;
            // the new time counts from the next toggle value.
            box->length = 1;
            (*box)[0] = payload;
        }
    }
    for (StoreCell& c : _cells)
        c.processNumMessage(tag, objectId, time, payload);
}

void Subpatcher_3392::processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload)
{
    updateTime(time);
    if (tag == kListinTag) {
        // An empty list is accepted too: the next toggle value then finds no time in the box.
        if (objectId == kMessage27)
            _message27 = payload;
        else if (objectId == kMessage88)
            _message88 = payload;
    }
    for (StoreCell& c : _cells)
        c.processListMessage(tag, objectId, time, payload);
}

void Subpatcher_3392::processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time)
{
    updateTime(time);
    if (tag == kListinTag) {
        // A bang on a time box sets the pending time from the first item and starts no ramp; the
        // next toggle value does that.
        if (objectId == kMessage27 && _message27.size() != 0)
            _rampA.setPendingTime(_message27[0]);
        else if (objectId == kMessage88 && _message88.size() != 0)
            _rampB.setPendingTime(_message88[0]);
    } else if (tag == kStartupbangTag) {
        if (objectId == kLoadmess204)
            loadmess_obj_204_bang();
        else if (objectId == kLoadmess86)
            loadmess_obj_86_bang();
    }
    for (StoreCell& c : _cells)
        c.processBangMessage(tag, objectId, time);
}

void Subpatcher_3392::processClockEvent(MillisecondTime time, ClockId clock, bool, ParameterValue value)
{
    updateTime(time);
    switch (clock) {
    case kLoadmess204Clock: loadmess_obj_204_bang(); break;
    case kLoadmess86Clock: loadmess_obj_86_bang(); break;
    case kRampAClock:
        // stepArrived comes first because it stores the value in lastOutput, which rampOutput
        // reads. It also schedules the next step unless the ramp has reached its end.
        _rampA.stepArrived(value, currentTime(), getEngine(), this);
        rampOutput(_rampA);
        break;
    case kRampBClock:
        _rampB.stepArrived(value, currentTime(), getEngine(), this);
        rampOutput(_rampB);
        break;
    default: break;
    }
}

void Subpatcher_3392::processDataViewUpdate(DataRefIndex index, MillisecondTime time)
{
    for (StoreCell& c : _cells)
        c.processDataViewUpdate(index, time);
}

ConstCharPointer Subpatcher_3392::resolveTag(MessageTag tag) const
{
    // The section's own texts are tried before those of the cells, so "listin" and "listout" are
    // answered here. Every text is hashed again on each call.
    for (const char* t : kOwnTags)
        if (hashString(t) == tag)
            return t;
    for (const StoreCell& c : _cells)
        if (const char* text = c.resolveTag(tag))
            return text;
    return nullptr;
}

} // namespace GRAPH
