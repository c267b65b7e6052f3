#include "patcher/core/SignalMatrix.h"

#include "runtime/SimdClones.h"

#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstring>

namespace GRAPH::core {

namespace {

// What inputs first … 39 hold: whether every sample is finite, and whether one is
// -0 (an input read where it is must not be, since 0 + 1 x makes it +0).
struct Looked {
    bool finite, negativeZero;
};

// Adding one to the exponent field carries into the sign bit only when every
// exponent bit was set (an infinity or a NaN), so the test is a plain integer
// reduction.
QVL_SIMD_CLONES("avx2", "default")
Looked lookThrough(const double* const* in, int first, std::size_t n) noexcept
{
    constexpr std::uint64_t kExponent = 0x7ff0000000000000ull;
    constexpr std::uint64_t kExponentOne = 0x0010000000000000ull;
    constexpr std::uint64_t kNegativeZero = 0x8000000000000000ull;
    std::uint64_t flags = 0, zeros = 0;
    for (int k = std::max(0, first); k < SignalMatrix::kSize; ++k) {
        const double* x = in[k];
        for (std::size_t i = 0; i < n; ++i) {
            std::uint64_t bits;
            std::memcpy(&bits, x + i, sizeof bits);
            flags |= (bits & kExponent) + kExponentOne;
            zeros |= bits == kNegativeZero ? 1u : 0u;
        }
    }
    return {(flags >> 63) == 0, zeros != 0};
}

// y[i] = 0 + g x[i]
QVL_SIMD_CLONES("avx2", "default")
void scaleInto(double g, const double* __restrict x, double* __restrict y, std::size_t n) noexcept
{
    for (std::size_t i = 0; i < n; ++i)
        y[i] = 0.0 + g * x[i];
}

// y[i] += g x[i]
QVL_SIMD_CLONES("avx2", "default")
void addScaledInto(double g, const double* __restrict x, double* __restrict y, std::size_t n) noexcept
{
    for (std::size_t i = 0; i < n; ++i)
        y[i] += g * x[i];
}

} // namespace

SignalMatrix::SignalMatrix() noexcept
{
    std::fill(std::begin(_gain), std::end(_gain), 0.0);
    std::fill(std::begin(_increment), std::end(_increment), 0.0);
    std::fill(std::begin(_target), std::end(_target), 0.0);
    std::fill(std::begin(_activeCount), std::end(_activeCount), 0);
}

void SignalMatrix::setOutputsKept(bool kept) noexcept
{
    _outputsKept = kept;
    forgetSilentOutputs();
}

void SignalMatrix::forgetSilentOutputs() noexcept
{
    std::fill(std::begin(_silentOutput), std::end(_silentOutput), SilentOutput{});
}

void SignalMatrix::setCell(double input, double output, double gain) noexcept
{
    if (!(input >= 0.0) || !(output >= 0.0))
        return;
    const int in = static_cast<int>(std::min(input, 39.0));
    const int out = static_cast<int>(std::min(output, 39.0));
    const int c = in * kSize + out;
    _target[c] = gain > 0.0 ? gain : 0.0;
    _increment[c] = _rampLength != 0.0 ? (_target[c] - _gain[c]) / _rampLength : 0.0;
    _activeDirty = true;
    _settled = false;
}

void SignalMatrix::performFull(const double* const* in, double* const* out, std::size_t n) noexcept
{
    _settled = false;
    for (std::size_t i = 0; i < n; ++i) {
        for (int j = 0; j < kSize; ++j) {
            double sum = 0.0;
            for (int k = 0; k < kSize; ++k) {
                const int c = k * kSize + j;
                _gain[c] += _increment[c];
                const double inc = _increment[c];
                if ((inc > 0.0 && _gain[c] >= _target[c]) || (inc < 0.0 && _gain[c] <= _target[c]) || inc == 0.0) {
                    _gain[c] = _target[c];
                    _increment[c] = 0.0;
                }
                sum += _gain[c] * in[k][i];
            }
            out[j][i] = sum;
        }
    }
}

// A cell with increment 0 takes its target at the next sample, before it is used, so
// such cells can be brought to their targets ahead of the block with the same result.
// Answers whether every cell is settled (no cell is still ramping).
bool SignalMatrix::settle() noexcept
{
    if (_settled)
        return true;
    bool settled = true;
    for (int c = 0; c < kCells; ++c) {
        if (_increment[c] == 0.0) {
            if (_gain[c] != _target[c]) {
                _gain[c] = _target[c];
                _activeDirty = true;
            }
        } else {
            settled = false;
        }
    }
    _settled = settled;
    return settled;
}

void SignalMatrix::rebuildActive() noexcept
{
    for (int j = 0; j < kSize; ++j) {
        int count = 0;
        for (int k = 0; k < kSize; ++k) {
            const double g = _gain[k * kSize + j];
            if (g != 0.0) {
                _activeInputs[j][count] = static_cast<std::uint8_t>(k);
                _activeGains[j][count] = g;
                ++count;
            }
        }
        _activeCount[j] = count;
    }
    _activeDirty = false;
}

void SignalMatrix::perform(const double* const* in, double* const* out, std::size_t n, int finiteInputs,
                           const double** read) noexcept
{
    if (read != nullptr)
        std::copy(out, out + kSize, read);
    if (n == 0)
        return;
    if (!settle()) {
        forgetSilentOutputs();
        performFull(in, out, n);
        _activeDirty = true;
        return;
    }
    // A zero cell adds 0 x input, which changes the sum only when the input is not
    // finite; such a block takes the full product so that the result stays the same.
    const Looked looked = lookThrough(in, finiteInputs, n);
    if (!looked.finite) {
        forgetSilentOutputs();
        performFull(in, out, n);
        return;
    }
    // Inputs read where they are: the vouched-for ones, and the others when none is -0.
    const int placeable = looked.negativeZero ? finiteInputs : kSize;
    if (_activeDirty)
        rebuildActive();
    for (int j = 0; j < kSize; ++j) {
        double* y = out[j];
        const int count = _activeCount[j];
        SilentOutput& silent = _silentOutput[j];
        if (read != nullptr && count == 1 && _activeGains[j][0] == 1.0 && _activeInputs[j][0] < placeable) {
            read[j] = in[_activeInputs[j][0]]; // the buffer is left as it was: not silent
            silent = SilentOutput{};
            continue;
        }
        if (count == 0) {
            if (!(_outputsKept && silent.buffer == y && silent.length >= n))
                std::fill(y, y + n, 0.0);
            if (silent.buffer != y || silent.length < n)
                silent = SilentOutput{y, n};
            continue;
        }
        silent = SilentOutput{};
        // (an input that is also this output's block goes one by one, as before)
        for (int a = 0; a < count; ++a) {
            const double g = _activeGains[j][a];
            const double* x = in[_activeInputs[j][a]];
            if (x < y + n && y < x + n) {
                for (std::size_t i = 0; i < n; ++i)
                    y[i] = (a == 0 ? 0.0 : y[i]) + g * x[i];
            } else if (a == 0) {
                scaleInto(g, x, y, n);
            } else {
                addScaledInto(g, x, y, n);
            }
        }
    }
}

} // namespace GRAPH::core
