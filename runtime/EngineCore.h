#pragma once
// EngineCore runs one installed patcher: it keeps engine time (milliseconds),
// holds every scheduled event in time order, runs the events due before each
// audio block, calls the patcher's process and passes what the patcher reports
// to the registered parameter interfaces.
//
// Ordering rules:
//   - equal times run first in, first out;
//   - every event due up to a block's end runs before that block's audio;
//   - a clock that schedules itself again at the time it is firing moves one
//     sample later;
//   - an event scheduled while an event runs, for a time before that event's,
//     runs at that event's time, right after it;
//   - outlet values sent from inside process arrive one largest block later.

#include "runtime/ClockCounts.h"
#include "runtime/Events.h"
#include "runtime/ParameterInterfaces.h"
#include "runtime/PatcherInterface.h"
#include "runtime/PatcherState.h"
#include "runtime/PresetRecorder.h"
#include "runtime/ProgramSlot.h"
#include "runtime/RetiredEvents.h"

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace GRAPH {

// Owns a patcher and destroys it through its destroy().
struct PatcherDestroyer {
    void operator()(PatcherInterface* patcher) const noexcept
    {
        if (patcher != nullptr)
            patcher->destroy();
    }
};
using PatcherPtr = std::unique_ptr<PatcherInterface, PatcherDestroyer>;

class EngineCore : public EngineInterface, public ParameterEventInterface, public ProbingInterface {
public:
    // Room for the events of one block (a fifth of a second of 5,000 changes a second
    // held up) without touching the heap.
    static constexpr std::size_t kReservedEvents = 1024;
    static constexpr std::size_t kReservedInterfaces = 4;

    EngineCore();
    ~EngineCore() override;
    EngineCore(const EngineCore&) = delete;
    EngineCore& operator=(const EngineCore&) = delete;

    // ---- EngineInterface (what a patcher calls)
    void scheduleClockEvent(EventTarget* target, ClockId clockIndex, MillisecondTime time) override;
    void scheduleClockEventWithValue(EventTarget* target, ClockId clockIndex, MillisecondTime time,
                                     ParameterValue value) override;
    void flushClockEvents(EventTarget* target, ClockId clockIndex, bool execute) override;
    void flushClockEventsWithValue(EventTarget* target, ClockId clockIndex, ParameterValue value,
                                   bool execute) override;
    void sendMidiEvent(int port, int b1, int b2, int b3, MillisecondTime time) override;
    void sendMidiEventList(int port, const list& data, MillisecondTime time) override;
    void sendOutlet(EngineLink* sender, OutletIndex index, ParameterValue value, std::uint32_t sampleOffset) override;
    void sendDataRefUpdated(DataRefIndex index) override;
    void sendTempoEvent(Tempo tempo) override;
    void sendTransportEvent(TransportState state) override;
    void sendBeatTimeEvent(BeatTime beatTime) override;
    void sendTimeSignatureEvent(TimeSignatureValue numerator, TimeSignatureValue denominator) override;
    void sendNumMessage(MessageTag tag, MessageTag objectId, number payload, MillisecondTime time) override;
    void sendListMessage(MessageTag tag, MessageTag objectId, const list& payload, MillisecondTime time) override;
    void sendBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) override;
    void notifyParameterValueChanged(ParameterIndex index, ParameterValue value, bool ignoreValue) override;
    void scheduleParameterChange(ParameterIndex index, ParameterValue value, MillisecondTime offset) override;
    void scheduleParameterBang(ParameterIndex index, MillisecondTime offset) override;
    void updatePatcherEventTarget(const EventTarget*, PatcherEventTarget*) override {}
    void rescheduleEventTarget(const EventTarget*) override {}
    // Any thread may read the time; only the engine's thread moves it.
    MillisecondTime getCurrentTime() override { return now(); }
    void presetTouched() override;

    // ---- The core's own operations
    PatcherInterface& getPatcher() noexcept { return *_patcher; }
    const PatcherInterface& getPatcher() const noexcept { return *_patcher; }
    virtual bool prepareToProcess(double sampleRate, Index maxBlockSize, bool force = false);
    // Starts the installed patcher again as at its installation: what was queued and is
    // due runs first (so that the patcher holds everything set from outside), the time
    // goes back to 0, every scheduled event is dropped, and the patcher restarts between
    // two start-up events (see PatcherInterface::restart). Never beside a block; the
    // patcher may allocate.
    virtual void restartPatcher();
    // Installs the patcher (none: a NullPatcher); true when one was given.
    virtual bool setPatcher(PatcherPtr patcher);
    virtual ParameterEventInterfaceUniquePtr createParameterInterface(ParameterInterfaceKind kind,
                                                                      EventHandler* handler);
    // One block. midiIn is inserted into the schedule; MIDI the patcher emits
    // during the block is inserted by time into midiOut.
    virtual void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                         Index numOutputs, Index frameCount, const MidiEventList* midiIn = nullptr,
                         MidiEventList* midiOut = nullptr);
    // Applies a preset at once (on the calling thread).
    virtual void setPresetSync(UniquePresetPtr preset);
    // The patcher's current preset, filled on the calling thread.
    virtual ConstPatcherStatePtr getPresetSync();
    // The patcher's current preset written into the given state on the calling
    // thread; false when the preset cannot be read now. With a recorder's state
    // nothing is allocated.
    virtual bool readPresetInto(PatcherStateInterface& state);
    // Takes the events queued by the parameter interfaces and runs every one due by
    // now, on the calling thread, without processing audio or moving the time: what
    // the host and the page set while no block runs reaches the patcher so. Must not
    // overlap a block.
    virtual void runDueEvents();
    // Whether the engine has been prepared (prepareToProcess with a sample rate): before
    // that runDueEvents runs nothing (a patcher's rate before preparation is only its
    // default): it takes the queues into the schedule, where the newest of what was set
    // waits for the first block (see keepNewestWaitingSets).
    bool isPrepared() const noexcept;
    // Counts the runs of queued events (a block's, or runDueEvents'), so that a caller
    // can tell whether a call took the queues (the engine's thread only).
    std::uint64_t eventPasses() const noexcept { return _eventPasses; }
    // Whether the last run left events in an interface's queue (a run takes a bounded
    // number: a flood waits for the next runs). The engine's thread only.
    bool leftEventsQueued() const noexcept { return _queuesLeft; }
    // Counts the changes of the patcher's preset: a parameter set to a new value, a
    // preset applied, a start-up (the engine's thread only). Unchanged since a recording
    // of the preset, that recording is still the preset.
    std::uint64_t presetChanges() const noexcept { return _presetChanges; }
    // Counts the events run that came from outside the patcher: parameters, messages,
    // presets, start-ups, data. The patcher's own clocks (its meters' ticks, its delayed
    // steps) are not counted (the engine's thread only).
    std::uint64_t outsideEventsRun() const noexcept { return _outsideEventsRun; }
    virtual void beginProcessDataRefs() {}
    virtual void endProcessDataRefs() {}

    // ---- ParameterEventInterface face (answered by the installed patcher)
    ParameterIndex getNumParameters() const override;
    ConstCharPointer getParameterName(ParameterIndex index) const override;
    ConstCharPointer getParameterId(ParameterIndex index) const override;
    void getParameterInfo(ParameterIndex index, ParameterInfo* info) const override;
    ParameterValue getParameterValue(ParameterIndex index) override;
    // Values reach the patcher only as scheduled events.
    void setParameterValue(ParameterIndex, ParameterValue, MillisecondTime) override {}
    ParameterValue convertToNormalizedParameterValue(ParameterIndex index, ParameterValue value) const override;
    ParameterValue convertFromNormalizedParameterValue(ParameterIndex index, ParameterValue value) const override;
    ParameterValue constrainParameterValue(ParameterIndex index, ParameterValue value) const override;
    void scheduleEvent(EventVariant event) override;
    void setScheduleCallback(ScheduleCallback callback) override { _scheduleCallback = std::move(callback); }
    void drainEvents() override {}

    // ---- Probing
    void* findProbe(const char* name) override { return _patcherProbing ? _patcherProbing->findProbe(name) : nullptr; }

    // ---- For the parameter interfaces
    // Runs every event due up to time (at least the current time).
    void processEventsUntil(MillisecondTime time);
    // True while an event of the run list is being handled.
    bool isRunningEvent() const noexcept { return _run != nullptr; }
    // Handles a preset event (set or get) as the run does.
    void handlePresetEvent(const PresetEvent& event);
    void addParameterInterface(ParameterEventInterfaceImpl* parameterInterface);
    void removeParameterInterface(ParameterEventInterfaceImpl* parameterInterface);
    const std::vector<ParameterEventInterfaceImpl*>& getParameterInterfaces() const noexcept { return _interfaces; }

    // The parameter index of an identifier (INVALID_INDEX when unknown).
    ParameterIndex getParameterIndexForId(const char* id) const;
    MillisecondTime getMillisecondsPerSample() const noexcept { return _msPerSample; }
    std::size_t getNumPendingEvents() const noexcept { return _pending.size() + _later.size(); }

    // Frees the lists and presets the audio thread handed back after running them
    // (any thread but the one running the engine). Answers how many were freed.
    std::size_t releaseRetiredEvents() { return _retired.release() + _programs.release(); }
    // A program change (any thread but the engine's): the ready preset waits to be
    // applied at the marker event numbered with the answer, unless a newer one replaces
    // it first (see ProgramSlot).
    std::uint64_t offerProgram(std::unique_ptr<PatcherState> ready) { return _programs.offer(std::move(ready)); }
    std::size_t getNumRetiredEvents() const noexcept { return _retired.size(); }

protected:
    // Whether the schedule callback may be told about a clock event now.
    virtual bool scheduleCallbackAllowed() const { return true; }

    // Replaces the installed patcher (the old one is destroyed) and links it.
    void replacePatcher(PatcherPtr patcher);
    // Initialises the new patcher between the two startup events.
    void startPatcher(PatcherStateInterface& state);
    void rebuildParameterIdMap();
    void removeTargetedPendingEvents();
    void pushToInterfaces(const EventVariant& event);

    // (Changed outside the core's own operations, the lists are no longer counted.)
    EventList& pendingEvents() noexcept
    {
        mergeLater();
        _clocksCounted = false;
        return _pending;
    }
    EventList& runEvents() noexcept
    {
        _clocksCounted = false;
        return _runList;
    }

    void setMillisecondsPerSample(double sampleRate) noexcept;
    MillisecondTime now() const noexcept { return _currentTime.load(std::memory_order_relaxed); }

private:
    struct RunState {
        MillisecondTime endTime;
        std::size_t position;
        MillisecondTime handledTime;
        const EventVariant* current;
    };

    void applyPreset(MillisecondTime time, PatcherState& preset);
    // End of a run: the interfaces flush what changed and tell their handlers.
    void reportToInterfaces();
    // Moves what the interfaces queued into the schedule (each takes a bounded number).
    void takeQueues();
    // Before the preparation: drops the waiting sets and program markers that newer
    // ones waiting make void, so that what waits stays bounded.
    void keepNewestWaitingSets() noexcept;
    void emitMidi(const MidiEvent& event);
    void flushClocks(EventTarget* target, ClockId clockIndex, const ParameterValue* value, bool execute);
    void noteClockScheduled(const EventVariant& event) noexcept;
    void mergeLater();
    // Counts the clock events of both lists; done when a run begins.
    void countClocks() noexcept;

    PatcherPtr _patcher;
    PatcherEventTarget* _patcherTarget = nullptr;
    ProbingInterface* _patcherProbing = nullptr;
    std::atomic<MillisecondTime> _currentTime{0.0};
    EventList _runList;
    EventList _pending;
    // Events a run schedules after its end, in the order scheduled: merged into
    // _pending when the run ends (or sooner when a flush looks there), so that a flood
    // of them does not shift the pending list once each.
    EventList _later;
    EventList _sortScratch;
    RetiredEvents _retired;
    ProgramSlot _programs;
    // The patcher's preset as it was before the one being applied (sized once).
    PresetRecorder _presetBefore;
    bool _inProcess = false;
    std::vector<ParameterEventInterfaceImpl*> _interfaces;
    std::unordered_map<std::string, ParameterIndex> _parameterIds;
    ScheduleCallback _scheduleCallback;
    MillisecondTime _msPerSample = 1000.0 / 44100.0;
    RunState* _run = nullptr;
    // During a run: the clock events of the schedule not run yet, counted (the pending
    // ones, those scheduled past the run, and those of the run list after the one being
    // handled), while _clocksCounted; counted at the run's first flush (_clocksToCount).
    // A flood of changes after a stall runs thousands of events in one block, and each
    // may flush a clock: the count spares a search of both lists.
    ClockCounts _clockCounts;
    bool _clocksCounted = false;
    bool _clocksToCount = false;
    bool _presetOrStartup = false;
    MidiEventList* _midiOut = nullptr;
    bool _presetTouched = false;
    std::uint64_t _eventPasses = 0;
    bool _queuesLeft = false;
    bool _prepared = false;
    std::uint64_t _presetChanges = 0;
    std::uint64_t _outsideEventsRun = 0;
};

// Writes 0.0 into channels [from, to) of outputs for frameCount samples.
void zeroChannels(SampleValue* const* outputs, Index from, Index to, Index frameCount) noexcept;

} // namespace GRAPH
