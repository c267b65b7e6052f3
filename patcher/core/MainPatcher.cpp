// The top level's construction, initialisation and restart, its block, its events
// and messages and its presets; its parameters, inports and transport are in
// MainPatcherParameters.cpp, MainPatcherInports.cpp and MainPatcherTransport.cpp.
#include "patcher/core/MainPatcher.h"

#include "patcher/core/CoreMath.h"
#include "patcher/core/GraphParameters.h"
#include "patcher/core/SourceDirections.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#define QVL_HAS_MXCSR 1
#endif

namespace GRAPH {

using namespace core;

namespace {

const MessageTag kHtTag = hashString("HT-to-GRAPH");
const MessageTag kPositionsTag = hashString("positions-to-GRAPH");
const MessageTag kStartupbangTag = hashString("startupbang");
const MessageTag kListinTag = hashString("listin");
const MessageTag kValinTag = hashString("valin");
const MessageTag kFormatTag = hashString("format");

const MessageTag kMessage71 = hashString("message_obj-71");
const MessageTag kMessage247 = hashString("message_obj-247");
const MessageTag kMessage256 = hashString("message_obj-256");
const MessageTag kLoadbang248 = hashString("loadbang_obj-248");
const MessageTag kLoadmess67 = hashString("loadmess_obj-67");

const char* const kOwnTags[] = {"HT-to-GRAPH",     "positions-to-GRAPH",
                                "startupbang",     "listin",
                                "listout",         "valin",
                                "valout",          "format",
                                "setup",           "message_obj-71",
                                "message_obj-247", "message_obj-256",
                                "number_obj-25",   "number_obj-49",
                                "number_obj-63",   "number_obj-64",
                                "number_obj-223",  "number_obj-461",
                                "toggle_obj-98",   "loadbang_obj-248",
                                "loadmess_obj-67"};

const char* const kChildNames[] = {"p_obj-109", "uzi",       "CONTOUR", "TOVIK",    "xfade[2]", "POST",    "STORE",
                                   "remove[1]", "matrixrot", "add",     "xfade[1]", "remove",   "routing", "xfade"};

// Preset order of the parameters (writing and replaying).
const std::size_t kPresetOrder[] = {kHeadTrackerParam, kVolumeParam,  kModeParam,
                                    kLimiterParam,     kContourParam, kOrientationParam};

constexpr std::uint64_t kCombinedValues = kMaxPositionValues + 2 * kRoomSources;
// The longest head-tracking list kept for a restart (yaw, pitch, roll and more).
constexpr std::uint64_t kKeptAngles = 8;

void reserveList(list& l, std::uint64_t n) { l.allocate(l.size(), n, true); }

// A preset value read as a number, whatever numeric kind it was stored with; nothing
// when the value is missing or is no number (a text, a list, a sub-state), so that a
// damaged value loses only its own parameter.
std::optional<double> readNumber(PatcherStateInterface& state, const char* key)
{
    if (auto* concrete = dynamic_cast<PatcherState*>(&state)) {
        const ValueHolder* holder = concrete->find(key);
        if (holder == nullptr)
            return std::nullopt;
        {
            if (holder->holds<double>())
                return holder->get<double>();
            if (holder->holds<float>())
                return holder->get<float>();
            if (holder->holds<std::int64_t>())
                return static_cast<double>(holder->get<std::int64_t>());
            if (holder->holds<std::uint64_t>())
                return static_cast<double>(holder->get<std::uint64_t>());
            if (holder->holds<std::uint32_t>())
                return holder->get<std::uint32_t>();
            if (holder->holds<bool>())
                return holder->get<bool>() ? 1.0 : 0.0;
        }
        return std::nullopt;
    }
    try {
        return state.getDouble(key);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Flushes denormals for the scope of a block and restores the caller's mode after it.
class DenormalGuard {
public:
    DenormalGuard() noexcept
    {
#ifdef QVL_HAS_MXCSR
        _saved = _mm_getcsr();
        _mm_setcsr(_saved | 0x8040u); // flush-to-zero and denormals-are-zero
#endif
    }
    ~DenormalGuard()
    {
#ifdef QVL_HAS_MXCSR
        _mm_setcsr(_saved);
#endif
    }

private:
    unsigned int _saved = 0;
};

} // namespace

// ---------------------------------------------------------------------------
// Construction

mainpatcher<EXTERNALENGINE>::mainpatcher(DatasetLookup datasets) : _tovik(datasets)
{
    _children = {&_pobj109, &_uzi,       &_contour, &_tovik,  &_xfade2, _post.get(), &_store,
                 &_remove1, &_matrixrot, &_add,     &_xfade1, &_remove, &_routing,   &_xfade};
    _numParameters = kNumGraphParameters;
    for (std::size_t i = 0; i < kNumChildren; ++i) {
        _childParameterCounts[i] = _children[i]->getNumParameters();
        _numParameters += _childParameterCounts[i];
    }
    for (auto* section : {static_cast<MessageSection*>(&_pobj109), static_cast<MessageSection*>(&_xfade1),
                          static_cast<MessageSection*>(&_xfade)})
        section->setup(this);
    _storeReceivers.bindRoom(&_contour);
    _storeReceivers.bindPost(&_post->section());
    _store.setReceivers(&_storeReceivers);
    reserveList(_htReceived, kKeptAngles);
    reserveList(_positionsReceived, kMaxPositionValues);
    _modulationSeeds.reserve(16);
}

mainpatcher<EXTERNALENGINE>::~mainpatcher() = default;

const char* mainpatcher<EXTERNALENGINE>::childName(int i) noexcept
{
    return (i >= 0 && i < kNumChildren) ? kChildNames[i] : "";
}

void mainpatcher<EXTERNALENGINE>::updateTime(MillisecondTime time) noexcept
{
    const MillisecondTime engineTime = getEngine() != nullptr ? engine().getCurrentTime() : time;
    GRAPH::updateTime(time, engineTime, _sampleRate, _blockSize, _currentTime, _sampleOffset);
}

// ---------------------------------------------------------------------------
// Initialisation

void mainpatcher<EXTERNALENGINE>::assignDefaults()
{
    for (std::size_t i = 0; i < kNumGraphParameters; ++i) {
        _paramValue[i] = graphParameterRow(i).initial;
        _paramLastReported[i] = 0.0;
    }
    _sampleRate = 44100.0;
    _invSampleRate = 1.0 / 44100.0;
    _blockSize = 0;
    _maxBlockSize = 0;
    _matrixRampTime = 0.0;
    _htInterval = 1.0;
    _htGate = 0.0;
    _htSwitchOffMatch = 0.0;
    _htState = 0;
    _lastTempo = 120.0;
    _lastState = 0.0;
    _beatTimeChanges = list{0.0, 0.0};
    _timeSignatureChanges = makeThreeItemList(4, 4, 0);
    _beatTimeOffset = 0.0;
    _modeList = list{0.0, 0.0};
    _htPrevious = list{0.0};
    _loadmess67 = list{0.0};
    _format64 = _format63 = _format49 = _format461 = _format223 = _format25 = 6;

    // Working lists get room for their largest length now, so that no message
    // handled on the audio thread has to allocate.
    for (list* l : {&_htPendingList, &_htCurrent1, &_htCurrent2, &_htPrevious, &_htRotation1, &_htRotation2,
                    &_htOneItem, &_oneValueList, &_modeListCopy1, &_modeListCopy2, &_modeList})
        reserveList(*l, 8);
    for (list* box : {&_message71, &_message247, &_message256})
        reserveList(*box, kMaxPositionValues);
    reserveList(_lastPositions, kMaxPositionValues);
    reserveList(_currentPositions, kMaxPositionValues);
    reserveList(_scratch, kCombinedValues);
    reserveList(_beatTimeChanges, 64);
    reserveList(_timeSignatureChanges, 96);
}

void mainpatcher<EXTERNALENGINE>::initializeChildren()
{
    forEachChild([this](PatcherInterfaceImpl& c) {
        c.setEngineAndPatcher(getEngine(), this);
        c.initialize();
    });
    // No child has parameters: every child's first parameter comes after the top's six.
    [](auto&... section) {
        (section.setParameterOffset(kNumGraphParameters), ...);
    }(_pobj109, _uzi, _contour, _xfade2, *_post, _store, _remove1, _matrixrot, _add, _xfade1, _remove, _routing,
      _xfade);
}

void mainpatcher<EXTERNALENGINE>::initializeObjects()
{
    _matrix.setRampLength(_sampleRate * _matrixRampTime * 0.001);
    _message71 = list{0.0, 0.0, 0.0};
    _message247 = list{-30.0, 0.0, 30.0, 0.0};
    _message256 = list{0.0};
    _format64 = _format63 = _format49 = _format461 = _format25 = 0;
    _format223 = 6;
    _contour.initializeObjects();
    _tovik.initializeObjects();
    _tovik.earPairList = list{0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
    _tovik.modeList = list{0, 0};
    _tovik.spareList = list{0};
    for (list* l : {&_tovik.directionList, &_tovik.earPairList})
        reserveList(*l, kCombinedValues);
    reserveList(_tovik.modeList, 8);
    if (_restarting) {
        // The seeds drawn at installation again, so that the modulation starts as it did.
        std::size_t next = 0;
        _post->initializeObjects(
            [&] { return next < _modulationSeeds.size() ? _modulationSeeds[next++] : post::clockSeed(); });
    } else {
        seedPost({});
    }
    _store.initializeObjects();
    _matrixrot.box = list{0.0, 0.0, 0.0};
    _add.box.length = 0;
    for (double v : kRoomDirections)
        _add.box.push(v);
    _routing.box = list{1, 1, 1, 1, 1, 1, 1, 1};
}

void mainpatcher<EXTERNALENGINE>::seedPost(const post::SeedSource& seeds)
{
    // With the clock fixed, the seeds come from a generator of this patcher's own seeded
    // as the module-wide one is at load: every patcher made draws the same ones, those
    // of the first patcher of a process that started at that clock.
    const bool fixed = !seeds && seedClockFixed();
    RandomState own{};
    if (fixed)
        seedRandomState(own);
    _modulationSeeds.clear();
    _post->initializeObjects([&] {
        const double seed = seeds   ? seeds()
                            : fixed ? static_cast<double>(seedClock()) + 0.0 + 10000.0 * post::xoshiroUnit(own)
                                    : post::clockSeed();
        _modulationSeeds.push_back(seed);
        return seed;
    });
}

void mainpatcher<EXTERNALENGINE>::restart()
{
    // What was set from outside: the parameters' values, the sections' presets (the
    // list store's cells hold their settings) and the inports' last lists.
    updateTime(engine().getCurrentTime());
    const auto values = _paramValue;
    const double rate = _sampleRate;
    const Index block = _maxBlockSize;
    const bool prepared = _buffersAllocated;
    PatcherState kept;
    PatcherStateInterface& sections = kept.getSubState("__sps");
    for (std::size_t i = 0; i < kNumChildren; ++i)
        _children[i]->getPreset(sections.getSubState(kChildNames[i]));
    // Post processing is made anew, so that nothing it ran through before (phases,
    // ramps, its lines' positions, what its blocks carry from one to the next) remains;
    // made before anything changes, so that a failure leaves the patcher as it was.
    auto post = std::make_unique<PostSection>();
    _restarting = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{_restarting};
    assignDefaults();
    // The old POST goes once nothing names it.
    _post.swap(post);
    _children[kPostChild] = _post.get();
    _storeReceivers.bindPost(&_post->section());
    post.reset();
    initializeChildren();
    initializeObjects();
    for (std::size_t i = 0; i < kNumChildren; ++i)
        _children[i]->setPreset(_currentTime, sections.getSubState(kChildNames[i]));
    _paramValue = values;
    _samplesProcessed = 0;
    // Its start-up sends every parameter's value on, as an installation sends the
    // defaults; the inports' lists come after it.
    startup();
    engine().scheduleClockEvent(this, kRestartInportsClock, _currentTime);
    // Prepared again for the rate and block it was prepared for: the sections set up
    // anew, the renderer's datasets and buffers kept.
    if (prepared)
        prepareToProcess(rate, block, false);
}

void mainpatcher<EXTERNALENGINE>::restartInports()
{
    if (_htReceived.size() != 0)
        headtrackingListIn(_htReceived);
    if (_positionsReceived.size() != 0)
        positionsIn(_positionsReceived);
}

void mainpatcher<EXTERNALENGINE>::startup()
{
    updateTime(engine().getCurrentTime());
    _contour.startup();
    _post->startup();
    _store.startup();
    engine().scheduleClockEvent(this, kLoadbangClock, _currentTime);
    engine().scheduleClockEvent(this, kLoadmessClock, _currentTime);

    _paramInitIndices.length = 0;
    _paramInitOrder.length = 0;
    for (std::size_t i = 0; i < kNumGraphParameters; ++i) {
        _paramInitIndices.push(static_cast<double>(i));
        _paramInitOrder.push(static_cast<double>(graphParameterRow(i).order));
    }
    sortParameterInit(_paramInitOrder.data(), _paramInitIndices.data(), 0,
                      static_cast<std::int64_t>(_paramInitOrder.size()) - 1);
    for (double index : _paramInitIndices)
        engine().scheduleParameterBang(static_cast<ParameterIndex>(index), 0.0);
}

void mainpatcher<EXTERNALENGINE>::initialize()
{
    assignDefaults();
    initializeChildren();
    initializeObjects();
    // The room section, post processing and the list store hold no delay buffers
    // in this build, so there are no data buffers to announce.
    startup();
    _isInitialized = true;
}

void mainpatcher<EXTERNALENGINE>::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    if (maxBlockSize > _maxBlockSize || !_buffersAllocated) {
        for (auto& s : _signals)
            s.resize(maxBlockSize, 0.0);
        // Only the matrix writes its outputs (M1..M40): what it left silent stays so.
        _matrix.setOutputsKept(true);
        _tempoSignal.resize(maxBlockSize, 0.0);
        _stateSignal.resize(maxBlockSize, 0.0);
        _zeroBuffer.resize(maxBlockSize, 0.0);
        _dummyBuffer.resize(maxBlockSize, 0.0);
        _buffersAllocated = true;
    }
    const bool rateChanged = !(sampleRate == _sampleRate);
    const bool sizeChanged = maxBlockSize != _maxBlockSize;
    if (rateChanged || sizeChanged) {
        _blockSize = maxBlockSize;
        _maxBlockSize = maxBlockSize;
        _sampleRate = sampleRate;
        _invSampleRate = 1.0 / sampleRate;
    }
    if (!_transportSetUp || rateChanged || sizeChanged || force)
        setUpTransport();
    forEachChild([&](PatcherInterfaceImpl& c) {
        if (_restarting && &c == &_tovik)
            _tovik.prepareTiming(sampleRate, maxBlockSize);
        else
            c.prepareToProcess(sampleRate, maxBlockSize, force);
    });
}

void mainpatcher<EXTERNALENGINE>::clearSignals() noexcept
{
    // The top level's own buffers are rewritten in every block before they are read;
    // what sounds on from one block to the next lives in the room, the renderer and
    // post processing.
    _contour.clearSignals();
    _tovik.clearSignals();
    _post->clearSignals();
}

// ---------------------------------------------------------------------------
// Processing

void mainpatcher<EXTERNALENGINE>::process(const SampleValue* const* inputs, Index numInputs,
                                          SampleValue* const* outputs, Index numOutputs, Index frames)
{
    DenormalGuard denormals;
    _blockSize = frames;
    updateTime(engine().getCurrentTime());

    double* out[kNumOutputs];
    for (Index k = 0; k < kNumOutputs; ++k)
        out[k] = (k < numOutputs && outputs != nullptr && outputs[k] != nullptr) ? outputs[k] : _dummyBuffer.data();
    const double* in[kNumInputs];
    for (Index k = 0; k < kNumInputs; ++k)
        in[k] = (k < numInputs && inputs != nullptr && inputs[k] != nullptr) ? inputs[k] : _zeroBuffer.data();

    // Buffer plan: R1..R8 = signals 0..7 (room channels), M1..M40 = signals 8..47, the
    // ear pairs E1..E4 = signals 48..51 (the renderer may read the room channels where
    // they are); the post pair P1, P2 reuses R5, R6 once the renderer has read them.
    double* room[8];
    for (std::size_t k = 0; k < 8; ++k)
        room[k] = _signals[k].data();
    double* matrixOut[40];
    for (std::size_t k = 0; k < 40; ++k)
        matrixOut[k] = _signals[8 + k].data();

    // The sections without audio only keep the block's time.
    const MillisecondTime now = engine().getCurrentTime();
    _pobj109.keepTime(frames, now);
    _uzi.keepTime(frames, now);

    // The room section: host inputs 1-32 on its inputs 1-32, silence on 33-48
    // (not given); its outputs 1 and 10-16 are the room channels R1..R8, the others
    // are not taken (not given: the section skips what only they would carry).
    double* contourOut[24] = {};
    contourOut[0] = room[0];
    for (int k = 1; k < 8; ++k)
        contourOut[8 + k] = room[k];
    if (_contour.muteFlag == 0) {
        const double* contourIn[48] = {};
        for (int k = 0; k < 32; ++k)
            contourIn[k] = in[k];
        _contour.process(contourIn, 48, contourOut, 24, frames);
    } else {
        for (double* o : room)
            std::fill(o, o + frames, 0.0);
    }

    const double* matrixIn[40];
    for (int k = 0; k < 32; ++k)
        matrixIn[k] = in[k];
    for (int k = 0; k < 8; ++k)
        matrixIn[32 + k] = room[k];
    // The host inputs came in guarded (finite, bounded, no -0); only the room's channels
    // may not be finite. An input placed on a renderer input at gain 1 is read where it is.
    const double* rendererIn[40];
    _matrix.perform(matrixIn, matrixOut, frames, 32, rendererIn);

    double* ears[4] = {_signals[48].data(), _signals[49].data(), _signals[50].data(), _signals[51].data()};
    _tovik.process(rendererIn, 40, ears, 4, frames);

    const double* postIn[4] = {ears[0], ears[1], ears[2], ears[3]};
    double* postOut[3] = {room[4], room[5], out[2]};
    _post->process(postIn, 4, postOut, 3, frames);

    const double* xfadeIn[2] = {room[4], room[5]};
    double* xfadeOut[2] = {out[0], out[1]};
    _xfade2.process(xfadeIn, 2, xfadeOut, 2, frames);

    _store.process(nullptr, 0, nullptr, 0, frames);
    for (MessageSection* c : {static_cast<MessageSection*>(&_remove1), static_cast<MessageSection*>(&_matrixrot),
                              static_cast<MessageSection*>(&_add), static_cast<MessageSection*>(&_xfade1),
                              static_cast<MessageSection*>(&_remove), static_cast<MessageSection*>(&_routing),
                              static_cast<MessageSection*>(&_xfade)})
        c->keepTime(frames, now);

    _stackProtect = 0;
    advanceTransport();
    _samplesProcessed += frames;
}

// ---------------------------------------------------------------------------
// Events

void mainpatcher<EXTERNALENGINE>::processClockEvent(MillisecondTime time, ClockId clock, bool hasValue,
                                                    ParameterValue value)
{
    updateTime(time);
    if (clock == kHeadTrackingRateLimitClock) {
        switch (_htState) {
        case 2:
            setOneItem(_htOneItem, _htPendingNumber);
            headtrackingListSet(_htOneItem, false);
            break;
        case 3:
            copyInto(_htPendingList, _scratch);
            headtrackingListSet(_scratch);
            break;
        case 4:
            copyInto(_htCurrent1, _scratch);
            headtrackingListSet(_scratch);
            break;
        default: _htState = 0; return;
        }
        _htState = 1;
        engine().scheduleClockEvent(this, kHeadTrackingRateLimitClock, _currentTime + _htInterval);
    } else if (clock == kRestartInportsClock) {
        restartInports();
    } else if (clock == kLoadmessClock) {
        loadmessBang();
    } else if (clock == kLoadbangClock) {
        loadbangBang();
    } else if (clock == kContourRoomSwitchClock) {
        // Applies only while the last delivered "Contour" is still non-zero.
        if (_contourDelivered > 0.0)
            number49ValueSet(1.0);
    }
}

void mainpatcher<EXTERNALENGINE>::processOutletEvent(EngineLink*, OutletIndex, ParameterValue, MillisecondTime time)
{
    updateTime(time);
}

void mainpatcher<EXTERNALENGINE>::processDataViewUpdate(DataRefIndex index, MillisecondTime time)
{
    updateTime(time);
    forEachChild([&](PatcherInterfaceImpl& c) { c.processDataViewUpdate(index, time); });
}

void mainpatcher<EXTERNALENGINE>::processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time,
                                                    number payload)
{
    updateTime(time);
    if (tag == kHtTag) {
        headtrackingNumberIn(payload);
    } else if (tag == kPositionsTag) {
        setOneItem(_oneValueList, payload);
        positionsIn(_oneValueList);
    } else if (tag == kValinTag) {
        valinToBox(objectId, payload);
    } else if (tag == kFormatTag) {
        formatToBox(objectId, payload);
    } else if (tag == kListinTag) {
        list* box = objectId == kMessage71    ? &_message71
                    : objectId == kMessage247 ? &_message247
                    : objectId == kMessage256 ? &_message256
                                              : nullptr;
        if (box != nullptr)
            setOneItem(*box, payload);
    }
    forEachChild([&](PatcherInterfaceImpl& c) { c.processNumMessage(tag, objectId, time, payload); });
}

void mainpatcher<EXTERNALENGINE>::processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time,
                                                     const list& payload)
{
    updateTime(time);
    if (tag == kHtTag) {
        if (payload.size() <= kKeptAngles)
            copyInto(payload, _htReceived);
        headtrackingListIn(payload);
    } else if (tag == kPositionsTag) {
        if (isValidPositionsList(payload))
            copyInto(payload, _positionsReceived);
        positionsIn(payload);
    } else if (tag == kListinTag) {
        list* box = objectId == kMessage71    ? &_message71
                    : objectId == kMessage247 ? &_message247
                    : objectId == kMessage256 ? &_message256
                                              : nullptr;
        if (box != nullptr)
            *box = payload;
    }
    forEachChild([&](PatcherInterfaceImpl& c) { c.processListMessage(tag, objectId, time, payload); });
}

void mainpatcher<EXTERNALENGINE>::processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time)
{
    updateTime(time);
    if (tag == kHtTag) {
        headtrackingBangIn();
    } else if (tag == kPositionsTag) {
        positionsBang();
    } else if (tag == kListinTag) {
        if (objectId == kMessage71 && _message71.size() != 0)
            headtrackingLimiterListIn(_message71);
        else if (objectId == kMessage247)
            loadbangBang();
    } else if (tag == kStartupbangTag) {
        if (objectId == kLoadbang248)
            loadbangBang();
        else if (objectId == kLoadmess67)
            loadmessBang();
    }
    forEachChild([&](PatcherInterfaceImpl& c) { c.processBangMessage(tag, objectId, time); });
}

ConstCharPointer mainpatcher<EXTERNALENGINE>::resolveTag(MessageTag tag) const
{
    if (tag == 0)
        return "";
    for (const char* t : kOwnTags)
        if (hashString(t) == tag)
            return t;
    for (auto* c : _children) {
        const char* text = c->resolveTag(tag);
        if (text != nullptr && text[0] != '\0')
            return text;
    }
    return "";
}

MessageInfo mainpatcher<EXTERNALENGINE>::getMessageInfo(Index index) const
{
    if (index == 0)
        return MessageInfo{"HT-to-GRAPH", MessageIOTypeInport};
    if (index == 1)
        return MessageInfo{"positions-to-GRAPH", MessageIOTypeInport};
    return MessageInfo{};
}

// ---------------------------------------------------------------------------
// Presets

void mainpatcher<EXTERNALENGINE>::getPreset(PatcherStateInterface& preset)
{
    updateTime(engine().getCurrentTime());
    preset.add("__presetid", "graph");
    for (std::size_t index : kPresetOrder)
        preset.getSubState(graphParameterRow(index).name).add("value", _paramValue[index]);
    for (std::size_t i = 0; i < kNumChildren; ++i)
        _children[i]->getPreset(preset.getSubState("__sps").getSubState(kChildNames[i]));
}

void mainpatcher<EXTERNALENGINE>::setPreset(MillisecondTime time, PatcherStateInterface& preset)
{
    updateTime(time);
    _applyingPreset = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{_applyingPreset};
    for (std::size_t i = 0; i < kNumChildren; ++i)
        _children[i]->setPreset(time, preset.getSubState("__sps").getSubState(kChildNames[i]));
    for (std::size_t index : kPresetOrder) {
        const char* name = graphParameterRow(index).name;
        if (!preset.containsValue(name))
            continue;
        PatcherStateInterface& sub = preset.getSubState(name);
        if (sub.isEmpty())
            continue;
        if (const auto value = readNumber(sub, "value"))
            setParameterValue(index, *value, time);
    }
}

PatcherInterface* createMainPatcher(DatasetLookup datasets) { return new mainpatcher<EXTERNALENGINE>(datasets); }

} // namespace GRAPH
