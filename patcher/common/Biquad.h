#pragma once
// The biquad section shared by the room and its late reverberation: one
// second-order section, the filters over one channel or a bank of up to eight,
// and the first-order shelf both staircase designers are built from.

#include "patcher/common/ContourCommon.h"

namespace GRAPH::contour {

// One second-order section: y = a0 x + a1 x1 + a2 x2 - (b1 y1 + b2 y2).
struct Biquad {
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, b1 = 0.0, b2 = 0.0;
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    bool setUp = false;

    void clearHistory() noexcept
    {
        x1 = x2 = y1 = y2 = 0.0;
        setUp = true;
    }
    // Sets the coefficients present in c (a0, a1, a2, b1, b2), last first.
    void setCoefficients(Values c) noexcept;
};

// Filters one channel with the coefficients given; input and output may be one block.
void biquad_tilde_perform(const double* input, double a0, double a1, double a2, double b1, double b2, double* output,
                          Index frames, Biquad& state) noexcept;

// Filters up to sixteen channels side by side, each with its own section: the same
// results per channel as biquad_tilde_perform with the section's coefficients. A
// channel's input and output may be one block; different channels' blocks may not
// overlap. A history left non-finite is cleared.
void biquad_bank_perform(const double* const* inputs, double* const* outputs, Biquad* const* sections, int count,
                         Index frames) noexcept;

// One first-order shelf: corner k (the prewarped tan(pi f / fs)) and level ratio g
// (linear) give its pole, zero and the gain that holds the level above the corner.
struct FirstOrderShelf {
    double pole = 0.0, zero = 0.0, gain = 0.0;
};
inline FirstOrderShelf firstOrderShelf(double k, double g) noexcept
{
    const double p = safeDiv(k, safeSqrt(g));
    const double z = p * g;
    return {safeDiv(p - 1.0, p + 1.0), safeDiv(z - 1.0, z + 1.0), safeDiv(z + 1.0, p + 1.0)};
}

} // namespace GRAPH::contour
