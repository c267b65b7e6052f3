/*
 * Exercises the dense matrix type and its free functions: element-wise arithmetic, reductions,
 * sorting and indexing, products, resizing and conversions. Elements lie row after row in the
 * public values vector, so expected results are written as flat lists and compared directly.
 * Operations that must fail mostly go through expectReport, which captures stdout and compares the
 * function name, the message and the printed text. Each test builds its own matrices, so the order
 * in which the tests run does not matter.
 */
#include "castor/matrix.h"

#include "tests/castor/ReportCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using castor::matrix;
using castortest::expectReport;
using F = std::vector<float>;
using U = std::vector<std::uint64_t>;

// The matrix is sized from v before v is moved away, so cols and the length of values agree.
template <class T> matrix<T> row(std::vector<T> v)
{
    matrix<T> m(1, v.size());
    m.values = std::move(v);
    return m;
}

TEST(Matrix, BroadcastingShapes)
{
    // The one-argument form gives a single element, which stretches to the shape of the other
    // operand on either side.
    const matrix<float> s(2.0f), a(3, 4, 1.0f);
    for (const matrix<float>& r : {s + a, a + s, a * s, s - a}) {
        EXPECT_EQ(r.rows, 3u);
        EXPECT_EQ(r.cols, 4u);
    }
    EXPECT_EQ((s - a)(0), 1.0f);
    // Operand order must survive the stretching: 2 - 1 is 1, but 1 - 2 is -1.
    EXPECT_EQ((a - s)(0), -1.0f);
    EXPECT_EQ((a * a + a)(5), 2.0f);
    const matrix<float> e(0, 3);
    // A single element combined with an empty matrix gives 0 by 0, so the 3 columns of e are not
    // carried over.
    EXPECT_TRUE((e + s).empty());
    EXPECT_EQ((s * e).rows, 0u);
    EXPECT_EQ((s * e).cols, 0u);

    const std::string msg = "Matrix dimensions must agree.";
    // Both operands hold six elements, so comparing element counts would not be enough; the shapes
    // themselves must differ to trigger the report.
    expectReport([] { matrix<float>(2, 3) + matrix<float>(3, 2); }, "castor::operator +", msg);
    expectReport([] { matrix<float>(2, 3) - matrix<float>(3, 2); }, "castor::operator -", msg);
    expectReport([] { matrix<float>(2, 3) * matrix<float>(3, 2); }, "castor::operator *", msg);
}

TEST(Matrix, ErrorReportLayout)
{
    const std::string report = castor::errorreport("/x/castor/matrix.h", 12, "castor::norm", "Bad.");
    EXPECT_EQ(report, "\nError in /x/castor/matrix.h at line 12 with function 'castor::norm':\nBad.\n\n");
    // The text is matched against literals here, because expectReport builds its expected text
    // with errorreport itself and would follow a change of layout.
    testing::internal::CaptureStdout();
    try {
        castor::norm(matrix<float>(1.0f), "max");
        ADD_FAILURE() << "no report";
    } catch (const castor::error& e) {
        EXPECT_NE(e.header().find("castor/matrix.h"), std::string::npos);
        EXPECT_GT(e.line(), 0);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // With start position 0, rfind can only match at the very beginning, so this is a prefix test.
    EXPECT_EQ(out.rfind("\nError in ", 0), 0u);
    EXPECT_NE(out.find("castor/matrix.h at line "), std::string::npos);
    EXPECT_NE(out.find(" with function 'castor::norm':\nThe only norms available are 1, 2 and inf.\n\n"),
              std::string::npos);
}

TEST(Matrix, InPlaceProduct)
{
    matrix<float> a(2, 2, 3.0f);
    a *= matrix<float>(2.0f);
    EXPECT_EQ(a(3), 6.0f);
    a *= matrix<float>(2, 2, 0.5f);
    EXPECT_EQ(a(0), 3.0f);
    expectReport([&] { a *= matrix<float>(1, 2); },
                 "castor::matrix<float>::operator *=", "Matrix dimensions must agree.");
    // The failed product must leave a at 3, which means the shapes have to be checked before an
    // element is written.
    EXPECT_EQ(a(0), 3.0f);
}

TEST(Matrix, MinimumAndMaximumPreferTheRightOperand)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Comparisons with NaN are false, and the right operand is then the result: a NaN on the right
    // comes through, one on the left is replaced by 1.
    EXPECT_TRUE(std::isnan(static_cast<double>(castor::minimum(matrix<double>(1.0), matrix<double>(nan)))));
    EXPECT_EQ(static_cast<double>(castor::minimum(matrix<double>(nan), matrix<double>(1.0))), 1.0);
    EXPECT_TRUE(std::isnan(static_cast<double>(castor::maximum(matrix<double>(1.0), matrix<double>(nan)))));
    EXPECT_EQ(static_cast<double>(castor::maximum(matrix<double>(nan), matrix<double>(1.0))), 1.0);
    // Float left operand against a double bound, as the renderer clamps elevations.
    const matrix<double> clamped =
        castor::maximum(castor::minimum(row<float>({2.0f, -3.0f, 0.5f}), matrix<double>(1.5)), matrix<double>(-1.5));
    // 2 is cut to 1.5, -3 is raised to -1.5 and 0.5 passes through; these results are exact in
    // float and double, so equality is a fair test.
    EXPECT_EQ(clamped.values, (std::vector<double>{1.5, -1.5, 0.5}));
    expectReport([] { castor::minimum(matrix<float>(1, 2), matrix<double>(2, 1)); }, "castor::minimum",
                 "Matrix dimensions must agree.");
    expectReport([] { castor::maximum(matrix<double>(1, 2), matrix<double>(2, 1)); }, "castor::maximum",
                 "Matrix dimensions must agree.");
}

TEST(Matrix, Reductions)
{
    const matrix<float> v = row<float>({3.0f, -4.0f});
    // For (3, -4) the norms are 3 + 4 = 7, the root of 9 + 16 = 5, and the largest magnitude 4.
    EXPECT_EQ(castor::normvalue(v, "1"), 7.0f);
    EXPECT_EQ(castor::normvalue(v, "2"), 5.0f);
    for (const char* k : {"inf", "Inf", "INF"})
        EXPECT_EQ(castor::normvalue(v, k), 4.0f);
    expectReport([&] { castor::norm(v, "max"); }, "castor::norm", "The only norms available are 1, 2 and inf.");
    EXPECT_EQ(static_cast<float>(castor::sum(v)), -1.0f);
    EXPECT_EQ(static_cast<float>(castor::norm(row<float>({-0.0f}), "inf")), 0.0f);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A NaN in a later position never wins, but one in first place stays the result, since no
    // comparison against it succeeds.
    EXPECT_EQ(static_cast<float>(castor::max(row<float>({1.0f, nan, 3.0f}))), 3.0f);
    EXPECT_TRUE(std::isnan(static_cast<float>(castor::max(row<float>({nan, 5.0f})))));
    expectReport([] { castor::max(matrix<float>(0, 0)); }, "castor::max", "Matrix must not be empty.");
}

TEST(Matrix, ScalarExtractionNeedsOneElement)
{
    const std::string msg = "Can't convert implicitly matrix to value because does not have a single element.";
    expectReport([] { (void)static_cast<float>(matrix<float>(1, 2)); }, "castor::matrix<float>::operator float", msg);
    // No element at all is refused just like two elements.
    expectReport([] { (void)static_cast<double>(matrix<double>(0, 0)); }, "castor::matrix<double>::operator double",
                 msg);
    expectReport([] { (void)static_cast<std::uint64_t>(matrix<std::uint64_t>(2, 1)); },
                 "castor::matrix<unsigned __int64>::operator unsigned __int64", msg);
}

TEST(Matrix, IndexFunctions)
{
    EXPECT_EQ(castor::colon(0, 4).values, (U{0, 1, 2, 3, 4}));
    const matrix<std::uint64_t> a = row<std::uint64_t>({5, 1, 5, 0});
    // Equal values keep their original order: 0 is at 3, 1 at 1, and the two fives at 0 and 2.
    EXPECT_EQ(castor::argsort(a).values, (U{3, 1, 0, 2}));
    const auto [ia, ic] = castor::argunique(a);
    // The first list holds the first position of each distinct value in ascending order; the
    // second gives each element its place in that list, so 5, 1, 5, 0 become 2, 1, 2, 0.
    EXPECT_EQ(ia.values, (U{3, 1, 0}));
    EXPECT_EQ(ic.values, (U{2, 1, 2, 0}));
    EXPECT_EQ(ic.cols, 4u);
    // NaN sorts last instead of breaking the ordering.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(castor::argsort(row<float>({nan, 2.0f, 1.0f})).values, (U{2, 1, 0}));

    matrix<float> m(2, 3);
    for (std::uint64_t k = 0; k < 6; ++k)
        m(k) = float(k);
    EXPECT_EQ(castor::get(m, row<std::uint64_t>({5, 0})).values, (F{5, 0}));
    // An empty list of linear indices selects nothing, while in the row and column form below it
    // is an error.
    EXPECT_TRUE(castor::get(m, matrix<std::uint64_t>()).empty());
    const matrix<float> block = castor::get(m, row<std::uint64_t>({1, 0}), row<std::uint64_t>({2, 1}));
    // Rows and columns come out in the order asked for: with m as (0 1 2; 3 4 5), row 1 gives 5, 4
    // and row 0 gives 2, 1.
    EXPECT_EQ(block.values, (F{5, 4, 2, 1}));
    expectReport([&] { castor::get(m, matrix<std::uint64_t>(), row<std::uint64_t>({0})); }, "castor::get",
                 "Array indices must be vectors.");
    expectReport([&] { castor::get(m, row<std::uint64_t>({6})); }, "castor::get", "Index exceeds array bounds.");
}

TEST(Matrix, ProductAccumulates)
{
    matrix<float> a(2, 3), b(3, 2);
    for (std::uint64_t k = 0; k < 6; ++k)
        a(k) = b(k) = float(k + 1);
    const matrix<float> p = castor::mtimes(a, b);
    // The first element is 1*1 + 2*3 + 3*5 = 22.
    EXPECT_EQ(p.values, (F{22, 28, 49, 64}));
    matrix<float> c = p;
    // The last factor scales the old contents of c, so 22 is added to 22.
    castor::tgemm(1.0f, a, b, 1.0f, c);
    EXPECT_EQ(c.values, (F{44, 56, 98, 128}));
    // With factor 0 the old contents drop out: 2 * 22 is 44 again, where keeping them would give
    // 88.
    castor::tgemm(2.0f, a, b, 0.0f, c);
    EXPECT_EQ(c.values, (F{44, 56, 98, 128}));
    expectReport([&] { castor::tgemm(1.0f, a, a, 0.0f, c); }, "castor::tgemm", "Matrix dimensions must agree.");
}

TEST(Matrix, ResizeAndConversions)
{
    matrix<float> m(2, 3);
    for (std::uint64_t k = 0; k < 6; ++k)
        m(k) = float(k + 1);
    m.resize(3, 2, 0.0f);
    // Elements keep their row and column, not their flat position: the third column (3 and 6) is
    // dropped and a row of the fill value is added.
    EXPECT_EQ(m.values, (F{1, 2, 4, 5, 0, 0}));
    matrix<float> r = row<float>({1, 2, 3, 4});
    r.resize(1, 6, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(r.cols, 6u);
    EXPECT_TRUE(std::isnan(r(4)) && std::isnan(r(5)));
    matrix<float> same(2, 2, 1.0f);
    same.resize(3, 2, 7.0f); // unchanged column count: rows appended
    EXPECT_EQ(same.values, (F{1, 1, 1, 1, 7, 7}));

    // The last value is 2^63, one more than a signed 64-bit integer can hold, so the unsigned
    // conversion must not pass through a signed one.
    const matrix<double> d = row<double>({1.9, -2.5, 9223372036854775808.0});
    EXPECT_EQ(matrix<float>(d).values, (F{1.9f, -2.5f, 9223372036854775808.0f}));
    const matrix<std::uint64_t> u(d);
    // Conversion to an integer cuts the fraction off, so 1.9 becomes 1.
    EXPECT_EQ(u(0), 1u);
    EXPECT_EQ(u(2), 9223372036854775808ull);
    const matrix<std::complex<float>> c(d);
    EXPECT_EQ(c(1), std::complex<float>(-2.5f, 0.0f));
    // A tuple of double matrices converts element by element through the matrix conversion.
    const std::tuple<matrix<float>, matrix<float>, matrix<float>> t(std::make_tuple(d, d, d));
    EXPECT_EQ(std::get<2>(t).values, matrix<float>(d).values);
}

} // namespace
