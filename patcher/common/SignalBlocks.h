#pragma once
// Signal building blocks shared by the post-processing, equaliser, externaliser and
// late-reverberation sections: element-wise operations, the crossfade, the
// segment-queue ramp (line~), delay lines over named power-of-two buffers with tap
// crossfades (delay~) and the one-pole low-pass (onepole~).

#include <cmath>
#include <cstdint>

#include "patcher/common/PostCommon.h"
#include "runtime/DataBuffers.h"

namespace GRAPH::post {

// Element-wise operations; the output may be one of the inputs.
void signaladder_perform(const double* in1, const double* in2, double* out, std::int64_t n) noexcept;
void signalsubtractor_perform(const double* in1, const double* in2, double* out, std::int64_t n) noexcept;
void signalmultiplier_perform(const double* in1, const double* in2, double* out, std::int64_t n) noexcept;
// out[i] = k * in[i]
void scale_perform(double k, const double* in, double* out, std::int64_t n) noexcept;
// out[i] = in[i] + 0
void copy_perform(const double* in, double* out, std::int64_t n) noexcept;
void zero_perform(double* out, std::int64_t n) noexcept;

// Linear crossfade: position 0 gives a, 1 gives b; the position is clamped to [0, 1].
void crossfade_perform(const double* position, const double* a, const double* b, double* out, std::int64_t n) noexcept;
// The crossfade scaled by k in the same pass: crossfade_perform, then scale_perform(k)
// on its output, sample for sample.
void crossfade_scale_perform(const double* position, const double* a, const double* b, double k, double* out,
                             std::int64_t n) noexcept;
// The two crossfade weights of one position (weight of a, weight of b).
void crossfadeWeights(double position, double& wa, double& wb) noexcept;

// Ramp generator driven by a queue of segments (target, increment per sample, end
// sample on the owning section's sample counter).
class LineTilde {
public:
    static constexpr std::size_t maxSegments = 32;

    // Start values: current value, default ramp time (ms), keep-time flag.
    void assignDefaults(double value, double defaultTimeMs, double keepTime) noexcept;
    // A list (target, time ms, target, time, ...) at the event time of the current message.
    void line_tilde_segments_set(Values list, const SectionClock& clock) noexcept;
    // Writes n samples of the ramp.
    void line_tilde_perform(double* out, std::int64_t n, const SectionClock& clock) noexcept;

    double currentValue() const noexcept { return _current; }
    double defaultTime() const noexcept { return _defaultTime; }
    std::size_t pendingSegments() const noexcept { return _count; }

private:
    struct Segment {
        double target, increment, end;
    };
    void append(double target, double increment, double end) noexcept;

    double _current = 0.0;
    double _defaultTime = 0.0;
    double _keepTime = 0.0;
    Segment _queue[maxSegments] = {};
    std::size_t _count = 0;
    FixedList<16> _lastInput;
};

// A one-channel sample buffer named for the engine ("delaytilde_25_del_bufferobj"),
// its view, and the ring indices of a delay line over it.
class DelayBuffer {
public:
    DelayBuffer() = default;
    DelayBuffer(const DelayBuffer&) = delete;
    DelayBuffer& operator=(const DelayBuffer&) = delete;

    // Names the data ref and attaches the view.
    void initialize(const char* name);
    // maximum delay = max(2, maxDelaySamples); buffer length = next power of two at or
    // above it; clears the buffer; resets the indices when they lie beyond the maximum.
    void setup(std::int64_t maxDelaySamples);
    // Binds the view again (after the engine resized the buffer).
    void rebind() noexcept;
    // Zeroes the samples; the size and the ring indices stay.
    void clearSamples() noexcept { _ref.zero(); }
    // The ring back to its first position, as a set-up line stands after its first
    // round: written (a line never written stays as it is). Only for a line that holds
    // silence, which the move leaves as it is.
    void rewind() noexcept
    {
        if (_reader == _writer || _length == 0)
            return;
        _reader = 0;
        _writer = _length - 1;
    }

    // Linear-interpolating read x samples back, clamped to [1 once written (else 0), maximum].
    double read(double x) const noexcept
    {
        if (_data == nullptr || _length == 0)
            return 0.0;
        double d;
        if (x > static_cast<double>(_maxDelay))
            d = static_cast<double>(_maxDelay);
        else
            d = x < (_reader != _writer ? 1.0 : 0.0) ? (_reader != _writer ? 1.0 : 0.0) : x;
        const double r = static_cast<double>(_length + _reader) - d;
        // The index is taken as a 32-bit integer before masking.
        const std::int32_t i = floorToInt32(r);
        const std::int32_t next = static_cast<std::int32_t>(static_cast<std::uint32_t>(i) + 1u);
        const double y0 = _data[static_cast<std::int64_t>(i) & _wrap];
        const double y1 = _data[static_cast<std::int64_t>(next) & _wrap];
        return y0 + (r - static_cast<double>(i)) * (y1 - y0);
    }
    void write(double x) noexcept
    {
        _writer = _reader;
        if (_data != nullptr)
            _data[_reader] = x;
        if (++_reader >= _length)
            _reader = 0;
    }
    // n times out[i] = read(x), write(in[i]): the same results, computed in runs
    // (the delay held).
    void readWriteHeld(double x, const double* in, double* out, std::int64_t n) noexcept;
    // Up to n samples of a crossfade between two held delays, as done one by one:
    // out[i] = read(from) k + read(to) (1 - k), k = (remaining - i) / rampLength, then
    // write(in[i]), a non-finite input written as 0. Answers how many it took (0 when
    // the delays are short or not numbers, or nothing has been written yet).
    std::int64_t fadeWriteHeld(double to, double from, double remaining, double rampLength, const double* in,
                               double* out, std::int64_t n) noexcept;

    std::int64_t maxDelay() const noexcept { return _maxDelay; }
    std::int64_t length() const noexcept { return _length; }
    std::int64_t reader() const noexcept { return _reader; }
    std::int64_t writer() const noexcept { return _writer; }
    // The samples and the indices, for loops that read and write a line themselves.
    double* samples() noexcept { return _data; }
    const double* samples() const noexcept { return _data; }
    void setIndices(std::int64_t reader, std::int64_t writer) noexcept
    {
        _reader = reader;
        _writer = writer;
    }
    DataRef& dataRef() noexcept { return _ref; }
    // The reads of read(d) for the next n samples as if written one by one, for a
    // clamped delay 1 <= d <= length and n <= min(ceil(d) - 1, length - reader),
    // once the buffer has been written.
    void readHeld(double d, double* out, std::int64_t n) const noexcept;
    // The same reads, each times g (g y, as a scaling after the read).
    void readHeldScaled(double d, double g, double* out, std::int64_t n) const noexcept;

private:
    template <bool Scaled> void readHeldImpl(double d, double g, double* out, std::int64_t n) const noexcept;

    DataRef _ref;
    Float64BufferRef _view;
    double* _data = nullptr;
    std::int64_t _length = 0;
    std::int64_t _wrap = 0;
    std::int64_t _maxDelay = 0;
    std::int64_t _reader = 0;
    std::int64_t _writer = 0;
};

// Delay line with a crossfade between the old and the new tap when the delay changes.
class DelayTilde {
public:
    void initialize(const char* name)
    {
        _buffer.initialize(name);
        _rampLength = 0;
        _current = -1.0;
        _previous = 0.0;
        _remaining = 0.0;
    }
    void delaytilde_dspsetup(double sampleRate, double maxDelayMs, double rampMs);
    // Per sample: delay[i] samples, input[i] -> output[i]. The output may not alias delay.
    void delaytilde_perform(const double* delay, const double* input, double* output, std::int64_t n) noexcept;
    // The same with the delay held at one value for the whole block.
    void performHeld(double delay, const double* input, double* output, std::int64_t n) noexcept;
    double delaytilde_del_read(double delay) const noexcept { return _buffer.read(delay); }

    DelayBuffer& buffer() noexcept { return _buffer; }
    const DelayBuffer& buffer() const noexcept { return _buffer; }
    std::int64_t rampLength() const noexcept { return _rampLength; }

private:
    template <bool Held>
    void performImpl(const double* delay, double held, const double* input, double* output, std::int64_t n) noexcept;

    DelayBuffer _buffer;
    std::int64_t _rampLength = 0;
    double _current = -1.0;
    double _previous = 0.0;
    double _remaining = 0.0;
};

// One-pole low-pass: b0 = clamp(1 - exp(-2 pi f / sr), 1e-5, 0.99999), y = b0 x + (1 - b0) y.
class OnePole {
public:
    double cutoff = 2000.0;

    void reset() noexcept
    {
        _y = 0.0;
        _b0 = 0.0;
        _a1 = 0.0;
        _needsUpdate = true;
    }
    // Forgets the output history; the cutoff and the coefficients stay.
    void clearHistory() noexcept { _y = 0.0; }
    void perform(const double* in, double* out, std::int64_t n, double sampleRate) noexcept;
    // Up to eight filters side by side, each over its own channel: the same results
    // per channel as perform. A channel's input and output may be one block;
    // different channels' blocks may not overlap.
    static void performBank(OnePole* const* filters, const double* const* in, double* const* out, int count,
                            std::int64_t n, double sampleRate) noexcept;
    double b0() const noexcept { return _b0; }

    // For a caller that runs the filter inside a pass of its own: the coefficients at
    // sampleRate, brought up to date as perform does, and the output history; then the
    // history the pass ends with (a non-finite one is cleared, as perform leaves it).
    struct Pass {
        double b0, a1, y;
    };
    Pass openPass(double sampleRate) noexcept
    {
        updateCoefficients(sampleRate);
        return {_b0, _a1, _y};
    }
    void closePass(double y) noexcept { _y = std::isfinite(y) ? y : 0.0; }

private:
    void updateCoefficients(double sampleRate) noexcept;

    double _lastCutoff = 0.0;
    double _b0 = 0.0;
    double _a1 = 0.0;
    double _y = 0.0;
    bool _needsUpdate = true;
};

} // namespace GRAPH::post
