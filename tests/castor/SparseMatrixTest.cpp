/*
 * Exercises the sparse matrix type, which keeps its entries as two parallel lists: ascending
 * linear indices, counted row after row, and their values. The tests compare these lists directly,
 * or expand them with full() where the dense picture is clearer. They go from construction and its
 * checks through element access and element-wise arithmetic to products with dense and sparse
 * partners. Construction and arithmetic are expected to leave no zero entries behind.
 */
#include "castor/smatrix.h"

#include "tests/castor/ReportCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using castor::matrix;
using castor::smatrix;
using castortest::expectReport;
using U = std::vector<std::uint64_t>;
using D = std::vector<double>;

// Builds a one-row index list; as in vals, the size is read before the vector is moved.
matrix<std::uint64_t> idx(U v)
{
    matrix<std::uint64_t> m(1, v.size());
    m.values = std::move(v);
    return m;
}
matrix<double> vals(D v)
{
    matrix<double> m(1, v.size());
    m.values = std::move(v);
    return m;
}

TEST(SparseMatrix, RepeatedIndicesAddUpAndZerosAreDropped)
{
    const smatrix<double> a(2, 2, idx({3, 0, 3}), vals({1, 2, 4}));
    // The entries come out sorted, and the two values given for index 3 add up to 1 + 4 = 5.
    EXPECT_EQ(a.indices, (U{0, 3}));
    EXPECT_EQ(a.values, (D{2, 5}));
    const smatrix<double> b(2, 2, idx({3, 0, 3}), vals({1, 2, -1}));
    // Here index 3 sums to 1 - 1 = 0, and zeros are removed after the adding, so the entry
    // vanishes.
    EXPECT_EQ(b.indices, (U{0}));
    EXPECT_EQ(b.values, (D{2}));
    const smatrix<double> c(2, 3, idx({1, 0, 1}), idx({2, 0, 2}), vals({1, 1, 1}));
    // Row 1, column 2 of a matrix with 3 columns is linear index 1 * 3 + 2 = 5.
    EXPECT_EQ(c.indices, (U{0, 5}));
    EXPECT_EQ(c.values, (D{1, 2}));
    // NaN is not equal to zero and therefore counts as an entry.
    const smatrix<double> nanKept(1, 2, idx({1}), vals({std::nan("")}));
    EXPECT_EQ(nanKept.nnz(), 1u);
}

TEST(SparseMatrix, ConstructionChecksReport)
{
    const std::string fn = "castor::smatrix<double>::smatrix";
    expectReport([] { smatrix<double>(2, 2, idx({4}), vals({1})); }, fn, "Index exceeds array bounds.");
    expectReport([] { smatrix<double>(2, 2, idx({1, 2}), vals({1})); }, fn, "Matrix dimensions must agree.");
    expectReport([] { smatrix<double>(2, 2, idx({2}), idx({0}), vals({1})); }, fn, "Index exceeds array bounds.");
    // Row 0, column 2 would give linear index 2, which is within range, so row and column must
    // each be checked on their own.
    expectReport([] { smatrix<double>(2, 2, idx({0}), idx({2}), vals({1})); }, fn, "Index exceeds array bounds.");
    expectReport([] { smatrix<double>(2, 2, idx({0, 1}), idx({0}), vals({1})); }, fn, "Matrix dimensions must agree.");

    smatrix<float> unsorted(2, 2, 2);
    // Writing the public lists directly bypasses the sorting done at construction; check() is what
    // detects the broken order.
    unsorted.indices = {3, 1};
    unsorted.values = {1, 1};
    expectReport([&] { unsorted.check(); }, "castor::smatrix<float>::check", "Sparse matrix indices are not sorted.");
    smatrix<double> outside(2, 2, 1);
    outside.indices = {4};
    outside.values = {1};
    expectReport([&] { outside.check(); }, "castor::smatrix<double>::check", "Index exceeds array bounds.");
}

TEST(SparseMatrix, WritableAccessInsertsReadAccessDoesNot)
{
    smatrix<double> a(2, 2);
    a(2) = 7;
    EXPECT_EQ(a.indices, (U{2}));
    EXPECT_EQ(a.values, (D{7}));
    // Reading an absent entry gives 0 and must leave the number of entries at one.
    EXPECT_EQ(a.at(1), 0.0);
    EXPECT_EQ(a.nnz(), 1u);
    // The access inserts a zero entry ahead of index 2, and the addition then raises it to 1.
    a(0) += 1;
    EXPECT_EQ(a.indices, (U{0, 2}));
    expectReport([&] { a(4) = 1; }, "castor::smatrix<double>::operator ()", "Index exceeds array bounds.");
    expectReport([&] { a(0, 2) = 1; }, "castor::smatrix<double>::operator ()", "Indices exceed array bounds.");
}

TEST(SparseMatrix, ElementWiseArithmetic)
{
    smatrix<double> a(2, 2);
    a += smatrix<double>::scalar(1);
    // Adding a scalar reaches absent entries too, so an empty matrix becomes full.
    EXPECT_EQ(a.indices, (U{0, 1, 2, 3}));
    EXPECT_EQ(a.values, (D{1, 1, 1, 1}));
    smatrix<double> empty(2, 2);
    empty += smatrix<double>(1, 1);
    // A 1 by 1 matrix without entries acts as the scalar 0 and adds nothing.
    EXPECT_EQ(empty.nnz(), 0u);

    smatrix<double> b(2, 2, idx({1, 3}), vals({2, 1}));
    a -= b; // (1, -1, 1, 0)
    EXPECT_EQ(a.indices, (U{0, 1, 2}));
    EXPECT_EQ(a.values, (D{1, -1, 1}));
    a *= b; // only index 1 survives: -2
    EXPECT_EQ(a.indices, (U{1}));
    EXPECT_EQ(a.values, (D{-2}));
    a *= smatrix<double>::scalar(0);
    EXPECT_EQ(a.nnz(), 0u);

    const smatrix<double> n = -b;
    EXPECT_EQ(n.values, (D{-2, -1}));
    const smatrix<double> d = smatrix<double>::scalar(3) - b; // 3 - b everywhere
    EXPECT_EQ(d.full().values, (D{3, 1, 3, 2}));
    const smatrix<double> e = b - b;
    EXPECT_EQ(e.nnz(), 0u);

    smatrix<double> wrong(3, 1);
    // Each operator works on a fresh x, and its name must appear in the report.
    for (const char* op : {"operator +=", "operator -=", "operator *="}) {
        expectReport(
            [&] {
                smatrix<double> x(2, 2);
                const std::string o = op;
                if (o == "operator +=")
                    x += wrong;
                else if (o == "operator -=")
                    x -= wrong;
                else
                    x *= wrong;
            },
            std::string("castor::smatrix<double>::") + op, "Matrix dimensions must agree.");
    }
}

TEST(SparseMatrix, ProductsWithIdentityAndPermutations)
{
    matrix<double> m32(3, 2), m23(2, 3);
    for (std::uint64_t k = 0; k < 6; ++k)
        m32(k) = m23(k) = double(k + 1);
    EXPECT_EQ(castor::mtimes(castor::speye(3), m32).values, m32.values);
    EXPECT_EQ(castor::mtimes(m23, castor::speye(3)).values, m23.values);
    EXPECT_EQ(castor::speye(2, 3).full().values, (D{1, 0, 0, 0, 1, 0}));

    // A row permutation and its transpose restore the matrix; float products too.
    const smatrix<double> p(3, 3, idx({0, 1, 2}), idx({2, 0, 1}), vals({1, 1, 1}));
    // Swapping the row and column lists gives the transpose; its linear indices arrive as 6, 1, 5,
    // and construction sorts them.
    const smatrix<double> pt(3, 3, idx({2, 0, 1}), idx({0, 1, 2}), vals({1, 1, 1}));
    const matrix<double> permuted = castor::mtimes(p, m32);
    // Row 0 of p has its one in column 2, so the last row (5, 6) comes first, followed by the
    // first and second.
    EXPECT_EQ(permuted.values, (D{5, 6, 1, 2, 3, 4}));
    EXPECT_EQ(castor::mtimes(pt, permuted).values, m32.values);
    const smatrix<float> pf(p);
    const matrix<float> f = castor::mtimes(pf, matrix<float>(m32));
    EXPECT_EQ(f(0, 0), 5.0f);

    const smatrix<double> pp = castor::mtimes(p, pt);
    EXPECT_EQ(pp.full().values, castor::speye(3).full().values);
    smatrix<double> c = castor::speye(3);
    castor::tgemm(2.0, p, pt, 1.0, c); // 2 I + I
    // Only the three diagonal entries may remain, each 2 * 1 + 1 = 3.
    EXPECT_EQ(c.values, (D{3, 3, 3}));

    expectReport([&] { castor::mtimes(p, m23); }, "castor::mtimes", "Matrix dimensions must agree.");
    expectReport([&] { castor::mtimes(m32, p); }, "castor::mtimes", "Matrix dimensions must agree.");
    expectReport([&] { castor::mtimes(p, castor::speye(2)); }, "castor::mtimes", "Matrix dimensions must agree.");
    smatrix<double> small(2, 2);
    // The target must already have the 3 by 3 shape of the product, even though factor 0 discards
    // its contents.
    expectReport([&] { castor::tgemm(1.0, p, pt, 0.0, small); }, "castor::tgemm", "Matrix dimensions must agree.");
}

} // namespace
