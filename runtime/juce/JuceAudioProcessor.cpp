/*
 * Runs a patcher inside a JUCE host. Construction derives buses and host parameters from the JSON
 * description, delivers the engine's startup reports, loads the embedded data, and then starts the
 * loader thread and a polling timer. In processBlock the host's transport changes and MIDI become
 * engine events, the engine renders in place, and its MIDI goes back into the host's buffer.
 * Engine reports travel the other way: eventsAvailable announces them, drainEngineEvents delivers
 * them under a lock, and the handle methods pass them on to host parameters and latency. Sample
 * data is decoded into malloc'ed blocks handed to the engine, whose release callback queues them
 * for freeing. Teardown must stop the timer and the loader thread before that queue is emptied.
 */
#include "runtime/juce/JuceAudioProcessor.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>

#include "runtime/ParameterInterfaces.h"
#include "runtime/juce/ChannelSets.h"
#include "runtime/juce/GraphAudioProcessorEditor.h"
#include "runtime/juce/JuceAudioParameters.h"

namespace GRAPH {

namespace {
constexpr MessageTag kLatencyTag = 0xf0ec649cu; // hashString("setlatency")
// Ties the literal to the hash at compile time: if hashString changes, the build stops instead of
// handleMessageEvent silently missing its tag.
static_assert(hashString("setlatency") == kLatencyTag);

// Longest idle wait of the loader thread. A released block does not wake the thread, so while it
// is idle a block may stay queued for about this long before it is freed.
constexpr int kLoaderWaitMs = 500;
constexpr int kLoaderStopWaitMs = 200;
std::atomic<std::uint64_t> stopsSleptThrough{0};
// Frames decoded per read. The loader looks for a stop request between reads, so this also bounds
// how much decoding a stop has to wait for.
constexpr std::int64_t kReadChunkFrames = 32768;

// A double as an int, refusing values that do not fit (NaN included).
bool truncatedToInt(double v, int& out)
{
    // The cast truncates towards zero, so the open bounds lie one beyond the int range:
    // 2147483647.9 passes and becomes 2147483647, while 2147483648.0 is refused. NaN fails both
    // comparisons, and the negated test turns that into a refusal.
    if (!(v > static_cast<double>(INT_MIN) - 1.0 && v < static_cast<double>(INT_MAX) + 1.0))
        return false;
    out = static_cast<int>(v);
    return true;
}
} // namespace

// Adds the buses of one side; false when the side is not an array.
bool JuceAudioProcessor::addBusesFromPorts(const nlohmann::json& ports, const juce::String& defaultName, bool isInput,
                                           BusesProperties& buses)
{
    // An empty array is still an array: it adds no bus and answers true, so a side described as
    // having no ports does not trigger the caller's fallback.
    if (!ports.is_array())
        return false;
    std::vector<std::pair<juce::String, int>> counted; // in order of first appearance
    for (const auto& port : ports) {
        if (!port.is_object() || !port.contains("index") || !port.contains("tag"))
            continue;
        // Only ports of type "signal" take up bus channels; the rest are passed over without
        // failing the side.
        auto type = port.find("type");
        if (type == port.end() || !type->is_string() || type->get_ref<const std::string&>() != "signal")
            continue;
        juce::String name = defaultName;
        auto meta = port.find("meta");
        if (meta != port.end() && meta->is_object()) {
            auto bus = meta->find("bus");
            if (bus != meta->end() && bus->is_string())
                name = juce::String::fromUTF8(bus->get_ref<const std::string&>().c_str());
        }
        // Ports of one bus need not be adjacent. Signal ports on buses "A", "B", "A" give "A" two
        // channels and "B" one, with "A" added first.
        auto it = std::find_if(counted.begin(), counted.end(), [&](const auto& e) { return e.first == name; });
        if (it == counted.end())
            counted.emplace_back(name, 1);
        else
            ++it->second;
    }
    for (const auto& [name, count] : counted) {
        if (isInput)
            buses.addBus(true, name, channelSetForCount(count), true);
        else
            buses.addBus(false, name, channelSetForCount(count), true);
    }
    return true;
}

juce::AudioChannelSet channelSetForCount(int numChannels)
{
    auto set = GRAPH::speakerSetForChannelCount(numChannels);
    // The looked-up set may have another size than asked for; the bus must keep exactly the
    // requested channel count, so a discrete set replaces it then.
    if (set.size() != numChannels)
        set = juce::AudioChannelSet::discreteChannels(numChannels);
    return set;
}

// Runs inside the constructor's initialiser list, before the processor's own members exist, and
// therefore works only from its arguments.
juce::AudioProcessor::BusesProperties JuceAudioProcessor::busesFromDescription(const nlohmann::json& description,
                                                                               const CoreObject& core)
{
    try {
        if (description.is_object() && description.contains("inlets")) {
            BusesProperties buses;
            // The description is used only if both sides are arrays. If either is missing or of
            // another type, the partly filled set is dropped and both sides come from the core's
            // counts.
            if (addBusesFromPorts(description["inlets"], "Input", true, buses) && description.contains("outlets") &&
                addBusesFromPorts(description["outlets"], "Output", false, buses))
                return buses;
        }
    } catch (const std::exception&) {
        std::cerr << "exception processing inlet json" << std::endl;
    }
    BusesProperties buses;
    // Clamped before the narrowing cast, so a count above INT_MAX cannot turn into a negative one.
    const auto ins = static_cast<int>(std::min<Index>(core.getNumInputChannels(), INT_MAX));
    const auto outs = static_cast<int>(std::min<Index>(core.getNumOutputChannels(), INT_MAX));
    if (ins > 0)
        buses.addBus(true, "Input", channelSetForCount(ins), true);
    if (outs > 0)
        buses.addBus(false, "Output", channelSetForCount(outs), true);
    return buses;
}

// ---------------------------------------------------------------------------

JuceAudioProcessor::DeallocQueue::~DeallocQueue() { freeAll(); }

// Uses std::free because loadDataRef gets its blocks from std::malloc. The queue allows one
// consumer at a time: the loader thread while it runs, and the destructor only after that thread
// has ended.
void JuceAudioProcessor::DeallocQueue::freeAll()
{
    char* p = nullptr;
    while (queue.try_dequeue(p))
        std::free(p);
}

JuceAudioProcessor::JuceAudioProcessor(const nlohmann::json& patcherDescription, const nlohmann::json& presets,
                                       const BinaryData& data, PatcherFactory factory)
    : CoreObjectHolder(this, factory), juce::AudioProcessor(busesFromDescription(patcherDescription, _graphObject)),
      _deallocQueue(std::make_shared<DeallocQueue>())
{
    // Room taken up front, so that blocks with up to 256 MIDI events do not make these vectors
    // allocate on the audio thread.
    _midiInput.reserve(256);
    _midiOutput.reserve(256);
    // Must come before loadExternalDataRefs and the loader thread's start, since both ask this
    // manager for readers.
    _formatManager.registerBasicFormats();

    {
        JuceAudioParameterFactory parameterFactory(patcherDescription);
        nlohmann::json parameters;
        if (patcherDescription.is_object()) {
            auto it = patcherDescription.find("parameters");
            if (it != patcherDescription.end() && it->is_array())
                parameters = *it;
        }
        const ParameterIndex count = _graphObject.getNumParameters();
        int created = 0;
        for (ParameterIndex i = 0; i < count; ++i) {
            // A parameter the factory answers with null gets no host parameter and no map entry,
            // so the two numberings can drift apart. If parameter 1 of 0, 1, 2 has none, the map
            // holds 0 to 0 and 2 to 1. The count goes up only together with addParameter, which
            // keeps it equal to the position in getParameters().
            if (auto parameter = parameterFactory.parameterFor(_graphObject, i)) {
                _graphParamIndexToJuceParamIndex[i] = created++;
                // The processor base owns the parameter from here on.
                addParameter(parameter.release());
            }
            // Notifying is the default; only a boolean false in the entry's "meta"."notify" turns
            // it off. Entries are matched by position, so the description's array must be in the
            // engine's parameter order.
            bool notify = true;
            if (parameters.is_array() && i < parameters.size()) {
                const auto& element = parameters[static_cast<std::size_t>(i)];
                if (element.is_object()) {
                    auto meta = element.find("meta");
                    if (meta != element.end() && meta->is_object()) {
                        auto n = meta->find("notify");
                        if (n != meta->end() && n->is_boolean())
                            notify = n->get<bool>();
                    }
                }
            }
            if (notify)
                _notifyingParameters.insert(i);
        }
    }

    // Taken before any program or host state can be applied, because setCurrentProgram offers it
    // as program 0.
    _initialPreset = _graphObject.getPresetSync();
    // The values the patcher reported while it started reach the host parameters now,
    // before a host can set any: delivered later, they would undo what it set.
    drainEngineEvents();
    readPresets(presets);
    loadExternalDataRefs(patcherDescription, data);
    // Started after the embedded files are loaded: until here the constructor's thread is the only
    // one using the format manager and loadDataRef.
    _loader.startThread();
    // The interval in milliseconds sets how long reports announced off the message thread usually
    // wait before delivery.
    _eventPoll.startTimer(10);
}

JuceAudioProcessor::~JuceAudioProcessor()
{
    // The sources of callbacks are shut down first: the timer, then the loader thread, then a
    // posted update. Each of them calls back into this object, so none may run once its members
    // start to go.
    _eventPoll.stopTimer();
    stopLoaderThread();
    cancelPendingUpdate();
    // Blocks the engine already gave back; later releases (the engine goes last,
    // with the core object) land in the shared queue and are freed with it.
    _deallocQueue->freeAll();
}

void JuceAudioProcessor::stopLoaderThread()
{
    // The flag is set before the wake-up, so a thread roused from its idle wait finds the request
    // and leaves its loop.
    _loader.signalThreadShouldExit();
    _loader.notify();
    // Never killed: a load is only ever cut short between two chunks, and never
    // while the thread holds its lock. The first wait is the usual case.
    if (!_loader.waitForThreadToExit(kLoaderStopWaitMs))
        _loader.waitForThreadToExit(-1);
}

void JuceAudioProcessor::readPresets(const nlohmann::json& presets)
{
    // With nothing to read, _presetList stays null, which the program methods take to mean that
    // there is only program 0.
    if (presets.is_null() || ((presets.is_object() || presets.is_array()) && presets.empty()))
        return;
    try {
        _presetList = std::make_unique<PresetList>(presets.dump());
    } catch (const std::exception& e) {
        std::cerr << "exception reading presets json " << e.what() << std::endl;
    }
}

void JuceAudioProcessor::loadExternalDataRefs(const nlohmann::json& description, const BinaryData& data)
{
    // A non-string "id" or "file" makes get throw, which ends the whole loop: entries already
    // loaded stay, later ones are not tried. An entry lacking a key or its data is merely skipped.
    try {
        if (!description.is_object())
            return;
        auto refs = description.find("externalDataRefs");
        if (refs == description.end() || !refs->is_array())
            return;
        for (const auto& element : *refs) {
            if (!element.is_object() || !element.contains("id") || !element.contains("file"))
                continue;
            const std::string id = element["id"].get<std::string>();
            const std::string file = element["file"].get<std::string>();
            BinaryDataEntry entry;
            if (!data.getEntry(file.c_str(), entry) || entry.data == nullptr || entry.sizeInBytes == 0 ||
                entry.sizeInBytes > static_cast<std::uint64_t>(std::numeric_limits<std::size_t>::max()))
                continue;
            // The last argument keeps the stream from copying, so it reads the entry's memory
            // directly. That suffices because loadDataRef finishes decoding before it returns.
            auto stream = std::make_unique<juce::MemoryInputStream>(entry.data,
                                                                    static_cast<std::size_t>(entry.sizeInBytes), false);
            // Null when no registered format recognises the data; loadDataRef then returns without
            // touching anything.
            std::unique_ptr<juce::AudioFormatReader> reader(_formatManager.createReaderFor(std::move(stream)));
            loadDataRef(juce::String::fromUTF8(id.c_str()), juce::String::fromUTF8(file.c_str()), std::move(reader));
        }
    } catch (const std::exception& e) {
        std::cerr << "exception reading/loading externalDataRefs" << e.what() << std::endl;
    }
}

// ---------------------------------------------------------------------------
// Processing

void JuceAudioProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    // A negative block size counts as 0, so the conversion to Index never sees a negative number.
    _graphObject.prepareToProcess(sampleRate, static_cast<Index>(std::max(0, maximumExpectedSamplesPerBlock)));
}

MillisecondTime JuceAudioProcessor::updateHostTransport(juce::MidiBuffer& midiMessages)
{
    // Read once, so that the block's transport events share one time stamp and MIDI offsets count
    // from it in both directions.
    const MillisecondTime now = _graphObject.getCurrentTime();
    if (auto* hostPlayHead = getPlayHead()) {
        if (auto position = hostPlayHead->getPosition()) {
            // Each transport value is sent only when it differs from the last one sent. The
            // starting values of -1 and {0, 0} make the first ordinary tempo, signature and
            // position count as changes.
            if (auto bpm = position->getBpm()) {
                if (*bpm != _lastTempo) { // NaN on either side counts as a difference
                    _lastTempo = *bpm;
                    _graphObject.scheduleEvent(TempoEvent{now, *bpm});
                }
            }
            if (auto sig = position->getTimeSignature()) {
                if (sig->numerator != _lastTimeSignature.first || sig->denominator != _lastTimeSignature.second) {
                    _lastTimeSignature = {sig->numerator, sig->denominator};
                    _graphObject.scheduleEvent(TimeSignatureEvent{now, sig->numerator, sig->denominator});
                }
            }
            if (auto ppq = position->getPpqPosition()) {
                if (*ppq != _lastBeatTime) {
                    _lastBeatTime = *ppq;
                    _graphObject.scheduleEvent(BeatTimeEvent{now, *ppq});
                }
            }
            // The remembered state starts as false, so a host that is stopped at first causes no
            // event until it plays.
            if (position->getIsPlaying() != _lastPlaying) {
                _lastPlaying = position->getIsPlaying();
                _graphObject.scheduleEvent(TransportEvent{now, _lastPlaying ? RUNNING : STOPPED});
            }
        }
    }

    const double sampleRate = _graphObject.getSampleRate();
    // With a rate of 0 every event falls on the block's start. At 48000 Hz a sample lasts
    // 1000/48000 ms, so an event at sample 96 is stamped now + 2 ms.
    const double msPerSample = sampleRate > 0.0 ? 1000.0 / sampleRate : 0.0;
    _midiInput.clear();
    for (const auto metadata : midiMessages) {
        const MillisecondTime time = now + metadata.samplePosition * msPerSample;
        const auto* bytes = metadata.data;
        int remaining = metadata.numBytes;
        while (remaining > 0) {
            // An event carries at most three bytes here, so longer messages are cut up: 7 bytes
            // become pieces of 3, 3 and 1, all with the same time.
            const int n = std::min(remaining, 3);
            MidiEvent event(time, 0, bytes, static_cast<Index>(n));
            // upper_bound places an event after those of equal time. This keeps the pieces of a
            // long message, and messages on the same sample, in their original order; lower_bound
            // would reverse them.
            auto at = std::upper_bound(_midiInput.begin(), _midiInput.end(), time,
                                       [](MillisecondTime t, const MidiEvent& e) { return t < e.time; });
            _midiInput.insert(at, event);
            bytes += n;
            remaining -= n;
        }
    }
    // The same buffer carries the engine's output back, so the host's input is removed or it would
    // be echoed.
    midiMessages.clear();
    return now;
}

void JuceAudioProcessor::sendOutgoingMidi(juce::MidiBuffer& midiMessages, MillisecondTime now)
{
    const double sampleRate = _graphObject.getSampleRate();
    const double samplesPerMs = sampleRate / 1000.0;
    for (const auto& event : _midiOutput) {
        // Adding 0.5 makes the later truncation round to the nearest sample. At 48 samples per ms,
        // an event 2.02 ms after now gives 96.96 + 0.5 = 97.46, hence sample 97.
        double position = (event.time - now) * samplesPerMs + 0.5;
        // Guarded conversion: NaN and negative land at 0, huge values at INT_MAX.
        if (!(position >= 0.0))
            position = 0.0;
        if (position > static_cast<double>(INT_MAX))
            position = static_cast<double>(INT_MAX);
        midiMessages.addEvent(event.data, static_cast<int>(event.length), static_cast<int>(position));
    }
    // Emptied for the next block, or these events would be sent again; the vector keeps its
    // capacity.
    _midiOutput.clear();
}

void JuceAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    // Comes before process, so that this block's transport changes and MIDI are already with the
    // engine when it renders.
    const MillisecondTime now = updateHostTransport(midiMessages);
    // The engine writes through raw pointers, so the buffer's "cleared" mark must go, or JUCE
    // operations could treat the result as silence.
    buffer.setNotClear();
    const auto channels = static_cast<Index>(buffer.getNumChannels());
    // The same channels serve as input and output: the engine renders in place and overwrites what
    // the host passed in.
    _graphObject.process(buffer.getArrayOfReadPointers(), channels, buffer.getArrayOfWritePointers(), channels,
                         static_cast<Index>(buffer.getNumSamples()), &_midiInput, &_midiOutput);
    sendOutgoingMidi(midiMessages, now);
}

// The double-precision twin of the float version. The samples go to the engine without conversion
// here, and a change to the order of steps belongs in both.
void JuceAudioProcessor::processBlock(juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midiMessages)
{
    const MillisecondTime now = updateHostTransport(midiMessages);
    buffer.setNotClear();
    const auto channels = static_cast<Index>(buffer.getNumChannels());
    _graphObject.process(buffer.getArrayOfReadPointers(), channels, buffer.getArrayOfWritePointers(), channels,
                         static_cast<Index>(buffer.getNumSamples()), &_midiInput, &_midiOutput);
    sendOutgoingMidi(midiMessages, now);
}

bool JuceAudioProcessor::acceptsMidi() const
{
    return const_cast<CoreObject&>(_graphObject).getNumMidiInputPorts() != 0;
}

bool JuceAudioProcessor::producesMidi() const
{
    return const_cast<CoreObject&>(_graphObject).getNumMidiOutputPorts() != 0;
}

juce::AudioProcessorEditor* JuceAudioProcessor::createEditor()
{
    // The host takes ownership and deletes the editor.
    return new GraphAudioProcessorEditor(*this, _graphObject);
}

// ---------------------------------------------------------------------------
// Programs

int JuceAudioProcessor::getNumPrograms()
{
    // Program 0 is the startup preset, so a list of 12 presets gives 13 programs. The clamp at
    // INT_MAX - 1 leaves room for the added one.
    return _presetList ? static_cast<int>(std::min<std::size_t>(_presetList->size(), INT_MAX - 1)) + 1 : 1;
}

const juce::String JuceAudioProcessor::getProgramName(int index)
{
    if (!_presetList || index < 0)
        return {};
    if (index == 0)
        return "inital";
    // Shifted by one because program 0 is not in the list: program 3 is the preset at list index
    // 2.
    return juce::String::fromUTF8(_presetList->presetNameAtIndex(static_cast<std::size_t>(index) - 1).c_str());
}

void JuceAudioProcessor::setCurrentProgram(int index)
{
    // Any index becomes the current program; one outside the list applies nothing.
    if (!_presetList)
        return;
    _currentPresetIdx = index;
    if (index < 0 || index >= getNumPrograms())
        return;
    UniquePresetPtr preset;
    if (index == 0) {
        if (!_initialPreset || _initialPreset->isEmpty())
            return;
        // A copy is handed over because applyProgram takes ownership, while the original must stay
        // intact for the next time program 0 is chosen.
        preset = std::make_unique<PatcherState>();
        copyPreset(*_initialPreset, *preset);
    } else {
        preset = _presetList->presetAtIndex(static_cast<std::size_t>(index) - 1);
    }
    if (preset)
        applyProgram(std::move(preset));
}

void JuceAudioProcessor::applyProgram(UniquePresetPtr preset)
{
    // Made ready here and applied by the engine between blocks without allocating;
    // when changes come faster than blocks, only the newest is applied.
    _graphObject.setProgram(std::move(preset));
}

// ---------------------------------------------------------------------------
// State

void JuceAudioProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    try {
        const auto preset = _graphObject.getPresetSync();
        const std::string text = preset ? presetToJSONText(*preset) : std::string("{}");
        // The terminating zero is stored too, so "{}" takes three bytes. An exception before this
        // line leaves destData as the host passed it.
        destData.replaceAll(text.c_str(), text.size() + 1);
    } catch (const std::exception& e) {
        std::cerr << "exception writing state json " << e.what() << std::endl;
    }
}

void JuceAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0)
        return;
    const auto* bytes = static_cast<const char*>(data);
    // Ends at the first zero byte or at the given size, whichever comes first, so a state stored
    // without a terminator is not read past its end.
    const std::size_t length = strnlen(bytes, static_cast<std::size_t>(sizeInBytes));
    UniquePresetPtr preset;
    try {
        preset = presetFromJSONText(std::string_view(bytes, length));
    } catch (const std::exception& e) {
        // Bad bytes leave the preset as it is; nothing reaches the host.
        std::cerr << "exception reading state json " << e.what() << std::endl;
        return;
    }
    // Applied by the engine between blocks, never inside a block the audio
    // thread is processing.
    _graphObject.setPreset(std::move(preset));
    if (_parameterInterface != nullptr) {
        // On the message thread, waiting reports are delivered before this method returns. From
        // another thread, delivery is posted to the message thread instead, and the host may see
        // the values later.
        if (juce::MessageManager::getInstanceWithoutCreating() != nullptr &&
            juce::MessageManager::getInstanceWithoutCreating()->isThisTheMessageThread())
            drainEngineEvents();
        else
            triggerAsyncUpdate();
    }
}

// ---------------------------------------------------------------------------
// Engine events

void JuceAudioProcessor::eventsAvailable()
{
    // Looks the manager up without creating it, since this can run on the audio thread or before a
    // message loop exists; without one, the flag path is taken. On the message thread, repeated
    // triggers before delivery merge into one update.
    auto* messages = juce::MessageManager::getInstanceWithoutCreating();
    if (messages != nullptr && messages->isThisTheMessageThread())
        triggerAsyncUpdate();
    else
        _eventsWaiting.store(true, std::memory_order_release);
}

void JuceAudioProcessor::handleAsyncUpdate() { drainEngineEvents(); }

void JuceAudioProcessor::drainEngineEvents()
{
    // The mutex is not recursive, and the handlers run while it is held: a handler must not call
    // this method again on the same thread.
    const std::lock_guard<std::mutex> lock(_drainLock);
    if (_parameterInterface != nullptr)
        _parameterInterface->drainEvents();
}

int JuceAudioProcessor::hostParameterIndexFor(ParameterIndex index) const
{
    auto it = _graphParamIndexToJuceParamIndex.find(index);
    return it == _graphParamIndexToJuceParamIndex.end() ? -1 : it->second;
}

void JuceAudioProcessor::handleParameterEvent(const ParameterEvent& event)
{
    // Parameters without a host counterpart answer -1 and stop here, whatever their notify
    // setting.
    const int position = hostParameterIndexFor(event.index);
    if (position < 0 || position >= getParameters().size())
        return;
    const auto normalised =
        static_cast<float>(_graphObject.convertToNormalizedParameterValue(event.index, event.value));
    auto* parameter = getParameters()[position];
    // Startup values only set the starting point of the host parameter: setValue stores them
    // without telling the host of an edit.
    if (_isInStartup) {
        parameter->setValue(normalised);
        return;
    }
    if (_isSettingPreset && presetReportIsOutOfDate(event.index)) {
        _presetReportSkipped.insert(event.index);
        return;
    }
    // The first report after the preset clears the mark whatever its source, since erase runs
    // before the source is compared. Only a report from the front is then dropped; one from
    // elsewhere carries on as an ordinary change.
    if (!_isSettingPreset && _presetReportSkipped.erase(event.index) != 0 && event.source != nullptr &&
        event.source == frontSource())
        return;
    // The notify setting applies only outside a preset: while one is being put in place,
    // non-notifying parameters are reported too, so the host's values follow it.
    if (!_isSettingPreset && _notifyingParameters.count(event.index) == 0)
        return;
    // The gesture calls bracket the change, so that a host recording automation sees a complete
    // edit.
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost(normalised);
    parameter->endChangeGesture();
}

const ParameterEventInterface* JuceAudioProcessor::frontSource()
{
    // The front's sets are reported as made by its interface's working part.
    auto* front = dynamic_cast<ParameterInterfaceAsync*>(&_graphObject.getParameterInterface());
    // Null when the interface is not of the asynchronous kind. The caller checks event.source for
    // null first, so a report without a source does not match this null.
    return front != nullptr ? &front->impl() : nullptr;
}

void JuceAudioProcessor::handleMessageEvent(const MessageEvent& event)
{
    if (event.type != NumMessage || event.tag != kLatencyTag)
        return;
    int latency = 0;
    // NaN, negative or out-of-range latencies are not converted.
    if (!truncatedToInt(event.numValue, latency) || latency < 0)
        return;
    if (latency != getLatencySamples())
        setLatencySamples(latency);
}

void JuceAudioProcessor::handlePresetEvent(const PresetEvent& event)
{
    // These two events bracket a preset's parameter reports, and handleParameterEvent depends on
    // the flag in between; other types leave it alone.
    if (event.type == PresetSettingBegin)
        _isSettingPreset = true;
    else if (event.type == PresetSettingEnd)
        _isSettingPreset = false;
}

void JuceAudioProcessor::handleStartupEvent(const StartupEvent& event) { _isInStartup = event.type == StartupBegin; }

// ---------------------------------------------------------------------------
// Data-file loader

void JuceAudioProcessor::loadDataRefFile(const juce::String& dataRefId, const juce::String& fullPath)
{
    // Queued before the wake-up, so the roused thread finds the request. A notify that arrives
    // while the thread is busy is remembered and ends its next wait at once.
    _loadQueue.enqueue(std::make_pair(dataRefId, fullPath));
    _loader.notify();
}

juce::String JuceAudioProcessor::getDataRefFileName(const juce::String& dataRefId)
{
    std::lock_guard<std::mutex> lock(_dataRefFilesMutex);
    auto it = _dataRefFiles.find(dataRefId);
    return it == _dataRefFiles.end() ? juce::String() : it->second;
}

void JuceAudioProcessor::setDataRefListener(juce::MessageListener* listener)
{
    // handOverBlock posts under the same lock, so once this returns no new message is posted to
    // the previous listener.
    std::lock_guard<std::mutex> lock(_dataRefFilesMutex);
    _dataRefListener = listener;
}

void JuceAudioProcessor::runLoader()
{
    while (!_loader.threadShouldExit()) {
        std::pair<juce::String, juce::String> request;
        // The stop request is checked before each dequeue, so a stop leaves the remaining requests
        // unloaded instead of working through them.
        while (!_loader.threadShouldExit() && _loadQueue.try_dequeue(request)) {
            const juce::File file(request.second);
            std::unique_ptr<juce::AudioFormatReader> reader(_formatManager.createReaderFor(file));
            const juce::String fileName = request.second.fromLastOccurrenceOf("\\", false, false);
            loadDataRef(request.first, fileName, std::move(reader));
        }
        _deallocQueue->freeAll();
        if (_loader.threadShouldExit())
            break;
        // wait answers false only when its time ran out, so a stop whose notify ended the wait is
        // not counted.
        if (!_loader.wait(kLoaderWaitMs) && _loader.threadShouldExit())
            stopsSleptThrough.fetch_add(1, std::memory_order_relaxed);
    }
}

std::uint64_t JuceAudioProcessor::loaderStopsSleptThrough() noexcept
{
    return stopsSleptThrough.load(std::memory_order_relaxed);
}

void JuceAudioProcessor::loadDataRef(const juce::String& dataRefId, const juce::String& fileName,
                                     std::unique_ptr<juce::AudioFormatReader> reader)
{
    if (!reader)
        return;
    const std::int64_t frames = reader->lengthInSamples;
    const unsigned int channels = reader->numChannels;
    // The frame count must fit a 32-bit count and the block's size must not overflow.
    if (frames <= 0 || frames > std::numeric_limits<std::int32_t>::max() || channels == 0 ||
        channels > static_cast<unsigned int>(std::numeric_limits<std::int32_t>::max()))
        return;
    // Both factors are below 2^31, so the 64-bit product cannot overflow. Two channels of 44100
    // frames give 88200 samples, or 352800 bytes.
    const std::uint64_t samples = static_cast<std::uint64_t>(frames) * channels;
    if (samples > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(float))
        return;
    const std::uint64_t sizeInBytes = samples * sizeof(float);

    auto* block = static_cast<float*>(std::malloc(static_cast<std::size_t>(sizeInBytes)));
    if (block == nullptr)
        return;
    // The constructor loads embedded files through this method on its own thread; the loader's
    // stop request concerns only loads made by the loader thread.
    const bool onLoaderThread = juce::Thread::getCurrentThreadId() == _loader.getThreadId();
    try {
        const int chunk = static_cast<int>(std::min<std::int64_t>(frames, kReadChunkFrames));
        juce::AudioBuffer<float> buffer(static_cast<int>(channels), chunk);
        // 70000 frames are read from starts 0, 32768 and 65536, the last read taking the remaining
        // 4464.
        for (std::int64_t start = 0; start < frames; start += chunk) {
            if (onLoaderThread && _loader.threadShouldExit()) {
                std::free(block);
                return;
            }
            const int n = static_cast<int>(std::min<std::int64_t>(chunk, frames - start));
            // On a failed read the partial block is freed and nothing is handed over, so neither
            // the engine nor the recorded file name is touched.
            if (!reader->read(&buffer, 0, n, start, true, true)) {
                std::free(block);
                return;
            }
            for (int c = 0; c < static_cast<int>(channels); ++c) {
                const float* src = buffer.getReadPointer(c);
                // Frame f of channel c lands at f * channels + c. For the right channel of a
                // stereo file, the chunk starting at frame 32768 begins at index 65537 and then
                // advances by 2.
                float* dst = block + static_cast<std::size_t>(start) * channels + static_cast<std::size_t>(c);
                for (int i = 0; i < n; ++i)
                    dst[static_cast<std::size_t>(i) * channels] = src[i];
            }
        }
    } catch (const std::exception&) {
        // Allocating the read buffer can throw, and the raw block has no owner to release it.
        std::free(block);
        return;
    }

    DataType type;
    type.type = DataType::Float32AudioBuffer;
    type.channels = channels;
    type.samplerate = reader->sampleRate;
    // Ownership of the block ends here: handOverBlock either passes it to the engine or frees it,
    // so it must not be used afterwards.
    handOverBlock(dataRefId, fileName, reinterpret_cast<char*>(block), sizeInBytes, type);
}

void JuceAudioProcessor::handOverBlock(const juce::String& dataRefId, const juce::String& fileName, char* block,
                                       std::uint64_t sizeInBytes, const DataType& type)
{
    // Held across the engine call as well, so that hand-overs happen one at a time and the
    // recorded name matches the order of the calls. The release callback only enqueues and does
    // not need this lock.
    std::lock_guard<std::mutex> lock(_dataRefFilesMutex);
    // The engine keeps the release callback exactly when it takes the block, so
    // a token shared with the callback tells whether the block was taken.
    auto token = std::make_shared<char>(0);
    std::shared_ptr<DeallocQueue> sharedQueue = _deallocQueue;
    _graphObject.setExternalData(dataRefId.toRawUTF8(), block, sizeInBytes, type,
                                 [sharedQueue, token](const char*, char* data) {
                                     if (data != nullptr)
                                         sharedQueue->queue.enqueue(data);
                                 });
    // The temporary callback is gone by the end of the statement above, so a count of 1 means that
    // only the local token is left and no copy of the callback was kept.
    if (token.use_count() == 1)
        std::free(block); // refused: the engine will never give it back
    _dataRefFiles[dataRefId] = fileName;
    if (_dataRefListener != nullptr)
        _dataRefListener->postMessage(new DataRefUpdatedMessage(dataRefId, fileName));
}

} // namespace GRAPH
