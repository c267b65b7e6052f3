// Small owning wrappers around KISS FFT plans for the generator (not real-time code).
#pragma once

#include <complex>
#include <vector>

namespace binogen {

using Complex = std::complex<double>;

// Real transform of one even size; spectra hold size / 2 + 1 bins.
class RealFft {
public:
    explicit RealFft(int size);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    int size() const { return n; }
    // time (size samples, zero-padded when shorter) -> bins
    std::vector<Complex> forward(const std::vector<double>& time) const;
    // bins (size / 2 + 1) -> time, scaled by 1 / size
    std::vector<double> inverse(const std::vector<Complex>& bins) const;

private:
    int n;
    void* fwd;
    void* inv;
};

// Complex transform of one size, unscaled in both directions.
class ComplexFft {
public:
    explicit ComplexFft(int size);
    ~ComplexFft();
    ComplexFft(const ComplexFft&) = delete;
    ComplexFft& operator=(const ComplexFft&) = delete;

    std::vector<Complex> forward(const std::vector<Complex>& x) const { return run(fwd, x); }
    std::vector<Complex> inverse(const std::vector<Complex>& x) const { return run(inv, x); }

private:
    std::vector<Complex> run(void* plan, const std::vector<Complex>& x) const;
    int n;
    void* fwd;
    void* inv;
};

} // namespace binogen
