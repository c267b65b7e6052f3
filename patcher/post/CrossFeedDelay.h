#pragma once
// "del": the externaliser's cross-feed. Each channel, delayed and low-passed, is
// mixed into the other channel at an equal-power mix position; each chain's delay
// wanders, gliding every 2000 ms to a random 0.75 .. 1.25 times its base delay.

#include <cstdint>

#include "patcher/common/PostCommon.h"
#include "patcher/post/PostRandom.h"
#include "patcher/common/SignalBlocks.h"

namespace GRAPH::post {

// number~: passes its input (mode 1) or outputs its set value, smoothed (mode 0).
struct NumberTilde {
    std::int64_t mode = 0;
    double setValue = 0.0;
    double smoothingMs = 0.0;
    double smoothingLength = 0.0;
    double current = 0.0;
    double previousSet = 0.0;
    double steps = 0.0;
    double step = 0.0;

    void setup(double sampleRate) noexcept
    {
        smoothingLength = sampleRate * smoothingMs * 0.001;
        previousSet = 0.0;
    }
    void numbertilde_perform(const double* in, double* out, std::int64_t n) noexcept;
};

class Subpatcher_3334 : public ClockClient { // del
public:
    struct Chain {
        double toggle = 0.0;
        double metroOn = 0.0;
        std::int32_t metroClock = 0;
        double numberValue = 0.0;
        std::int64_t numberFormat = 0;
        RandomState generator = {};
        double limit = 1.0;
        double scaled = 0.0;                           // scale output
        double left = 0.0, right = 1.0, product = 0.0; // multiplier; right = base delay (ms)
        LineTilde line;
        NumberTilde box;
        DelayTilde delay;
        OnePole lowpass;
        double mix = 0.0;
    };

    void initialize(ClockPort* port);
    void objects_init(const SeedSource& seeds = {});
    void prepareToProcess(double sampleRate, std::int64_t maxBlockSize, bool force);
    void process(const double* in1, const double* in2, double* out1, double* out2, std::int64_t n) noexcept;
    // Forgets the delay lines and the low-passes' histories; the wandering delays'
    // ramps, their generators and the delays' tap crossfades stay.
    void clearSignals() noexcept;
    void startup() noexcept;

    void onClock(double timeMs, std::int32_t clockIndex, double value) override;
    bool processNumMessage(std::uint32_t tag, std::uint32_t objectId, double value) noexcept;
    bool processListMessage(std::uint32_t tag, std::uint32_t objectId, Values list) noexcept;
    bool processStartupBang(std::uint32_t objectId) noexcept;

    // Base delays of chains 25 and 26 (number boxes -13 and -37).
    void number_obj_13_value_set(double x) noexcept { baseDelaySet(_chain[0], x); }
    void number_obj_37_value_set(double x) noexcept { baseDelaySet(_chain[1], x); }
    void random_25_bang() noexcept { draw(_chain[0]); }
    void random_26_bang() noexcept { draw(_chain[1]); }
    void loadmess_obj_26_bang() noexcept;
    void metro_on_set(int chain, double v) noexcept;

    void setCutoff(double f) noexcept { _chain[0].lowpass.cutoff = _chain[1].lowpass.cutoff = f; }
    void setMix(double w) noexcept { _chain[0].mix = _chain[1].mix = w; }
    Chain& chain(int k) noexcept { return _chain[k]; }
    DataRef* dataRefAt(std::size_t index) noexcept;

    // Equal-power weights of a mix position: own input, cross signal.
    static void mixWeights(double w, double& own, double& cross) noexcept;

    SectionClock clock;
    std::int64_t muted = 1;

private:
    void baseDelaySet(Chain& c, double x) noexcept;
    void draw(Chain& c) noexcept;
    void runChain(Chain& c, const double* delayedInput, const double* ownInput, double* out, std::int64_t n) noexcept;
    // A chain up to its low-pass: the delayed input into `delayed`, `work` used on the way.
    void delayStage(Chain& c, const double* delayedInput, double* work, double* delayed, std::int64_t n) noexcept;
    // A chain's output: its own input and its low-passed delayed input, mixed.
    static void mixStage(const Chain& c, const double* ownInput, const double* filtered, double* out,
                         std::int64_t n) noexcept;

    Chain _chain[2]; // 25, 26
    FixedList<4> _loadMessage;
    BlockSet _blocks{4};
    bool _setUp = false;
};

} // namespace GRAPH::post
