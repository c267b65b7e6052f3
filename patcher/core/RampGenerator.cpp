/*
 * Turns target changes into per-sample positions. Setting a target rewrites the queue of segments,
 * and performing a block consumes that queue from the front while _value carries the level from
 * one block to the next. Both sides count in the same absolute sample positions, so now and
 * processedSamples must come from one counter.
 */
#include "patcher/core/RampGenerator.h"

#include <algorithm>

namespace GRAPH::core {

void RampGenerator::setTarget(double target, double now, double sampleRate) noexcept
{
    // With a ramp time of 0 the change is a jump: pending segments are dropped and the next block
    // starts at the target.
    if (_rampTime == 0.0) {
        _queue.length = 0;
        _value = target;
        return;
    }
    double valueAtNow = _value;
    double lastEnd = now;
    bool cut = false;
    std::uint64_t kept = 0;
    const std::uint64_t segments = _queue.size() / 3;
    for (std::uint64_t s = 0; s < segments; ++s) {
        const std::uint64_t b = s * 3;
        const double end = _queue[b + 2];
        if (end > now) {
            // Counts back from the segment's end: with target 1, increment 0.01, end 100 and now
            // 40, the value reached is 1 - 60 x 0.01 = 0.4. Segments queued behind this one are
            // discarded.
            const double reached = _queue[b] - (end - now) * _queue[b + 1];
            _queue[b] = reached;
            _queue[b + 2] = now;
            valueAtNow = reached;
            kept = b + 3;
            cut = true;
            break;
        }
        valueAtNow = _queue[b];
        lastEnd = end;
        kept = b + 3;
    }
    if (kept + 6 > kCapacity) {
        // Dense automation inside one block: the segments that end by now become one
        // straight segment from the value at the block's start to the value reached
        // at now, so the queue never outgrows its room (no allocation).
        const double start = std::min(_performedUntil, now);
        const double span = now - start;
        _queue.length = 0;
        append(valueAtNow, span > 0.0 ? (valueAtNow - _value) / span : 0.0, now);
        if (!(span > 0.0))
            _value = valueAtNow;
        kept = 3;
        cut = true;
    }
    if (!cut && segments != 0 && lastEnd < now) {
        // Every queued segment ended before now: hold the last target until now.
        _queue.length = kept;
        append(valueAtNow, 0.0, now);
    } else {
        _queue.length = kept;
    }
    // 10 ms at 48000 Hz gives 480 samples; a length that is not positive becomes one sample, which
    // keeps the division below defined.
    double len = _rampTime * sampleRate * 0.001;
    if (!(len > 0.0))
        len = 1.0;
    append(target, (target - valueAtNow) / len, now + len);
}

bool RampGenerator::perform(double* out, std::size_t n, std::uint64_t processedSamples) noexcept
{
    bool finished = false;
    std::size_t i = 0;
    double value = _value;
    while (_queue.size() != 0) {
        if (i >= n)
            break;
        const double target = _queue[0];
        const double increment = _queue[1];
        const double end = _queue[2];
        double remaining = end - static_cast<double>(processedSamples) - static_cast<double>(i);
        while (remaining > 0.0 && i < n) {
            out[i] = value;
            value += increment;
            ++i;
            remaining -= 1.0;
        }
        // Landing on the stored target discards the rounding error the increments add up. A
        // segment whose end already lies behind is dropped here without writing a sample.
        if (remaining <= 0.0) {
            _queue.shift();
            _queue.shift();
            _queue.shift();
            value = target;
            if (_queue.size() == 0) {
                finished = true;
                // Without _keepRamp the ramp time serves once, and the next target jumps unless a
                // new time is set.
                if (!_keepRamp)
                    _rampTime = 0.0;
            }
        }
    }
    for (; i < n; ++i)
        out[i] = value;
    _value = value;
    _performedUntil = static_cast<double>(processedSamples) + static_cast<double>(n);
    return finished;
}

} // namespace GRAPH::core
