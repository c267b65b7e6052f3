#pragma once
// The maker's processor base: the host adapter plus the page data, the block-size
// adapter, the background requests, the host channel order and the saved state.
#include <atomic>
#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/Backend.h"
#include "plugin/BlockPath.h"
#include "plugin/EngineRunner.h"
#include "plugin/HostSeam.h"
#include "plugin/RoutingDocument.h"
#include "runtime/PresetRecorder.h"
#include "runtime/juce/JuceAudioProcessor.h"

namespace VX {

class JuceAudioProcessor : public GRAPH::JuceAudioProcessor, public Frontend, private EngineRunner::Engine {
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
    // Publishes routing arrays for the block call; a routing set this way is kept
    // across prepares while it fits the input count.
    void setChannelArrays(const RoutingArrays& arrays);
    bool hasRoutingFor(int numInputs) const;
    // The latency for the prepared sample rate (fixed from one prepare to the next).
    int currentLatency() const;
    // Whether the host processed a block within the last few hundred milliseconds.
    bool hostIsProcessing() const noexcept;

private:
    void processEngineBlock(const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
                            int numSamples) noexcept override;
    void postInportList(GRAPH::MessageTag tag, GRAPH::list&& values, double timeMs) override;
    GRAPH::ConstPatcherStatePtr readPresetBetweenBlocks();
    void applyPresetBetweenBlocks(GRAPH::UniquePresetPtr preset);

    // Audio thread, right after an engine run: answers a pending preset request.
    void answerPresetRequest() noexcept;

    // Keeps the engine's preset code and the engine run apart without the audio
    // thread ever waiting. While the host processes, the audio thread itself records
    // the preset between two runs into storage sized in advance (no allocation) and
    // the saving thread rebuilds it. Only while the host does not process does the
    // other side take the engine for itself: while exclusion is requested the audio
    // thread skips its engine run (silent output), and the other side waits for the
    // run in progress.
    enum PresetRequest : int { idle, requested, armed, recording, recorded, unrecorded };
    std::atomic<int> presetRequest{idle};
    GRAPH::PresetRecorder presetRecorder;
    std::atomic<bool> exclusionRequested{false};
    std::atomic<bool> engineBusy{false};
    std::atomic<int> engineRuns{0}; // engine runs completed (audio thread)
    std::mutex exclusionLock;       // between non-audio callers

    std::atomic<bool> routingWasSet{false};
};

} // namespace VX
