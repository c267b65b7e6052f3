#pragma once
// The plug-in's processor: 2 to 32 loudspeaker channels in, a binaural pair out.
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>

#include "plugin/HeadTracker.h"
#include "plugin/VXJuceAudioProcessor.h"

class QVLAudioProcessor : public VX::JuceAudioProcessor {
public:
    QVLAudioProcessor(const nlohmann::json& description, const nlohmann::json& presets, const GRAPH::BinaryData& data,
                      GRAPH::PatcherFactory factory);
    ~QVLAudioProcessor() override;

    // The graph reports a latency of its own; this processor computes its own.
    void handleMessageEvent(const GRAPH::MessageEvent&) override {}

    // setActive(true): switches on what prepareForProcessing prepared for this rate and
    // largest block (the channel count and its routing may have changed since), or
    // prepares completely when nothing was.
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    using GRAPH::JuceAudioProcessor::processBlock;
    void prepareForProcessing(double sampleRate, int maxBlock) override;
    bool resizeForLargestBlock(double sampleRate, int maxBlock) override;
    void stageLargestBlock(int maxBlock) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;
    void processorLayoutsChanged() override;

    juce::AudioProcessorEditor* createPluginEditor() override;
    void onPluginStateChanged(const juce::var& layoutState) override;

    // Sends loudspeaker coordinates (page convention) to the graph.
    void sendPositionsToEngine(const std::vector<double>& coordinates);
    // The built-in routing document for an input count (2 to 25; others: nothing).
    void applyDefaultRouting(int numInputs);
    // Posts the current head angles to the graph.
    void sendHeadAngles();

    // Which UDP port new processors listen on for head tracking (default 8004, or the
    // environment's QVL_HEAD_TRACKER_PORT when it names a port).
    static void setHeadTrackerPort(int port);

    // What the page says is wrong: the sample rate when the plug-in is silent at it, and
    // why the head tracker hears nothing (empty when all is well).
    juce::String pageNotice() const;

    // The page's meters live in blockPath (inPeaks, outPeaks, limiterState).
    VX::HeadTracker headTracker;
    // Display fields of the page (written and read by the editor only).
    std::array<float, 3> displayAngles{};
    bool displayEnabled = false;

private:
    // The engine's part of a preparation, with the engine held. `complete`: everything a
    // rate and largest block need (the engine's datasets and buffers), the engine started
    // again as a new one and warmed up. `switchOn` (an activation): the same where the
    // engine is not prepared for the rate and engine block yet; otherwise only what the
    // channel count changes, and the engine forgets the sound it heard.
    enum class Preparation { complete, switchOn };
    void prepareEngine(double sampleRate, int maxBlock, Preparation preparation);
    // Makes the engine start as from silence at this rate and engine block: one that
    // `restarted` warms up (a second of silence through it); any other forgets the sound
    // it heard since its last quiet start, if any passed, and never warms up.
    void startQuiet(double sampleRate, int engineBlock, bool restarted);
    // What the engine is prepared for (under the engine's hold).
    double preparedRate = 0.0;
    int preparedBlock = 0;
    // The host's last prepare (rate, largest block; under the engine's hold), and whether
    // a prepare for another one has freed memory that is not given back yet (a complete
    // preparation gives it back; an activation leaves the host's heaps alone).
    std::array<double, 2> lastPrepare{};
    std::atomic<bool> freedMemoryToReturn{false};
    void returnFreedMemoryIfAny();
    // The largest block of a set-up made while inactive that only resized (0: none since
    // the last preparation or change of the buses): an activation for it carries on.
    std::atomic<int> carryOnAt{0};
    // The block path's buffers made for the next resize, or given back by the last
    // (the set-up's thread, and the engine's holder).
    std::mutex stagingLock;
    VX::BlockPath::Buffers staged;
    // Whether blocks run the engine (a rate the datasets are made for).
    std::atomic<bool> rateRunnable{false};
    Guarded<juce::String> rateNotice; // the unsupported rate's notice; empty at a supported one

    class AngleTimer : public juce::Timer {
    public:
        explicit AngleTimer(QVLAudioProcessor& p) : owner(p) {}
        void timerCallback() override { owner.sendHeadAngles(); }

    private:
        QVLAudioProcessor& owner;
    };
    AngleTimer angleTimer{*this};
    // The head tracker's angles now, and a post of angles to the graph (the
    // constructor's, then the message thread's).
    std::array<float, 3> currentHeadAngles() const noexcept;
    void postHeadAngles(const std::array<float, 3>& angles);
    // The head angles last posted to the graph.
    std::array<float, 3> lastPostedAngles{};
};

namespace VX {
// The factory: edits a copy of the graph description for this host and constructs
// the processor.
juce::AudioProcessor* createProcessorFromDescription();
// How many times the processors of this module have prepared their engine, and how many
// warm-ups (a second of silence) they have run (for tests).
std::uint64_t enginePreparationCount() noexcept;
std::uint64_t warmUpCount() noexcept;
// How many set-ups only sized the block path for another largest block (for tests).
std::uint64_t largestBlockResizeCount() noexcept;
// How many host blocks passed the engine's gate while a hold of it was in force (for tests).
std::uint64_t blocksBesideHoldsCount() noexcept;
// The description as edited for a host (exposed for tests).
nlohmann::json editDescriptionForHost(const nlohmann::json& description, bool abletonLive);
} // namespace VX
