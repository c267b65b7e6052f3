/*
 * Runs up to two input signals through eight delay taps, each with its own delay and gain. Delay
 * times reach the network as a list of eight from either of two sources: a start-up curve computed
 * from the sample rate, or four numbers that each decode into two delays. Both end in
 * early_delays_list_set and overwrite the same array, so the latest list wins. While both inputs
 * carry the same samples, one store serves all eight taps; the first differing block splits them,
 * with even taps on the first input and odd taps on the second. The network must be prepared
 * before its start-up events run, since the curve is scaled by the sample rate.
 */
#include "patcher/contour/EarlyDelay.h"

#include <cmath>
#include <cstring>

namespace GRAPH::contour {

namespace {
constexpr const char* kStoreNames[2] = {"delaytilde_01_del_bufferobj", "delaytilde_02_del_bufferobj"};

constexpr MessageTag kStartupBang = hashString("startupbang");
constexpr MessageTag kBangIn = hashString("bangin");
constexpr MessageTag kListIn = hashString("listin");
constexpr MessageTag kLoadbang14 = hashString("CONTOUR/early/p_obj-29/loadbang_obj-14");
constexpr MessageTag kButton29 = hashString("CONTOUR/early/p_obj-29/button_obj-29");
constexpr MessageTag kMessage19 = hashString("CONTOUR/early/p_obj-29/message_obj-19");
constexpr MessageTag kTimesLoadbang1 = hashString("CONTOUR/early/p_obj-29/p_obj-27/loadbang_obj-1");
constexpr MessageTag kTimesLoadbang16 = hashString("CONTOUR/early/p_obj-29/p_obj-27/loadbang_obj-16");
} // namespace

// ---------------------------------------------------------------------------
// Start-up delay times

void Subpatcher_3270::initialize()
{
    // The defaults describe eight points, 1 to 8, mapped onto 25 to 40 ms. The rate factor starts
    // at 0, so any time computed before prepareToProcess comes out as 0 samples.
    resetSection();
    _count = 8.0;
    _offset = 1.0;
    _secondFactor = 0.001;
    _inLow = 1.0;
    _inHigh = 8.0;
    _outLow = 25.0;
    _outHigh = 40.0;
    // An exponent above 1 crowds the points towards the short end: point 2 lands near 26.0 ms,
    // point 7 near 37.1 ms, so the steps widen from about 1 ms to about 3 ms.
    _exponent = 1.41;
    _rateFactor = 0.0;
    _rateOutput = 0.0;
    _rateSetUp = false;
    // Equal to _count, so one pass of loadbang_obj_1_bang fills exactly one group and leaves
    // nothing gathered.
    _groupSize = 8.0;
    _gathered = 0;
    _initialised = true;
}

// Takes the sample rate as the factor that turns seconds into samples, on the first call even if
// the section reports no change. It computes no delay times itself; loadbang_obj_1_bang does that
// with whatever factor is stored by then.
void Subpatcher_3270::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    const bool changed = prepareSection(sampleRate, maxBlockSize, force);
    if (!_rateSetUp || changed) {
        _rateSetUp = true;
        if (_rateOutput != _sampleRate) {
            _rateOutput = _sampleRate;
            _rateFactor = _sampleRate;
        }
    }
}

// In this class kTapGainsClock refreshes the sample-rate factor; it has nothing to do with gains,
// although the network uses the same id for them.
void Subpatcher_3270::processClockEvent(MillisecondTime time, ClockId clock, bool, ParameterValue)
{
    updateTime(time);
    if (clock == kStartupClock)
        loadbang_obj_1_bang();
    else if (clock == kTapGainsClock)
        loadbang_obj_16_bang();
}

void Subpatcher_3270::processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time)
{
    updateTime(time);
    if (tag != kStartupBang)
        return;
    if (objectId == kTimesLoadbang1)
        loadbang_obj_1_bang();
    else if (objectId == kTimesLoadbang16)
        loadbang_obj_16_bang();
}

ConstCharPointer Subpatcher_3270::resolveTag(MessageTag tag) const
{
    if (tag == kTimesLoadbang1)
        return "CONTOUR/early/p_obj-29/p_obj-27/loadbang_obj-1";
    if (tag == kTimesLoadbang16)
        return "CONTOUR/early/p_obj-29/p_obj-27/loadbang_obj-16";
    if (tag == kStartupBang)
        return "startupbang";
    return nullptr;
}

// Feeds _offset, _offset + 1 and so on, _count values in all, one at a time; the list goes out
// from within the last scale_list_set call, when the group is full.
void Subpatcher_3270::loadbang_obj_1_bang() noexcept
{
    for (double i = 0.0; i < _count; i += 1.0)
        scale_list_set(i + _offset);
}

void Subpatcher_3270::loadbang_obj_16_bang() noexcept
{
    _rateOutput = _sampleRate;
    _rateFactor = _sampleRate;
}

// Maps one point to a delay in samples and gathers it. At 48 kHz, point 1 gives n = 0, 25 ms,
// 0.025 s and 1200 samples; point 8 gives n = 1, 40 ms and 1920 samples.
void Subpatcher_3270::scale_list_set(double x) noexcept
{
    const double range = _inHigh - _inLow;
    // An empty input range yields factor 0, so every point maps to _outLow instead of dividing by
    // zero.
    const double factor = range == 0.0 ? 0.0 : 1.0 / range;
    double n = (x - _inLow) * factor;
    // std::pow of a negative base with a fractional exponent is not a number, so points below
    // _inLow are raised by magnitude and get their sign back.
    if (_exponent != 1.0)
        n = finiteOrZero(n > 0.0 ? std::pow(n, _exponent) : -std::pow(-n, _exponent));
    const double ms = (_outHigh - _outLow) * n + _outLow;
    const double seconds = ms * _secondFactor;
    const double samples = seconds * _rateFactor;
    if (_gathered < _accumulator.size())
        _accumulator[_gathered++] = samples;
    zl_group_out();
}

// Sends the gathered values once a full group is there. The check for a positive group size keeps
// the loop from running forever, as a size of 0 would never reduce _gathered. Without a network
// the group is dropped.
void Subpatcher_3270::zl_group_out() noexcept
{
    const std::size_t n = static_cast<std::size_t>(_groupSize);
    while (_groupSize > 0.0 && _gathered >= n) {
        if (_network != nullptr) {
            // The network is brought to this section's time first, so that the new delays take
            // effect at the time of the event that caused them.
            _network->updateTime(_currentTime);
            _network->early_delays_list_set(Values(_accumulator.data(), n));
        }
        _gathered -= n;
    }
}

// ---------------------------------------------------------------------------
// Pair decoders and the distributor

DelayPair decodeDelayPair(double x, double numerator) noexcept
{
    // The number arrives as a reciprocal, with 0 standing for 0. With numerator 1, x = 0.03125
    // gives n = 32, s = 5 and r = 7; as r >= s, the result is {5, 2}. For x = 0.0625, n = 16, s =
    // 4 and r = 0, which gives {0, 4}.
    const double n = x == 0.0 ? 0.0 : numerator / x;
    double s;
    if (n > 0.0)
        s = std::floor(std::sqrt(n));
    else if (n <= 0.0)
        s = 0.0;
    else
        s = n; // not a number
    const double r = n - s * s;
    if (r >= s)
        return {s, r - s};
    return {r, s};
}

void PairDecoder::initialize()
{
    resetSection();
    _numerator = 1.0;
    _initialised = true;
}

// Writes both halves into the distributor's slots, numbered from 1: pair 3 fills slots 6 and 5.
// Pair 1 differs: it stores slot 2 first and then hands its other half to early_pairs_join, which
// sends the whole list, so slot 2 has to be in place by then.
void PairDecoder::pair_decode_number_set(double x) noexcept
{
    const DelayPair d = decodeDelayPair(x, _numerator);
    if (_distributor == nullptr)
        return;
    _distributor->updateTime(_currentTime);
    _distributor->setSlot(2 * _pair, d.q);
    if (_pair == 1) {
        _distributor->early_pairs_join(d.p);
    } else {
        _distributor->updateTime(_currentTime);
        _distributor->setSlot(2 * _pair - 1, d.p);
    }
}

// The array points at this object's own members, so a distributor must stay at its address.
Subpatcher_3269::Subpatcher_3269() noexcept : _decoders{&_d1, &_d2, &_d3, &_d4} {}

void Subpatcher_3269::initialize()
{
    resetSection();
    _slots.fill(0.0);
    for (PairDecoder* d : _decoders) {
        d->setDistributor(this);
        initializeChild(*d);
    }
    _initialised = true;
}

void Subpatcher_3269::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    prepareSection(sampleRate, maxBlockSize, force);
    for (PairDecoder* d : _decoders)
        d->prepareToProcess(sampleRate, maxBlockSize, force);
}

void Subpatcher_3269::process(const SampleValue* const*, Index, SampleValue* const*, Index, Index frames)
{
    for (PairDecoder* d : _decoders)
        d->process(nullptr, 0, nullptr, 0, frames);
    _blockSize = frames;
    endBlock();
}

// Counterpart of process for the network's audio path: it advances the decoders by a block at the
// given engine time, without signal buffers.
void Subpatcher_3269::processAt(Index frames, MillisecondTime engineNow) noexcept
{
    for (PairDecoder* d : _decoders)
        d->timeBlock(frames, engineNow); // a decoder keeps time only
    _blockSize = frames;
    endBlock();
}

void Subpatcher_3269::processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload)
{
    updateTime(time);
    for (PairDecoder* d : _decoders)
        d->processNumMessage(tag, objectId, time, payload);
}

void Subpatcher_3269::processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload)
{
    updateTime(time);
    for (PairDecoder* d : _decoders)
        d->processListMessage(tag, objectId, time, payload);
}

void Subpatcher_3269::processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time)
{
    updateTime(time);
    for (PairDecoder* d : _decoders)
        d->processBangMessage(tag, objectId, time);
}

// The decoders' states lie under "__sps", keyed by kKeys in the order of _decoders. setPreset
// reads the same keys, so both must change together.
void Subpatcher_3269::getPreset(PatcherStateInterface& state)
{
    updateTime(engineTime());
    auto& sps = state.getSubState("__sps");
    for (int j = 0; j < 4; ++j)
        _decoders[static_cast<std::size_t>(j)]->getPreset(sps.getSubState(kKeys[j]));
}

void Subpatcher_3269::setPreset(MillisecondTime time, PatcherStateInterface& state)
{
    auto& sps = state.getSubState("__sps");
    for (int j = 0; j < 4; ++j)
        _decoders[static_cast<std::size_t>(j)]->setPreset(time, sps.getSubState(kKeys[j]));
}

// Goes from the last decoder to the first because the decoder with _pair 1 triggers the send while
// the others just store; in rising order the list would go out with old values in the later slots.
// A short list skips the decoders it has no value for, and their slots keep what they held.
void Subpatcher_3269::early_pairs_list_set(Values pairs) noexcept
{
    for (std::size_t j = 4; j >= 1; --j) {
        if (pairs.size() >= j) {
            _decoders[j - 1]->updateTime(_currentTime);
            _decoders[j - 1]->pair_decode_number_set(pairs[j - 1]);
        }
    }
}

// Completes slot 1 and passes all eight slots on as delays, including those not renewed by the
// current message.
void Subpatcher_3269::early_pairs_join(double first) noexcept
{
    _slots[0] = first;
    if (_network != nullptr) {
        _network->updateTime(_currentTime);
        _network->early_delays_list_set(Values(_slots.data(), _slots.size()));
    }
}

// ---------------------------------------------------------------------------
// Early delay network

Subpatcher_3273::Subpatcher_3273() noexcept
{
    // Both children keep a pointer back to this network and deliver their delay lists through it,
    // so the network must not move in memory.
    _pobj24.setNetwork(this);
    _pobj27.setNetwork(this);
}

void Subpatcher_3273::initialize()
{
    for (std::size_t k = 0; k < 2; ++k)
        _stores[k].init(kStoreNames[k]);
    _shared = true;
    resetSection();
    _delay.fill(0.0);
    _gain.fill(0.0);
    _collected = 0;
    initializeChild(_pobj24);
    initializeChild(_pobj27);
    reserveList(_message19, 16);
    _initialised = true;
}

void Subpatcher_3273::initializeObjects()
{
    _message19.length = 1;
    _message19[0] = 1.0;
}

// Sets up the stores on the first call and again whenever the section reports a change. The two
// intermediate buffers hold copies of inputs that overlap an output in process.
void Subpatcher_3273::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    const bool changed = prepareSection(sampleRate, maxBlockSize, force, _intermediate, 2);
    if (!_stores[0].isSetUp() || changed) {
        EarlyDelayStore::Tap* taps[8];
        for (std::size_t k = 0; k < 8; ++k)
            taps[k] = &_taps[k];
        // The eight taps are set up once, with the first store; the second gets a tap count of 0,
        // although odd taps read from it after a split.
        _stores[0].dspsetup(_sampleRate, kMaxDelayMs, kFadeMs, taps, 8);
        _stores[1].dspsetup(_sampleRate, kMaxDelayMs, kFadeMs, taps, 0);
        _shared = true; // both cleared: what the second store would hold is the first's
    }
    _pobj24.prepareToProcess(sampleRate, maxBlockSize, force);
    _pobj27.prepareToProcess(sampleRate, maxBlockSize, force);
}

void Subpatcher_3273::clearSignals() noexcept
{
    // Whether the second store has samples of its own stays as it is: silence would
    // not change it, and both stores hold only zeros from here.
    for (EarlyDelayStore& store : _stores)
        store.clearSamples();
}

// Unlike clearSignals, this puts both stores back at one position, which is what allows sharing
// again. Delay times and gains stay as they are.
void Subpatcher_3273::rewindSignals() noexcept
{
    // Both stores hold silence at one position: the second is the first again, as
    // after a set-up.
    for (EarlyDelayStore& store : _stores)
        store.rewind();
    _shared = true;
}

void Subpatcher_3273::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                              Index numOutputs, Index frames)
{
    beginBlock(frames);
    const double* in[2] = {inputOr(inputs, numInputs, 0), inputOr(inputs, numInputs, 1)};
    double* out[8];
    for (std::size_t k = 0; k < 8; ++k)
        out[k] = outputOr(outputs, numOutputs, static_cast<Index>(k));
    const auto bytes = static_cast<std::size_t>(frames) * sizeof(double);
    // Compares the samples only if the pointers differ. The split must come before this block is
    // written: up to here both inputs had the same history, so a copy of the first store is
    // exactly what the second would contain. It lasts until a rewind or a new set-up.
    if (_shared && in[1] != in[0] && std::memcmp(in[0], in[1], bytes) != 0) {
        _stores[1].copyFrom(_stores[0]); // from now on the second input has a store of its own
        _shared = false;
    }
    // An input sharing memory with an output is taken before the taps are written.
    for (std::size_t s = 0; s < 2; ++s)
        for (double* o : out)
            if (in[s] < o + frames && o < in[s] + frames) {
                // One copy is enough for all outputs, since the input is read from the
                // intermediate buffer from here on.
                std::memcpy(_intermediate[s].data(), in[s], bytes);
                in[s] = _intermediate[s].data();
                break;
            }
    if (_shared) {
        EarlyDelayStore::Tap* taps[8];
        for (std::size_t k = 0; k < 8; ++k)
            taps[k] = &_taps[k];
        _stores[0].perform(in[0], taps, _delay.data(), out, 8, frames, _gain.data());
    } else {
        for (std::size_t s = 0; s < 2; ++s) {
            EarlyDelayStore::Tap* taps[4];
            double delays[4];
            double gains[4];
            double* outs[4];
            for (std::size_t j = 0; j < 4; ++j) {
                // Store s takes every second tap: 0, 2, 4, 6 for the first input and 1, 3, 5, 7
                // for the second. Delays, gains and outputs follow the same index.
                taps[j] = &_taps[2 * j + s];
                delays[j] = _delay[2 * j + s];
                gains[j] = _gain[2 * j + s];
                outs[j] = out[2 * j + s];
            }
            _stores[s].perform(in[s], taps, delays, outs, 4, frames, gains);
        }
    }
    _pobj24.processAt(frames, _currentTime);
    _pobj27.timeBlock(frames, _currentTime); // keeps time only
    endBlock();
}

bool Subpatcher_3273::processMixed(const double* input, const EarlyDelayStore::MixedOutputs& out, Index frames) noexcept
{
    Subpatcher_3273* self = this;
    return processMixed(&self, &input, &out, 1, frames);
}

// Processes several networks in one pass that adds into common buses. It returns false for a count
// out of range, a network whose stores have split, or a null or overlapping input; these checks
// come before any network is touched.
bool Subpatcher_3273::processMixed(Subpatcher_3273* const* networks, const double* const* inputs,
                                   const EarlyDelayStore::MixedOutputs* outs, int count, Index frames) noexcept
{
    if (count < 1 || count > EarlyDelayStore::kMaxMixedVoices)
        return false;
    // An input is taken while the outputs are written: it may share no memory with any
    // of them. The voices add into the same buses (EarlyDelayStore::performMixed
    // declines otherwise), so the first voice's stand for all.
    for (int u = 0; u < count; ++u) {
        const double* input = inputs[u];
        if (!networks[u]->_shared || input == nullptr)
            return false;
        auto apart = [&](const double* o) noexcept { return input + frames <= o || o + frames <= input; };
        for (int k = 0; k < 8; ++k)
            if (!apart(outs[0].buses[k]))
                return false;
        // Every input is checked against the mix buffers of all voices, not just its own, because
        // one voice's output could otherwise overwrite another's input during the joint pass.
        for (int w = 0; w < count; ++w)
            if (!apart(outs[w].mixA) || !apart(outs[w].mixB))
                return false;
    }
    EarlyDelayStore::MixedVoice voices[EarlyDelayStore::kMaxMixedVoices];
    EarlyDelayStore::Tap* taps[EarlyDelayStore::kMaxMixedVoices][8];
    for (int u = 0; u < count; ++u) {
        Subpatcher_3273& network = *networks[u];
        for (std::size_t k = 0; k < 8; ++k)
            taps[u][k] = &network._taps[k];
        // Only the first store is passed, which covers all eight taps because _shared was checked
        // above.
        voices[u] = {&network._stores[0], inputs[u], taps[u], network._delay.data(), network._gain.data(), outs[u]};
        network.beginBlock(frames);
    }
    if (!EarlyDelayStore::performMixed(voices, count, frames))
        return false;
    for (int u = 0; u < count; ++u) {
        Subpatcher_3273& network = *networks[u];
        network._pobj24.processAt(frames, network._currentTime);
        network._pobj27.timeBlock(frames, network._currentTime); // keeps time only
        network.endBlock();
    }
    return true;
}

// Schedules the start-up work as clock events: the delay curve and rate factor in _pobj27, the tap
// gains here. This network's own kStartupClock event only advances its time.
void Subpatcher_3273::startup()
{
    const MillisecondTime now = engineTime();
    updateTime(now);
    _pobj24.updateTime(now);
    _pobj27.updateTime(now);
    scheduleClock(&_pobj27, kStartupClock, _pobj27.currentTime());
    scheduleClock(&_pobj27, kTapGainsClock, _pobj27.currentTime());
    scheduleClock(this, kTapGainsClock, _currentTime);
    scheduleClock(this, kStartupClock, _currentTime);
}

// Delays are in samples. A list shorter than eight leaves the remaining taps unchanged, and
// further items are ignored.
void Subpatcher_3273::early_delays_list_set(Values delays) noexcept
{
    for (std::size_t k = 8; k >= 1; --k)
        if (delays.size() >= k)
            _delay[k - 1] = delays[k - 1];
}

// Produces falling gains (8 - i) * 0.125: 1.0 for tap 0, 0.875 for tap 1, down to 0.125 for tap 7.
// None takes effect until the eighth value is collected, so a start above 0 would leave a partial
// group waiting.
void Subpatcher_3273::early_taps_gains_startup(std::int64_t start) noexcept
{
    constexpr double kCount = 8.0, kIndexOffset = 0.0, kNumerator = 8.0, kStep = 0.125;
    for (std::int64_t i = start; static_cast<double>(i) < kCount; ++i) {
        const double value = (kNumerator - (static_cast<double>(i) + kIndexOffset)) * kStep;
        if (_collected < _collecting.size())
            _collecting[_collected++] = value;
        early_taps_gains_group();
    }
}

void Subpatcher_3273::early_taps_gains_group() noexcept
{
    constexpr std::size_t kGroup = 8;
    while (_collected >= kGroup) {
        for (std::size_t k = 0; k < kGroup; ++k)
            _gain[k] = _collecting[k];
        // Moves values beyond the full group to the front, so they begin the next one.
        for (std::size_t k = kGroup; k < _collected; ++k)
            _collecting[k - kGroup] = _collecting[k];
        _collected -= kGroup;
    }
}

void Subpatcher_3273::processClockEvent(MillisecondTime time, ClockId clock, bool, ParameterValue)
{
    updateTime(time);
    if (clock == kTapGainsClock)
        early_taps_gains_startup(0);
}

void Subpatcher_3273::processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload)
{
    updateTime(time);
    if (tag == kListIn && objectId == kMessage19) {
        const double v = payload;
        assignList(_message19, Values(&v, 1));
    }
    _pobj24.processNumMessage(tag, objectId, time, payload);
    _pobj27.processNumMessage(tag, objectId, time, payload);
}

void Subpatcher_3273::processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload)
{
    updateTime(time);
    if (tag == kListIn && objectId == kMessage19)
        assignList(_message19, valuesOf(payload));
    _pobj24.processListMessage(tag, objectId, time, payload);
    _pobj27.processListMessage(tag, objectId, time, payload);
}

void Subpatcher_3273::processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time)
{
    updateTime(time);
    if ((tag == kStartupBang && objectId == kLoadbang14) || (tag == kBangIn && objectId == kButton29))
        early_taps_gains_startup(0);
    _pobj24.processBangMessage(tag, objectId, time);
    _pobj27.processBangMessage(tag, objectId, time);
}

void Subpatcher_3273::processDataViewUpdate(DataRefIndex index, MillisecondTime time)
{
    updateTime(time);
    if (index < 8)
        for (EarlyDelayStore& store : _stores)
            store.rebind();
    _pobj24.processDataViewUpdate(index, time);
    _pobj27.processDataViewUpdate(index, time);
}

// Finds the text by hashing each candidate. The returned pointers refer to string literals and
// stay valid; tags not listed here go on to the two children.
ConstCharPointer Subpatcher_3273::resolveTag(MessageTag tag) const
{
    static constexpr const char* kTexts[] = {"CONTOUR/early/p_obj-29/loadbang_obj-14",
                                             "CONTOUR/early/p_obj-29/loadbang_obj-22",
                                             "CONTOUR/early/p_obj-29/button_obj-28",
                                             "CONTOUR/early/p_obj-29/button_obj-29",
                                             "CONTOUR/early/p_obj-29/message_obj-19",
                                             "listin",
                                             "listout",
                                             "bangin",
                                             "bangout",
                                             "startupbang"};
    for (const char* t : kTexts)
        if (hashString(t) == tag)
            return t;
    if (ConstCharPointer t = _pobj24.resolveTag(tag))
        return t;
    return _pobj27.resolveTag(tag);
}

void Subpatcher_3273::getPreset(PatcherStateInterface& state)
{
    updateTime(engineTime());
    auto& sps = state.getSubState("__sps");
    _pobj24.getPreset(sps.getSubState("p_obj-24"));
    _pobj27.getPreset(sps.getSubState("p_obj-27"));
}

void Subpatcher_3273::setPreset(MillisecondTime time, PatcherStateInterface& state)
{
    auto& sps = state.getSubState("__sps");
    _pobj24.setPreset(time, sps.getSubState("p_obj-24"));
    _pobj27.setPreset(time, sps.getSubState("p_obj-27"));
}

} // namespace GRAPH::contour
