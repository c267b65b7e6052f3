#pragma once
// The generated graph's top level: fourteen child sections in a fixed order,
// the six parameters, the two inports with the head-tracking gate, the
// source-direction logic, the 40 x 40 signal matrix, the crossfades and the
// graph transport. The engine installs one GRAPH::mainpatcher<GRAPH::EXTERNALENGINE>
// (see createMainPatcher).

#include "patcher/contour/ContourSection.h"
#include "patcher/core/SignalMatrix.h"
#include "patcher/core/TopSections.h"
#include "patcher/store/ListStore.h"
#include "patcher/post/PostPatcher.h"
#include "renderer/BinauralRendering.h"
#include "renderer/RendererSection.h"
#include "runtime/PatcherHelpers.h"
#include "runtime/PatcherInterface.h"

#include <array>
#include <memory>
#include <vector>

namespace GRAPH {

struct EXTERNALENGINE {};

// The sections in the top level's slots: the room, the binaural renderer, post
// processing and the list store.
using RoomSection = Subpatcher_3388;
using RendererSection = Subpatcher_TOVIK;
using PostSection = post::PostPatcher;
using StoreSection = Subpatcher_3392;

template <class ENGINE> class mainpatcher;

template <>
class mainpatcher<EXTERNALENGINE> final : public PatcherInterfaceImpl, public BinauralRendering, private TopLevelHooks {
public:
    static constexpr int kNumChildren = 14;
    static constexpr Index kNumInputs = 32;
    static constexpr Index kNumOutputs = 3;
    static constexpr int kNumSignals = 52;
    // POST's place among the children.
    static constexpr std::size_t kPostChild = 5;

    // The renderer finds its datasets through `datasets` (the plug-in passes its
    // embedded resources).
    explicit mainpatcher(DatasetLookup datasets);
    ~mainpatcher() override;
    mainpatcher(const mainpatcher&) = delete;
    mainpatcher& operator=(const mainpatcher&) = delete;

    // ---- Parameters
    ParameterIndex getNumParameters() const override;
    ConstCharPointer getParameterName(ParameterIndex index) const override;
    ConstCharPointer getParameterId(ParameterIndex index) const override;
    void getParameterInfo(ParameterIndex index, ParameterInfo* info) const override;
    ParameterValue getParameterValue(ParameterIndex index) override;
    void setParameterValue(ParameterIndex index, ParameterValue value, MillisecondTime time) override;
    ParameterValue convertToNormalizedParameterValue(ParameterIndex index, ParameterValue value) const override;
    ParameterValue convertFromNormalizedParameterValue(ParameterIndex index, ParameterValue value) const override;
    ParameterValue constrainParameterValue(ParameterIndex index, ParameterValue value) const override;
    void sendParameter(ParameterIndex index, bool ignoreValue) override;

    // ---- Life cycle and audio
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    Index getNumInputChannels() const override { return kNumInputs; }
    Index getNumOutputChannels() const override { return kNumOutputs; }
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    void clearSignals() noexcept override;
    // The room's delay lines, which read fractional delays.
    void rewindSignals() noexcept override { _contour.rewindSignals(); }
    void renderWholeBlocksOnly(bool only) override { _tovik.renderWholeBlocksOnly(only); }
    // Starts again as at installation: every section initialised and started anew, post
    // processing seeded with the seeds it drew then, the parameters' values, the list
    // store's cells and the lists the two inports last received kept (the parameters and
    // the inports' lists come in again with the start-up events).
    void restart() override;
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frames) override;
    void getPreset(PatcherStateInterface& preset) override;
    void setPreset(MillisecondTime time, PatcherStateInterface& preset) override;
    ConstCharPointer resolveTag(MessageTag tag) const override;
    Index getNumMessages() const override { return 2; }
    MessageInfo getMessageInfo(Index index) const override;
    Index getMaxBlockSize() const override { return _maxBlockSize; }
    double getSampleRate() const override { return _sampleRate; }
    MillisecondTime getPatcherTime() const override { return _currentTime; }

    // ---- Events
    void processClockEvent(MillisecondTime time, ClockId clock, bool hasValue, ParameterValue value) override;
    void processOutletEvent(EngineLink*, OutletIndex, ParameterValue, MillisecondTime time) override;
    void processDataViewUpdate(DataRefIndex index, MillisecondTime time) override;
    void processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload) override;
    void processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload) override;
    void processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) override;
    void processTempoEvent(MillisecondTime time, Tempo tempo) override;
    void processTransportEvent(MillisecondTime time, TransportState state) override;
    void processBeatTimeEvent(MillisecondTime time, BeatTime beatTime) override;
    void processTimeSignatureEvent(MillisecondTime time, TimeSignatureValue numerator,
                                   TimeSignatureValue denominator) override;
    void processPositionEvent(MillisecondTime time, double bar, double beat, double ticks) override;

    // ---- Read access for the host side and for tests
    const RoomSection& room() const noexcept { return _contour; }
    const RendererSection& renderer() const noexcept { return _tovik; }
    const PostSection& post() const noexcept { return *_post; }
    // Seeds post processing's random modulation from `seeds` instead of the clock, so
    // that two renders of the same input can be compared sample by sample.
    void seedModulation(const post::SeedSource& seeds) { seedPost(seeds); }
    // The renderer's ear pairs of the last block (E1 .. E4), before post processing.
    const double* earSignal(int k) const noexcept { return _signals[static_cast<std::size_t>(48 + k)].data(); }
    const Subpatcher_3390& outputCrossfade() const noexcept { return _xfade2; }
    const core::SignalMatrix& matrix() const noexcept { return _matrix; }
    const PatcherInterfaceImpl& child(int i) const noexcept { return *_children[static_cast<std::size_t>(i)]; }
    static const char* childName(int i) noexcept;
    bool roomMuted() const noexcept { return _contour.muteFlag != 0; }
    double externaliserSwitch() const noexcept { return _number49; }
    const list& lastRotationAngles() const noexcept { return _matrixrot.currentAngles; }
    std::uint64_t samplesProcessed() const noexcept { return _samplesProcessed; }
    double beatTimeAt(MillisecondTime time) const noexcept;
    const list& beatTimeChanges() const noexcept { return _beatTimeChanges; }
    const list& timeSignatureChanges() const noexcept { return _timeSignatureChanges; }
    double beatTimeOffset() const noexcept { return _beatTimeOffset; }

private:
    // TopLevelHooks
    void roomMuteDelayEnded(MillisecondTime time) override;
    void crossfadeDeliver(int sequencer, double value, MillisecondTime time) override;
    void crossfadeReturn(int sequencer, MillisecondTime time) override;

    EngineInterface& engine() const noexcept { return *getEngine(); }
    void updateTime(MillisecondTime time) noexcept;
    void assignDefaults();
    void initializeChildren();
    void initializeObjects();
    void startup();
    // Seeds post processing from `seeds` (the clock's when empty) and keeps what it drew.
    void seedPost(const post::SeedSource& seeds);
    void restartInports();

    // Parameter setters
    bool beginSetter(ParameterIndex index, double value);
    void modeValueSet(double value);
    void contourValueSet(double value);
    void orientationValueSet(double value);
    void limiterValueSet(double value);
    void headTrackerValueSet(double value);
    void volumeValueSet(double value);
    void startCrossfade(CrossfadeSequencer& sequencer, double rampMs, double value);
    double dipRampTime(double rampMs) const;
    bool unchangedByPreset(ParameterIndex index, double before) const;

    // Number boxes and the toggle
    void number64ValueSet(double value);
    void number63ValueSet(double value);
    void number49ValueSet(double value);
    void number461ValueSet(double value);
    void number223ValueSet(double value);
    void number25ValueSet(double value);
    void toggle98ValueSet(double value);
    void applyContourValue(double value);
    bool valinToBox(MessageTag objectId, double value);
    bool formatToBox(MessageTag objectId, double value);

    // Head tracking
    void headtrackingListIn(const list& angles);
    void headtrackingNumberIn(double value);
    void headtrackingBangIn();
    void headtrackingLimiterListIn(const list& angles);
    void headtrackingListSet(const list& angles, bool writeFirstCopy = true);
    void headtrackingToRotation(const list& angles);
    void startRateLimitInterval();

    // Source directions
    void positionsIn(const list& positions);
    void positionsBang();
    void routingPositionsSet(const list& positions);
    void uziPositionsSet(const list& positions);
    void matrixRoute(double sourceCount);
    void addPositionsSet(const list& positions);
    void addRoomElevationsSet(MillisecondTime time, const list& elevations);
    void matrixrotPositionsSet(const list& combined);
    void matrixrotRecompute();
    void removeListSet(const list& earPairs);
    void remove1ListSet(const list& directions);
    void loadbangBang();
    void loadmessBang();

    // Transport
    void setUpTransport();
    bool setTimeSignature(MillisecondTime time, TimeSignatureValue numerator, TimeSignatureValue denominator);
    void timeSignatureAt(MillisecondTime time, double& numerator, double& denominator) const noexcept;
    void setTransportPosition(MillisecondTime time, double numerator, double denominator, double bar, double beat,
                              double ticks);
    double signalValueAt(const std::vector<double>& signal, double lastValue, MillisecondTime time) const noexcept;
    Index transportOffset() const noexcept;
    void advanceTransport();
    // Offers an index beyond the top's own six parameters to the children in
    // order, each taking the indices below its own count; fallback when none does.
    template <typename F, typename R> R childParameter(ParameterIndex index, F&& f, R fallback) const
    {
        index -= 6;
        for (std::size_t i = 0; i < kNumChildren; ++i) {
            const ParameterIndex n = _childParameterCounts[i];
            if (index < n)
                return f(*_children[i], index);
            index -= n;
        }
        return fallback;
    }
    template <typename F> void forEachChild(F&& f)
    {
        for (auto* c : _children)
            f(*c);
    }

    // Children, in child order
    Subpatcher_3386 _pobj109;
    Subpatcher_3387 _uzi;
    RoomSection _contour;
    RendererSection _tovik;
    Subpatcher_3390 _xfade2;
    std::unique_ptr<PostSection> _post = std::make_unique<PostSection>();
    StoreSection _store;
    // Where the store's lists go: POST and CONTOUR, and the ring elevations of
    // "add", which belong to the top level itself.
    class TopStoreReceivers final : public StoreReceiverLinks {
    public:
        explicit TopStoreReceivers(mainpatcher& top) noexcept : _top(top) {}
        void add_room_elevations_set(MillisecondTime time, const list& elevations) override
        {
            _top.addRoomElevationsSet(time, elevations);
        }

    private:
        mainpatcher& _top;
    };
    TopStoreReceivers _storeReceivers{*this};
    Subpatcher_3393 _remove1;
    Subpatcher_3394 _matrixrot;
    Subpatcher_3395 _add;
    Subpatcher_3396 _xfade1;
    Subpatcher_3397 _remove;
    Subpatcher_3398 _routing;
    Subpatcher_3399 _xfade;
    std::array<PatcherInterfaceImpl*, kNumChildren> _children{};
    // The parameter face answers on any thread, also while a restart makes POST anew (a
    // host's or the plug-in's message thread beside a host's set-up): it counts from the
    // children's parameter counts as they were when the patcher was made (a child's
    // count belongs to its kind), never from the children themselves.
    std::array<ParameterIndex, kNumChildren> _childParameterCounts{};
    ParameterIndex _numParameters = 0;

    // Timing
    MillisecondTime _currentTime = 0.0;
    SampleIndex _sampleOffset = 0;
    Index _blockSize = 0;
    Index _maxBlockSize = 0;
    bool _applyingPreset = false; // while setPreset runs
    double _sampleRate = 44100.0;
    double _invSampleRate = 1.0 / 44100.0;
    std::uint64_t _samplesProcessed = 0;
    std::uint64_t _stackProtect = 0;

    // Buffers
    std::array<std::vector<double>, kNumSignals> _signals;
    std::vector<double> _zeroBuffer;
    std::vector<double> _dummyBuffer;
    bool _buffersAllocated = false;

    // Parameters
    std::array<double, 6> _paramValue{};
    std::array<double, 6> _paramLastReported{};
    double _outputGain = 1.0;
    list _modeList;
    list _modeListCopy1;
    list _modeListCopy2;

    // Signal matrix
    core::SignalMatrix _matrix;
    double _matrixRampTime = 0.0;

    // Head tracking: gate, rate limiter, change detector
    double _htGate = 0.0;
    double _htSwitchOffMatch = 0.0;
    double _htInterval = 1.0;
    std::int64_t _htState = 0;
    double _htPendingNumber = 0.0;
    list _htPendingList;
    list _htCurrent1;
    list _htCurrent2;
    list _htPrevious;
    list _htRotation1;
    list _htRotation2;
    list _htOneItem;

    // Boxes
    list _message71;
    list _message247;
    list _message256;
    list _loadmess67;
    double _number64 = 0.0, _number63 = 0.0, _number49 = 0.0, _number461 = 0.0, _number223 = 0.0, _number25 = 0.0;
    int _format64 = 6, _format63 = 6, _format49 = 6, _format461 = 6, _format223 = 6, _format25 = 6;
    double _toggle98 = 0.0;
    double _contourDelivered = 0.0;

    // Positions
    list _lastPositions;
    list _currentPositions;
    list _oneValueList;
    list _scratch;

    // Transport
    std::vector<double> _tempoSignal;
    std::vector<double> _stateSignal;
    double _lastTempo = 120.0;
    double _lastState = 0.0;
    bool _tempoNeedsRefill = false;
    bool _stateNeedsRefill = false;
    bool _transportSetUp = false;
    list _beatTimeChanges;
    list _timeSignatureChanges;
    double _beatTimeOffset = 0.0;

    // What the inports last received (head tracking, positions), for a restart, and the
    // seeds post processing drew when the patcher was installed.
    list _htReceived;
    list _positionsReceived;
    std::vector<double> _modulationSeeds;
    bool _restarting = false;

    // Parameter start-up
    list _paramInitIndices;
    list _paramInitOrder;
    bool _isInitialized = false;
};

// A new top-level patcher for the engine to install (owned by the caller; free it
// with destroy()), whose renderer finds its datasets through `datasets`. An engine
// takes a factory without arguments: its builder wraps this one with its lookup.
PatcherInterface* createMainPatcher(DatasetLookup datasets);

} // namespace GRAPH
