// castor: writes a ".bino" dataset (layout in castor/bino.h). Used by the
// dataset generator and the tests; the plug-in only reads datasets.
//
// The response matrices are given in natural order. With `scrambled` true they
// are written in the stored order (castor::bino::scramble) with a trailing word
// 1, which the reader restores; otherwise as given with a trailing word 0.
#pragma once

#include "castor/bino.h"
#include "castor/error.h"
#include "castor/matrix.h"

#include <bit>
#include <cstdint>
#include <ostream>

namespace castor::bino {

inline void writeWords(std::ostream& out, const void* data, std::uint64_t count)
{
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(count * 4));
}

inline void writebin(std::ostream& out, std::uint32_t frequency, const matrix<float>& azimut,
                     const matrix<float>& elevation, const matrix<float>& left, const matrix<float>& right,
                     const matrix<std::int32_t>& table, bool scrambled = true, bool trailingWord = true)
{
    static_assert(std::endian::native == std::endian::little, "the dataset layout is little endian");
    const std::uint64_t n = azimut.numel(), t = left.cols;
    if (elevation.numel() != n || left.rows != n || right.rows != n || right.cols != t)
        CASTOR_ERROR("castor::bino::writebin", "Matrix dimensions must agree.");
    const std::int32_t head[4] = {static_cast<std::int32_t>(frequency), static_cast<std::int32_t>(n),
                                  static_cast<std::int32_t>(t), static_cast<std::int32_t>(table.numel())};
    writeWords(out, head, 4);
    writeWords(out, azimut.data(), n);
    writeWords(out, elevation.data(), n);
    if (scrambled) {
        matrix<float> l = left, r = right;
        scramble(l);
        scramble(r);
        writeWords(out, l.data(), n * t);
        writeWords(out, r.data(), n * t);
    } else {
        writeWords(out, left.data(), n * t);
        writeWords(out, right.data(), n * t);
    }
    writeWords(out, table.data(), table.numel());
    if (trailingWord) {
        const std::uint32_t word = scrambled ? 1 : 0;
        writeWords(out, &word, 1);
    }
}

} // namespace castor::bino
