#pragma once
// The plug-in's processor: 2 to 32 loudspeaker channels in, a binaural pair out.
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>

#include "plugin/HeadTracker.h"
#include "plugin/VXJuceAudioProcessor.h"

class QVLAudioProcessor : public VX::JuceAudioProcessor {
public:
    QVLAudioProcessor(const nlohmann::json& description, const nlohmann::json& presets, const GRAPH::BinaryData& data,
                      GRAPH::PatcherFactory factory);
    ~QVLAudioProcessor() override;

    // The graph reports a latency of its own; this processor computes its own.
    void handleMessageEvent(const GRAPH::MessageEvent&) override {}

    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    // Whether blocks are silent while the settler prepares the engine (after a prepare
    // on a host's audio thread).
    bool isSettling() const noexcept { return settling.load(std::memory_order_acquire); }
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    using GRAPH::JuceAudioProcessor::processBlock;
    void awaitPreparation() noexcept override;
    void prepareAhead(double sampleRate, int maxBlock) override;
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
    // The engine's part of a prepare, under the engine's hold. mayWait: the caller may
    // wait for the engine to load and settle (otherwise the settler does it).
    void prepareEngine(double sampleRate, int maxBlock, bool mayWait);
    // Prepares the engine for the rate and engine block, and settles it. warmUpElsewhere: a second of silence, if
    // needed, is left to the settler. False when the settler took it over, or the settling was called off (engine
    // held).
    // onSettler: it lets the engine go (false) as soon as another thread waits to hold it.
    bool prepareAndSettle(double sampleRate, int engineBlock, bool warmUpElsewhere, bool onSettler);
    // In a warm-up, after its first block: builds what that block's settings sound with
    // and the preparation left to build later.
    void readyWhatTheFirstBlockChose();
    // Whether the calling thread may wait for a prepare's heavy work: an offline render,
    // or (not at a real-time priority) the thread that made the processor or the message
    // thread. Any other thread is taken for a host's audio thread.
    bool callerMayWait() const;
    // The same, an offline render aside: the thread that made the processor or the
    // message thread, not at a real-time priority.
    bool threadMayWait() const;
    std::thread::id creatorThread;
    // Set once a VST3 host's setupProcessing has prepared ahead: from then on a prepare
    // (setActive) leaves any heavy work to the settler, whatever thread makes it.
    std::atomic<bool> preparesAhead{false};

    // The settler: a thread of this processor that prepares and settles the engine for a
    // prepare made on a host's audio thread, while blocks are silent. Started with the
    // engine held; called off (within one engine block) by the next prepare or release.
    void startSettling(double sampleRate, int engineBlock);
    void stopSettling();
    void settlerLoop();
    void settleDone() noexcept;        // the settler has nothing in hand
    std::atomic<bool> settling{false}; // blocks are silent while set
    std::atomic<bool> settlerEnds{false};
    std::atomic<unsigned> settleRequests{0};
    // Written before a request (the engine held), read by the settler after it.
    std::atomic<double> settleRate{0.0};
    std::atomic<int> settleBlock{0};
    // What the engine is prepared for (under the engine's hold).
    double preparedRate = 0.0;
    int preparedBlock = 0;
    // The host's last prepare (rate, largest block; under the engine's hold), and whether
    // a prepare for another one has freed memory that is not given back yet: the thread
    // that finishes the preparation (a host's thread that may wait, or the settler) gives
    // it back.
    std::array<double, 2> lastPrepare{};
    std::atomic<bool> freedMemoryToReturn{false};
    void returnFreedMemoryIfAny();
    std::thread settler;
    // Whether a preparation may have left data to build, which an offline block builds
    // or waits for before it renders.
    std::atomic<bool> laterDataToReady{false};

    // The output fades in when sound comes back after blocks were silent for a settling
    // (armed as it starts; so also when a supported rate comes on a host's audio thread
    // after one the engine does not run at), from its first sample that is not faint.
    // The audio thread's, but the length (set by a prepare).
    static constexpr double fadeInSeconds = 0.004;
    void fadeIn(juce::AudioBuffer<float>& buffer) noexcept;
    std::atomic<bool> fadeInArmed{false};
    int fadeInLength = 1;
    int fadeAt = -1; // samples faded in so far (-1: no fade under way)
    bool fadeAwaitsSound = false;
    // How long the fade waits for sound: the sound the input had at the resumption is
    // out by then (the latency, and two engine blocks); later sound had no step to hide.
    int fadeAwaitLength = 0;
    int fadeWaited = 0;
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
// How many preparations the settlers of this module have made (for tests).
std::uint64_t settlerPreparationCount() noexcept;
// How many processors of this module have a preparation left to their settler now (for tests).
std::uint64_t settlingProcessorCount() noexcept;
// How many times the processors of this module have prepared their engine, and how many
// warm-ups (a second of silence) they have run (for tests).
std::uint64_t enginePreparationCount() noexcept;
std::uint64_t warmUpCount() noexcept;
// How many host blocks passed the engine's gate while a hold of it was in force (for tests).
std::uint64_t blocksBesideHoldsCount() noexcept;
// The description as edited for a host (exposed for tests).
nlohmann::json editDescriptionForHost(const nlohmann::json& description, bool abletonLive);
} // namespace VX
