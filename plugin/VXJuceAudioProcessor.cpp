#include "plugin/VXJuceAudioProcessor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "plugin/HtmlLog.h"
#include "plugin/Latency.h"
#include "plugin/SavedState.h"
#include "runtime/PresetJson.h"

namespace VX {

// ---- Page data

juce::var JuceAudioProcessor::TrackData::toVar() const
{
    auto* o = new juce::DynamicObject();
    o->setProperty("name", name.get());
    o->setProperty("numOutputChannels", numOutputChannels.load());
    o->setProperty("numInputChannels", numInputChannels.load());
    return juce::var(o);
}

juce::var JuceAudioProcessor::PluginData::toVar() const
{
    auto* o = new juce::DynamicObject();
    o->setProperty("state", state.get());
    o->setProperty("uiState", uiState.get());
    return juce::var(o);
}

// ---- Processor base

namespace {

// Room for three times the recording of the patcher's preset as it is now (its shape
// does not change; values that grow, lists and texts, get room to spare).
GRAPH::PresetRecorder::Limits snapshotLimits(GRAPH::CoreObject& core)
{
    GRAPH::PresetRecorder probe;
    auto used = probe.used();
    try {
        if (core.readPresetInto(probe.begin()) && probe.complete())
            used = probe.used();
    } catch (...) {
    }
    const GRAPH::PresetRecorder::Limits fallback;
    if (used.nodes <= 1)
        return fallback;
    return {3 * used.nodes + 64, 3 * used.entries + 256, 3 * used.numbers + 4096, 3 * used.characters + 16384};
}

} // namespace

JuceAudioProcessor::JuceAudioProcessor(const nlohmann::json& description, const nlohmann::json& presets,
                                       const GRAPH::BinaryData& data, GRAPH::PatcherFactory factory)
    : GRAPH::JuceAudioProcessor(description, presets, data, factory), snapshots(snapshotLimits(getCoreObject())),
      newestValues(static_cast<std::size_t>(getCoreObject().getNumParameters()))
{
    blockPath.blockStats.reset();
    backend = std::make_unique<Backend>(*this, currentHost(this).description);
    engineRunner.setEngine(this);

    const auto numGraphParameters = static_cast<std::size_t>(getCoreObject().getNumParameters());
    graphIndexOfParameter.assign(static_cast<std::size_t>(getParameters().size()), -1);
    savedValues = std::make_unique<std::atomic<double>[]>(graphIndexOfParameter.size());
    for (std::size_t i = 0; i < graphIndexOfParameter.size(); ++i)
        savedValues[i].store(std::nan(""), std::memory_order_relaxed);
    for (std::size_t i = 0; i < numGraphParameters; ++i) {
        const int position = hostParameterIndexFor(static_cast<GRAPH::ParameterIndex>(i));
        if (position >= 0 && position < static_cast<int>(graphIndexOfParameter.size()))
            graphIndexOfParameter[static_cast<std::size_t>(position)] = static_cast<int>(i);
    }
}

JuceAudioProcessor::~JuceAudioProcessor()
{
    backend.reset();
    engineRunner.setEngine(nullptr);
}

juce::AudioProcessorEditor* JuceAudioProcessor::createEditor()
{
    ++openEditorCount;
    writeLogEntry("Registered editor", 4, trackData.name.get());
    return createPluginEditor();
}

void JuceAudioProcessor::processEngineBlock(const float* const* inputs, int numInputs, float* const* outputs,
                                            int numOutputs, int numSamples) noexcept
{
    auto& core = getCoreObject();
    if (heardOnlySilence.load(std::memory_order_relaxed)) {
        bool silent = true;
        for (int c = 0; c < numInputs && silent; ++c)
            for (int i = 0; inputs[c] != nullptr && i < numSamples; ++i)
                if (inputs[c][i] != 0.0f) {
                    silent = false;
                    break;
                }
        if (!silent)
            heardOnlySilence.store(false, std::memory_order_relaxed);
    }
    core.process(inputs, static_cast<GRAPH::Index>(numInputs), outputs, static_cast<GRAPH::Index>(numOutputs),
                 static_cast<GRAPH::Index>(numSamples));
    recordPreset();
    engineRuns.fetch_add(1, std::memory_order_release);
}

void JuceAudioProcessor::recordPreset() noexcept
{
    auto& core = getCoreObject();
    const std::uint64_t changes = core.getEngine().presetChanges();
    const std::uint64_t taken = core.takenStamp();
    if (changes == recordedChanges && !recordingBehind.load(std::memory_order_relaxed)) {
        snapshots.cover(taken);
        return;
    }
    const bool recorded = snapshots.record(core, taken);
    recordingBehind.store(!recorded, std::memory_order_release);
    if (recorded)
        recordedChanges = changes;
}

void JuceAudioProcessor::openToBlocks(bool startedQuiet)
{
    if (startedQuiet) {
        quietStart = {engineRunner.getSampleRate(), engineRunner.getEngineBlockSize(),
                      getCoreObject().getEngine().outsideEventsRun(), getCoreObject().getEngine().presetChanges()};
        heardOnlySilence.store(true, std::memory_order_relaxed);
    }
    recordPreset();
    blocksMayRun.store(true, std::memory_order_release);
}

JuceAudioProcessor::QuietStartNeed JuceAudioProcessor::quietStartNeededAt(double sampleRate, int engineBlock)
{
    auto& core = getCoreObject();
    auto unchanged = [&] {
        return quietStart.sampleRate == sampleRate && quietStart.engineBlock == engineBlock &&
               quietStart.events == core.getEngine().outsideEventsRun() &&
               quietStart.presetChanges == core.getEngine().presetChanges();
    };
    if (!unchanged())
        return QuietStartNeed::warmUp;
    // What was queued while no block ran (the host's sets, a routing) is run now: if it
    // changed anything, the quiet start is out of date.
    core.runDueEvents();
    if (!unchanged())
        return QuietStartNeed::warmUp;
    return heardOnlySilence.load(std::memory_order_relaxed) ? QuietStartNeed::nothing : QuietStartNeed::clearSound;
}

void JuceAudioProcessor::releaseResources()
{
    const auto hold = holdEngine();
    blocksMayRun.store(false, std::memory_order_release);
}

bool JuceAudioProcessor::hostIsProcessing() const noexcept
{
    return engineRunner.processedSincePrepare() && engineRunner.processedWithin(250);
}

void JuceAudioProcessor::postInportList(GRAPH::MessageTag tag, GRAPH::list&& values, double timeMs)
{
    // Never the audio thread: the lists it handed back are freed here too.
    getCoreObject().releaseRetiredEvents();
    getCoreObject().sendMessage(tag, std::move(values), timeMs);
}

void JuceAudioProcessor::noteHostValue(int parameterIndex, double normalised) noexcept
{
    if (parameterIndex < 0 || parameterIndex >= static_cast<int>(graphIndexOfParameter.size()))
        return;
    const int graphIndex = graphIndexOfParameter[static_cast<std::size_t>(parameterIndex)];
    if (graphIndex < 0 || !std::isfinite(normalised))
        return;
    newestValues.controllerGave(static_cast<std::size_t>(graphIndex), normalised, getCoreObject().nextStamp());
}

bool JuceAudioProcessor::playedNormalised(int parameterIndex, double& normalised) noexcept
{
    if (parameterIndex < 0 || parameterIndex >= static_cast<int>(graphIndexOfParameter.size()) ||
        !std::isfinite(normalised))
        return false;
    const int graphIndex = graphIndexOfParameter[static_cast<std::size_t>(parameterIndex)];
    if (graphIndex < 0)
        return false;
    auto& core = getCoreObject();
    const auto p = static_cast<GRAPH::ParameterIndex>(graphIndex);
    const double played =
        core.constrainParameterValue(p, core.convertFromNormalizedParameterValue(p, std::clamp(normalised, 0.0, 1.0)));
    normalised = core.convertToNormalizedParameterValue(p, played);
    return true;
}

bool JuceAudioProcessor::savedNormalised(int parameterIndex, double& normalised) noexcept
{
    if (parameterIndex < 0 || parameterIndex >= static_cast<int>(graphIndexOfParameter.size()))
        return false;
    const int graphIndex = graphIndexOfParameter[static_cast<std::size_t>(parameterIndex)];
    const double saved = savedValues[static_cast<std::size_t>(parameterIndex)].load(std::memory_order_acquire);
    if (graphIndex < 0 || std::isnan(saved) ||
        newestValues.controllerStamp(static_cast<std::size_t>(graphIndex)) > savedAt.load(std::memory_order_acquire))
        return false;
    normalised = saved;
    return true;
}

void JuceAudioProcessor::noteSavedValues(const std::string& graphText, std::uint64_t stamp)
{
    const auto graph = nlohmann::json::parse(graphText, nullptr, false);
    if (!graph.is_object())
        return;
    auto& core = getCoreObject();
    for (std::size_t h = 0; h < graphIndexOfParameter.size(); ++h) {
        const int graphIndex = graphIndexOfParameter[h];
        const char* id =
            graphIndex >= 0 ? core.getParameterId(static_cast<GRAPH::ParameterIndex>(graphIndex)) : nullptr;
        double normalised = std::nan("");
        if (id != nullptr) {
            const auto entry = graph.find(id);
            if (entry != graph.end() && entry->is_object() && entry->contains("value") && (*entry)["value"].is_number())
                normalised = core.convertToNormalizedParameterValue(static_cast<GRAPH::ParameterIndex>(graphIndex),
                                                                    (*entry)["value"].get<double>());
        }
        savedValues[h].store(normalised, std::memory_order_release);
    }
    savedAt.store(stamp, std::memory_order_release);
}

void JuceAudioProcessor::setCurrentProgram(int index)
{
    const std::lock_guard<std::recursive_mutex> lock(stateCalls);
    GRAPH::JuceAudioProcessor::setCurrentProgram(index);
    // Stamped once queued: an engine that took its queue after this stamp has the
    // program. An index outside the list applies nothing.
    if (index >= 0 && index < getNumPrograms())
        newestValues.replacedAt(getCoreObject().nextStamp());
}

bool JuceAudioProcessor::presetReportIsOutOfDate(GRAPH::ParameterIndex index)
{
    const std::uint64_t replaced = newestValues.lastReplaced();
    if (replaced == 0 || index >= getCoreObject().getNumParameters())
        return false;
    return getCoreObject().setStamp(index) > replaced ||
           newestValues.controllerStamp(static_cast<std::size_t>(index)) > replaced;
}

void JuceAudioProcessor::blockDelivery(bool begins) noexcept
{
    auto& core = getCoreObject();
    if (begins) {
        newestValues.deliveryBegins(core.nextStamp());
        return;
    }
    newestValues.deliveryEnds([&](std::size_t p) { return core.setStamp(static_cast<GRAPH::ParameterIndex>(p)); });
}

bool JuceAudioProcessor::addNewestValues(std::uint64_t recorded, GRAPH::PatcherStateInterface& state)
{
    auto& core = getCoreObject();
    const std::uint64_t moment = newestValues.moment(); // odd: a block is delivering its changes
    const GRAPH::ParameterIndex n = core.getNumParameters();
    const std::uint64_t replaced = newestValues.lastReplaced();
    for (GRAPH::ParameterIndex p = 0; p < n; ++p) {
        if (hostParameterIndexFor(p) < 0)
            continue;
        double controllerValue = 0.0;
        const std::uint64_t frontSet = core.setStamp(p);
        auto plain = [&](double normalised) {
            return core.constrainParameterValue(p, core.convertFromNormalizedParameterValue(p, normalised));
        };
        const double frontValue = core.getParameterValue(p);
        const auto stamps = newestValues.stampsOf(static_cast<std::size_t>(p), frontSet, controllerValue);
        double value = 0.0;
        switch (NewestValues::newest(stamps, recorded, replaced)) {
        case NewestValues::Source::controller: value = plain(controllerValue); break;
        case NewestValues::Source::engineFront: value = frontValue; break;
        case NewestValues::Source::recording: continue;
        }
        if (const char* id = core.getParameterId(p))
            state.getSubState(id).add("value", value);
    }
    return (moment & 1) == 0 && newestValues.moment() == moment;
}

bool JuceAudioProcessor::awaitEngineRuns(int runs)
{
    const double fs = engineRunner.getSampleRate();
    const int block = std::max({1, engineRunner.getHostBlockSize(), engineRunner.getEngineBlockSize()});
    const auto patience = std::chrono::milliseconds(100) +
                          std::chrono::microseconds(static_cast<long long>(fs > 0 ? 4.0e6 * block / fs : 0.0));
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (engineRuns.load(std::memory_order_acquire) - runs < 2) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

namespace {

// A save reads its values again while a block delivers its changes, until the delivery
// has ended. A delivery takes microseconds, but a host's processing thread that the
// system takes off the processor in the middle of one (a loaded machine) leaves it under
// way for milliseconds, and what the save read meanwhile mixes two blocks' values. The
// bound only keeps a host that never ends its block from holding the save forever: then
// the save keeps what it read last.
class DeliveryWait {
public:
    // Whether to read again, after a pause (a yield at first, then short sleeps, so that
    // a long wait leaves the processor to the thread waited for).
    bool again()
    {
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= patience)
            return false;
        if (waited < std::chrono::milliseconds(1))
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        return true;
    }

private:
    static constexpr std::chrono::milliseconds patience{500};
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

} // namespace

std::string JuceAudioProcessor::presetTextForSave()
{
    for (;;) {
        const bool blocksCame = blocksMayRun.load(std::memory_order_acquire);
        if (auto text = presetTextFromRecording())
            return *text;
        if (blocksCame) {
            const auto hold = holdEngine();
            return presetTextHeld();
        }
        // No block may run. Blocks let come while the save waited for its turn (a
        // preparation held the engine, and the activation after it let go) never find it
        // held by the save: a block that did would be silent, for as long as a loaded
        // machine keeps the saving thread waiting. The save reads their recording instead.
        if (const auto hold = holdEngineWhileNoBlocks())
            return presetTextHeld();
    }
}

std::optional<std::string> JuceAudioProcessor::presetTextFromRecording()
{
    if (blocksMayRun.load(std::memory_order_acquire) && !recordingBehind.load(std::memory_order_acquire)) {
        // A restore or a program change queued for the next block: taken there, unless
        // no block comes (then it is run below, the engine held).
        const std::uint64_t replaced = newestValues.lastReplaced();
        if (!NewestValues::holds(snapshots.holds(), replaced) && hostIsProcessing())
            awaitEngineRuns(engineRuns.load(std::memory_order_acquire));
        // Blocks may run at any moment: the audio thread's latest recording.
        PresetSnapshots::Reader reader(snapshots);
        for (DeliveryWait wait;;) {
            const auto stamp = reader.take();
            if (!stamp || !NewestValues::holds(*stamp, newestValues.lastReplaced()))
                break;
            GRAPH::PatcherState state;
            if (!addNewestValues(*stamp, state) && wait.again())
                continue;
            reader.replayInto(state);
            return GRAPH::presetToJSONText(state);
        }
    }
    return std::nullopt;
}

std::string JuceAudioProcessor::presetTextHeld()
{
    // No block runs (none may, the recording is behind, or it lacks a restore or
    // program change no block has taken): read it here, the engine held. What the host,
    // the page and the head tracker queued since the last block reaches the graph first,
    // once it is prepared; before that it stays queued.
    auto& core = getCoreObject();
    core.runDueEvents();
    if (blocksMayRun.load(std::memory_order_acquire))
        recordPreset();
    for (DeliveryWait wait;;) {
        GRAPH::PatcherState state;
        if (!addNewestValues(core.takenStamp(), state) && wait.again())
            continue;
        if (!core.readPresetInto(state))
            return {};
        core.releaseRetiredEvents();
        return GRAPH::presetToJSONText(state);
    }
}

void JuceAudioProcessor::applyProgram(GRAPH::UniquePresetPtr preset)
{
    // While no block may run, a program is applied at once, as a restore is: an engine
    // not prepared yet would keep it queued until its first block, and a save meanwhile
    // would hold the values from before it. While blocks may run it is not held (a block
    // would be silent meanwhile).
    if (!blocksMayRun.load(std::memory_order_acquire)) {
        const auto hold = holdEngine();
        if (!blocksMayRun.load(std::memory_order_acquire)) {
            applyPresetWhileHeld(std::move(preset));
            return;
        }
    }
    GRAPH::JuceAudioProcessor::applyProgram(std::move(preset));
}

void JuceAudioProcessor::applyPresetHeld(GRAPH::UniquePresetPtr preset)
{
    const auto hold = holdEngine();
    applyPresetWhileHeld(std::move(preset));
}

void JuceAudioProcessor::applyPresetWhileHeld(GRAPH::UniquePresetPtr preset)
{
    auto& core = getCoreObject();
    // Changes queued before the restore go first, so that the restored values win.
    core.runDueEvents();
    core.setPresetSync(std::move(preset));
    recordPreset();
    core.releaseRetiredEvents();
}

void JuceAudioProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    const std::lock_guard<std::recursive_mutex> lock(stateCalls);
    std::string graphText;
    const std::uint64_t stamp = getCoreObject().nextStamp();
    try {
        graphText = presetTextForSave();
        noteSavedValues(graphText, stamp);
    } catch (...) {
        graphText.clear();
    }
    writeSavedState(destData, graphText, std::clamp(getCurrentProgram(), 0, std::max(0, getNumPrograms() - 1)),
                    uiHeight.load(), uiSkin.load(), pluginData.uiState.get(), pluginData.state.get());
}

void JuceAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    const std::lock_guard<std::recursive_mutex> lock(stateCalls);
    auto state = parseSavedState(data, sizeInBytes);
    if (!state)
        return; // not a saved state at all: everything stays as it was
    uiHeight.store(state->uiHeight);
    uiSkin.store(state->uiSkin);
    // The program the state was saved with is the current one again; the graph's values
    // are the state's own (a program chosen since and changed after is not applied).
    if (state->program && *state->program < getNumPrograms())
        _currentPresetIdx = *state->program;
    if (state->stateUi)
        pluginData.uiState.set(*state->stateUi);
    if (state->statePlugin) {
        setPluginState(*state->statePlugin);
        pluginData.changed.store(true);
    }
    if (state->graph) {
        getCoreObject().releaseRetiredEvents(); // earlier presets the engine handed back
        if (blocksMayRun.load(std::memory_order_acquire) && hostIsProcessing()) {
            // Blocks come: applied by the engine at the start of its next run, so that
            // no block is skipped. The call returns once it is in force (the run after
            // the one that may have missed it); should no block come for a while, it is
            // applied here, between blocks (the same preset twice changes nothing).
            auto copy = std::make_unique<GRAPH::PatcherState>();
            GRAPH::copyPreset(*state->graph, *copy);
            getCoreObject().setPreset(std::move(state->graph));
            // Stamped once queued: an engine that took its queue after this stamp has it.
            newestValues.replacedAt(getCoreObject().nextStamp());
            // Counted from the moment it is queued (making it ready takes a while, and
            // runs completed meanwhile have not seen it): the run going on may have
            // missed it, the next one applies it.
            if (!awaitEngineRuns(engineRuns.load(std::memory_order_acquire)))
                applyPresetHeld(std::move(copy));
        } else {
            newestValues.replacedAt(getCoreObject().nextStamp());
            applyPresetHeld(std::move(state->graph));
        }
        // The restored values reach the host parameters before the call returns, so
        // that nothing from this restore arrives after what the host sets next.
        drainEngineEvents();
    }
}

void JuceAudioProcessor::updateTrackProperties(const TrackProperties& properties)
{
    const juce::String name = properties.name; // empty when the host gives none
    if (name != trackData.name.get()) {
        trackData.name.set(name);
        trackData.changed.store(true);
    }
    // An unchanged name leaves a pending change for the editor to send.
}

void JuceAudioProcessor::onUpdateCheckResult(const juce::String& reply) { pluginData.updateCheckReply.exchange(reply); }

bool JuceAudioProcessor::setPluginState(const juce::var& layoutState)
{
    if (!isStorableLayoutState(layoutState))
        return false;
    pluginData.state.set(layoutState);
    onPluginStateChanged(layoutState);
    return true;
}

bool JuceAudioProcessor::setUIState(const juce::var& uiState)
{
    if (!isStorableUiState(uiState))
        return false;
    pluginData.uiState.set(uiState);
    return true;
}

void JuceAudioProcessor::setChannelArrays(const RoutingArrays& arrays)
{
    blockPath.setRouting(arrays);
    routingWasSet.store(true);
}

bool JuceAudioProcessor::hasRoutingFor(int numInputs) const
{
    return routingWasSet.load() && blockPath.getRouting().size == numInputs;
}

ChannelMap JuceAudioProcessor::currentHostChannelMap() const
{
    const auto host = currentHost(this);
    const auto* bus = getBus(true, 0);
    const auto set = bus != nullptr ? bus->getCurrentLayout() : juce::AudioChannelSet::disabled();
    // Under the VST3 client every host but Ableton Live (stereo buses) delivers the
    // channels in speaker-bit order: put back what the client re-sorted, and where the
    // host gives the speakers their meaning, each to its own loudspeaker.
    if (wrapperType == wrapperType_VST3 && (host.kind == HostKind::other || host.kind == HostKind::reaper)) {
        std::array<int, maxHostChannels> types{};
        const auto list = set.getChannelTypes();
        const int n = std::min(list.size(), maxHostChannels);
        for (int i = 0; i < n; ++i)
            types[static_cast<std::size_t>(i)] = static_cast<int>(list[i]);
        const bool meanings = hostHonoursSpeakerMeanings(host.kind, host.applicationName.toStdString()) ||
                              hostHonoursSpeakerMeanings(host.kind, host.description.toStdString());
        return list.size() == n ? vst3InputMap(types.data(), n, meanings) : ChannelMap{};
    }
    ProToolsLayout layout = ProToolsLayout::none;
    if (host.kind == HostKind::proTools) {
        using CS = juce::AudioChannelSet;
        const juce::Array<CS::ChannelType> a0{CS::left,
                                              CS::right,
                                              CS::centre,
                                              CS::leftSurroundSide,
                                              CS::rightSurroundSide,
                                              CS::leftSurroundRear,
                                              CS::rightSurroundRear,
                                              CS::topFrontLeft,
                                              CS::topFrontRight,
                                              CS::topRearLeft,
                                              CS::topRearRight};
        auto with = [](juce::Array<CS::ChannelType> types, std::initializer_list<CS::ChannelType> more) {
            for (auto t : more)
                types.add(t);
            return CS::channelSetWithChannels(types);
        };
        const struct {
            ProToolsLayout layout;
            CS set;
        } candidates[] = {
            {ProToolsLayout::a, with(a0, {})},
            {ProToolsLayout::a, with(a0, {CS::LFE})},
            {ProToolsLayout::b, with(a0, {CS::topSideLeft, CS::topSideRight})},
            {ProToolsLayout::b, with(a0, {CS::topSideLeft, CS::topSideRight, CS::LFE})},
            {ProToolsLayout::c, with(a0, {CS::wideLeft, CS::wideRight})},
            {ProToolsLayout::c, with(a0, {CS::wideLeft, CS::wideRight, CS::LFE})},
            {ProToolsLayout::d, with(a0, {CS::wideLeft, CS::wideRight, CS::topSideLeft, CS::topSideRight})},
            {ProToolsLayout::d, with(a0, {CS::wideLeft, CS::wideRight, CS::topSideLeft, CS::topSideRight, CS::LFE})},
        };
        for (const auto& c : candidates)
            if (c.set == set) {
                layout = c.layout;
                break;
            }
    }
    return hostChannelMap(host.kind, layout, set.size());
}

int JuceAudioProcessor::currentLatency() const { return computeLatencySamples(engineRunner.getSampleRate()); }

} // namespace VX
