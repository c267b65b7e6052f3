#pragma once
// The maker's processor base: the host adapter plus the page data, the block-size
// adapter, the background requests, the host channel order and the saved state.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/Backend.h"
#include "plugin/BlockPath.h"
#include "plugin/EngineGate.h"
#include "plugin/EngineRunner.h"
#include "plugin/FrontFacingProcessor.h"
#include "plugin/HostSeam.h"
#include "plugin/Latency.h"
#include "plugin/NewestValues.h"
#include "plugin/PresetSnapshots.h"
#include "plugin/RoutingDocument.h"
#include "runtime/juce/JuceAudioProcessor.h"

namespace VX {

class JuceAudioProcessor : public GRAPH::JuceAudioProcessor,
                           public Frontend,
                           public FrontFacingProcessor,
                           private EngineRunner::Engine {
public:
    // Page data shared with the editor; `changed` is raised here and cleared there.
    struct Data {
        virtual ~Data() = default;
        virtual juce::var toVar() const = 0;
        std::atomic<bool> changed{false};
    };

    // A value read and replaced whole from several threads (never the audio thread).
    template <typename T> class Guarded {
    public:
        T get() const
        {
            const juce::SpinLock::ScopedLockType sl(lock);
            return value;
        }
        // Replaces the value and returns the previous one (released by the caller).
        T exchange(T newValue)
        {
            {
                const juce::SpinLock::ScopedLockType sl(lock);
                std::swap(value, newValue);
            }
            return newValue;
        }
        void set(T newValue) { exchange(std::move(newValue)); }

    private:
        mutable juce::SpinLock lock;
        T value{};
    };

    struct TrackData : Data {
        Guarded<juce::String> name; // empty when the host gives none
        std::atomic<int> numInputChannels{0};
        std::atomic<int> numOutputChannels{0};
        juce::var toVar() const override; // {"name", "numOutputChannels", "numInputChannels"}
    };

    struct PluginData : Data {
        Guarded<juce::String> updateCheckReply; // not yet taken by the editor ("" = none)
        Guarded<juce::var> uiState;
        Guarded<juce::var> state;         // the page's layout state
        juce::var toVar() const override; // {"state", "uiState"}
    };

    JuceAudioProcessor(const nlohmann::json& description, const nlohmann::json& presets, const GRAPH::BinaryData& data,
                       GRAPH::PatcherFactory factory);
    ~JuceAudioProcessor() override;

    // ---- juce::AudioProcessor
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    void updateTrackProperties(const TrackProperties& properties) override;
    void releaseResources() override;
    void setCurrentProgram(int index) override;

    // ---- FrontFacingProcessor
    void noteHostValue(int parameterIndex, double normalised) noexcept override;
    bool playedNormalised(int parameterIndex, double& normalised) noexcept override;
    bool savedNormalised(int parameterIndex, double& normalised) noexcept override;
    void blockBegins() noexcept override { newestValues.blockBegins(); }
    void blockDelivery(bool begins) noexcept override;
    int engineBlockLength() const noexcept override { return engineRunner.getEngineBlockSize(); }
    int samplesToEngineBlockEnd() const noexcept override { return engineRunner.samplesToEngineBlockEnd(); }
    int outputLookahead() const noexcept override { return outputLookaheadFor(engineRunner.getSampleRate()); }
    EngineGate& sharedGate() noexcept override { return engineGate; }

    virtual juce::AudioProcessorEditor* createPluginEditor() = 0;
    // The page's layout state changed (page, restore or built-in routing).
    virtual void onPluginStateChanged(const juce::var& layoutState) {}

    // ---- Frontend
    void onUpdateCheckResult(const juce::String& reply) override;

    // Stores the page's layout state and applies it. A document that could not be
    // restored from a saved state is refused (false) and the last good one stays.
    bool setPluginState(const juce::var& layoutState);
    // Stores the page's UI state, with the same rule.
    bool setUIState(const juce::var& uiState);

    // The routing arrays currently in force.
    RoutingArrays getRoutingArrays() const { return blockPath.getRouting(); }
    // The host's channel map for the main input as negotiated.
    ChannelMap currentHostChannelMap() const;

    TrackData trackData;
    PluginData pluginData;
    std::atomic<int> uiSkin{0};
    std::atomic<int> uiHeight{0};
    std::atomic<int> openEditorCount{0};
    // Host block calls run through the engine since the last prepare (audio thread
    // writes, the editor's statistics line reads).
    std::atomic<int> processedBlockCount{0};
    EngineRunner engineRunner;
    BlockPath blockPath;
    std::unique_ptr<Backend> backend;

protected:
    // The audio thread's pass for one host block (silence when it is refused: another
    // thread holds the engine), and a hold of the engine for prepare and release.
    // A hold counts itself while it is in force (see blockBesideHold).
    class EngineHold {
    public:
        EngineHold(EngineGate& gate, std::atomic<int>& holds, const std::atomic<bool>* unlessSet = nullptr)
            : hold(gate, unlessSet), count(holds)
        {
            if (hold)
                count.fetch_add(1, std::memory_order_seq_cst);
        }
        ~EngineHold()
        {
            if (hold)
                count.fetch_sub(1, std::memory_order_seq_cst);
        }
        EngineHold(const EngineHold&) = delete;
        EngineHold& operator=(const EngineHold&) = delete;
        explicit operator bool() const noexcept { return static_cast<bool>(hold); }

    private:
        EngineGate::Hold hold;
        std::atomic<int>& count;
    };
    EngineGate::Pass blockPass() noexcept { return EngineGate::Pass(engineGate); }
    EngineHold holdEngine() { return EngineHold(engineGate, enginesHeld); }
    // A hold only while no block may run: false, holding nothing, when an activation
    // let blocks come while this waited for its turn.
    EngineHold holdEngineWhileNoBlocks() { return EngineHold(engineGate, enginesHeld, &blocksMayRun); }
    // Audio thread, with its pass: whether a hold is in force beside the block (which
    // the gate never lets happen; counted for the module's checks).
    bool blockBesideHold() const noexcept { return enginesHeld.load(std::memory_order_seq_cst) > 0; }
    // End of a prepare, the engine still held: from now on blocks may come and saves
    // take the preset the audio thread records. startedQuiet: the prepare started the
    // engine from silence (ran a warm-up through it, or cleared the sound it had heard),
    // which is recorded as its quiet start.
    void openToBlocks(bool startedQuiet);
    // What a prepare at this rate and engine block must do for the engine to start as
    // from silence. `nothing`: it started quiet so and has since run only on silent
    // input, with no event from outside and no change of its preset. `clearSound`: the
    // same, but sound passed through it, which it forgets (its ramps and settings are
    // where silence would have left them). `warmUp`: something changed since its quiet
    // start, so only a warm-up (one second of silence through it) would start it as a
    // new one; a prepare that does not restart the engine forgets its sound instead.
    // Runs what is queued for the engine first; the engine held.
    enum class QuietStartNeed { nothing, clearSound, warmUp };
    // A prepare that leaves the engine as it was (at a rate it is silent at): no block
    // runs it, and saves and restores take its preset with it held, as between
    // activations. The engine held.
    void engineSetAside() noexcept { blocksMayRun.store(false, std::memory_order_release); }
    QuietStartNeed quietStartNeededAt(double sampleRate, int engineBlock);
    // Whether blocks may run the engine (prepared and not released).
    bool blocksMayCome() const noexcept { return blocksMayRun.load(std::memory_order_acquire); }
    // Whether sound passed through the engine since its last quiet start (the engine held).
    bool heardSoundSinceQuietStart() const noexcept { return !heardOnlySilence.load(std::memory_order_relaxed); }

    // Publishes routing arrays for the block call; a routing set this way is kept
    // across prepares while it fits the input count.
    void setChannelArrays(const RoutingArrays& arrays);
    bool hasRoutingFor(int numInputs) const;
    // The latency for the prepared sample rate (fixed from one prepare to the next).
    int currentLatency() const;
    // Whether the host processed a block since the last prepare, within the last few
    // hundred milliseconds. A prepare alone is not processing: a host that sets up again
    // and sends no block yet leaves nothing to take what a restore or a save would wait for.
    bool hostIsProcessing() const noexcept;

private:
    void processEngineBlock(const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
                            int numSamples) noexcept override;
    void postInportList(GRAPH::MessageTag tag, GRAPH::list&& values, double timeMs) override;

    // The graph's preset as a save takes it: one moment of the plug-in (between two
    // blocks' deliveries), each parameter at the newest value any source gave it. Waits
    // for a block only when a restore or program change is queued for one.
    std::string presetTextForSave();
    // Its two ways: the audio thread's latest recording, while blocks may run (nothing
    // when it cannot serve), and a reading of the engine, held by the caller.
    std::optional<std::string> presetTextFromRecording();
    std::string presetTextHeld();
    // Puts into the state each parameter whose newest value the engine's preset,
    // recorded holding every set up to `recorded`, lacks (before that preset goes in,
    // which keeps a value already there). False when a block delivered changes
    // meanwhile: the values may come from two moments.
    bool addNewestValues(std::uint64_t recorded, GRAPH::PatcherStateInterface& state);
    // While blocks come, waits (boundedly) until the engine has run twice since `runs`.
    bool awaitEngineRuns(int runs);
    // Applies a preset while the engine is held (no block runs meanwhile): taking the
    // hold, or with it taken already.
    void applyPresetHeld(GRAPH::UniquePresetPtr preset);
    void applyPresetWhileHeld(GRAPH::UniquePresetPtr preset);
    void applyProgram(GRAPH::UniquePresetPtr preset) override;
    // A set through the front, or a value the host gave its controller, made since the
    // engine's preset was last replaced.
    bool presetReportIsOutOfDate(GRAPH::ParameterIndex index) override;
    // Records the engine's preset for saves (the engine's thread, or a holder).
    void recordPreset() noexcept;

    // Saves and restores never run the engine beside a block: while blocks may come
    // (prepared and not released) the audio thread records the preset after every
    // engine run that changed it and a save takes the latest recording; otherwise the
    // saving or restoring thread holds the engine and reads or applies the preset itself.
    EngineGate engineGate;
    std::atomic<int> enginesHeld{0}; // holds in force
    std::atomic<bool> blocksMayRun{false};
    PresetSnapshots snapshots;
    std::uint64_t recordedChanges = ~std::uint64_t{0}; // the engine's thread only
    std::atomic<bool> recordingBehind{false};          // the last recording failed
    std::atomic<int> engineRuns{0};                    // engine runs completed
    // Where the engine last started from silence (a warm-up, or its sound forgotten;
    // under the engine's hold), and whether only silence passed through it since.
    struct QuietStart {
        double sampleRate = 0.0;
        int engineBlock = 0;
        std::uint64_t events = 0;        // the engine's events from outside run by then
        std::uint64_t presetChanges = 0; // and its preset's changes (a restore runs no event)
    } quietStart;
    std::atomic<bool> heardOnlySilence{false};

    // What each source gave each graph parameter, for saves (see NewestValues).
    NewestValues newestValues;
    std::vector<int> graphIndexOfParameter; // by host parameter index (-1: none)
    // What the last save held, normalised, by host parameter index (NaN: nothing), and
    // the stamp taken as it began to read.
    std::unique_ptr<std::atomic<double>[]> savedValues;
    std::atomic<std::uint64_t> savedAt{0};
    void noteSavedValues(const std::string& graphText, std::uint64_t stamp);
    // Saves and restores exclude each other (hosts save from threads of their own).
    std::recursive_mutex stateCalls;

    std::atomic<bool> routingWasSet{false};
};

} // namespace VX
