/*
 * Delays one signal and crossfades when its delay changes: the store keeps past samples, the tap
 * the active delay and fade progress, so both must last from block to block.
 */
#pragma once
// One delay line of the room's early delay networks: a store with a single tap.

#include "patcher/contour/EarlyDelayStore.h"

#include <cstdint>

namespace GRAPH::contour {

class EarlyDelayLine {
public:
    void delaytilde_init(const char* bufferName) { _store.init(bufferName); }
    // Sets the tap's active delay to -1, so the next sample adopts its delay without starting a
    // fade; 50 ms at 48000 Hz makes fades 2400 samples long.
    void delaytilde_dspsetup(double sampleRate, double maxDelayMs, double fadeMs)
    {
        EarlyDelayStore::Tap* tap = &_tap;
        _store.dspsetup(sampleRate, maxDelayMs, fadeMs, &tap, 1);
    }
    // Output is filled before the matching input is stored, so the two buffers must not overlap. A
    // delay changed mid-fade takes effect once that fade ends.
    void delaytilde_perform(double delay, const double* input, double* output, Index n) noexcept
    {
        EarlyDelayStore::Tap* tap = &_tap;
        _store.perform(input, &tap, &delay, &output, 1, n);
    }
    double delaytilde_del_read(double delay) const noexcept { return _store.read(delay); }
    void rebind() noexcept { _store.rebind(); }

    bool isSetUp() const noexcept { return _store.isSetUp(); }
    std::int64_t maxDelay() const noexcept { return _store.maxDelay(); }
    std::int64_t frames() const noexcept { return _store.frames(); }
    std::int64_t fadeLength() const noexcept { return _store.fadeLength(); }
    DataRef& dataRef() noexcept { return _store.dataRef(); }

private:
    EarlyDelayStore _store;
    EarlyDelayStore::Tap _tap;
};

} // namespace GRAPH::contour
