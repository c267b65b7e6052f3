// castor: one head-related impulse-response dataset in memory, read from the
// ".bino" layout (castor/bino.h), and the stream buffer over a memory block
// through which embedded datasets are read.
//
// Reading a dataset from memory:
//
//     castor::membuf buf(data, size);
//     std::istream in(&buf);
//     castor::hrirtools<float> set(in);   // or set.readbin(in)
//     if (set.status == 1) { ... }        // 0: rejected, report already written
//
// readbin never raises: a stream that fails a check (or a stream or allocation
// that raises) leaves the dataset empty with status 0 after the error report. checkdata, findindex and getposition
// raise castor::error after their report.
#pragma once

#include "castor/bino.h"
#include "castor/error.h"
#include "castor/grid.h"
#include "castor/matrix.h"

#include <bit>
#include <complex>
#include <cstdint>
#include <cstring>
#include <istream>
#include <iterator>
#include <limits>
#include <span>
#include <streambuf>
#include <string>
#include <tuple>
#include <vector>

namespace castor {

// A read-only stream buffer over a memory block it does not own. Reading past
// the end of the block sets the stream's end-of-file state; seeking inside the
// block is allowed so that a reader can learn how much data remains.
class membuf : public std::streambuf {
public:
    membuf(const char* data, std::size_t size)
    {
        char* p = const_cast<char*>(data);
        setg(p, p, p + size);
    }

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
    {
        if (!(which & std::ios_base::in))
            return pos_type(off_type(-1));
        off_type base = 0;
        if (dir == std::ios_base::cur)
            base = gptr() - eback();
        else if (dir == std::ios_base::end)
            base = egptr() - eback();
        const off_type target = base + off;
        if (target < 0 || target > egptr() - eback())
            return pos_type(off_type(-1));
        setg(eback(), eback() + target, egptr());
        return pos_type(target);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
    {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }
};

template <class T> class hrirtools {
public:
    matrix<std::complex<T>> spectraLeft;
    matrix<std::complex<T>> spectraRight;
    std::uint8_t status = 0;
    std::string name = "unknown";
    std::uint32_t frequency = 0;
    matrix<T> azimut;
    matrix<T> elevation;
    matrix<T> left;
    matrix<T> right;
    matrix<std::int32_t> table;
    std::uint32_t permuted = 0;

    hrirtools() = default;
    explicit hrirtools(std::istream& in) : name() { readbin(in); }

    // Reads a ".bino" form held in memory, with the same checks, reports and result as
    // readbin, except that the responses stay where they are: `left` and `right` stay
    // empty and `response` reads them (the bytes must outlive this object). Saves a
    // copy of every response in fresh memory where they are only read once.
    void readbinInPlace(const char* data, std::size_t size)
    {
        membuf buf(data, size);
        std::istream in(&buf);
        inPlace = data;
        readbin(in);
    }

    // Rows and columns of each ear's responses (directions, taps).
    std::uint64_t responseRows() const { return inPlace != nullptr ? storedRows : left.rows; }
    std::uint64_t responseCols() const { return inPlace != nullptr ? storedCols : left.cols; }

    // The natural row d of ear 0 (left) or 1 (right), scaled as stored in `left` and
    // `right`, into out[0 .. responseCols()).
    void response(int ear, std::uint64_t d, T* out) const
    {
        if (inPlace == nullptr) {
            const T* row = (ear == 0 ? left : right).row(d);
            std::copy_n(row, left.cols, out);
            return;
        }
        const std::uint64_t n = storedCols;
        const std::uint64_t r = storedRowOf.empty() ? d : storedRowOf[d];
        const char* at = inPlace + storedAt[ear] + r * n * sizeof(T);
        const T s = storedScale[ear];
        for (std::uint64_t j = 0; j < n; ++j) {
            T v;
            std::memcpy(&v, at + (storedColOf.empty() ? j : storedColOf[j]) * sizeof(T), sizeof v);
            out[j] = v * s;
        }
    }

    // Reads one ".bino" stream. On any failed check the report is written, the
    // dataset is left empty and `status` stays 0.
    void readbin(std::istream& in)
    {
        static_assert(std::endian::native == std::endian::little, "the dataset layout is little endian");
        clearData();
        try {
            readChecked(in);
        } catch (const error&) {
            clearData();
        } catch (const std::exception& e) {
            // Out of memory, or a stream that raises: the dataset is not loaded
            // either, and nothing reaches the caller.
            writereport(__FILE__, __LINE__, readFn, e.what());
            clearData();
        }
    }

    // Consistency of the shapes, the grid table and the measured directions.
    void checkdata() const
    {
        constexpr const char* fn = "castor::hrirtools::checkdata";
        if (azimut.numel() != elevation.numel())
            CASTOR_ERROR(fn, "Azimut and elevation dimensions must agree.");
        if (inPlace == nullptr && right.numel() != left.numel())
            CASTOR_ERROR(fn, "Left and right HRTF dimensions must agree.");
        if (azimut.numel() != responseRows())
            CASTOR_ERROR(fn, "Positions and HRTF dimensions must agree.");
        // Lookups index the table with any grid cell and the directions with any
        // table entry: both must stay inside.
        if (table.numel() != grid::cells)
            CASTOR_ERROR(fn, "Grid table must have 65160 cells.");
        for (const std::int32_t d : table.values)
            if (d < 0 || static_cast<std::uint64_t>(d) >= azimut.numel())
                CASTOR_ERROR(fn, "Grid table indices exceed the number of directions.");
        const matrix<std::int32_t> indices = findindex(azimut, elevation);
        const auto [a2, e2] = getposition(indices);
        const matrix<T> unit = ones<T>(azimut.rows, azimut.cols);
        const auto [x1, y1, z1] = sph2cart(azimut, elevation, unit);
        const auto [x2, y2, z2] = sph2cart(a2, e2, unit);
        const T limit = T(1e-6);
        if (normvalue(x2 - x1, "inf") > limit || normvalue(y2 - y1, "inf") > limit || normvalue(z2 - z1, "inf") > limit)
            CASTOR_ERROR(fn, "Corresponding table don't match to measures, please recompute data.");
    }

    // Restores the natural order of `left` and `right` while `permuted` is
    // non-zero (applies the stored order otherwise), then toggles `permuted`.
    void crypto()
    {
        const std::vector<std::uint64_t> pr = orderOf(left.rows), pc = orderOf(left.cols);
        if (right.rows != left.rows || right.cols != left.cols)
            CASTOR_ERROR("castor::hrirtools::crypto", "Left and right HRTF dimensions must agree.");
        if (permuted != 0) {
            bino::unscramble(left, pr, pc);
            bino::unscramble(right, pr, pc);
        } else {
            bino::scramble(left, pr, pc);
            bino::scramble(right, pr, pc);
        }
        permuted = permuted != 0 ? 0 : 1;
    }

    // Measured-direction index of the grid cell of every direction.
    matrix<std::int32_t> findindex(const matrix<T>& az, const matrix<T>& el) const
    {
        return get(table, sph2idx(az, el));
    }

    // findindex for one direction, without allocating (for the audio thread):
    // the measured direction of the direction's grid cell, or -1 when the
    // direction has no cell (a NaN or infinite angle) or no table is loaded.
    std::int32_t lookup(T az, T el) const noexcept
    {
        std::uint64_t cell = 0;
        if (table.numel() != grid::cells || !sph2idx(static_cast<float>(az), static_cast<float>(el), cell))
            return -1;
        return table.values[cell];
    }

    // Directions of the measured directions at the given indices.
    std::tuple<matrix<T>, matrix<T>> getposition(const matrix<std::int32_t>& indices) const
    {
        matrix<std::uint64_t> idx(indices.rows, indices.cols);
        for (std::size_t k = 0; k < indices.values.size(); ++k)
            idx.values[k] = static_cast<std::uint64_t>(static_cast<std::int64_t>(indices.values[k]));
        return {get(azimut, idx), get(elevation, idx)};
    }

private:
    static constexpr const char* readFn = "castor::hrirtools::readbin";

    // Responses read in place: the bytes, where each ear's stored samples start in them,
    // the shape, the stored row and column of each natural one (empty: the same), and
    // each ear's peak scale.
    const char* inPlace = nullptr;
    std::uint64_t storedAt[2] = {0, 0};
    std::uint64_t storedRows = 0, storedCols = 0;
    std::vector<std::uint64_t> storedRowOf, storedColOf;
    T storedScale[2] = {T(1), T(1)};

    // The scrambling bijection over n indices, checked.
    static std::vector<std::uint64_t> orderOf(std::uint64_t n)
    {
        std::vector<std::uint64_t> p = bino::permutation(n);
        if (!bino::isPermutation(p))
            CASTOR_ERROR("castor::hrirtools::crypto::<lambda_1>::operator ()", "Matrix permutations failed");
        return p;
    }

    // The permuted word after the arrays that start here, read ahead without moving
    // the stream: 0 when it is absent, and 0 when the stream cannot tell (the
    // matrices are then read as stored and restored afterwards).
    static std::uint32_t permutedWordAhead(std::istream& in, std::uint64_t n, std::uint64_t t, std::uint64_t g)
    {
        const std::istream::pos_type here = in.tellg();
        if (here == std::istream::pos_type(-1)) {
            in.clear();
            return 0;
        }
        std::uint32_t word = 0;
        in.seekg(static_cast<std::istream::off_type>(bino::bodyBytes(n, t, g)), std::ios_base::cur);
        if (!in || !readWords(in, &word, 1))
            word = 0;
        in.clear();
        in.seekg(here);
        return word;
    }

    // The stored responses of one ear, into the natural order of `ear` row by row
    // (stored row pr[i] holds natural row i, stored column pc[j] natural column j).
    static bool readScrambled(std::istream& in, matrix<T>& ear, const std::vector<std::uint64_t>& pr,
                              const std::vector<std::uint64_t>& pc)
    {
        std::vector<std::uint64_t> naturalRow(pr.size());
        for (std::uint64_t i = 0; i < pr.size(); ++i)
            naturalRow[pr[i]] = i;
        std::vector<T> stored(ear.cols);
        for (std::uint64_t k = 0; k < ear.rows; ++k) {
            if (!readWords(in, stored.data(), ear.cols))
                return false;
            T* dst = ear.row(naturalRow[k]);
            for (std::uint64_t j = 0; j < ear.cols; ++j)
                dst[j] = stored[pc[j]];
        }
        return true;
    }

    void clearData()
    {
        status = 0;
        frequency = 0;
        permuted = 0;
        azimut = {};
        elevation = {};
        left = {};
        right = {};
        table = {};
        spectraLeft = {};
        spectraRight = {};
        storedRows = storedCols = 0; // (the bytes to read in place stay)
        storedRowOf = {};
        storedColOf = {};
    }

    template <class V> static bool readWords(std::istream& in, V* dst, std::uint64_t count)
    {
        in.read(reinterpret_cast<char*>(dst), static_cast<std::streamsize>(count * sizeof(V)));
        return static_cast<std::uint64_t>(in.gcount()) == count * sizeof(V);
    }

    // Bytes left in the stream after the current position, or -1 when the
    // stream cannot tell.
    static std::int64_t remainingBytes(std::istream& in)
    {
        const std::istream::pos_type here = in.tellg();
        if (here == std::istream::pos_type(-1)) {
            in.clear(in.rdstate() & ~std::ios_base::failbit);
            return -1;
        }
        in.seekg(0, std::ios_base::end);
        const std::istream::pos_type end = in.tellg();
        in.clear();
        in.seekg(here);
        if (end == std::istream::pos_type(-1) || !in) {
            in.clear();
            return -1;
        }
        return static_cast<std::int64_t>(end - here);
    }

    void readChecked(std::istream& in)
    {
        std::uint32_t head[4] = {0, 0, 0, 0};
        if (!readWords(in, head, 4))
            CASTOR_ERROR(readFn, "The dataset header is incomplete.");
        const std::int32_t n = static_cast<std::int32_t>(head[1]);
        const std::int32_t t = static_cast<std::int32_t>(head[2]);
        const std::int32_t g = static_cast<std::int32_t>(head[3]);
        if (n <= 0 || t <= 0 || g <= 0)
            CASTOR_ERROR(readFn, "Dataset sizes must be positive.");
        if (static_cast<std::uint64_t>(g) != grid::cells)
            CASTOR_ERROR(readFn, "Grid table must have 65160 cells.");

        // The header's counts must fit in what the stream holds before anything
        // is allocated for them.
        // (The word count stays below 2^63 for any positive 32-bit counts.)
        const std::uint64_t words = bino::bodyWords(std::uint64_t(n), std::uint64_t(t), std::uint64_t(g));
        const std::int64_t remaining = remainingBytes(in);
        if (remaining < 0) {
            // A stream that cannot seek: take in what it holds (bounded by its
            // real length) and read that.
            std::string rest{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            membuf buf(rest.data(), rest.size());
            std::istream restIn(&buf);
            if (rest.size() / 4 < words)
                CASTOR_ERROR(readFn, "The dataset stream ends inside its arrays.");
            readBody(restIn, head[0], std::uint64_t(n), std::uint64_t(t), std::uint64_t(g));
            return;
        }
        if (static_cast<std::uint64_t>(remaining) / 4 < words)
            CASTOR_ERROR(readFn, "The dataset stream ends inside its arrays.");
        readBody(in, head[0], std::uint64_t(n), std::uint64_t(t), std::uint64_t(g));
    }

    void readBody(std::istream& in, std::uint32_t rate, std::uint64_t n, std::uint64_t t, std::uint64_t g)
    {
        frequency = rate;
        const T nan = std::numeric_limits<T>::quiet_NaN();
        azimut.resize(1, n, nan);
        elevation.resize(1, n, nan);
        if (inPlace == nullptr) {
            left.resize(n, t, nan);
            right.resize(n, t, nan);
        }
        table.resize(1, g, 0);
        static_assert(sizeof(T) == 4, "the dataset stores 32-bit samples");
        // Scrambled responses known in advance are restored while they are read: no
        // second copy of either matrix.
        const bool restoreWhileReading = permutedWordAhead(in, n, t, g) != 0;
        std::vector<std::uint64_t> pr, pc;
        if (restoreWhileReading) {
            pr = orderOf(n);
            pc = orderOf(t);
        }
        auto readEar = [&](matrix<T>& ear) {
            if (inPlace != nullptr) { // passed over: read where it is
                storedAt[&ear == &left ? 0 : 1] = static_cast<std::uint64_t>(in.tellg());
                in.seekg(static_cast<std::istream::off_type>(n * t * sizeof(T)), std::ios_base::cur);
                return static_cast<bool>(in);
            }
            return restoreWhileReading ? readScrambled(in, ear, pr, pc) : readWords(in, ear.data(), n * t);
        };
        bool complete = readWords(in, azimut.data(), n) && readWords(in, elevation.data(), n) && readEar(left) &&
                        readEar(right) && readWords(in, table.data(), g);
        if (!complete)
            CASTOR_ERROR(readFn, "The dataset stream ends inside its arrays.");
        std::uint32_t word = 0;
        permuted = readWords(in, &word, 1) ? word : 0;
        if (inPlace != nullptr) {
            storedRows = n;
            storedCols = t;
            if (restoreWhileReading) { // natural row i is stored row pr[i], column j stored column pc[j]
                storedRowOf = std::move(pr);
                storedColOf = std::move(pc);
            } else if (permuted != 0) {
                storedRowOf = orderOf(n);
                storedColOf = orderOf(t);
            }
            permuted = 0; // restored where read
            storedScale[0] = storedScale[1] = T(1);
            storedScale[0] = peakScale(0);
            storedScale[1] = peakScale(1);
        } else {
            if (restoreWhileReading)
                permuted = 0; // restored already
            else if (permuted != 0)
                crypto();
            scalePeak(left);
            scalePeak(right);
        }
        checkdata();
        status = 1;
    }

    // The factor that makes the largest absolute sample of `count` rows (rowAt(d)
    // answers row d) 0.9. A sample that is not a finite number (which the comparisons
    // would pass over) damages the set.
    template <class Rows> static T peakFactor(std::uint64_t count, Rows rowAt)
    {
        T m = T(0);
        for (std::uint64_t d = 0; d < count; ++d) {
            const std::span<const T> row = rowAt(d);
            if (d == 0 && !row.empty())
                m = std::abs(row[0]);
            for (const T& v : row) {
                if (!std::isfinite(v))
                    CASTOR_ERROR(readFn, "Impulse responses must be finite numbers.");
                if (std::abs(v) > m)
                    m = std::abs(v);
            }
        }
        if (!(m > T(0)) || !std::isfinite(m))
            CASTOR_ERROR(readFn, "Impulse responses must have a finite, non-zero peak.");
        return static_cast<T>(0.9 / static_cast<double>(m));
    }

    // scalePeak's factor for one ear read in place.
    T peakScale(int ear) const
    {
        std::vector<T> row(storedCols);
        return peakFactor(storedRows, [&](std::uint64_t d) {
            response(ear, d, row.data());
            return std::span<const T>(row);
        });
    }

    // Scales one ear so that its largest absolute sample is 0.9 (castor::max(castor::abs(ear))
    // without a copy of the ear).
    static void scalePeak(matrix<T>& ear)
    {
        ear *= matrix<T>(peakFactor(1, [&](std::uint64_t) { return std::span<const T>(ear.values); }));
    }
};

} // namespace castor
