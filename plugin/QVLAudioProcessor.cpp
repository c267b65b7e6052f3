#include "plugin/QVLAudioProcessor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <pthread.h>
#include <sched.h>

#include "editor/QVLAudioEditor.h"
#include "patcher/core/GraphTexts.h"
#include "patcher/core/MainPatcher.h"
#include "plugin/DefaultRouting.h"
#include "plugin/FreedMemory.h"
#include "plugin/HtmlLog.h"
#include "plugin/Latency.h"
#include "plugin/StrictJson.h"
#include "resources/BinaryData.h"
#include "runtime/juce/x11/XConnection.h"

namespace {

// The head tracker's port: 8004, or the one QVL_HEAD_TRACKER_PORT names (1 to 65535).
int headTrackerPortFromEnvironment()
{
    if (const char* text = std::getenv("QVL_HEAD_TRACKER_PORT")) {
        char* end = nullptr;
        const long port = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && port >= 1 && port <= 65535)
            return static_cast<int>(port);
    }
    return VX::HeadTracker::defaultPort;
}

std::atomic<int> headTrackerPort{headTrackerPortFromEnvironment()};

// Preparations the settlers of this module completed for a prepare on a thread that must not wait.
std::atomic<std::uint64_t> settlerPreparations{0};
// Processors of this module whose settler has a preparation in hand.
std::atomic<std::uint64_t> settlingProcessors{0};
// The engine preparations and the warm-ups the processors of this module have made.
std::atomic<std::uint64_t> enginePreparations{0};
std::atomic<std::uint64_t> warmUps{0};
// Host blocks that passed the engine's gate while a hold of it was in force.
std::atomic<std::uint64_t> blocksBesideHolds{0};

constexpr GRAPH::MessageTag headTrackingTag = GRAPH::hashString("HT-to-GRAPH");
constexpr GRAPH::MessageTag positionsTag = GRAPH::hashString("positions-to-GRAPH");

// The graph whose renderer reads the datasets embedded in this module.
GRAPH::PatcherInterface* createPatcherWithEmbeddedDatasets()
{
    return GRAPH::createMainPatcher(&BinaryData::getNamedResource);
}

} // namespace

QVLAudioProcessor::QVLAudioProcessor(const nlohmann::json& description, const nlohmann::json& presets,
                                     const GRAPH::BinaryData& data, GRAPH::PatcherFactory factory)
    : VX::JuceAudioProcessor(description, presets, data, factory)
{
    juce::DynamicObject load;
    load.setProperty("vx_type", "load");
    backend->sendStat(VX::getBackendSettings().stats, load);

    displayEnabled = false;
    headTracker.onAnglesChanged = [this] { sendHeadAngles(); };
    // Every instance of the process follows the one receiver of the port; one whose
    // port another program holds says so (standard error, the log and the page).
    headTracker.connect(headTrackerPort.load());
    // The angles in force reach the engine with its first block, so that a warm-up
    // settles with them; posted once blocks came, after it, they would count as a change
    // from outside and the next activation in the same configuration would warm up again
    // (a second of silence) instead of forgetting the sound it heard. Later posts are
    // changes the tracker made.
    postHeadAngles(currentHeadAngles());
    angleTimer.startTimer(100);
    creatorThread = std::this_thread::get_id();
    settler = std::thread([this] { settlerLoop(); });
}

QVLAudioProcessor::~QVLAudioProcessor()
{
    // First leave the receiver: no angle arrives for this processor afterwards.
    headTracker.disconnect();
    angleTimer.stopTimer();
    headTracker.onAnglesChanged = nullptr;
    stopSettling();
    settlerEnds.store(true, std::memory_order_release);
    settleRequests.fetch_add(1, std::memory_order_release);
    settleRequests.notify_one();
    settler.join();
}

juce::String QVLAudioProcessor::pageNotice() const
{
    const auto rate = rateNotice.get();
    const auto tracker = headTracker.getProblem();
    return rate.isEmpty() ? tracker : tracker.isEmpty() ? rate : rate + " " + tracker;
}

void QVLAudioProcessor::setHeadTrackerPort(int port) { headTrackerPort.store(port); }

void QVLAudioProcessor::sendHeadAngles()
{
    // Posted from the message thread: building the list allocates, which the audio
    // thread must not do. Only changed angles are posted, and none while the host
    // does not process (they would pile up in the engine's queue); the timer posts
    // the angles in force once blocks arrive again.
    const auto angles = currentHeadAngles();
    if (angles != lastPostedAngles && hostIsProcessing())
        postHeadAngles(angles);
}

std::array<float, 3> QVLAudioProcessor::currentHeadAngles() const noexcept
{
    return {headTracker.getYaw(), headTracker.getPitch(), headTracker.getRoll()};
}

void QVLAudioProcessor::postHeadAngles(const std::array<float, 3>& angles)
{
    lastPostedAngles = angles;
    engineRunner.postInportList(
        headTrackingTag,
        GRAPH::list{static_cast<double>(angles[0]), static_cast<double>(angles[1]), static_cast<double>(angles[2])},
        0.0);
}

void QVLAudioProcessor::sendPositionsToEngine(const std::vector<double>& coordinates)
{
    engineRunner.postInportList(positionsTag, VX::positionsList(coordinates), 0.0);
}

void QVLAudioProcessor::onPluginStateChanged(const juce::var& layoutState)
{
    auto doc = VX::parseRoutingDocument(layoutState);
    if (!doc)
        return; // the arrays in force stay, and no positions are sent
    // A routing for another input count than the track's (a state saved on a narrower or
    // wider track, restored while the plug-in is prepared) gives way to the built-in one
    // for the track, as the next prepare would make it while no editor is open: the
    // same routing whether the state came before activation or during playback.
    const int numInputs = trackData.numInputChannels.load();
    if (openEditorCount.load() < 1 && numInputs > 0 && doc->arrays.size != numInputs)
        if (auto builtIn = VX::defaultRouting(numInputs))
            doc = std::move(builtIn);
    setChannelArrays(doc->arrays);
    sendPositionsToEngine(doc->coordinates);
}

void QVLAudioProcessor::applyDefaultRouting(int numInputs)
{
    if (const char* text = VX::defaultRoutingDocument(numInputs))
        if (const auto document = VX::parseJson(std::string_view(text)))
            onPluginStateChanged(*document);
}

void QVLAudioProcessor::prepareToPlay(double sampleRate, int maxBlock)
{
    // A VST3 host activates (this call) with its own locks held as often as not (Ardour
    // inside its process lock when it adds an insert): what setupProcessing prepared
    // ahead is taken as it is, and anything more is left to the settler.
    const bool mayWait = callerMayWait() && !preparesAhead.load(std::memory_order_acquire);
    prepareEngine(sampleRate, maxBlock, mayWait);

    // A rate the datasets are not made for is silent: said once per prepare, on the
    // standard error stream, in the log and on the page.
    const auto notice =
        VX::isSupportedSampleRate(sampleRate) ? juce::String() : juce::String(VX::unsupportedRateNotice(sampleRate));
    rateNotice.set(notice);
    if (notice.isNotEmpty()) {
        std::fprintf(stderr, "Quenvale Zuzuzor: %s\n", notice.toRawUTF8());
        std::fflush(stderr);
        VX::writeLogEntry(notice, 2, trackData.name.get());
    }

    // Told with the engine let go: the framework tells the host at once when this runs
    // on its message thread, and a host may activate again inside that call.
    const int latency = currentLatency();
    if (latency != getLatencySamples())
        setLatencySamples(latency);

    // What the previous preparation held (datasets of another rate, buffers of another
    // size) is freed by now (the settler returns what it freed itself: not on a host's
    // audio thread).
    if (mayWait)
        returnFreedMemoryIfAny();

    if (VX::isLogEnabled())
        VX::writeLogEntry("Prepared for Fs = " + juce::String::formatted("%f", sampleRate / 1000.0) +
                              " kHz, N = " + juce::String(maxBlock),
                          7, trackData.name.get());
}

void QVLAudioProcessor::prepareEngine(double sampleRate, int maxBlock, bool mayWait)
{
    stopSettling();
    // No block runs on a half-prepared engine: one that comes meanwhile is silent.
    const auto hold = holdEngine();
    const int numInputs = getTotalNumInputChannels();
    trackData.numInputChannels.store(numInputs);
    trackData.numOutputChannels.store(getTotalNumOutputChannels());
    trackData.changed.store(true);
    // A routing the page or a restored state set stays while it fits the input count.
    if (openEditorCount.load() < 1 && !hasRoutingFor(numInputs))
        applyDefaultRouting(numInputs);

    engineRunner.prepare(sampleRate, maxBlock);
    const int engineBlock = engineRunner.getEngineBlockSize();
    // The engine runs only at a rate the datasets are made for. Elsewhere the output is
    // silent whatever it does, and preparing it would only size and clear its buffers
    // for that rate: it stays as it was (prepared for an earlier rate, or not yet), the
    // blocks are silent, and saves and restores take its preset with it held.
    const bool runnable = VX::isSupportedSampleRate(sampleRate);
    rateRunnable.store(runnable, std::memory_order_relaxed);
    blockPath.prepare(sampleRate, maxBlock, currentHostChannelMap());
    engineRunner.touchProcessTime();
    if (VX::isLogEnabled())
        blockPath.blockStats.reset();
    fadeInLength = std::max(1, static_cast<int>(std::lround(fadeInSeconds * sampleRate)));
    fadeAwaitLength = currentLatency() + 2 * engineBlock;
    if (!runnable) {
        engineSetAside();
        return;
    }

    // Only a preparation for another rate (the datasets, the engine's buffers) or another
    // largest block (the block path's buffers) frees memory worth giving back: a first
    // one, the same again, or one for another channel count (as Ardour makes on its audio
    // thread after every insert and load) leaves the host's heaps alone.
    const std::array<double, 2> prepare{sampleRate, static_cast<double>(maxBlock)};
    if (lastPrepare[0] > 0.0 && prepare != lastPrepare)
        freedMemoryToReturn.store(true, std::memory_order_relaxed);
    lastPrepare = prepare;

    // A host that activates on its audio thread (some do after every insert and load,
    // real-time or not) must not wait for datasets to load or for a second of silence to
    // run: the settler does that work, and blocks are silent until it is done.
    const bool sameShape = preparedRate == sampleRate && preparedBlock == engineBlock;
    if (!sameShape && !mayWait) {
        startSettling(sampleRate, engineBlock);
        return;
    }
    prepareAndSettle(sampleRate, engineBlock, sameShape && !mayWait, false);
}

bool QVLAudioProcessor::prepareAndSettle(double sampleRate, int engineBlock, bool warmUpElsewhere, bool onSettler)
{
    // The settler lets the engine go as soon as another thread waits to hold it (a
    // change of state, a save): within one engine block of its warm-up.
    const auto calledOff = [&] { return onSettler && sharedGate().holderWaiting(); };
    // Nothing to do when the engine is prepared for them already. What the current
    // settings do not sound with is built after the warm-up (startLaterData below), and
    // an offline block waits for it (readyAllData).
    getCoreObject().deferLaterData(true);
    getCoreObject().prepareToProcess(sampleRate, static_cast<GRAPH::Index>(engineBlock));
    laterDataToReady.store(true, std::memory_order_release);
    enginePreparations.fetch_add(1, std::memory_order_relaxed);
    preparedRate = sampleRate;
    preparedBlock = engineBlock;
    if (calledOff())
        return false;

    // About one second of silence, so that delays, ramps and the room settle. This
    // also sizes the engine's scratch for the shape the block call uses. An engine that
    // has settled so at this rate and engine block, and has had no event from outside
    // since (its own clocks tick on), needs no more than to forget the sound it heard.
    // One that warms up forgets it first as well: a second of silence lets a tail decay
    // but not vanish, and what follows would differ from a start after silence.
    const auto need = engineBlock > 0 ? settleNeededAt(sampleRate, engineBlock) : SettleNeed::nothing;
    if (need == SettleNeed::warmUp && warmUpElsewhere) {
        startSettling(sampleRate, engineBlock);
        return false;
    }
    if (need != SettleNeed::nothing)
        getCoreObject().clearSignals();
    if (need == SettleNeed::warmUp) {
        warmUps.fetch_add(1, std::memory_order_relaxed);
        juce::AudioBuffer<float> in(VX::EngineRunner::maxInputs, engineBlock);
        juce::AudioBuffer<float> out(VX::EngineRunner::maxOutputs, engineBlock);
        in.clear();
        const int runs = static_cast<int>(std::ceil(sampleRate / engineBlock));
        for (int i = 0; i < runs; ++i) {
            if (calledOff())
                return false; // called off: the settler (or the next prepare) settles again
            out.clear();
            engineRunner.getEngine()->processEngineBlock(in.getArrayOfReadPointers(), in.getNumChannels(),
                                                         out.getArrayOfWritePointers(), out.getNumChannels(),
                                                         engineBlock);
            if (i == 0)
                readyWhatTheFirstBlockChose();
        }
    }
    if (!warmUpElsewhere)
        getCoreObject().startLaterData(); // never a thread started on a host's audio thread
    engineRunner.reset();
    processedBlockCount.store(0, std::memory_order_relaxed);
    engineReady(need != SettleNeed::nothing);
    return true;
}

void QVLAudioProcessor::readyWhatTheFirstBlockChose()
{
    // The first block ran the parameters' start-up (the Mode among them): what they chose
    // and the preparation left to build later is built now, and the rest of the warm-up
    // settles with it, as it would have with everything built at once.
    getCoreObject().readyCurrentData();
}

void QVLAudioProcessor::prepareAhead(double sampleRate, int maxBlock)
{
    if (!threadMayWait())
        return; // the settler prepares when the host activates
    const auto hold = holdEngine();
    // The same again (a host activating each bus it has, a restore that changed nothing
    // the engine settles with): the engine stays as it is.
    const std::array<double, 2> prepare{sampleRate, static_cast<double>(maxBlock)};
    if (preparesAhead.load(std::memory_order_acquire) && prepare == lastPrepare &&
        trackData.numInputChannels.load() == getTotalNumInputChannels() &&
        trackData.numOutputChannels.load() == getTotalNumOutputChannels() && preparedRate == sampleRate &&
        settleNeededAt(sampleRate, preparedBlock) != SettleNeed::warmUp)
        return;
    preparesAhead.store(true, std::memory_order_release);
    prepareEngine(sampleRate, maxBlock, true);
    returnFreedMemoryIfAny();
}

bool QVLAudioProcessor::callerMayWait() const
{
    // A render the host made offline waits for whatever it needs.
    return isNonRealtime() || threadMayWait();
}

bool QVLAudioProcessor::threadMayWait() const
{
    int policy = SCHED_OTHER;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 && (policy == SCHED_FIFO || policy == SCHED_RR))
        return false;
    // Hosts call from their audio thread without a real-time priority too (Ardour with
    // real-time off): only the thread that made the processor and the message thread,
    // where hosts set up and activate before their first block, may wait. A host that
    // processes at once after activating there hears the settled sound from its first block.
    if (std::this_thread::get_id() == creatorThread)
        return true;
    const auto* messages = juce::MessageManager::getInstanceWithoutCreating();
    return messages != nullptr && messages->isThisTheMessageThread();
}

void QVLAudioProcessor::startSettling(double sampleRate, int engineBlock)
{
    // The blocks are silent until it is done: the sound that comes back fades in.
    fadeInArmed.store(true, std::memory_order_relaxed);
    settleRate.store(sampleRate, std::memory_order_relaxed);
    settleBlock.store(engineBlock, std::memory_order_relaxed);
    if (!settling.exchange(true, std::memory_order_acq_rel))
        settlingProcessors.fetch_add(1, std::memory_order_relaxed);
    settleRequests.fetch_add(1, std::memory_order_release);
    settleRequests.notify_one();
}

void QVLAudioProcessor::stopSettling()
{
    if (!settling.load(std::memory_order_acquire))
        return;
    // The settler lets the engine go within one engine block of silence.
    const auto hold = holdEngine();
    settleDone();
}

void QVLAudioProcessor::settleDone() noexcept
{
    if (settling.exchange(false, std::memory_order_acq_rel))
        settlingProcessors.fetch_sub(1, std::memory_order_relaxed);
}

void QVLAudioProcessor::settlerLoop()
{
    unsigned seen = 0;
    for (;;) {
        settleRequests.wait(seen, std::memory_order_acquire);
        seen = settleRequests.load(std::memory_order_acquire);
        if (settlerEnds.load(std::memory_order_acquire))
            return;
        // Another thread that waits to hold the engine goes first (the settler lets go
        // within one engine block); the settling starts again after it, unless that
        // thread ended it (a release, or a prepare of its own).
        std::shared_ptr<const void> made;
        while (settling.load(std::memory_order_acquire) && !settlerEnds.load(std::memory_order_acquire)) {
            // The datasets are loaded and transformed before the engine is held (this
            // reads nothing a holder or a block changes): the preparation finds them made.
            const unsigned request = settleRequests.load(std::memory_order_acquire);
            made = getCoreObject().makeDataAhead(settleRate.load(std::memory_order_relaxed),
                                                 static_cast<GRAPH::Index>(std::max(0, settleBlock.load())));
            if (sharedGate().holderWaiting()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const auto hold = holdEngine();
            if (!settling.load(std::memory_order_acquire))
                break;
            // Another preparation came meanwhile (what was made may be for another rate,
            // and it may have set the background builds going again): made again.
            if (settleRequests.load(std::memory_order_acquire) != request)
                continue;
            if (prepareAndSettle(settleRate.load(std::memory_order_relaxed),
                                 settleBlock.load(std::memory_order_relaxed), false, true)) {
                settleDone();
                settlerPreparations.fetch_add(1, std::memory_order_relaxed);
                break;
            }
        }
        returnFreedMemoryIfAny();
    }
}

void QVLAudioProcessor::awaitPreparation() noexcept
{
    // A minute at the most: an offline render never hangs for good.
    for (int i = 0; i < 60000 && settling.load(std::memory_order_acquire); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void QVLAudioProcessor::fadeIn(juce::AudioBuffer<float>& buffer) noexcept
{
    if (fadeInArmed.exchange(false, std::memory_order_relaxed)) {
        fadeAt = 0;
        fadeAwaitsSound = true;
        fadeWaited = 0;
    }
    if (fadeAt < 0)
        return;
    const int channels = std::min(buffer.getNumChannels(), getTotalNumOutputChannels());
    const int n = buffer.getNumSamples();
    int i = 0;
    if (fadeAwaitsSound) {
        // What comes before the sound (the engine's delay, the faint start of its room,
        // below -80 dB) stays as it is.
        constexpr float faint = 1.0e-4f;
        for (; i < n; ++i) {
            bool sound = false;
            for (int c = 0; c < channels && !sound; ++c)
                sound = std::fabs(buffer.getReadPointer(c)[i]) > faint;
            if (sound)
                break;
        }
        if (i == n || fadeWaited + i > fadeAwaitLength) {
            // Silence when the sound came back: what comes later steps in as it would
            // have anyway.
            fadeWaited += i;
            if (fadeWaited > fadeAwaitLength) {
                fadeAwaitsSound = false;
                fadeAt = -1;
            }
            return;
        }
        fadeAwaitsSound = false;
    }
    // A raised cosine: no step where it starts or ends.
    const double step = juce::MathConstants<double>::pi / (fadeInLength + 1);
    for (; i < n && fadeAt < fadeInLength; ++i, ++fadeAt) {
        const auto gain = static_cast<float>(0.5 - 0.5 * std::cos(step * (fadeAt + 1)));
        for (int c = 0; c < channels; ++c)
            buffer.getWritePointer(c)[i] *= gain;
    }
    if (fadeAt >= fadeInLength)
        fadeAt = -1;
}

void QVLAudioProcessor::returnFreedMemoryIfAny()
{
    if (freedMemoryToReturn.exchange(false, std::memory_order_relaxed))
        VX::returnFreedMemory();
}

void QVLAudioProcessor::releaseResources()
{
    stopSettling();
    VX::JuceAudioProcessor::releaseResources();
}

void QVLAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    const juce::ScopedNoDenormals noDenormals;
    const auto pass = blockPass();
    if (pass && blockBesideHold())
        blocksBesideHolds.fetch_add(1, std::memory_order_relaxed);
    const bool runnable = rateRunnable.load(std::memory_order_relaxed);
    const bool settlingNow = settling.load(std::memory_order_acquire);
    if (!pass || !runnable || settlingNow) {
        // At a rate the engine does not run at, the blocks still take what the host sent
        // with them (its automation) into the engine, as a block that sounds would, so
        // that it does not pile up in the queue for as long as the host stays there. An
        // engine never prepared takes it without running it: the newest values wait
        // there for its first preparation.
        if (pass && !runnable && !settlingNow)
            getCoreObject().runDueEvents();
        buffer.clear();
        midiMessages.clear();
        return;
    }
    VX::BlockPath::BlockInfo info;
    info.deliveredChannels = getTotalNumInputChannels();
    info.numInputChannels = trackData.numInputChannels.load(std::memory_order_relaxed);
    info.metersOn = openEditorCount.load(std::memory_order_relaxed) > 0;
    info.statsOn = info.metersOn && VX::isLogEnabled();
    // An offline render hears what is built in the background from its first block on.
    if (isNonRealtime() && laterDataToReady.exchange(false, std::memory_order_acq_rel))
        getCoreObject().readyAllData();
    blockPath.process(buffer, info, engineRunner);
    fadeIn(buffer);
    processedBlockCount.fetch_add(1, std::memory_order_relaxed);
    midiMessages.clear();
}

bool QVLAudioProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto host = VX::currentHost(this);
    const int numIn = layouts.inputBuses.isEmpty() ? 0 : layouts.inputBuses.getReference(0).size();
    const int numOut = layouts.outputBuses.isEmpty() ? 0 : layouts.outputBuses.getReference(0).size();
    const bool inputsFit = numIn >= 2 && numIn <= VX::maxEngineInputs;
    if (host.aaxWrapper)
        return inputsFit && numOut == 2;
    if (host.kind != VX::HostKind::abletonLive)
        return inputsFit;
    int stereoBuses = 0;
    for (const auto& bus : layouts.inputBuses) {
        if (bus != juce::AudioChannelSet::stereo())
            break;
        ++stereoBuses;
    }
    return stereoBuses == 16;
}

void QVLAudioProcessor::processorLayoutsChanged()
{
    // Some hosts (the framework's own VST3 hosting among them) read the latency after
    // setting rate, block size and buses but before activating the plug-in: give them
    // the value the coming prepare will report.
    const double fs = getSampleRate();
    if (fs <= 0)
        return;
    const int latency = VX::computeLatencySamples(fs);
    if (latency != getLatencySamples())
        setLatencySamples(latency);
}

juce::AudioProcessorEditor* QVLAudioProcessor::createPluginEditor()
{
    // The X display, deferred while no window was wanted, opens now.
    qvlx11::openDisplayForWindows();
    return new QVLAudioEditor(*this, getCoreObject());
}

// ---- Entry

namespace VX {

std::uint64_t settlerPreparationCount() noexcept { return settlerPreparations.load(std::memory_order_relaxed); }

std::uint64_t settlingProcessorCount() noexcept { return settlingProcessors.load(std::memory_order_relaxed); }

std::uint64_t enginePreparationCount() noexcept { return enginePreparations.load(std::memory_order_relaxed); }

std::uint64_t warmUpCount() noexcept { return warmUps.load(std::memory_order_relaxed); }

std::uint64_t blocksBesideHoldsCount() noexcept { return blocksBesideHolds.load(std::memory_order_relaxed); }

namespace {

struct ParsedGraphTexts {
    nlohmann::json description;
    nlohmann::json presets;
};

// Parsed once per module, when it is loaded.
const ParsedGraphTexts& graphTexts()
{
    static const ParsedGraphTexts texts{nlohmann::json::parse(GRAPH::getGraphDescriptionText()),
                                        nlohmann::json::parse(GRAPH::getGraphPresetsText())};
    return texts;
}
[[maybe_unused]] const bool graphTextsParsedAtLoad = (graphTexts(), true);

} // namespace

nlohmann::json editDescriptionForHost(const nlohmann::json& source, bool abletonLive)
{
    nlohmann::json description = source;
    if (auto inlets = description.find("inlets"); inlets != description.end() && inlets->is_array()) {
        for (auto& inlet : *inlets) {
            if (!inlet.is_object() || !inlet.contains("index") || !inlet.contains("tag") || !inlet.contains("type"))
                continue;
            const auto v = inlet["index"].get<long long>();
            if (v > maxEngineInputs) {
                inlet["type"] = "none";
            } else if (abletonLive) {
                const long long w = v + (v % 2);
                const std::string bus = std::to_string(w - 1) + "/" + std::to_string(w);
                if (inlet.contains("meta") && inlet["meta"].is_object())
                    inlet["meta"]["bus"] = bus;
                else
                    inlet["meta"] = nlohmann::json{{"bus", bus}};
            }
        }
    }
    if (auto outlets = description.find("outlets"); outlets != description.end() && outlets->is_array()) {
        for (std::size_t i = 2; i < outlets->size(); ++i)
            (*outlets)[i]["type"] = "none";
    }
    return description;
}

juce::AudioProcessor* createProcessorFromDescription()
{
    const auto& texts = graphTexts();
    const bool live = currentHost().kind == HostKind::abletonLive;
    static const GRAPH::BinaryDataImpl::Map noFiles;
    static const GRAPH::BinaryDataImpl noData(noFiles);
    return new QVLAudioProcessor(editDescriptionForHost(texts.description, live), texts.presets, noData,
                                 &createPatcherWithEmbeddedDatasets);
}

} // namespace VX
