#include "plugin/VXJuceAudioProcessor.h"

#include <algorithm>
#include <chrono>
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

JuceAudioProcessor::JuceAudioProcessor(const nlohmann::json& description, const nlohmann::json& presets,
                                       const GRAPH::BinaryData& data, GRAPH::PatcherFactory factory)
    : GRAPH::JuceAudioProcessor(description, presets, data, factory)
{
    blockPath.blockStats.reset();
    backend = std::make_unique<Backend>(*this, currentHost(this).description);
    engineRunner.setEngine(this);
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
    engineBusy.store(true);
    if (exclusionRequested.load()) {
        engineBusy.store(false);
        for (int c = 0; c < numOutputs; ++c)
            juce::FloatVectorOperations::clear(outputs[c], numSamples);
        return;
    }
    // A request taken up before the run is answered after it: the run has taken every
    // change queued before the request was made.
    int expected = requested;
    if (presetRequest.load(std::memory_order_relaxed) == requested)
        presetRequest.compare_exchange_strong(expected, armed, std::memory_order_acq_rel);
    getCoreObject().process(inputs, static_cast<GRAPH::Index>(numInputs), outputs,
                            static_cast<GRAPH::Index>(numOutputs), static_cast<GRAPH::Index>(numSamples));
    answerPresetRequest();
    engineRuns.fetch_add(1);
    engineBusy.store(false);
}

void JuceAudioProcessor::answerPresetRequest() noexcept
{
    int expected = armed;
    if (presetRequest.load(std::memory_order_relaxed) != armed ||
        !presetRequest.compare_exchange_strong(expected, recording, std::memory_order_acq_rel))
        return;
    bool read = false;
    try {
        read = getCoreObject().readPresetInto(presetRecorder.begin());
    } catch (...) {
        read = false;
    }
    presetRequest.store(read && presetRecorder.complete() ? recorded : unrecorded, std::memory_order_release);
}

bool JuceAudioProcessor::hostIsProcessing() const noexcept
{
    const auto now = juce::Time::currentTimeMillis();
    const auto last = engineRunner.getLastProcessTime();
    return last > 0 && now - last < 250;
}

void JuceAudioProcessor::postInportList(GRAPH::MessageTag tag, GRAPH::list&& values, double timeMs)
{
    // Never the audio thread: the lists it handed back are freed here too.
    getCoreObject().releaseRetiredEvents();
    getCoreObject().sendMessage(tag, std::move(values), timeMs);
}

GRAPH::ConstPatcherStatePtr JuceAudioProcessor::readPresetBetweenBlocks()
{
    const std::lock_guard<std::mutex> lock(exclusionLock);
    if (hostIsProcessing()) {
        // Waits at least four block periods, and for as long as blocks keep coming;
        // given up only once the host has stopped: no block for a while, not merely a
        // slow one on a busy machine.
        const double fs = engineRunner.getSampleRate();
        const int block = std::max(1, engineRunner.getHostBlockSize());
        const auto patience = 100u + static_cast<juce::uint32>(fs > 0.0 ? 4000.0 * block / fs : 0.0);
        auto deadline = juce::Time::getMillisecondCounter() + patience;
        auto hostStopped = [&] { return juce::Time::getMillisecondCounter() > deadline && !hostIsProcessing(); };

        // A host whose transport plays hands the plug-in its parameter changes with its
        // blocks: one made just before this save comes with the next block to begin, not
        // with the one that may be going on. Once a second block has begun, the engine
        // has every change the host made before the save.
        const auto begun = engineRunner.getHostBlocksBegun();
        bool blocksCame = true;
        while (engineRunner.getHostBlocksBegun() - begun < 2u) {
            if (hostStopped()) {
                blocksCame = false; // taken below
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (blocksCame) {
            // The audio thread records the preset right after its next engine run.
            presetRequest.store(requested, std::memory_order_release);
            deadline = juce::Time::getMillisecondCounter() + patience;
            for (;;) {
                const int state = presetRequest.load(std::memory_order_acquire);
                if (state == recorded || state == unrecorded)
                    break;
                if (state == requested && hostStopped()) {
                    int expected = requested;
                    if (presetRequest.compare_exchange_strong(expected, idle, std::memory_order_acq_rel))
                        break; // the host stopped meanwhile: taken below
                    continue;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (presetRequest.load(std::memory_order_acquire) == recorded) {
                auto state = std::make_shared<GRAPH::PatcherState>();
                presetRecorder.replayInto(*state);
                presetRequest.store(idle, std::memory_order_release);
                return state;
            }
            presetRequest.store(idle, std::memory_order_release);
        }
    }
    exclusionRequested.store(true);
    while (engineBusy.load())
        std::this_thread::yield();
    // What the host, the page and the head tracker queued since the last block is
    // part of the preset, although no block has taken it yet.
    getCoreObject().runDueEvents();
    auto preset = getCoreObject().getPresetSync();
    exclusionRequested.store(false);
    getCoreObject().releaseRetiredEvents();
    return preset;
}

void JuceAudioProcessor::applyPresetBetweenBlocks(GRAPH::UniquePresetPtr preset)
{
    const std::lock_guard<std::mutex> lock(exclusionLock);
    exclusionRequested.store(true);
    while (engineBusy.load())
        std::this_thread::yield();
    // Changes queued before the restore go first, so that the restored values win.
    getCoreObject().runDueEvents();
    getCoreObject().setPresetSync(std::move(preset));
    exclusionRequested.store(false);
    getCoreObject().releaseRetiredEvents();
}

void JuceAudioProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    std::string graphText;
    try {
        if (auto preset = readPresetBetweenBlocks())
            graphText = GRAPH::presetToJSONText(*preset);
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
        if (hostIsProcessing()) {
            // Applied by the engine at the start of its next run: no block is skipped.
            // The restored values reach the host parameters through the usual events.
            // The call returns once it is in force; should the host stop first, it is
            // applied here as well (the same preset twice changes nothing).
            auto copy = std::make_unique<GRAPH::PatcherState>();
            GRAPH::copyPreset(*state->graph, *copy);
            getCoreObject().setPreset(std::move(state->graph));
            // Counted from the moment it is queued (making it ready takes a while, and
            // runs completed meanwhile have not seen it): the run going on may have
            // missed it, the next one applies it.
            const int runs = engineRuns.load();
            while (engineRuns.load() - runs < 2) {
                if (!hostIsProcessing()) {
                    applyPresetBetweenBlocks(std::move(copy));
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        } else {
            applyPresetBetweenBlocks(std::move(state->graph));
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
