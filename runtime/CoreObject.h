#pragma once
// CoreObject: the front object through which the host side drives the runtime.
// It owns the engine and the engine's multi-producer parameter interface bound
// to one event handler, installs the patcher, and offers parameters, channel
// counts, block processing in double or float samples, preparation, presets
// (applied at once or queued), events, inport messages and external data.

#include "runtime/Engine.h"
#include "runtime/Events.h"
#include "runtime/ParameterInterfaces.h"
#include "runtime/PatcherInterface.h"
#include "runtime/PatcherState.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace GRAPH {

// Builds the patcher the core object installs (the generated top level).
using PatcherFactory = PatcherInterface* (*)();

class CoreObject : public BaseInterface, public ProbingInterface {
public:
    // Creates the engine and its kind-1 interface for handler, then installs
    // what factory builds (a NullPatcher without a factory).
    explicit CoreObject(EventHandler* handler = nullptr, PatcherFactory factory = nullptr);
    // Same, installing the given patcher.
    CoreObject(EventHandler* handler, PatcherPtr patcher);
    ~CoreObject() override;
    CoreObject(const CoreObject&) = delete;
    CoreObject& operator=(const CoreObject&) = delete;

    // ---- Parameters: names and information from the engine, values from the
    // interface's shadow values, sets queued through the interface.
    ParameterIndex getNumParameters() const override;
    ConstCharPointer getParameterName(ParameterIndex index) const override;
    ConstCharPointer getParameterId(ParameterIndex index) const override;
    void getParameterInfo(ParameterIndex index, ParameterInfo* info) const override;
    ParameterValue getParameterValue(ParameterIndex index) override;
    void setParameterValue(ParameterIndex index, ParameterValue value, MillisecondTime time) override;
    void setNormalizedParameterValue(ParameterIndex index, ParameterValue normalizedValue,
                                     MillisecondTime time) override;
    ParameterValue convertToNormalizedParameterValue(ParameterIndex index, ParameterValue value) const override;
    ParameterValue convertFromNormalizedParameterValue(ParameterIndex index, ParameterValue value) const override;
    ParameterValue constrainParameterValue(ParameterIndex index, ParameterValue value) const override;

    // ---- Base: counts from the installed patcher.
    void initialize() override {}
    Index getNumMidiInputPorts() const override;
    Index getNumMidiOutputPorts() const override;
    Index getNumInputChannels() const override;
    Index getNumOutputChannels() const override;

    void* findProbe(const char* name) override { return _engine ? _engine->findProbe(name) : nullptr; }

    // ---- Front operations
    void createEngine(EventHandler* handler);
    bool setPatcher(PatcherPtr patcher);
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frameCount, const MidiEventList* midiIn = nullptr, MidiEventList* midiOut = nullptr);
    // Float samples: converted to double, processed, converted back. Inputs and
    // outputs may be the same arrays. Allocates only when the shape changes.
    void process(const float* const* inputs, Index numInputs, float* const* outputs, Index numOutputs, Index frameCount,
                 const MidiEventList* midiIn = nullptr, MidiEventList* midiOut = nullptr);
    bool prepareToProcess(double sampleRate, Index maxBlockSize);
    // The engine and its patcher start again as at their creation, keeping what was set
    // (see EngineCore::restartPatcher). Never beside a block.
    void restart();
    // The patcher forgets the sound that passed through it (see ProcessInterface).
    void clearSignals() noexcept;
    // The patcher's silent delay lines back to their first position (see ProcessInterface).
    void rewindSignals() noexcept;
    ConstPatcherStatePtr getPresetSync();
    // The engine's current preset written into a state on the calling thread (see
    // PresetRecorder for a form the audio thread may use between two runs).
    bool readPresetInto(PatcherStateInterface& state);
    // Runs the queued events that are due on the calling thread (never while a block
    // is processed): see EngineCore::runDueEvents.
    void runDueEvents();
    // Frees what the audio thread handed back (any thread but the audio thread).
    std::size_t releaseRetiredEvents();
    void setPresetSync(UniquePresetPtr preset);
    // Queued: applied at the start of the next block.
    void setPreset(UniquePresetPtr preset);
    // A program change: queued like setPreset, but only the newest program not yet
    // applied is applied (any number of changes keep one preset waiting).
    void setProgram(UniquePresetPtr preset);
    void scheduleEvent(const EventVariant& event);
    // Queues a list message {tag, object id 0, time, values} for the patcher.
    void sendMessage(MessageTag tag, list&& values, MillisecondTime time);
    void setExternalData(const char* id, char* data, std::uint64_t sizeInBytes, const DataType& type,
                         ExternalDataReleaseCallback callback);
    Index getNumExternalDataRefs() const;
    const char* getExternalDataId(Index index) const;
    MillisecondTime getCurrentTime();
    double getSampleRate() const;
    // A kind-0 interface for another handler (the editor's); the caller owns it.
    ParameterEventInterfaceUniquePtr createParameterInterface(EventHandler* handler);

    Engine& getEngine() noexcept { return *_engine; }
    ParameterEventInterface& getParameterInterface() noexcept { return *_parameterInterface; }

    // Parameter sets made through this front carry stamps in the order they were made,
    // so that what the engine has taken can be told from what is still on its way:
    //  - setStamp: the stamp of the last set of a parameter (0: none yet);
    //  - takenStamp: every set stamped up to it was queued before the engine last took
    //    its queue (in a block, or in runDueEvents; not moved by a run that left part of
    //    a flood queued), and so has reached the patcher; the
    //    engine's thread reads it (others while no block runs);
    //  - nextStamp: a stamp for a change made elsewhere, later than every set so far.
    std::uint64_t setStamp(ParameterIndex index) const noexcept;
    std::uint64_t takenStamp() const noexcept { return _takenStamp.load(std::memory_order_acquire); }
    std::uint64_t nextStamp() noexcept { return _setClock.fetch_add(1, std::memory_order_acq_rel) + 1; }

private:
    struct Scratch {
        Index channels = 0;
        Index frames = 0;
        std::unique_ptr<std::unique_ptr<SampleValue[]>[]> data;
        std::unique_ptr<SampleValue*[]> pointers;
        // Per channel: whether it is known to hold only zeros.
        std::unique_ptr<bool[]> silent;

        // Keeps the arrays when the shape is unchanged; new arrays start cleared.
        void size(Index numChannels, Index numFrames);
    };

    std::unique_ptr<Engine> _engine;
    ParameterEventInterfaceUniquePtr _parameterInterface;
    void stampSet(ParameterIndex index) noexcept;
    // Runs f (a call that may take the engine's queues) and advances the taken stamp
    // when it did.
    template <typename F> void takingQueues(F&& f);

    std::atomic<std::uint64_t> _setClock{0};
    std::atomic<std::uint64_t> _takenStamp{0};
    std::unique_ptr<std::atomic<std::uint64_t>[]> _setStamps;
    ParameterIndex _numSetStamps = 0;
    template <typename Sample> void guardInputs(const Sample* const* inputs, Index numInputs, Index frameCount);

    Scratch _inputScratch;
    Scratch _outputScratch;
};

// Read-only name-to-blob table handed to the host adapter; never copies or
// frees the bytes it points to.
struct BinaryDataEntry {
    std::int32_t kind = 0;
    std::string text;
    const void* data = nullptr;
    std::uint64_t sizeInBytes = 0;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
};

class BinaryData {
public:
    virtual ~BinaryData() = default;
    // Copies the entry stored under name into entry and answers true, or answers
    // false and leaves entry as it was.
    virtual bool getEntry(const char* name, BinaryDataEntry& entry) const = 0;
};

class BinaryDataImpl final : public BinaryData {
public:
    using Map = std::unordered_map<std::string, BinaryDataEntry>;
    explicit BinaryDataImpl(const Map& table) noexcept : _table(table) {}
    bool getEntry(const char* name, BinaryDataEntry& entry) const override;

private:
    const Map& _table;
};

} // namespace GRAPH
