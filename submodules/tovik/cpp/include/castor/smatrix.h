// castor: sparse matrices (rows, cols, ascending row-major indices of the
// stored elements, their values) with element access, element-wise arithmetic
// and products with sparse and dense operands.
//
// After construction and after check(): no stored value is exactly 0 (NaN
// stays stored), indices never decrease, every index is below rows * cols.
#pragma once

#include "castor/error.h"
#include "castor/matrix.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace castor {

template <class T> class smatrix {
public:
    using value_type = T;

    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::vector<std::uint64_t> indices;
    std::vector<T> values;

    smatrix() = default;

    // An m x n matrix that stores nothing.
    smatrix(std::uint64_t m, std::uint64_t n) : rows(m), cols(n) {}

    // n entries of index 0 and value 0, for the caller to overwrite in place
    // with its own ascending indices and values.
    smatrix(std::uint64_t m, std::uint64_t n, std::uint64_t count)
        : rows(m), cols(n), indices(count, 0), values(count, T(0))
    {
    }

    // Elements V at linear indices L; repeated indices add up.
    smatrix(std::uint64_t m, std::uint64_t n, const matrix<std::uint64_t>& L, const matrix<T>& V) : rows(m), cols(n)
    {
        build(L.values, V.values);
    }

    // Elements V at rows I and columns J.
    smatrix(std::uint64_t m, std::uint64_t n, const matrix<std::uint64_t>& I, const matrix<std::uint64_t>& J,
            const matrix<T>& V)
        : rows(m), cols(n)
    {
        if (I.numel() != J.numel() || I.numel() != V.numel())
            CASTOR_ERROR(fname("smatrix"), "Matrix dimensions must agree.");
        std::vector<std::uint64_t> L(I.numel());
        for (std::size_t k = 0; k < L.size(); ++k) {
            if (I.values[k] >= m)
                CASTOR_ERROR(fname("smatrix"), "Index exceeds array bounds.");
            if (J.values[k] >= n)
                CASTOR_ERROR(fname("smatrix"), "Index exceeds array bounds.");
            L[k] = J.values[k] + n * I.values[k];
        }
        build(L, V.values);
    }

    template <class U, class = std::enable_if_t<!std::is_same_v<U, T>>>
    explicit smatrix(const smatrix<U>& o) : rows(o.rows), cols(o.cols), indices(o.indices)
    {
        values.reserve(o.values.size());
        for (const U& v : o.values)
            values.push_back(static_cast<T>(v));
        check();
    }

    std::uint64_t numel() const noexcept { return rows * cols; }
    std::uint64_t nnz() const noexcept { return indices.size(); }
    bool isscalar() const noexcept { return rows == 1 && cols == 1; }
    bool sameshape(const smatrix& o) const noexcept { return rows == o.rows && cols == o.cols; }

    // Writable access at linear index k: the stored value, or a new stored 0.
    T& operator()(std::uint64_t k)
    {
        if (k >= numel())
            CASTOR_ERROR(fname("operator ()"), "Index exceeds array bounds.");
        return slot(k);
    }

    // Writable access at row i, column j.
    T& operator()(std::uint64_t i, std::uint64_t j)
    {
        if (i >= rows || j >= cols)
            CASTOR_ERROR(fname("operator ()"), "Indices exceed array bounds.");
        return slot(i * cols + j);
    }

    // Read-only access at linear index k: the stored value or 0.
    T at(std::uint64_t k) const
    {
        if (k >= numel())
            CASTOR_ERROR(fname("operator ()"), "Index exceeds array bounds.");
        const auto it = std::lower_bound(indices.begin(), indices.end(), k);
        if (it == indices.end() || *it != k)
            return T(0);
        return values[static_cast<std::size_t>(it - indices.begin())];
    }

    // Drops stored zeros, then checks the order and range of the indices.
    void check()
    {
        std::size_t w = 0;
        for (std::size_t r = 0; r < values.size(); ++r) {
            if (values[r] == T(0))
                continue;
            indices[w] = indices[r];
            values[w] = values[r];
            ++w;
        }
        indices.resize(w);
        values.resize(w);
        for (std::size_t k = 1; k < w; ++k)
            if (indices[k] < indices[k - 1])
                CASTOR_ERROR(fname("check"), "Sparse matrix indices are not sorted.");
        if (w > 0 && indices.back() >= numel())
            CASTOR_ERROR(fname("check"), "Index exceeds array bounds.");
    }

    smatrix& operator+=(const smatrix& b) { return accumulate(b, T(1), "operator +="); }
    smatrix& operator-=(const smatrix& b) { return accumulate(b, T(-1), "operator -="); }

    // Element-wise product by a 1 x 1 or an equal-shaped matrix.
    smatrix& operator*=(const smatrix& b)
    {
        if (b.isscalar()) {
            const T s = b.values.empty() ? T(0) : b.values[0];
            for (T& v : values)
                v *= s;
        } else {
            if (!sameshape(b))
                CASTOR_ERROR(fname("operator *="), "Matrix dimensions must agree.");
            for (std::size_t k = 0; k < values.size(); ++k)
                values[k] *= b.at(indices[k]);
        }
        check();
        return *this;
    }

    // The dense matrix of the same elements.
    matrix<T> full() const
    {
        matrix<T> d(rows, cols, T(0));
        for (std::size_t k = 0; k < indices.size(); ++k)
            d.values[indices[k]] = values[k];
        return d;
    }

    static smatrix scalar(const T& v)
    {
        smatrix s(1, 1);
        s.indices.push_back(0);
        s.values.push_back(v);
        s.check();
        return s;
    }

private:
    static std::string fname(const char* member)
    {
        return std::string("castor::smatrix<") + detail::typeName<T>::value + ">::" + member;
    }

    T& slot(std::uint64_t k)
    {
        const auto it = std::lower_bound(indices.begin(), indices.end(), k);
        const std::size_t pos = static_cast<std::size_t>(it - indices.begin());
        if (it == indices.end() || *it != k) {
            indices.insert(it, k);
            values.insert(values.begin() + static_cast<std::ptrdiff_t>(pos), T(0));
        }
        return values[pos];
    }

    void build(const std::vector<std::uint64_t>& L, const std::vector<T>& V)
    {
        if (L.size() != V.size())
            CASTOR_ERROR(fname("smatrix"), "Matrix dimensions must agree.");
        indices.clear();
        values.clear();
        if (L.empty())
            return;
        matrix<std::uint64_t> l(1, L.size());
        l.values = L;
        const auto [ia, ic] = argunique(l);
        indices.resize(ia.numel());
        for (std::size_t k = 0; k < indices.size(); ++k)
            indices[k] = L[ia.values[k]];
        if (indices.back() >= numel())
            CASTOR_ERROR(fname("smatrix"), "Index exceeds array bounds.");
        values.assign(indices.size(), T(0));
        for (std::size_t k = 0; k < V.size(); ++k)
            values[ic.values[k]] += V[k];
        check();
    }

    // Appends sign * B (or sign * b at every index for a 1 x 1 B) and merges.
    smatrix& accumulate(const smatrix& b, const T& sign, const char* member)
    {
        std::vector<std::uint64_t> L = indices;
        std::vector<T> V = values;
        if (b.isscalar()) {
            const T s = sign * (b.values.empty() ? T(0) : b.values[0]);
            for (std::uint64_t i = 0; i < numel(); ++i) {
                L.push_back(i);
                V.push_back(s);
            }
        } else {
            if (!sameshape(b))
                CASTOR_ERROR(fname(member), "Matrix dimensions must agree.");
            L.insert(L.end(), b.indices.begin(), b.indices.end());
            for (const T& v : b.values)
                V.push_back(sign * v);
        }
        build(L, V);
        return *this;
    }
};

// The m x n sparse matrix with ones on its diagonal; n = -1 means m.
template <class T = double> smatrix<T> speye(std::uint64_t m, std::int64_t n = -1)
{
    const std::uint64_t c = n < 0 ? m : static_cast<std::uint64_t>(n);
    smatrix<T> s(m, c);
    for (std::uint64_t i = 0; i < std::min(m, c); ++i) {
        s.indices.push_back(i * c + i);
        s.values.push_back(T(1));
    }
    return s;
}

template <class T> smatrix<T> operator-(const smatrix<T>& a)
{
    smatrix<T> c = a;
    c *= smatrix<T>::scalar(T(-1));
    return c;
}

template <class T> smatrix<T> operator-(const smatrix<T>& a, const smatrix<T>& b)
{
    if (a.isscalar()) {
        smatrix<T> c = -b;
        c += a;
        return c;
    }
    smatrix<T> c = a;
    c -= b;
    return c;
}

// C = alpha * A * B + beta * C, all sparse.
template <class T> void tgemm(const T& alpha, const smatrix<T>& A, const smatrix<T>& B, const T& beta, smatrix<T>& C)
{
    if (B.rows != A.cols || C.rows != A.rows || C.cols != B.cols)
        CASTOR_ERROR("castor::tgemm", "Matrix dimensions must agree.");
    for (T& v : C.values)
        v *= beta;
    // B's entries grouped by row, each group in index order.
    std::vector<std::size_t> start(B.rows + 1, 0);
    for (const std::uint64_t idx : B.indices)
        ++start[idx / B.cols + 1];
    for (std::uint64_t r = 0; r < B.rows; ++r)
        start[r + 1] += start[r];
    for (std::size_t e = 0; e < A.indices.size(); ++e) {
        const std::uint64_t r = A.indices[e] / A.cols, k = A.indices[e] % A.cols;
        const T av = alpha * A.values[e];
        for (std::size_t f = start[k]; f < start[k + 1]; ++f)
            C(r, B.indices[f] % B.cols) += av * B.values[f];
    }
    C.check();
}

template <class T> smatrix<T> mtimes(const smatrix<T>& A, const smatrix<T>& B)
{
    if (B.rows != A.cols)
        CASTOR_ERROR("castor::mtimes", "Matrix dimensions must agree.");
    smatrix<T> C(A.rows, B.cols);
    tgemm(T(1), A, B, T(0), C);
    return C;
}

// Sparse times dense.
template <class T> matrix<T> mtimes(const smatrix<T>& A, const matrix<T>& B)
{
    if (B.rows != A.cols)
        CASTOR_ERROR("castor::mtimes", "Matrix dimensions must agree.");
    matrix<T> C(A.rows, B.cols, T(0));
    for (std::size_t e = 0; e < A.indices.size(); ++e) {
        const std::uint64_t r = A.indices[e] / A.cols, k = A.indices[e] % A.cols;
        const T v = A.values[e];
        for (std::uint64_t j = 0; j < B.cols; ++j)
            C(r, j) += B(k, j) * v;
    }
    return C;
}

// Dense times sparse.
template <class T> matrix<T> mtimes(const matrix<T>& A, const smatrix<T>& B)
{
    if (B.rows != A.cols)
        CASTOR_ERROR("castor::mtimes", "Matrix dimensions must agree.");
    matrix<T> C(A.rows, B.cols, T(0));
    for (std::size_t e = 0; e < B.indices.size(); ++e) {
        const std::uint64_t k = B.indices[e] / B.cols, c = B.indices[e] % B.cols;
        const T v = B.values[e];
        for (std::uint64_t j = 0; j < A.rows; ++j)
            C(j, c) += A(j, k) * v;
    }
    return C;
}

} // namespace castor
