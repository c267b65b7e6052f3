#pragma once
// The late network's two mixes across its eight channels, of one sample or of a
// vector of samples (one per channel): written once for the passes that use them.

namespace GRAPH::late {

// The transform of one sample (or of a vector of samples): butterflies of pairs,
// then of pairs of pairs.
template <typename V>
[[gnu::always_inline]] inline void hadamardValues(const V (&x)[8], V (&y)[8], const V (&f)[8]) noexcept
{
    const V p12 = x[0] + x[1], m12 = x[0] - x[1];
    const V p34 = x[2] + x[3], m34 = x[2] - x[3];
    const V p56 = x[4] + x[5], m56 = x[4] - x[5];
    const V p78 = x[6] + x[7], m78 = x[6] - x[7];
    const V pp = p12 + p34, pm = p12 - p34, mp = m12 + m34, mm = m12 - m34;
    const V qp = p56 + p78, qm = p56 - p78, np = m56 + m78, nm = m56 - m78;
    y[0] = f[0] * (mm - nm);
    y[7] = f[7] * (mm + nm);
    y[3] = f[3] * (mp - np);
    y[2] = f[2] * (mp + np);
    y[4] = f[4] * (pm - qm);
    y[5] = f[5] * (pm + qm);
    y[1] = f[1] * (pp - qp);
    y[6] = f[6] * (pp + qp);
}

// The reflection I - J/4 and the permutation: output k takes input kFrom[k].
constexpr int kFrom[8] = {7, 4, 1, 5, 6, 2, 0, 3};

template <typename V> [[gnu::always_inline]] inline void reflectValues(const V (&x)[8], V (&y)[8]) noexcept
{
    V s = V{};
    for (int k = 0; k < 8; ++k)
        s += x[k];
    const V t = -0.25 * s;
    for (int k = 0; k < 8; ++k)
        y[k] = x[kFrom[k]] + t;
}

} // namespace GRAPH::late
