#pragma once
// The ramp generator of the output crossfade: a queue of linear segments
// [target, increment per sample, end position] followed sample by sample, with
// end positions counted on the owning section's processed-sample counter.

#include "runtime/RuntimeBasics.h"

#include <cstddef>
#include <cstdint>

namespace GRAPH::core {

class RampGenerator {
public:
    // Values the queue holds at most (whole segments of three).
    static constexpr std::uint64_t kCapacity = 96;
    // Gives the queue room for its largest length so that no ramp allocates later.
    void reserve() { _queue.allocate(0, kCapacity, false); }

    void setRampTime(double ms) noexcept { _rampTime = ms; }
    double rampTime() const noexcept { return _rampTime; }
    void setKeepRamp(bool keep) noexcept { _keepRamp = keep; }
    double value() const noexcept { return _value; }
    const list& queue() const noexcept { return _queue; }

    // Queues a ramp to target over the ramp time, starting at position now
    // (processed samples + the event's offset inside the block).
    void setTarget(double target, double now, double sampleRate) noexcept;

    // Writes n positions. Answers true when the last queued segment finished in this block.
    bool perform(double* out, std::size_t n, std::uint64_t processedSamples) noexcept;

private:
    void append(double a, double b, double c) noexcept
    {
        _queue.push(a);
        _queue.push(b);
        _queue.push(c);
    }

    list _queue;
    double _value = 0.0;
    double _performedUntil = 0.0; // position after the last performed sample
    double _rampTime = 0.0;
    bool _keepRamp = true;
};

} // namespace GRAPH::core
