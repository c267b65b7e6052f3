#pragma once
// "POST": turns the renderer's two ear pairs into the headphone pair and a 0/1
// limiter-activity signal.
//
//   inputs  1, 2  first ear pair (left, right)     outputs 1, 2  headphone pair
//           3, 4  second ear pair (left, right)            3     limiter activity
//
// Order inside one block: p_obj-9 on the second pair, the pairs summed, the Music
// or Movie EQ bank (by "Mode"), the externaliser, the per-mode gain and "Volume",
// LIM-2, and led on the sum of LIM-2's two gain states.
//
// The top level drives it through the setters below; each takes the time (ms) of
// the event that carries the value and refreshes POST's time with it first.
// Life cycle: initialize, objects_init (seeds the random modulation), prepareToProcess,
// startup (schedules the start-up clock events), then process per block.

#include <cstdint>

#include "patcher/post/EqBand.h"
#include "patcher/post/Externaliser.h"
#include "patcher/post/FeedbackDelay.h"
#include "patcher/post/Limiter.h"
#include "patcher/common/PostCommon.h"
#include "patcher/post/PostRandom.h"

namespace GRAPH::post {

class Subpatcher_3391 { // POST
public:
    static constexpr std::int64_t numInputs = 4;
    static constexpr std::int64_t numOutputs = 3;

    Subpatcher_3391();

    void initialize(ClockPort* port);
    void objects_init(const SeedSource& seeds = {});
    void prepareToProcess(double sampleRate, std::int64_t maxBlockSize, bool force = false);
    void startup() noexcept;
    // Forgets the sound that passed through (delay lines, filter histories, envelopes):
    // what an endless silence from now would leave; settings, ramps, phases and
    // random generators stay.
    void clearSignals() noexcept;
    // Missing (fewer or null) inputs read zeros; missing outputs are discarded.
    void process(const double* const* inputs, std::int64_t numInputs, double* const* outputs, std::int64_t numOutputs,
                 std::int64_t n) noexcept;

    // --- Settings written by the top level ---------------------------------
    // The "Mode" value as its number box gives it (0 "Music", 1 "Movie").
    void modeValueSet(double time, double v) noexcept;
    // Per-mode gain list (store cell "m[5]"): its first item becomes both mode gains.
    void post_mode_gain_set(double time, Values list) noexcept;
    // "Volume" in dB (clamped to -18 .. 18), or as the linear gain the top level computed.
    void volumeSet(double time, double dB) noexcept;
    void volumeGainSet(double time, double gain) noexcept;
    // The "Limiter" value as its number box gives it (0 off, 1 on): LIM-2's bypass and led's gates.
    void limiterValueSet(double time, double v) noexcept;
    // Limiter settings list (store cell "m[4]").
    void limiter_settings_set(double time, Values list) noexcept;
    // ExternaliserSettingsList (store cell "m[3]").
    void externaliser_settings_set(double time, Values list) noexcept;
    // An EqBandSettingsList with its leading band id, offered to all fifteen bands.
    void eqSettingsBroadcast(double time, Values list) noexcept;
    // The delivered "Contour" value (a whole number): the externaliser's mute timer
    // and its dry/wet ramp target (0 at once, 1 after 500 ms).
    void contourDelivered(double time, double x) noexcept;
    // The delivered "Contour" value for the externaliser's mute timer only (the top
    // level keeps the ramp target's 500 ms delay itself).
    void muteTimerValueSet(double time, double x) noexcept;
    // The externaliser's ramp target box ("valin" to number_obj-49).
    void externaliserRampSet(double time, double v, bool floatFormat = false) noexcept;
    // The feedback-delay list (store cell "t[1]").
    void delay_wrapper_list_set(double time, Values list) noexcept;

    // --- Messages from the engine ------------------------------------------
    // Answers whether a section of POST took the message.
    bool processNumMessage(std::uint32_t tag, std::uint32_t objectId, double time, double value) noexcept;
    bool processListMessage(std::uint32_t tag, std::uint32_t objectId, double time, Values list) noexcept;
    bool processBangMessage(std::uint32_t tag, std::uint32_t objectId, double time) noexcept;

    // --- Children and state (read by tests and the top level) ---------------
    EqBank& music() noexcept { return _music; }
    EqBank& movie() noexcept { return _movie; }
    Subpatcher_3356& externaliser() noexcept { return _ext; }
    Subpatcher_3357& limiter() noexcept { return _lim; }
    Subpatcher_3359& led() noexcept { return _led; }
    Subpatcher_3360& feedbackDelay() noexcept { return _pobj9; }

    double modeGain[2] = {1.0, 1.0};
    double volumeGain[2] = {1.0, 1.0};
    double toggle19 = 0.0; // mutes MOVIE
    double toggle20 = 0.0; // mutes MUSIC

    SectionClock clock;
    std::int64_t muted = 1;

private:
    void processBlock(const double* in1, const double* in2, const double* in3, const double* in4, double* out1,
                      double* out2, double* out3, std::int64_t n) noexcept;

    EqBank _music;          // "MUSIC"
    Subpatcher_3356 _ext;   // "EXT"
    Subpatcher_3357 _lim;   // "LIM-2"
    EqBank _movie;          // "MOVIE"
    Subpatcher_3359 _led;   // "led"
    Subpatcher_3360 _pobj9; // "p_obj-9"
    double _modeCopies[2] = {0.0, 0.0};
    double _modeDifference = 1.0;
    double _volumeCopy = 1.0;
    double _limiterValue = 0.0;
    FixedList<8> _modeGainList;
    BlockSet _blocks{12}; // 8 to 11: the guarded inputs
};

} // namespace GRAPH::post
