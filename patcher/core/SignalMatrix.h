#pragma once
// The top level's 40 x 40 signal matrix: 32 host inputs and 8 room channels onto
// the renderer's 40 inputs, one ramped gain per cell (cell = input * 40 + output).

#include <cstddef>
#include <cstdint>

namespace GRAPH::core {

class SignalMatrix {
public:
    static constexpr int kSize = 40;
    static constexpr int kCells = kSize * kSize;

    SignalMatrix() noexcept;

    // Ramp length in samples (sample rate x ramp time x 0.001).
    void setRampLength(double samples) noexcept { _rampLength = samples; }
    double rampLength() const noexcept { return _rampLength; }

    // [input, output, gain]: nothing when input or output is negative (a missing
    // item reads -1, a missing gain 0); indices clamped to 39, gain to >= 0.
    void setCell(double input, double output, double gain) noexcept;

    // Renders n samples. No output buffer may be an input buffer. The first
    // finiteInputs inputs are known to hold finite samples only (the caller guarded
    // them), so they need no looking through.
    //
    // With `read`, read[j] tells where output j's samples are: an output that is one
    // input at gain 1 is that input itself, not copied into its buffer (0 + 1 x is x
    // for a finite sample other than -0: the vouched-for inputs come guarded, and the
    // others are looked through); every other output is its buffer out[j]. A caller
    // reads the outputs through `read`, and writes no input until it has.
    void perform(const double* const* in, double* const* out, std::size_t n, int finiteInputs = 0,
                 const double** read = nullptr) noexcept;

    // For a caller that leaves the output buffers as perform left them until the next
    // perform: an output that stays silent is then not written again (a changed buffer
    // or a longer block is).
    void setOutputsKept(bool kept) noexcept;

    // The full product, sample by sample, every cell (the reference the fast path matches).
    void performFull(const double* const* in, double* const* out, std::size_t n) noexcept;

    double gain(int input, int output) const noexcept { return _gain[input * kSize + output]; }
    double target(int input, int output) const noexcept { return _target[input * kSize + output]; }
    double increment(int input, int output) const noexcept { return _increment[input * kSize + output]; }

private:
    bool settle() noexcept;
    void forgetSilentOutputs() noexcept;
    void rebuildActive() noexcept;

    double _gain[kCells];
    double _increment[kCells];
    double _target[kCells];
    double _rampLength = 0.0;

    // Sparse view of the settled matrix: per output, the inputs with a non-zero gain
    // in ascending input order (the order in which the full product adds them).
    std::uint8_t _activeInputs[kSize][kSize];
    double _activeGains[kSize][kSize];
    int _activeCount[kSize];
    bool _activeDirty = true;
    // No cell changed since settle() last found every cell settled.
    bool _settled = false;
    // Per output, where the fast path last wrote silence and how much of it.
    struct SilentOutput {
        const double* buffer = nullptr;
        std::size_t length = 0;
    };
    bool _outputsKept = false;
    SilentOutput _silentOutput[kSize];
};

} // namespace GRAPH::core
