#include "plugin/VXJuceAudioProcessor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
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
    : GRAPH::JuceAudioProcessor(description, presets, data, factory), snapshots(snapshotLimits(getCoreObject()))
{
    blockPath.blockStats.reset();
    backend = std::make_unique<Backend>(*this, currentHost(this).description);
    engineRunner.setEngine(this);

    const auto numGraphParameters = static_cast<std::size_t>(getCoreObject().getNumParameters());
    hostValues = std::make_unique<HostValue[]>(numGraphParameters);
    graphIndexOfParameter.assign(static_cast<std::size_t>(getParameters().size()), -1);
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
    if (quietSinceSettled.load(std::memory_order_relaxed)) {
        bool silent = true;
        for (int c = 0; c < numInputs && silent; ++c)
            for (int i = 0; i < numSamples; ++i)
                if (inputs[c][i] != 0.0f) {
                    silent = false;
                    break;
                }
        if (!silent)
            quietSinceSettled.store(false, std::memory_order_relaxed);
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

void JuceAudioProcessor::engineReady(bool settledNow)
{
    if (settledNow) {
        settled = {engineRunner.getSampleRate(), engineRunner.getEngineBlockSize(),
                   getCoreObject().getEngine().outsideEventsRun(), getCoreObject().getEngine().presetChanges()};
        quietSinceSettled.store(true, std::memory_order_relaxed);
    }
    recordPreset();
    blocksMayRun.store(true, std::memory_order_release);
}

JuceAudioProcessor::SettleNeed JuceAudioProcessor::settleNeededAt(double sampleRate, int engineBlock)
{
    auto& core = getCoreObject();
    auto unchanged = [&] {
        return settled.sampleRate == sampleRate && settled.engineBlock == engineBlock &&
               settled.events == core.getEngine().outsideEventsRun() &&
               settled.presetChanges == core.getEngine().presetChanges();
    };
    if (!unchanged())
        return SettleNeed::warmUp;
    // What was queued while no block ran (the host's sets, a routing) is run now: if it
    // changed anything, the engine settles again.
    core.runDueEvents();
    if (!unchanged())
        return SettleNeed::warmUp;
    return quietSinceSettled.load(std::memory_order_relaxed) ? SettleNeed::nothing : SettleNeed::clearSound;
}

void JuceAudioProcessor::releaseResources()
{
    const auto hold = holdEngine();
    blocksMayRun.store(false, std::memory_order_release);
}

bool JuceAudioProcessor::hostIsProcessing() const noexcept { return engineRunner.processedWithin(250); }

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
    auto& value = hostValues[static_cast<std::size_t>(graphIndex)];
    value.stamp.store(0, std::memory_order_release); // being written
    value.normalised.store(normalised, std::memory_order_release);
    value.stamp.store(getCoreObject().nextStamp(), std::memory_order_release);
}

void JuceAudioProcessor::setCurrentProgram(int index)
{
    presetReplaced.store(getCoreObject().nextStamp(), std::memory_order_release);
    GRAPH::JuceAudioProcessor::setCurrentProgram(index);
}

void JuceAudioProcessor::blockDelivery(bool begins) noexcept
{
    auto& core = getCoreObject();
    if (begins) {
        deliveryUnderway.store(core.nextStamp(), std::memory_order_release);
        return;
    }
    const std::uint64_t began = deliveryUnderway.load(std::memory_order_relaxed); // written by this thread
    const auto n = static_cast<std::size_t>(core.getNumParameters());
    for (std::size_t p = 0; p < n; ++p) {
        const std::uint64_t set = core.setStamp(static_cast<GRAPH::ParameterIndex>(p));
        if (set > began)
            hostValues[p].blockSet.store(set, std::memory_order_release);
    }
    deliveryUnderway.store(0, std::memory_order_release);
}

void JuceAudioProcessor::addHostValuesAfter(std::uint64_t stamp, GRAPH::PatcherStateInterface& state)
{
    auto& core = getCoreObject();
    const GRAPH::ParameterIndex n = core.getNumParameters();
    const std::uint64_t replaced = presetReplaced.load(std::memory_order_acquire);
    for (GRAPH::ParameterIndex p = 0; p < n; ++p) {
        if (hostParameterIndexFor(p) < 0)
            continue;
        const std::uint64_t set = core.setStamp(p);
        // Read after the set: a set made during a block's delivery finds the delivery
        // underway, or over with the set in blockSet.
        const std::uint64_t underway = deliveryUnderway.load(std::memory_order_acquire);
        auto& given = hostValues[static_cast<std::size_t>(p)];
        std::uint64_t kept = given.stamp.load(std::memory_order_acquire);
        const double normalised = given.normalised.load(std::memory_order_acquire);
        if (given.stamp.load(std::memory_order_acquire) != kept)
            kept = 0; // being replaced right now: as if not there
        double value = 0.0;
        const bool setByBlock =
            set != 0 && ((underway != 0 && set > underway) || given.blockSet.load(std::memory_order_acquire) == set);
        if (kept > replaced && (kept > set || setByBlock)) {
            // The host's own value: later than anything else the processor was given for
            // the parameter (a block has yet to deliver it), or later than what a block
            // delivered last (the host gave it to its blocks before this one).
            value = core.constrainParameterValue(p, core.convertFromNormalizedParameterValue(p, normalised));
        } else if (set > stamp) {
            value = core.getParameterValue(p); // set, but not yet taken by the engine
        } else {
            continue; // the engine's preset holds it
        }
        if (const char* id = core.getParameterId(p))
            state.getSubState(id).add("value", value);
    }
}

std::string JuceAudioProcessor::presetTextForSave()
{
    GRAPH::PatcherState state;
    bool taken = false;
    if (blocksMayRun.load(std::memory_order_acquire) && !recordingBehind.load(std::memory_order_acquire)) {
        // Blocks may run at any moment: the audio thread's latest recording.
        PresetSnapshots::Reader reader(snapshots);
        if (const auto stamp = reader.take()) {
            addHostValuesAfter(*stamp, state);
            reader.replayInto(state);
            taken = true;
        }
    }
    if (!taken) {
        // No block runs (none may, or the recording is behind): read it here. What the
        // host, the page and the head tracker queued since the last block reaches the
        // graph first, once it is prepared; before that it stays queued.
        const auto hold = holdEngine();
        auto& core = getCoreObject();
        core.runDueEvents();
        addHostValuesAfter(core.takenStamp(), state);
        if (!core.readPresetInto(state))
            return {};
        core.releaseRetiredEvents();
    }
    return GRAPH::presetToJSONText(state);
}

void JuceAudioProcessor::applyPresetHeld(GRAPH::UniquePresetPtr preset)
{
    const auto hold = holdEngine();
    auto& core = getCoreObject();
    // Changes queued before the restore go first, so that the restored values win.
    core.runDueEvents();
    core.setPresetSync(std::move(preset));
    recordPreset();
    core.releaseRetiredEvents();
}

void JuceAudioProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    std::string graphText;
    try {
        graphText = presetTextForSave();
    } catch (...) {
        graphText.clear();
    }
    writeSavedState(destData, graphText, uiHeight.load(), uiSkin.load(), pluginData.uiState.get(),
                    pluginData.state.get());
}

void JuceAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    auto state = parseSavedState(data, sizeInBytes);
    if (!state)
        return; // not a saved state at all: everything stays as it was
    uiHeight.store(state->uiHeight);
    uiSkin.store(state->uiSkin);
    if (state->stateUi)
        pluginData.uiState.set(*state->stateUi);
    if (state->statePlugin) {
        setPluginState(*state->statePlugin);
        pluginData.changed.store(true);
    }
    if (state->graph) {
        getCoreObject().releaseRetiredEvents(); // earlier presets the engine handed back
        presetReplaced.store(getCoreObject().nextStamp(), std::memory_order_release);
        if (blocksMayRun.load(std::memory_order_acquire) && hostIsProcessing()) {
            // Blocks come: applied by the engine at the start of its next run, so that
            // no block is skipped. The call returns once it is in force (the run after
            // the one that may have missed it); should no block come for a while, it is
            // applied here, between blocks (the same preset twice changes nothing).
            auto copy = std::make_unique<GRAPH::PatcherState>();
            GRAPH::copyPreset(*state->graph, *copy);
            getCoreObject().setPreset(std::move(state->graph));
            // Counted from the moment it is queued (making it ready takes a while, and
            // runs completed meanwhile have not seen it): the run going on may have
            // missed it, the next one applies it.
            const int runs = engineRuns.load(std::memory_order_acquire);
            const double fs = engineRunner.getSampleRate();
            const int block = std::max({1, engineRunner.getHostBlockSize(), engineRunner.getEngineBlockSize()});
            const auto patience = std::chrono::milliseconds(100) +
                                  std::chrono::microseconds(static_cast<long long>(fs > 0 ? 4.0e6 * block / fs : 0.0));
            const auto deadline = std::chrono::steady_clock::now() + patience;
            while (engineRuns.load(std::memory_order_acquire) - runs < 2) {
                if (std::chrono::steady_clock::now() > deadline) {
                    applyPresetHeld(std::move(copy));
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        } else {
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
