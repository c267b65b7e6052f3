#include "plugin/QVLAudioProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "editor/QVLAudioEditor.h"
#include "patcher/core/GraphTexts.h"
#include "patcher/core/MainPatcher.h"
#include "plugin/DefaultRouting.h"
#include "plugin/FreedMemory.h"
#include "plugin/HtmlLog.h"
#include "plugin/Latency.h"
#include "plugin/StrictJson.h"
#include "renderer/BinauralRendering.h"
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

// The engine preparations and the warm-ups the processors of this module have made.
std::atomic<std::uint64_t> enginePreparations{0};
std::atomic<std::uint64_t> warmUps{0};
// The set-ups that only sized the block path for another largest block.
std::atomic<std::uint64_t> largestBlockResizes{0};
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
    // The angles in force reach the engine with its first block, so that a warm-up runs
    // with them; posted once blocks came, after it, they would count as a change from
    // outside since its quiet start. Later posts are changes the tracker made.
    postHeadAngles(currentHeadAngles());
    angleTimer.startTimer(100);
    // The plug-in's own block-size adapter hands the engine whole engine blocks alone.
    if (auto* rendering = dynamic_cast<GRAPH::BinauralRendering*>(&getCoreObject().getEngine().getPatcher()))
        rendering->renderWholeBlocksOnly(true);
}

QVLAudioProcessor::~QVLAudioProcessor()
{
    // First leave the receiver: no angle arrives for this processor afterwards.
    headTracker.disconnect();
    angleTimer.stopTimer();
    headTracker.onAnglesChanged = nullptr;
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

void QVLAudioProcessor::prepareForProcessing(double sampleRate, int maxBlock)
{
    const auto hold = holdEngine();
    prepareEngine(sampleRate, maxBlock, Preparation::complete);
    returnFreedMemoryIfAny();
}

bool QVLAudioProcessor::resizeForLargestBlock(double sampleRate, int maxBlock)
{
    const auto hold = holdEngine();
    // The block path and the block-size adapter were last prepared for this rate, where
    // the engine runs and is prepared for its engine block.
    if (!rateRunnable.load(std::memory_order_relaxed) || engineRunner.getSampleRate() != sampleRate ||
        preparedRate != sampleRate || preparedBlock != VX::EngineRunner::engineBlockFor(sampleRate))
        return false;
    {
        const std::lock_guard<std::mutex> lock(stagingLock);
        if (staged.maxBlock != maxBlock)
            staged = VX::BlockPath::makeBuffers(maxBlock);
        blockPath.resize(staged);
    }
    engineRunner.setLargestHostBlock(maxBlock);
    // What the old size freed is given back by the next whole preparation: giving it back
    // walks every heap of the host's process holding its lock.
    const std::array<double, 2> prepare{sampleRate, static_cast<double>(maxBlock)};
    if (prepare != lastPrepare)
        freedMemoryToReturn.store(true, std::memory_order_relaxed);
    lastPrepare = prepare;
    carryOnAt.store(blocksMayCome() ? 0 : maxBlock, std::memory_order_relaxed);
    largestBlockResizes.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void QVLAudioProcessor::stageLargestBlock(int maxBlock)
{
    auto made = maxBlock > 0 ? VX::BlockPath::makeBuffers(maxBlock) : VX::BlockPath::Buffers{};
    const std::lock_guard<std::mutex> lock(stagingLock);
    std::swap(staged, made); // what was staged before goes with `made`, after the lock
}

void QVLAudioProcessor::prepareToPlay(double sampleRate, int maxBlock)
{
    {
        const auto hold = holdEngine();
        // setActive(true): hosts make it with their own locks held as often as not, and on
        // any thread (Ardour on its audio thread after every insert and load). What a set-up
        // prepared is switched on. After a set-up that only gave another largest block
        // (a host changing its buffer size while it plays) nothing else changed: the engine
        // and the sound in it carry on where the blocks stopped.
        const std::array<double, 2> prepare{sampleRate, static_cast<double>(maxBlock)};
        if (carryOnAt.exchange(0, std::memory_order_relaxed) == maxBlock && prepare == lastPrepare &&
            engineRunner.getSampleRate() == sampleRate)
            openToBlocks(false);
        else
            prepareEngine(sampleRate, maxBlock, Preparation::switchOn);
    }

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

    if (VX::isLogEnabled())
        VX::writeLogEntry("Prepared for Fs = " + juce::String::formatted("%f", sampleRate / 1000.0) +
                              " kHz, N = " + juce::String(maxBlock),
                          7, trackData.name.get());
}

void QVLAudioProcessor::prepareEngine(double sampleRate, int maxBlock, Preparation preparation)
{
    carryOnAt.store(0, std::memory_order_relaxed);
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

    // The engine's own preparation for a rate and engine block: every dataset the
    // settings can choose (both Modes) and every buffer. Nothing is left for later; an
    // engine prepared for them already keeps what it holds. Then it starts again as a
    // new engine does, with what was set kept: its clocks, phases, ramps and random
    // modulation run from where a new one's start, so that what a render makes depends
    // only on the settings and the sound it is given, never on what ran before.
    const bool sameShape = preparedRate == sampleRate && preparedBlock == engineBlock;
    const bool restart = !sameShape || preparation == Preparation::complete;
    if (restart) {
        auto& core = getCoreObject();
        core.prepareToProcess(sampleRate, static_cast<GRAPH::Index>(engineBlock));
        core.restart();
        forgetHostTransport();
        enginePreparations.fetch_add(1, std::memory_order_relaxed);
        preparedRate = sampleRate;
        preparedBlock = engineBlock;
    }
    startQuiet(sampleRate, engineBlock, restart);
    engineRunner.reset();
    processedBlockCount.store(0, std::memory_order_relaxed);
}

void QVLAudioProcessor::startQuiet(double sampleRate, int engineBlock, bool restarted)
{
    // An engine that has just restarted warms up, as a new one does: about one second of
    // silence, so that delays, ramps and the room come to rest. This also sizes the
    // engine's scratch for the shape the block call uses. One that warms up forgets its
    // sound first as well: a second of silence lets a tail decay but not vanish, and what
    // follows would differ from a start after silence. An engine that was not restarted
    // (an activation) never warms up: what changed since its quiet start (a channel
    // count's routing, a host's values) starts from the engine as it was, its sound
    // forgotten, as any change while it plays would. (Forgetting costs about a
    // millisecond at 48 kHz: an engine that heard only silence since has nothing to
    // forget.)
    const auto need = engineBlock <= 0 ? QuietStartNeed::nothing
                      : restarted      ? QuietStartNeed::warmUp
                                       : quietStartNeededAt(sampleRate, engineBlock);
    const bool warmUp = need == QuietStartNeed::warmUp && restarted;
    if (warmUp || need == QuietStartNeed::clearSound || (need == QuietStartNeed::warmUp && heardSoundSinceQuietStart()))
        getCoreObject().clearSignals();
    if (warmUp) {
        warmUps.fetch_add(1, std::memory_order_relaxed);
        juce::AudioBuffer<float> in(VX::EngineRunner::maxInputs, engineBlock);
        juce::AudioBuffer<float> out(VX::EngineRunner::maxOutputs, engineBlock);
        in.clear();
        const int runs = static_cast<int>(std::ceil(sampleRate / engineBlock));
        for (int i = 0; i < runs; ++i) {
            out.clear();
            engineRunner.getEngine()->processEngineBlock(in.getArrayOfReadPointers(), in.getNumChannels(),
                                                         out.getArrayOfWritePointers(), out.getNumChannels(),
                                                         engineBlock);
        }
    }
    // Every way here leaves the room's lines silent. They start again where a fresh
    // line does, so that what follows depends only on the sound from here on: a line
    // reads a fractional delay with a rounding that depends on where its ring stands.
    getCoreObject().rewindSignals();
    openToBlocks(warmUp || need == QuietStartNeed::clearSound);
}

void QVLAudioProcessor::returnFreedMemoryIfAny()
{
    if (freedMemoryToReturn.exchange(false, std::memory_order_relaxed))
        VX::returnFreedMemory();
}

void QVLAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    const juce::ScopedNoDenormals noDenormals;
    const auto pass = blockPass();
    if (pass && blockBesideHold())
        blocksBesideHolds.fetch_add(1, std::memory_order_relaxed);
    const bool runnable = rateRunnable.load(std::memory_order_relaxed);
    if (!pass || !runnable) {
        // At a rate the engine does not run at, the blocks still take what the host sent
        // with them (its automation) into the engine, as a block that sounds would, so
        // that it does not pile up in the queue for as long as the host stays there. An
        // engine never prepared takes it without running it: the newest values wait
        // there for its first preparation.
        if (pass && !runnable)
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
    blockPath.process(buffer, info, engineRunner);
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
    // Another channel count or order: the next activation takes it up as usual.
    carryOnAt.store(0, std::memory_order_relaxed);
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

std::uint64_t enginePreparationCount() noexcept { return enginePreparations.load(std::memory_order_relaxed); }

std::uint64_t warmUpCount() noexcept { return warmUps.load(std::memory_order_relaxed); }

std::uint64_t largestBlockResizeCount() noexcept { return largestBlockResizes.load(std::memory_order_relaxed); }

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
