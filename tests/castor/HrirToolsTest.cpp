/*
 * Checks loading, validation and lookup of head-related response datasets. SmallSet builds ten
 * directions with a full grid table and serializes them; tests alter the arrays or the bytes and
 * pass the result to readBytes, which loads it both from a stream and in place and demands that
 * the two agree. A good file ends with status 1 and each ear scaled to a peak of 0.9, a bad one
 * with status 0, empty arrays and a printed report. Remaining tests cover the permutation, the
 * shape checks and streams that cannot seek or that fail.
 */
#include "castor/binowriter.h"
#include "castor/hrirtools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using castor::matrix;
using Dataset = castor::hrirtools<float>;

// A small dataset on integer-degree directions, with a table that gives every
// cell its nearest direction (and every direction's own cell that direction).
struct SmallSet {
    // N directions with T samples per ear; T also fixes the length of the rows that scrambling
    // rearranges.
    static constexpr std::uint64_t N = 10, T = 6;
    matrix<float> azimut{1, N}, elevation{1, N}, left{N, T}, right{N, T};
    matrix<std::int32_t> table{1, castor::grid::cells};

    SmallSet()
    {
        // Pairs of azimuth and elevation in degrees. They are distinct whole degrees, so no two
        // directions compete for one grid cell.
        const float degs[N][2] = {{0, 0},     {90, 0},   {180, 0},   {270, 0}, {45, 30},
                                  {135, -30}, {225, 45}, {315, -40}, {10, 80}, {200, 60}};
        for (std::uint64_t i = 0; i < N; ++i) {
            azimut(i) = degs[i][0] * castor::grid::degree;
            elevation(i) = degs[i][1] * castor::grid::degree;
        }
        for (std::uint64_t i = 0; i < N; ++i)
            for (std::uint64_t j = 0; j < T; ++j) {
                // The two ears have clearly different peaks, so a reader that applied one common
                // scale to both would fail the comparison.
                left(i, j) = std::sin(float(i * T + j)) * 0.5f;  // peak below 0.5
                right(i, j) = std::cos(float(i * 7 + j)) * 3.0f; // peak near 3
            }
        for (std::uint64_t c = 0; c < castor::grid::cells; ++c) {
            // Undoes the cell formula: cell 32490 is row 90, column 90, which gives azimuth 90 and
            // elevation 0 degrees.
            const float a = float(c % 360) * castor::grid::degree;
            const float e = (float(c / 360) - 90.0f) * castor::grid::degree;
            // Lower than any cosine, so the first direction is always taken and the table entry is
            // always set. The strict comparison below keeps the lower index on a tie.
            double best = -2;
            for (std::uint64_t i = 0; i < N; ++i) {
                // Scalar product of two unit vectors, the cosine of the angle between them: the
                // largest product belongs to the nearest direction.
                const double dot = std::cos(a - azimut(i)) * std::cos(e) * std::cos(elevation(i)) +
                                   std::sin(e) * std::sin(elevation(i));
                if (dot > best)
                    best = dot, table(c) = std::int32_t(i);
            }
        }
        // Must run after the search: it guarantees that each direction's own cell names that
        // direction, whatever rounding did above, and checkdata rejects a table where this fails.
        for (std::uint64_t i = 0; i < N; ++i) {
            std::uint64_t c = 0;
            castor::sph2idx(azimut(i), elevation(i), c);
            table(c) = std::int32_t(i);
        }
    }

    // Serializes the present state of the arrays, so changes to the set have to be made before the
    // call. The flag selects scrambled or natural order for the stored responses.
    std::string bytes(bool scrambled = true) const
    {
        std::ostringstream out;
        castor::bino::writebin(out, 44100, azimut, elevation, left, right, table, scrambled);
        return out.str();
    }
};

struct ReadResult {
    Dataset set;
    std::string report;
};

// The report without the reader's line numbers.
std::string withoutLines(const std::string& report)
{
    // The two ways of reading may report the same failure from different source lines, so the
    // numbers are blanked before comparison.
    return std::regex_replace(report, std::regex("line [0-9]+"), "line");
}

// Read as a stream, and (checked against it) in place: the same status, report and
// responses.
ReadResult readBytes(const std::string& bytes)
{
    ReadResult r;
    castor::membuf buf(bytes.data(), bytes.size());
    std::istream in(&buf);
    testing::internal::CaptureStdout();
    r.set.readbin(in);
    // Capture has to end before the next one starts, because the test library allows one capture
    // of standard output at a time.
    r.report = testing::internal::GetCapturedStdout();

    Dataset inPlace;
    testing::internal::CaptureStdout();
    inPlace.readbinInPlace(bytes.data(), bytes.size());
    EXPECT_EQ(withoutLines(testing::internal::GetCapturedStdout()), withoutLines(r.report));
    EXPECT_EQ(inPlace.status, r.set.status);
    EXPECT_EQ(inPlace.permuted, r.set.permuted);
    // Reading in place fills neither response matrix; the samples are fetched row by row through
    // response().
    EXPECT_TRUE(inPlace.left.empty() && inPlace.right.empty());
    EXPECT_EQ(inPlace.responseRows(), r.set.left.rows);
    EXPECT_EQ(inPlace.responseCols(), r.set.left.cols);
    if (r.set.status == 1 && inPlace.status == 1) {
        std::vector<float> row(r.set.left.cols);
        for (int ear = 0; ear < 2; ++ear)
            for (std::uint64_t d = 0; d < r.set.left.rows; ++d) {
                inPlace.response(ear, d, row.data());
                const float* want = (ear == 0 ? r.set.left : r.set.right).row(d);
                // Exact equality is intended: both readers have to restore and scale each sample
                // with the same arithmetic.
                for (std::uint64_t j = 0; j < row.size(); ++j)
                    EXPECT_EQ(row[j], want[j]) << "ear " << ear << ", direction " << d << ", tap " << j;
            }
    }
    return r;
}

float peak(const matrix<float>& m) { return static_cast<float>(castor::max(castor::abs(m))); }

void expectScaledCopy(const matrix<float>& got, const matrix<float>& natural)
{
    // A failed assertion in a helper returns from the helper only, so the calling test goes on
    // with its next line.
    ASSERT_TRUE(got.sameshape(natural));
    // Computed in double and then narrowed, as exact comparison needs the very factor the reader
    // used. A peak of 3 gives 0.3.
    const float s = static_cast<float>(0.9 / double(peak(natural)));
    for (std::uint64_t k = 0; k < got.numel(); ++k)
        ASSERT_EQ(got(k), natural(k) * s) << k;
}

// Overwrites four bytes in the machine's own byte order; the offset must leave four bytes inside
// the string.
void writeInt(std::string& bytes, std::size_t offset, std::int32_t v) { std::memcpy(&bytes[offset], &v, 4); }

class SmallDataset : public testing::Test {
protected:
    SmallSet set;
    // Four 32-bit header fields take 16 bytes, and two float angles per direction take 80 more, so
    // the left ear starts at 96, the right ear at 336 and the table at 576. These offsets must
    // follow any change of the file layout.
    const std::uint64_t leftOffset = 16 + 8 * SmallSet::N;
    const std::uint64_t rightOffset = leftOffset + 4 * SmallSet::N * SmallSet::T;
    const std::uint64_t tableOffset = rightOffset + 4 * SmallSet::N * SmallSet::T;
};

TEST_F(SmallDataset, FileSizeFollowsTheLayout)
{
    // For this set: 576 bytes before the table, 4 * 65160 for the table and 4 for the trailing
    // word, 261220 in all.
    EXPECT_EQ(set.bytes().size(), castor::bino::fileSize(SmallSet::N, SmallSet::T, castor::grid::cells));
    // The shipped datasets' sizes come from the same formula.
    for (const auto& r : castor::bino::shippedRates)
        EXPECT_EQ(castor::bino::fileSize(8766, r.taps, 65160), r.bytes) << r.frequency;
}

TEST_F(SmallDataset, ScrambledFileIsRestoredAndScaled)
{
    const ReadResult r = readBytes(set.bytes(true));
    EXPECT_EQ(r.report, "");
    EXPECT_EQ(r.set.status, 1);
    // After loading, 0 says that the responses are back in natural order.
    EXPECT_EQ(r.set.permuted, 0u);
    EXPECT_EQ(r.set.frequency, 44100u);
    EXPECT_EQ(r.set.name, "unknown"); // readbin leaves the name alone
    EXPECT_FLOAT_EQ(peak(r.set.left), 0.9f);
    EXPECT_FLOAT_EQ(peak(r.set.right), 0.9f);
    expectScaledCopy(r.set.left, set.left);
    expectScaledCopy(r.set.right, set.right);
    EXPECT_EQ(r.set.azimut.values, set.azimut.values);
    EXPECT_EQ(r.set.table.values, set.table.values);
}

TEST_F(SmallDataset, NaturalOrderFileWithTrailingZeroIsKeptAsStored)
{
    const ReadResult r = readBytes(set.bytes(false));
    EXPECT_EQ(r.set.status, 1);
    EXPECT_EQ(r.set.permuted, 0u);
    // The responses were written in natural order, so a reader that restored them regardless would
    // shuffle them and fail here.
    expectScaledCopy(r.set.left, set.left);
}

TEST_F(SmallDataset, MissingTrailingWordSkipsTheRestoringStep)
{
    std::string bytes = set.bytes(true);
    // Cuts off the last word, which tells the reader whether to restore the order. The file still
    // loads, but its responses stay scrambled, so the expected values are a scrambled copy and
    // permuted is 0 all the same.
    bytes.resize(bytes.size() - 4);
    const ReadResult r = readBytes(bytes);
    EXPECT_EQ(r.set.status, 1);
    EXPECT_EQ(r.set.permuted, 0u);
    matrix<float> stored = set.left;
    castor::bino::scramble(stored);
    expectScaledCopy(r.set.left, stored);
}

TEST_F(SmallDataset, CryptoTogglesBetweenStoredAndNaturalOrder)
{
    Dataset d;
    d.left = set.left;
    d.right = set.right;
    d.crypto(); // permuted 0: apply the stored order
    EXPECT_EQ(d.permuted, 1u);
    matrix<float> stored = set.left;
    castor::bino::scramble(stored);
    EXPECT_EQ(d.left.values, stored.values);
    // Guards the test itself: if scrambling changed nothing for this shape, the toggling would
    // prove nothing.
    EXPECT_NE(d.left.values, set.left.values);
    d.crypto();
    EXPECT_EQ(d.permuted, 0u);
    EXPECT_EQ(d.left.values, set.left.values);
    EXPECT_EQ(d.right.values, set.right.values);
}

TEST_F(SmallDataset, TableSendingACellElsewhereFailsCheckFour)
{
    std::uint64_t cell = 0;
    castor::sph2idx(set.azimut(5), set.elevation(5), cell);
    // 6 is a valid direction, so the range check passes and only the comparison of table and
    // measured directions can object.
    set.table(cell) = 6;
    const ReadResult r = readBytes(set.bytes());
    EXPECT_EQ(r.set.status, 0);
    EXPECT_NE(r.report.find("with function 'castor::hrirtools::checkdata':\n"
                            "Corresponding table don't match to measures, please recompute data.\n\n"),
              std::string::npos)
        << r.report;
    // Finding the text at position 0 means that the report starts with it.
    EXPECT_EQ(r.report.rfind("\nError in ", 0), 0u);
    EXPECT_NE(r.report.find("castor/hrirtools.h at line "), std::string::npos);
}

TEST_F(SmallDataset, LookupsFollowTheTable)
{
    const ReadResult r = readBytes(set.bytes());
    ASSERT_EQ(r.set.status, 1);
    const matrix<std::int32_t> idx = r.set.findindex(set.azimut, set.elevation);
    for (std::uint64_t i = 0; i < SmallSet::N; ++i)
        EXPECT_EQ(idx(i), std::int32_t(i));
    // A direction between measures takes the nearest one.
    matrix<float> az(1, 1, 88.0f * castor::grid::degree), el(1, 1, 3.0f * castor::grid::degree);
    // 88 and 3 degrees fall into row 93, column 88, whose nearest entry is direction 1 at 90 and 0
    // degrees.
    const matrix<std::int32_t> near = r.set.findindex(az, el);
    EXPECT_EQ(near(0), 1);
    const auto [a, e] = r.set.getposition(near);
    // getposition returns the measured direction behind the index, not the one that was asked for.
    EXPECT_EQ(a(0), set.azimut(1));
    EXPECT_EQ(e(0), set.elevation(1));
    EXPECT_EQ(r.set.lookup(az(0), el(0)), 1);
    // The single lookup never throws here: both an angle without a cell and a dataset without a
    // table give -1.
    EXPECT_EQ(r.set.lookup(std::numeric_limits<float>::quiet_NaN(), 0.0f), -1);
    EXPECT_EQ(Dataset().lookup(0.0f, 0.0f), -1);
}

// Datasets that must be rejected with a report and left not loaded.
TEST_F(SmallDataset, DamagedStreamsAreRejected)
{
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    };
    std::vector<Case> cases;
    {
        SmallSet s;
        // An all-zero ear has a peak of 0, and scaling by 0.9 / peak would divide by zero.
        s.left = matrix<float>(SmallSet::N, SmallSet::T, 0.0f);
        cases.push_back({"silent left ear", s.bytes(), "Impulse responses must have a finite, non-zero peak."});
    }
    {
        SmallSet s;
        s.right = matrix<float>(SmallSet::N, SmallSet::T, 0.0f);
        cases.push_back({"silent right ear", s.bytes(), "Impulse responses must have a finite, non-zero peak."});
    }
    {
        SmallSet s;
        s.left(0, 0) = std::numeric_limits<float>::quiet_NaN();
        // bytes() has already copied the data, so the same set can be altered for the next case.
        // Natural order keeps the bad value the first sample of the file.
        cases.push_back({"NaN first sample", s.bytes(false), "Impulse responses must be finite numbers."});
        s.left(0, 0) = std::numeric_limits<float>::infinity();
        cases.push_back({"infinite peak", s.bytes(false), "Impulse responses must be finite numbers."});
    }
    {
        // A NaN after the first sample, which the peak's comparisons would pass over.
        SmallSet s;
        s.right(SmallSet::N - 1, SmallSet::T - 1) = std::numeric_limits<float>::quiet_NaN();
        cases.push_back({"NaN sample", s.bytes(false), "Impulse responses must be finite numbers."});
    }
    {
        std::string b = set.bytes();
        // Ten bytes into the right ear, in the middle of its third sample.
        b.resize(rightOffset + 10);
        cases.push_back({"ends inside the right ear", b, "The dataset stream ends inside its arrays."});
    }
    {
        std::string b = set.bytes();
        b.resize(tableOffset + 4 * 1000);
        cases.push_back({"ends inside the table", b, "The dataset stream ends inside its arrays."});
    }
    cases.push_back({"ends inside the header", set.bytes().substr(0, 10), "The dataset header is incomplete."});
    {
        std::string b = set.bytes();
        // Valid entries are 0 to 9, so 10 and -1 are the nearest values on either side of the
        // range.
        writeInt(b, tableOffset + 4 * 1234, std::int32_t(SmallSet::N));
        cases.push_back({"table entry N", b, "Grid table indices exceed the number of directions."});
        writeInt(b, tableOffset + 4 * 1234, -1);
        cases.push_back({"table entry -1", b, "Grid table indices exceed the number of directions."});
    }
    {
        SmallSet s;
        s.elevation(3) = std::numeric_limits<float>::quiet_NaN();
        cases.push_back({"NaN direction", s.bytes(), "Directions must be finite angles."});
    }
    {
        std::string b = set.bytes();
        // The header holds the rate at offset 0, then the numbers of directions, taps and cells at
        // 4, 8 and 12. Each case starts from a fresh copy, so one field at a time is wrong.
        writeInt(b, 4, 0);
        cases.push_back({"no directions", b, "Dataset sizes must be positive."});
        b = set.bytes();
        writeInt(b, 8, -5);
        cases.push_back({"negative taps", b, "Dataset sizes must be positive."});
        b = set.bytes();
        writeInt(b, 12, 65159);
        cases.push_back({"short grid", b, "Grid table must have 65160 cells."});
    }
    {
        // A header announcing about 2^31 x 2^31 samples over a few bytes must be
        // refused before anything is allocated for it.
        std::string b = set.bytes();
        writeInt(b, 4, 0x7fffffff);
        writeInt(b, 8, 0x7fffffff);
        cases.push_back({"hostile header", b, "The dataset stream ends inside its arrays."});
        // 2 * 2^30 samples of 4 bytes are 2^33 bytes per ear, which would wrap to 0 in 32 bits;
        // the size check has to calculate in a wider type.
        writeInt(b, 4, 2);
        writeInt(b, 8, 0x40000000);
        cases.push_back({"hostile taps", b, "The dataset stream ends inside its arrays."});
    }
    for (const Case& c : cases) {
        const ReadResult r = readBytes(c.bytes);
        EXPECT_EQ(r.set.status, 0) << c.what;
        // Including the end of the line before it makes sure that the message follows the function
        // name directly and is complete.
        EXPECT_NE(r.report.find(std::string("':\n") + c.message + "\n\n"), std::string::npos)
            << c.what << ": " << r.report;
        EXPECT_TRUE(r.set.left.empty() && r.set.table.empty()) << c.what;
    }
}

// Whatever a damaged stream holds, reading ends in a loaded or a rejected
// dataset and never raises.
TEST_F(SmallDataset, EveryTruncationAndHeaderCorruptionEndsCleanly)
{
    const std::string whole = set.bytes();
    // Long strides cover the body, and single bytes cover the end: 262 strides reach 261214, then
    // each length up to 261220 is tried. Loading succeeds from 261216 on, where the table is
    // complete and at most the trailing word is missing.
    for (std::size_t len = 0; len <= whole.size(); len += (len + 8 < whole.size() ? 997u : 1u)) {
        const ReadResult r = readBytes(whole.substr(0, len));
        EXPECT_EQ(r.set.status, len + 4 >= whole.size() ? 1 : 0) << len;
    }
    for (std::size_t byte = 0; byte < 16; ++byte)
        for (int bit = 0; bit < 8; ++bit) {
            std::string b = whole;
            // Flips one bit at a time. A count can also shrink this way, 10 directions becoming 8,
            // and then the stream is long enough, so running out of data cannot be what gives it
            // away.
            b[byte] = char(b[byte] ^ (1 << bit));
            const ReadResult r = readBytes(b);
            if (byte >= 4) { // the sample rate is not checked; every count is
                EXPECT_EQ(r.set.status, 0) << byte << ":" << bit;
            }
        }
}

// A stream buffer that cannot seek, as a pipe would be.
class PipeBuf : public std::streambuf {
public:
    // Reads from its own copy, so a temporary string may be passed. Seeking is not overridden, and
    // the base class answers it with failure.
    explicit PipeBuf(const std::string& s) : data_(s) { setg(data_.data(), data_.data(), data_.data() + data_.size()); }

private:
    std::string data_;
};

TEST_F(SmallDataset, StreamsThatCannotSeekAreCheckedTheSameWay)
{
    {
        PipeBuf buf(set.bytes());
        std::istream in(&buf);
        Dataset d(in);
        EXPECT_EQ(d.status, 1);
        // The constructor that takes a stream leaves the name empty, unlike the default
        // constructor with its "unknown".
        EXPECT_EQ(d.name, "");
        EXPECT_EQ(d.permuted, 0u);
        expectScaledCopy(d.left, set.left);
    }
    std::string b = set.bytes();
    // Without seeking, the remaining length cannot be asked for in advance, yet the huge count has
    // to end in the same report.
    writeInt(b, 8, 0x7fffffff);
    PipeBuf buf(b);
    std::istream in(&buf);
    testing::internal::CaptureStdout();
    Dataset d(in);
    const std::string report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(d.status, 0);
    EXPECT_NE(report.find("The dataset stream ends inside its arrays."), std::string::npos);
}

// A stream buffer that fails while delivering data.
class FailingBuf : public std::streambuf {
protected:
    int_type underflow() override { throw std::runtime_error("device lost"); }
};

TEST(Dataset, StreamThatRaisesLeavesItNotLoaded)
{
    FailingBuf buf;
    std::istream in(&buf);
    // Makes the stream pass the buffer's exception on instead of just setting a flag, so readbin
    // itself has to catch it and turn it into a report.
    in.exceptions(std::ios_base::badbit);
    testing::internal::CaptureStdout();
    Dataset d;
    EXPECT_NO_THROW(d.readbin(in));
    const std::string report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(d.status, 0);
    EXPECT_NE(report.find("with function 'castor::hrirtools::readbin':\ndevice lost\n\n"), std::string::npos) << report;
}

TEST(Dataset, DefaultIsEmptyAndUnknown)
{
    const Dataset d;
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.name, "unknown");
    EXPECT_EQ(d.frequency, 0u);
    EXPECT_TRUE(d.left.empty() && d.spectraLeft.empty());
}

TEST(Dataset, ShapeChecksReportInOrder)
{
    struct Case {
        std::uint64_t nAz, nEl, leftRows, nRight;
        const char* message;
    };
    const Case cases[] = {
        {3, 4, 3, 3, "Azimut and elevation dimensions must agree."},
        {3, 3, 3, 2, "Left and right HRTF dimensions must agree."},
        {3, 3, 4, 4, "Positions and HRTF dimensions must agree."},
    };
    // Each case satisfies the checks before its own: in the last one the angles agree and so do
    // the ears, but 4 responses face 3 positions. Called directly, checkdata throws, whereas
    // readbin reports and returns.
    for (const Case& c : cases) {
        Dataset d;
        d.azimut = matrix<float>(1, c.nAz);
        d.elevation = matrix<float>(1, c.nEl);
        d.left = matrix<float>(c.leftRows, 2);
        d.right = matrix<float>(c.nRight, 2);
        testing::internal::CaptureStdout();
        EXPECT_THROW(d.checkdata(), castor::error);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(c.message), std::string::npos) << c.message;
    }
}

TEST(Dataset, PermutationsAreBijections)
{
    for (std::uint64_t n : {1u, 2u, 3u, 4u, 6u, 128u, 140u, 256u, 279u, 558u, 8766u}) {
        const auto p = castor::bino::permutation(n);
        EXPECT_TRUE(castor::bino::isPermutation(p)) << n;
        // The index computed singly must match the whole table, since either may be used to
        // restore the order.
        for (std::uint64_t i = 0; i < n; ++i)
            ASSERT_EQ(castor::bino::permuteIndex(i, n), p[i]);
    }
    // A repeated entry and an entry equal to the length both disqualify a table.
    EXPECT_FALSE(castor::bino::isPermutation({0, 2, 2}));
    EXPECT_FALSE(castor::bino::isPermutation({0, 3, 1}));
}

TEST(MemoryStream, ReadingPastTheEndSetsEndOfFile)
{
    const char data[] = {1, 2, 3};
    castor::membuf buf(data, 3);
    std::istream in(&buf);
    char out[4] = {};
    // Asks for one byte more than there is: three are delivered and counted, and the stream then
    // reports its end.
    in.read(out, 4);
    EXPECT_EQ(in.gcount(), 3);
    EXPECT_TRUE(in.eof());
    EXPECT_EQ(out[2], 3);
}

} // namespace
