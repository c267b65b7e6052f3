#pragma once
// The host adapter: a JUCE audio processor that owns one patcher runtime (a
// GRAPH::CoreObject) and is driven by the graph description: it declares the host
// buses, creates the host parameters, passes parameter changes both ways, serves
// the program list and a preset-as-JSON state, and loads data files on its own
// thread "fileLoadAndDealloc".

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <readerwriterqueue/readerwriterqueue.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/CoreObject.h"
#include "runtime/Events.h"
#include "runtime/PatcherState.h"
#include "runtime/PresetJson.h"

namespace GRAPH {

// The channel set of a bus of n channels (one that survives the VST3 speaker
// conversion up to 33 channels; discrete beyond).
juce::AudioChannelSet channelSetForCount(int numChannels);

// Posted to the data-ref listener after a data file was loaded.
class DataRefUpdatedMessage : public juce::Message {
public:
    DataRefUpdatedMessage(juce::String id, juce::String file) : dataRefId(std::move(id)), fileName(std::move(file)) {}
    const juce::String dataRefId;
    const juce::String fileName;
};

// Holds the core object, so that it is built before the audio-processor base
// (which needs its channel counts) and destroyed after it.
class CoreObjectHolder {
public:
    CoreObjectHolder(EventHandler* handler, PatcherFactory factory) : _graphObject(handler, factory) {}
    CoreObject& getCoreObject() noexcept { return _graphObject; }

protected:
    CoreObject _graphObject;
};

class JuceAudioProcessor : public EventHandler,
                           public CoreObjectHolder,
                           public juce::AudioProcessor,
                           public juce::AsyncUpdater {
public:
    // description: the graph description; presets: the built-in named presets;
    // data: the blob source for "externalDataRefs"; factory builds the patcher.
    JuceAudioProcessor(const nlohmann::json& patcherDescription, const nlohmann::json& presets, const BinaryData& data,
                       PatcherFactory factory);
    ~JuceAudioProcessor() override;

    // ---- juce::AudioProcessor
    const juce::String getName() const override { return "Quenvale Zuzuzor"; }
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midiMessages) override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override;
    int getCurrentProgram() override { return _currentPresetIdx; }
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout&) const override { return true; }

    // ---- EventHandler (engine events, delivered on the message thread)
    void eventsAvailable() override;
    void handleParameterEvent(const ParameterEvent& event) override;
    void handleMessageEvent(const MessageEvent& event) override;
    void handlePresetEvent(const PresetEvent& event) override;
    void handleStartupEvent(const StartupEvent& event) override;

    // ---- juce::AsyncUpdater: drains the engine's events on the message thread.
    void handleAsyncUpdate() override;

    // ---- Data-file loader
    // Queues a load request and wakes the loader thread (one producer thread).
    void loadDataRefFile(const juce::String& dataRefId, const juce::String& fullPath);
    // The file name last loaded for the id, or empty.
    juce::String getDataRefFileName(const juce::String& dataRefId);
    void setDataRefListener(juce::MessageListener* listener);
    // The stop requests a loader thread slept through (its idle wait ran its whole time
    // with the request made), over every processor: one that wakes it counts none.
    static std::uint64_t loaderStopsSleptThrough() noexcept;

    // ---- Inspection
    // Host parameter position of a patcher parameter (-1 without one).
    int hostParameterIndexFor(ParameterIndex index) const;
    bool isNotifyingParameter(ParameterIndex index) const { return _notifyingParameters.count(index) != 0; }

    // Buses from the description; falls back to the core's channel counts.
    static BusesProperties busesFromDescription(const nlohmann::json& description, const CoreObject& core);
    // Adds the buses of one side (signal ports grouped by their "meta"."bus");
    // false when the side is not an array.
    static bool addBusesFromPorts(const nlohmann::json& ports, const juce::String& defaultName, bool isInput,
                                  BusesProperties& buses);

protected:
    // Puts a chosen program's preset in force: queued for the engine's next block.
    virtual void applyProgram(UniquePresetPtr preset);
    // Whether a preset's report of a parameter (a program's value, a restored one) is
    // older than a value set since the preset was put in place: that value stands, and
    // the report neither reaches the host parameter nor is told to the host as an edit.
    virtual bool presetReportIsOutOfDate(ParameterIndex) { return false; }

    // Delivers the engine's waiting events to this handler on the calling thread
    // (never the audio thread). Callers take turns, so that the message thread's
    // asynchronous delivery and a host thread's restore never interleave.
    void drainEngineEvents();

    // Sends host tempo, time signature, position and playing state to the engine
    // and gathers the block's host MIDI into _midiInput.
    // Answers the engine time at the block start.
    MillisecondTime updateHostTransport(juce::MidiBuffer& midiMessages);
    // The next block sends the host's transport as a first block does (after the engine
    // restarted; never beside a block).
    void forgetHostTransport() noexcept
    {
        _lastTempo = -1.0;
        _lastTimeSignature = {0, 0};
        _lastBeatTime = -1.0;
        _lastPlaying = false;
    }
    // Puts the MIDI the engine emitted into the host buffer (positions from now).
    void sendOutgoingMidi(juce::MidiBuffer& midiMessages, MillisecondTime now);

    std::vector<MidiEvent> _midiInput;
    std::vector<MidiEvent> _midiOutput;
    std::unique_ptr<PresetList> _presetList;
    ConstPatcherStatePtr _initialPreset;
    int _currentPresetIdx = 0;
    bool _isInStartup = false;
    bool _isSettingPreset = false;
    std::unordered_map<ParameterIndex, int> _graphParamIndexToJuceParamIndex;
    std::set<ParameterIndex> _notifyingParameters;
    // Parameters whose preset report was out of date: the front's own set that made it
    // so, reported back after it, is already the host's value (drain callers only).
    std::set<ParameterIndex> _presetReportSkipped;

    // Reads the whole file (frames fitting a 32-bit count, a size that fits one
    // allocation) into one interleaved float block and hands it to the engine;
    // never throws.
    void loadDataRef(const juce::String& dataRefId, const juce::String& fileName,
                     std::unique_ptr<juce::AudioFormatReader> reader);

private:
    // The source the engine's reports name for a set made through the front.
    const ParameterEventInterface* frontSource();
    // The loader thread's body: loads queued files and frees released blocks.
    void runLoader();
    // Hands a block to the engine; a block the engine refuses is freed here.
    void handOverBlock(const juce::String& dataRefId, const juce::String& fileName, char* block,
                       std::uint64_t sizeInBytes, const DataType& type);
    void stopLoaderThread();
    void loadExternalDataRefs(const nlohmann::json& description, const BinaryData& data);
    void readPresets(const nlohmann::json& presets);

    // Blocks the engine gave back, freed by the loader thread. Shared with the
    // release callbacks so that a release arriving while the engine is torn down
    // still finds it; whatever it holds at the end is freed with it.
    struct DeallocQueue {
        moodycamel::ReaderWriterQueue<char*> queue{32};
        ~DeallocQueue();
        void freeAll();
    };

    std::mutex _drainLock;
    std::map<juce::String, juce::String> _dataRefFiles;
    std::mutex _dataRefFilesMutex;
    double _lastTempo = -1.0;
    std::pair<int, int> _lastTimeSignature{0, 0};
    double _lastBeatTime = -1.0;
    bool _lastPlaying = false;
    juce::AudioFormatManager _formatManager;
    juce::MessageListener* _dataRefListener = nullptr;
    std::shared_ptr<DeallocQueue> _deallocQueue;
    moodycamel::ReaderWriterQueue<std::pair<juce::String, juce::String>> _loadQueue{32};

    // The thread "fileLoadAndDealloc". It is a member rather than a base, so that
    // starting it in the constructor never races with the derived classes'
    // construction (the thread dispatches through its own, complete object).
    class LoaderThread final : public juce::Thread {
    public:
        explicit LoaderThread(JuceAudioProcessor& owner) : juce::Thread("fileLoadAndDealloc"), _owner(owner) {}
        void run() override { _owner.runLoader(); }

    private:
        JuceAudioProcessor& _owner;
    };
    LoaderThread _loader{*this};

    // Engine events announced off the message thread (the audio thread among them)
    // raise a flag that this timer takes up on the message thread: posting a message
    // from there would allocate and lock.
    std::atomic<bool> _eventsWaiting{false};
    class EventPoll final : public juce::Timer {
    public:
        explicit EventPoll(JuceAudioProcessor& owner) : _owner(owner) {}
        void timerCallback() override
        {
            if (_owner._eventsWaiting.exchange(false, std::memory_order_acq_rel))
                _owner.handleAsyncUpdate();
        }

    private:
        JuceAudioProcessor& _owner;
    };
    EventPoll _eventPoll{*this};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(JuceAudioProcessor)
};

} // namespace GRAPH
