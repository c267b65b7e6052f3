#pragma once

#include <limits>

// Samples a careless host or a broken source can hand the plug-in: not numbers,
// infinities, absurd levels and denormals.
inline constexpr float hostileSamples[] = {std::numeric_limits<float>::quiet_NaN(),
                                           std::numeric_limits<float>::infinity(),
                                           -std::numeric_limits<float>::infinity(),
                                           1e30f,
                                           -1e30f,
                                           1e-40f};
