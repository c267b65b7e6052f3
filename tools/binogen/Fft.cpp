/*
 * Runs KISS FFT transforms behind double-precision vectors. Each object allocates a forward and an
 * inverse plan for one size and frees them at its end; each call copies its input into a zeroed
 * buffer of the plan's length, transforms it and copies the result out. Samples pass through
 * single precision on the way, so results carry float accuracy.
 */
#include "tools/binogen/Fft.h"

#include <kissfft/kiss_fft.h>
#include <kissfft/kiss_fftr.h>

#include <cstdlib>
#include <stdexcept>

namespace binogen {

RealFft::RealFft(int size) : n(size)
{
    // KISS FFT computes a real transform through a complex one of half the length, so it needs an
    // even size.
    if (size < 2 || size % 2 != 0)
        throw std::invalid_argument("real transform size must be even");
    fwd = kiss_fftr_alloc(size, 0, nullptr, nullptr);
    inv = kiss_fftr_alloc(size, 1, nullptr, nullptr);
}

RealFft::~RealFft()
{
    kiss_fftr_free(fwd);
    kiss_fftr_free(inv);
}

std::vector<Complex> RealFft::forward(const std::vector<double>& time) const
{
    std::vector<kiss_fft_scalar> in(static_cast<size_t>(n), 0.0f);
    // Input beyond n samples is ignored, and a shorter one keeps the zeros behind it.
    for (size_t i = 0; i < time.size() && i < in.size(); ++i)
        in[i] = static_cast<float>(time[i]);
    // A real signal's spectrum is conjugate symmetric, so bins 0 to n / 2 describe it fully: size
    // 8 gives 5 bins.
    std::vector<kiss_fft_cpx> out(static_cast<size_t>(n / 2 + 1));
    kiss_fftr(static_cast<kiss_fftr_cfg>(fwd), in.data(), out.data());
    std::vector<Complex> bins(out.size());
    for (size_t k = 0; k < out.size(); ++k)
        bins[k] = Complex(out[k].r, out[k].i);
    return bins;
}

std::vector<double> RealFft::inverse(const std::vector<Complex>& bins) const
{
    std::vector<kiss_fft_cpx> in(static_cast<size_t>(n / 2 + 1), kiss_fft_cpx{0.0f, 0.0f});
    for (size_t k = 0; k < in.size() && k < bins.size(); ++k)
        in[k] = kiss_fft_cpx{static_cast<float>(bins[k].real()), static_cast<float>(bins[k].imag())};
    std::vector<kiss_fft_scalar> out(static_cast<size_t>(n));
    kiss_fftri(static_cast<kiss_fftr_cfg>(inv), in.data(), out.data());
    std::vector<double> time(out.size());
    // KISS FFT leaves the inverse unscaled; dividing by n makes forward followed by inverse return
    // the input.
    for (size_t i = 0; i < out.size(); ++i)
        time[i] = static_cast<double>(out[i]) / n;
    return time;
}

ComplexFft::ComplexFft(int size) : n(size)
{
    fwd = kiss_fft_alloc(size, 0, nullptr, nullptr);
    inv = kiss_fft_alloc(size, 1, nullptr, nullptr);
}

ComplexFft::~ComplexFft()
{
    kiss_fft_free(fwd);
    kiss_fft_free(inv);
}

// Shared by both directions, which differ only in the plan passed. Nothing is scaled here, so
// forward followed by inverse returns the input times n.
std::vector<Complex> ComplexFft::run(void* plan, const std::vector<Complex>& x) const
{
    std::vector<kiss_fft_cpx> in(static_cast<size_t>(n), kiss_fft_cpx{0.0f, 0.0f});
    for (size_t i = 0; i < x.size() && i < in.size(); ++i)
        in[i] = kiss_fft_cpx{static_cast<float>(x[i].real()), static_cast<float>(x[i].imag())};
    std::vector<kiss_fft_cpx> out(in.size());
    kiss_fft(static_cast<kiss_fft_cfg>(plan), in.data(), out.data());
    std::vector<Complex> y(out.size());
    for (size_t i = 0; i < out.size(); ++i)
        y[i] = Complex(out[i].r, out[i].i);
    return y;
}

} // namespace binogen
