// castor: dense row-major matrices with element-wise operations, reductions,
// index functions and the float matrix product.
//
// Element (i, j) of a rows x cols matrix lives at linear index i * cols + j.
// A 1 x 1 matrix broadcasts against any other operand of the element-wise
// operations; an operation with an empty operand yields an empty result.
// Every failed check reports through castor::fatalerror (castor/error.h).
#pragma once

#include "castor/error.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace castor {

namespace detail {

template <class T> struct typeName {
    static constexpr const char* value = "T";
};
template <> struct typeName<float> {
    static constexpr const char* value = "float";
};
template <> struct typeName<double> {
    static constexpr const char* value = "double";
};
template <> struct typeName<std::int32_t> {
    static constexpr const char* value = "int";
};
template <> struct typeName<std::uint64_t> {
    static constexpr const char* value = "unsigned __int64";
};
template <> struct typeName<std::complex<float>> {
    static constexpr const char* value = "std::complex<float>";
};

template <class T> struct isComplex : std::false_type {
};
template <class T> struct isComplex<std::complex<T>> : std::true_type {
};

// Element conversion used by the converting constructor.
template <class To, class From> To convertElement(const From& v)
{
    if constexpr (std::is_same_v<To, std::uint64_t> && std::is_floating_point_v<From>) {
        // Truncation toward zero; values from 2^63 up stay unsigned. Values that
        // have no unsigned 64-bit image (NaN, negative, too large) become 0.
        if (!(v > -1.0) || !(v < 18446744073709551616.0))
            return 0;
        return static_cast<std::uint64_t>(v);
    } else if constexpr (isComplex<To>::value && !isComplex<From>::value) {
        using R = typename To::value_type;
        return To(static_cast<R>(v), R(0));
    } else {
        return static_cast<To>(v);
    }
}

// Strict ordering that keeps NaN after every number, so that sorting is always
// well defined.
template <class T> bool lessTotal(const T& a, const T& b)
{
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(a))
            return false;
        if (std::isnan(b))
            return true;
    }
    return a < b;
}

} // namespace detail

template <class T> class matrix {
public:
    using value_type = T;

    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::vector<T> values;

    matrix() = default;
    matrix(std::uint64_t m, std::uint64_t n, const T& fill = T()) : rows(m), cols(n), values(m * n, fill) {}
    matrix(const T& value) : rows(1), cols(1), values(1, value) {} // NOLINT: a 1 x 1 matrix

    template <class U, class = std::enable_if_t<!std::is_same_v<U, T>>>
    explicit matrix(const matrix<U>& other) : rows(other.rows), cols(other.cols)
    {
        values.reserve(other.values.size());
        for (const U& v : other.values)
            values.push_back(detail::convertElement<T>(v));
    }

    std::uint64_t numel() const noexcept { return rows * cols; }
    bool empty() const noexcept { return rows == 0 || cols == 0; }
    bool isscalar() const noexcept { return rows == 1 && cols == 1; }
    bool isvector() const noexcept { return rows == 1 || cols == 1; }
    bool sameshape(std::uint64_t m, std::uint64_t n) const noexcept { return rows == m && cols == n; }
    template <class U> bool sameshape(const matrix<U>& o) const noexcept { return rows == o.rows && cols == o.cols; }

    T* data() noexcept { return values.data(); }
    const T* data() const noexcept { return values.data(); }
    T* row(std::uint64_t i) noexcept { return values.data() + i * cols; }
    const T* row(std::uint64_t i) const noexcept { return values.data() + i * cols; }

    // Index reads are not tested: the callers keep indices inside.
    T& operator()(std::uint64_t k) noexcept { return values[k]; }
    const T& operator()(std::uint64_t k) const noexcept { return values[k]; }
    T& operator()(std::uint64_t i, std::uint64_t j) noexcept { return values[i * cols + j]; }
    const T& operator()(std::uint64_t i, std::uint64_t j) const noexcept { return values[i * cols + j]; }

    // Resizing keeps the element array when only its end moves (an empty matrix,
    // single rows, single columns or an unchanged column count); otherwise the
    // overlapping top-left block is copied into a new array filled with fill.
    void resize(std::uint64_t m, std::uint64_t n, const T& fill = T())
    {
        const bool linear = empty() || (rows == 1 && m == 1) || (cols == 1 && n == 1) || cols == n;
        if (linear) {
            values.resize(m * n, fill);
        } else {
            std::vector<T> next(m * n, fill);
            const std::uint64_t rr = std::min(rows, m), cc = std::min(cols, n);
            for (std::uint64_t i = 0; i < rr; ++i)
                std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(i * cols), cc,
                            next.begin() + static_cast<std::ptrdiff_t>(i * n));
            values.swap(next);
        }
        rows = m;
        cols = n;
    }

    // Scalar extraction: the only element of a 1 x 1 matrix.
    explicit operator T() const
    {
        if (!isscalar())
            CASTOR_ERROR(std::string("castor::matrix<") + detail::typeName<T>::value + ">::operator " +
                             detail::typeName<T>::value,
                         "Can't convert implicitly matrix to value because does not have a single element.");
        return values[0];
    }

    // Element-wise product in place by a 1 x 1 or an equal-shaped matrix.
    matrix& operator*=(const matrix& b)
    {
        if (b.isscalar()) {
            const T s = b.values[0];
            for (T& v : values)
                v *= s;
        } else if (sameshape(b)) {
            for (std::size_t k = 0; k < values.size(); ++k)
                values[k] *= b.values[k];
        } else {
            CASTOR_ERROR(std::string("castor::matrix<") + detail::typeName<T>::value + ">::operator *=",
                         "Matrix dimensions must agree.");
        }
        return *this;
    }
};

template <class T> matrix<T> zeros(std::uint64_t m, std::uint64_t n) { return matrix<T>(m, n, T(0)); }
template <class T> matrix<T> ones(std::uint64_t m, std::uint64_t n) { return matrix<T>(m, n, T(1)); }
template <class T> std::uint64_t numel(const matrix<T>& A) { return A.numel(); }
template <class T> bool isempty(const matrix<T>& A) { return A.empty(); }

// The broadcasting element-wise combination f(a, b) of two operands.
template <class R, class A, class B, class F>
matrix<R> broadcast(const matrix<A>& a, const matrix<B>& b, F f, const char* function)
{
    if (!a.isscalar() && !b.isscalar() && !(a.rows == b.rows && a.cols == b.cols))
        CASTOR_ERROR(function, "Matrix dimensions must agree.");
    if (a.empty() || b.empty())
        return matrix<R>();
    matrix<R> c(std::max(a.rows, b.rows), std::max(a.cols, b.cols));
    const std::size_t n = c.values.size();
    if (a.isscalar() && !(b.isscalar())) {
        for (std::size_t k = 0; k < n; ++k)
            c.values[k] = f(a.values[0], b.values[k]);
    } else if (b.isscalar()) {
        for (std::size_t k = 0; k < n; ++k)
            c.values[k] = f(a.values[k], b.values[0]);
    } else {
        for (std::size_t k = 0; k < n; ++k)
            c.values[k] = f(a.values[k], b.values[k]);
    }
    return c;
}

template <class T> matrix<T> operator+(const matrix<T>& a, const matrix<T>& b)
{
    return broadcast<T>(
        a, b, [](const T& x, const T& y) { return T(x + y); }, "castor::operator +");
}
template <class T> matrix<T> operator-(const matrix<T>& a, const matrix<T>& b)
{
    return broadcast<T>(
        a, b, [](const T& x, const T& y) { return T(x - y); }, "castor::operator -");
}
template <class T> matrix<T> operator*(const matrix<T>& a, const matrix<T>& b)
{
    return broadcast<T>(
        a, b, [](const T& x, const T& y) { return T(x * y); }, "castor::operator *");
}
template <class T> matrix<T> operator-(const matrix<T>& a)
{
    matrix<T> c = a;
    for (T& v : c.values)
        v = -v;
    return c;
}

// Minimum keeps A's element only where A < B, maximum only where A > B: ties and
// every comparison with a NaN yield B's element.
template <class T> matrix<double> minimum(const matrix<T>& a, const matrix<double>& b)
{
    return broadcast<double>(
        a, b, [](const T& x, double y) { return static_cast<double>(x) < y ? static_cast<double>(x) : y; },
        "castor::minimum");
}
template <class T> matrix<double> maximum(const matrix<T>& a, const matrix<double>& b)
{
    return broadcast<double>(
        a, b, [](const T& x, double y) { return static_cast<double>(x) > y ? static_cast<double>(x) : y; },
        "castor::maximum");
}

// The absolute value of every element (the sign bit cleared).
template <class T> matrix<T> abs(const matrix<T>& a)
{
    matrix<T> c = a;
    for (T& v : c.values)
        v = std::abs(v);
    return c;
}

// The sum of all elements, added in linear-index order.
template <class T> matrix<T> sum(const matrix<T>& a)
{
    T s = T(0);
    for (const T& v : a.values)
        s += v;
    return matrix<T>(s);
}

// The largest element: the first one, replaced by every later one that is
// strictly greater (a NaN first element stays, later NaNs are skipped).
template <class T> matrix<T> max(const matrix<T>& a)
{
    if (a.empty())
        CASTOR_ERROR("castor::max", "Matrix must not be empty.");
    T m = a.values[0];
    for (std::size_t k = 1; k < a.values.size(); ++k)
        if (a.values[k] > m)
            m = a.values[k];
    return matrix<T>(m);
}

// Norms of all elements: "1", "2" or "inf" (also "Inf", "INF").
template <class T> matrix<T> norm(const matrix<T>& a, std::string_view kind)
{
    if (kind == "1") {
        T s = T(0);
        for (const T& v : a.values)
            s += std::abs(v);
        return matrix<T>(s);
    }
    if (kind == "2") {
        double s = 0.0;
        for (const T& v : a.values)
            s += static_cast<double>(v) * static_cast<double>(v);
        return matrix<T>(static_cast<T>(std::sqrt(s)));
    }
    if (kind == "inf" || kind == "Inf" || kind == "INF") {
        if (a.empty())
            return matrix<T>(T(0));
        return max(abs(a));
    }
    CASTOR_ERROR("castor::norm", "The only norms available are 1, 2 and inf.");
}

// The norm as a plain value.
template <class T> T normvalue(const matrix<T>& a, std::string_view kind) { return static_cast<T>(norm(a, kind)); }

// The row first, first + 1, ..., last.
inline matrix<std::uint64_t> colon(std::uint64_t first, std::uint64_t last)
{
    if (last < first)
        return matrix<std::uint64_t>(1, 0);
    matrix<std::uint64_t> c(1, last - first + 1);
    std::iota(c.values.begin(), c.values.end(), first);
    return c;
}

// Linear indices of the elements in ascending order of value; stable.
template <class T> matrix<std::uint64_t> argsort(const matrix<T>& a)
{
    matrix<std::uint64_t> idx(a.rows, a.cols);
    std::iota(idx.values.begin(), idx.values.end(), std::uint64_t(0));
    std::stable_sort(idx.values.begin(), idx.values.end(),
                     [&a](std::uint64_t i, std::uint64_t j) { return detail::lessTotal(a.values[i], a.values[j]); });
    return idx;
}

// (ia, ic): for every distinct value the smallest linear index holding it, and
// for every element the position of its value among the distinct values.
inline std::tuple<matrix<std::uint64_t>, matrix<std::uint64_t>> argunique(const matrix<std::uint64_t>& a)
{
    std::vector<std::uint64_t> u = a.values;
    std::sort(u.begin(), u.end());
    u.erase(std::unique(u.begin(), u.end()), u.end());
    matrix<std::uint64_t> ia(1, u.size());
    matrix<std::uint64_t> ic(a.rows, a.cols);
    if (a.empty())
        return {ia, ic};
    const matrix<std::uint64_t> order = argsort(a);
    std::size_t i = 0;
    ia.values[0] = order.values[0];
    for (const std::uint64_t index : order.values) {
        const std::uint64_t v = a.values[index];
        if (v > u[i]) {
            ++i;
            ia.values[i] = index;
        } else if (v < u[i]) {
            CASTOR_ERROR("castor::argunique", "Unavailable case.");
        }
        ic.values[index] = i;
    }
    return {ia, ic};
}

// The elements of A at the linear indices I; the result has I's shape.
template <class T> matrix<T> get(const matrix<T>& a, const matrix<std::uint64_t>& I)
{
    matrix<T> c(I.rows, I.cols);
    const std::uint64_t n = a.numel();
    for (std::size_t k = 0; k < I.values.size(); ++k) {
        if (I.values[k] >= n)
            CASTOR_ERROR("castor::get", "Index exceeds array bounds.");
        c.values[k] = a.values[I.values[k]];
    }
    return c;
}

// The numel(I) x numel(J) block of A at rows I and columns J.
template <class T> matrix<T> get(const matrix<T>& a, const matrix<std::uint64_t>& I, const matrix<std::uint64_t>& J)
{
    if (!I.isvector() || !J.isvector())
        CASTOR_ERROR("castor::get", "Array indices must be vectors.");
    matrix<T> c(I.numel(), J.numel());
    for (std::uint64_t i = 0; i < I.numel(); ++i) {
        for (std::uint64_t j = 0; j < J.numel(); ++j) {
            if (I.values[i] >= a.rows || J.values[j] >= a.cols)
                CASTOR_ERROR("castor::get", "Index exceeds array bounds.");
            c(i, j) = a(I.values[i], J.values[j]);
        }
    }
    return c;
}

// C = alpha * A * B + beta * C in place.
template <class T> void tgemm(const T& alpha, const matrix<T>& A, const matrix<T>& B, const T& beta, matrix<T>& C)
{
    if (B.rows != A.cols || C.rows != A.rows || C.cols != B.cols)
        CASTOR_ERROR("castor::tgemm", "Matrix dimensions must agree.");
    for (std::uint64_t i = 0; i < C.rows; ++i) {
        for (std::uint64_t j = 0; j < C.cols; ++j) {
            T c = C(i, j) * beta;
            for (std::uint64_t k = 0; k < A.cols; ++k)
                c += (alpha * A(i, k)) * B(k, j);
            C(i, j) = c;
        }
    }
}

// The matrix product A * B.
template <class T> matrix<T> mtimes(const matrix<T>& A, const matrix<T>& B)
{
    matrix<T> C(A.rows, B.cols, T(0));
    tgemm(T(1), A, B, T(0), C);
    return C;
}

} // namespace castor
