// castor: real forward and inverse transforms of one power-of-two size N, in
// 32-bit float (KISS FFT), with an overlap-add tail on the way back.
//
// Spectra are rows of N/2 + 1 complex bins. The forward transform is unscaled;
// the inverse is scaled by 1/N, so forward then backward returns the input.
// fftforward and fftbackward allocate nothing once their output matrices (and
// the tail) have their shapes, so they can run on the audio thread.
#pragma once

#include "castor/error.h"
#include "castor/matrix.h"

#include <kissfft/kiss_fftr.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>

namespace castor {

class fftfilt {
public:
    // A filter without a size; it transforms nothing until replaced.
    fftfilt() = default;

    explicit fftfilt(std::int32_t n) : fftSize(n)
    {
        const double l = std::log2(static_cast<double>(n));
        // Sizes 0 and 1 have a whole logarithm (or none) but no even real transform.
        if (!std::isfinite(l) || l != std::floor(l) || n < 2)
            CASTOR_ERROR("castor::fftfilt::fftfilt", "Audio buffer size must be of multiple 2.");
        forwardBuffer = matrix<float>(1, static_cast<std::uint64_t>(n), 0.0f);
        inverseBuffer = matrix<float>(1, static_cast<std::uint64_t>(n), 0.0f);
        forwardPlan.reset(kiss_fftr_alloc(n, 0, nullptr, nullptr));
        inversePlan.reset(kiss_fftr_alloc(n, 1, nullptr, nullptr));
    }

    fftfilt(const fftfilt& o) : fftfilt() { *this = o; }
    fftfilt(fftfilt&&) noexcept = default;
    fftfilt& operator=(fftfilt&&) noexcept = default;
    fftfilt& operator=(const fftfilt& o)
    {
        if (this == &o)
            return *this;
        fftfilt copy = o.fftSize >= 2 ? fftfilt(o.fftSize) : fftfilt();
        copy.tail = o.tail;
        *this = std::move(copy);
        return *this;
    }

    std::int32_t size() const noexcept { return fftSize; }
    const matrix<float>& overlap() const noexcept { return tail; }

    // Y (R x (N/2 + 1)) := spectra of the rows of X (R x L, L <= N), each row
    // zero-padded to N.
    void fftforward(const matrix<float>& X, matrix<std::complex<float>>& Y)
    {
        constexpr const char* fn = "castor::fftfilt::fftforward";
        if (static_cast<std::uint64_t>(fftSize) < X.cols)
            CASTOR_ERROR(fn, "Input buffer size must be smaller or equal to " + std::to_string(fftSize));
        requireSize(fn);
        const std::uint64_t bins = static_cast<std::uint64_t>(fftSize) / 2 + 1;
        if (!Y.sameshape(X.rows, bins))
            Y.resize(X.rows, bins, std::complex<float>(0.0f, 0.0f));
        std::fill(forwardBuffer.values.begin(), forwardBuffer.values.end(), 0.0f);
        for (std::uint64_t i = 0; i < X.rows; ++i) {
            std::copy_n(X.row(i), X.cols, forwardBuffer.data());
            kiss_fftr(forwardPlan.get(), forwardBuffer.data(), reinterpret_cast<kiss_fft_cpx*>(Y.row(i)));
        }
    }

    // Y (R x M, M <= N) := the first M samples of each row's inverse transform
    // plus what earlier calls left in the tail; the samples beyond M go into
    // the tail, which advances by min(N - M, M / 2) per call.
    void fftbackward(const matrix<std::complex<float>>& X, matrix<float>& Y)
    {
        constexpr const char* fn = "castor::fftfilt::fftbackward";
        const std::uint64_t n = static_cast<std::uint64_t>(fftSize < 0 ? 0 : fftSize);
        if (X.cols != n / 2 + 1)
            CASTOR_ERROR(fn, "Input buffer size must be equal to " + std::to_string(n / 2 + 1));
        if (X.rows != Y.rows)
            CASTOR_ERROR(fn, "Output channel size must be equal to input.");
        if (Y.cols > n)
            CASTOR_ERROR(fn, "Ouput buffer size must be smaller or equal to " + std::to_string(fftSize));
        requireSize(fn);
        const std::uint64_t m = Y.cols, rest = n - m;
        if (!tail.sameshape(Y.rows, rest))
            tail.resize(Y.rows, rest, 0.0f);
        const std::uint64_t h = std::min(rest, m / 2);
        const float scale = static_cast<float>(fftSize);
        float* buf = inverseBuffer.data();
        for (std::uint64_t i = 0; i < X.rows; ++i) {
            kiss_fftri(inversePlan.get(), reinterpret_cast<const kiss_fft_cpx*>(X.row(i)), buf);
            float* y = Y.row(i);
            float* t = tail.row(i);
            for (std::uint64_t j = 0; j < m; ++j)
                y[j] = buf[j] / scale;
            for (std::uint64_t j = 0; j < h; ++j)
                y[h + j] += t[j];
            for (std::uint64_t j = 0; j + h < rest; ++j)
                t[j] = t[j + h];
            for (std::uint64_t j = rest - h; j < rest; ++j)
                t[j] = 0.0f;
            for (std::uint64_t k = 0; k < rest; ++k)
                t[k] += buf[m + k] / scale;
        }
    }

private:
    struct PlanFree {
        void operator()(kiss_fftr_state* p) const noexcept { kiss_fftr_free(p); }
    };
    using Plan = std::unique_ptr<kiss_fftr_state, PlanFree>;

    void requireSize(const char* fn) const
    {
        if (!forwardPlan || !inversePlan)
            CASTOR_ERROR(fn, "The filter has no transform size.");
    }

    std::int32_t fftSize = 0;
    matrix<float> forwardBuffer;
    matrix<float> tail;
    matrix<float> inverseBuffer;
    Plan forwardPlan;
    Plan inversePlan;
};

} // namespace castor
