#pragma once
// "STORE" (Subpatcher_3392): the graph's list store. It keeps the settings
// lists of the other sections in its 25 cells (patcher/store/StoreCells.h) and
// hands them to their receivers (StoreReceivers) whenever the top level gives it
// a "Contour" value (t cells) or a "Mode" value (m and g cells). Band lists go
// out with their band address in front.
//
// It also owns the room gate: "STORE/toggle_obj-28" follows whether "Contour" is
// above 0, and ramp A carries the toggle to the room section's gains over the
// time in "STORE/message_obj-27" (30 ms, one value per ms). Ramp B, with
// "STORE/toggle_obj-97" and "STORE/message_obj-88", runs the same way and feeds
// nothing.
//
// How the top level hosts it:
//   construction        setReceivers(&receivers)
//   initialize          (as every child: engine and parent set first)
//   initializeObjects   after all children are initialised: time boxes and cell lists
//   startup             schedules the two start-up messages at the current time
//   contour_in_set(v)   from "number_obj-63", after the top's other "Contour" work
//   mode_in_set(v)      from "number_obj-64"
//   startvalue_in_set(v) from "number_obj-25"
// and forwards messages, data-view updates, prepare, process and presets to it
// like to every child. Its clock events come to it directly.
//
// Nothing here allocates once initialised, as long as no "listin" message brings
// a list longer than StoreCell::kBoxCapacity.

#include "patcher/store/MessageRamp.h"
#include "patcher/store/StoreCells.h"
#include "patcher/store/StoreReceivers.h"

#include <array>

namespace GRAPH {

class Subpatcher_3392 final : public StoreSectionBase {
public:
    static constexpr ClockId kLoadmess204Clock = 29237386;
    static constexpr ClockId kLoadmess86Clock = 892732297;
    static constexpr ClockId kRampAClock = 1220262738;
    static constexpr ClockId kRampBClock = 848255507;

    Subpatcher_3392();

    void setReceivers(StoreReceivers* receivers) noexcept { _receivers = receivers; }

    // ---- Life cycle
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void initializeObjects();
    void startup();
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frames) override;
    void getPreset(PatcherStateInterface& preset) override;
    void setPreset(MillisecondTime time, PatcherStateInterface& preset) override;

    // ---- Inputs from the top level
    void contour_in_set(double v);
    void mode_in_set(double v);
    void startvalue_in_set(double v);
    void contourIn(double v) { contour_in_set(v); }
    void modeIn(double v) { mode_in_set(v); }
    void startValueIn(double v) { startvalue_in_set(v); }

    // ---- Events
    void processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload) override;
    void processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload) override;
    void processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) override;
    void processClockEvent(MillisecondTime time, ClockId clock, bool hasValue, ParameterValue value) override;
    void processDataViewUpdate(DataRefIndex index, MillisecondTime time) override;
    ConstCharPointer resolveTag(MessageTag tag) const override;

    // ---- Own objects
    void toggle_obj_28_value_set(double v);
    void toggle_obj_97_value_set(double v);
    void loadmess_obj_204_bang();
    void loadmess_obj_86_bang();

    // A cell sends a list (called by the cells).
    void storecell_out(const StoreCell& cell, const list& values);

    // ---- Read access (tests and the host side)
    const StoreCell& cell(int index) const noexcept { return _cells[static_cast<std::size_t>(index)]; }
    const StoreCell& cell(const char* key) const noexcept { return cell(storeCellIndex(key)); }
    // What the cell last sent (without its band address).
    const list& lastSent(int index) const noexcept { return _stages[static_cast<std::size_t>(index)].lastCell; }
    // What an EqBand cell last sent with its band address in front.
    const list& lastKeyed(int index) const noexcept { return _stages[static_cast<std::size_t>(index)].lastKeyed; }
    const MessageRamp& roomRamp() const noexcept { return _rampA; }
    const MessageRamp& secondRamp() const noexcept { return _rampB; }
    double roomToggle() const noexcept { return _toggle28; }
    double secondToggle() const noexcept { return _toggle97; }
    const list& roomRampTimeBox() const noexcept { return _message27; }
    const list& secondRampTimeBox() const noexcept { return _message88; }

protected:
    void assignDefaults() override;

private:
    struct OutputStage {
        list keyList;   // the band address as a one-item list (EqBand cells)
        list lastCell;  // the list the cell last sent
        list lastKeyed; // the band address followed by that list
    };

    MillisecondTime parentTime() const noexcept;
    void recallCell(int index, double v);
    void rampInput(MessageRamp& ramp, const list& timeBox, double v);
    void rampOutput(MessageRamp& ramp);

    std::array<StoreCell, kNumStoreCells> _cells;
    std::array<OutputStage, kNumStoreCells> _stages;
    StoreReceivers* _receivers = nullptr;
    const PatcherInterface* _parent = nullptr;

    list _loadmess204;
    list _loadmess86;
    double _toggle28 = 0.0;
    double _toggle97 = 0.0;
    double _multiplierA[2] = {0.0, 1.0}; // left operand (the toggle), right operand (the factor)
    double _multiplierB[2] = {0.0, 1.0};
    list _message27;
    list _message88;
    MessageRamp _rampA{kRampAClock};
    MessageRamp _rampB{kRampBClock};
    double _comparatorInput = 0.0;
    double _comparatorOperand = 0.0;
    double _comparatorResult = 0.0;
};

} // namespace GRAPH
