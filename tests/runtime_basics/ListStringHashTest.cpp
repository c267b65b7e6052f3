/*
 * Pins exact behaviour of the small runtime building blocks: the string hash, the number list, the
 * growing string, the logger and the random seeding. Much of it concerns capacities and storage
 * addresses, since these show when a list or string reallocates and which old values survive. The
 * range report of the list depends on process-wide state and writes to standard output, so that
 * test runs in a child process that redirects its own output and reports back through its exit
 * code and standard error.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "runtime/RuntimeBasics.h"

using GRAPH::list;

TEST(MessageTagHash, KnownValues)
{
    EXPECT_EQ(GRAPH::hashString("Mode"), 0x35999b63u);
    EXPECT_EQ(GRAPH::hashString("setlatency"), 0xf0ec649cu);
    EXPECT_EQ(GRAPH::hashString("a"), 97u);
    // Each step multiplies by 65599 and adds the next byte, modulo 2^32: 97 * 65599 + 98 =
    // 6363201.
    EXPECT_EQ(GRAPH::hashString("ab"), 6363201u);
    EXPECT_EQ(GRAPH::hashString(""), 0u);
    // A byte 0xFF counts as -1.
    EXPECT_EQ(GRAPH::hashString("a\xff"), 97u * 65599u - 1u);
    EXPECT_EQ(GRAPH::hashString(std::string("Mode")), 0x35999b63u);
}

TEST(GraphList, AllocationGrowsInStepsOfEight)
{
    struct Case {
        std::uint64_t newLength, capacity;
    };
    // The capacity is (n / 8 + 1) * 8, so a length of exactly 8 gets 16 and at least one element
    // stays spare. Length 0 allocates nothing.
    for (Case c : {Case{1, 8}, Case{7, 8}, Case{8, 16}, Case{9, 16}, Case{16, 24}}) {
        list l;
        l.allocate(0, c.newLength, true);
        EXPECT_EQ(l.capacity(), c.capacity) << c.newLength;
    }
    list empty;
    empty.allocate(0, 0, true);
    EXPECT_EQ(empty.capacity(), 0u);
    EXPECT_EQ(empty.data(), nullptr);
}

TEST(GraphList, PushReallocatesEveryEightValues)
{
    list l;
    const double* last = nullptr;
    int reallocations = 0;
    for (int i = 0; i < 33; ++i) {
        l.push(i);
        if (l.data() != last) {
            ++reallocations;
            last = l.data();
        }
    }
    // Pushing reallocates only once the new length exceeds the capacity, so a list filled this way
    // can be full: 8 values in 8 places.
    EXPECT_EQ(reallocations, 5); // at lengths 1, 9, 17, 25, 33
    EXPECT_EQ(l.capacity(), 40u);
    for (int i = 0; i < 33; ++i)
        EXPECT_EQ(l[static_cast<std::uint64_t>(i)], i);
}

TEST(GraphList, ShrinkAndRegrowKeepsOldValues)
{
    list l{1.0, 2.0, 3.0};
    const double* storage = l.data();
    // Assigning to the length field resizes the list. Regrowing within the capacity does not
    // clear, so the old values reappear.
    l.length = 1;
    EXPECT_EQ(l.data(), storage); // nothing freed
    l.length = 3;
    EXPECT_EQ(l[1], 2.0);
    EXPECT_EQ(l[2], 3.0);
}

TEST(GraphList, CopyAndAssignment)
{
    list eight;
    for (int i = 0; i < 8; ++i)
        eight.push(i + 1);
    list copy(eight);
    // The copy is sized from the length, 8 giving 16, and not from the source's capacity of 8.
    EXPECT_EQ(copy.capacity(), 16u);
    EXPECT_NE(copy.data(), eight.data());
    EXPECT_EQ(copy[7], 8.0);

    list empty;
    list emptyCopy(empty);
    EXPECT_EQ(emptyCopy.capacity(), 0u);
    EXPECT_EQ(emptyCopy.data(), nullptr);

    list target{9.0};
    target = eight;
    EXPECT_EQ(target.size(), 8u);
    EXPECT_EQ(target[0], 1.0);
    target = target; // self-assignment: nothing
    EXPECT_EQ(target.size(), 8u);
    // The length field keeps pointing at its own list after copies.
    copy.length = 20;
    // 20 / 8 + 1 = 3 steps of eight. A length still tied to the source would have grown that list
    // instead.
    EXPECT_EQ(copy.capacity(), 24u);
    EXPECT_EQ(eight.capacity(), 8u);
}

TEST(GraphList, SpliceFrontAndConcat)
{
    list l{1, 2, 3, 4, 5};
    list front = l.spliceFront(3);
    ASSERT_EQ(front.size(), 3u);
    EXPECT_EQ(front.capacity(), 8u);
    EXPECT_EQ(front[2], 3.0);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], 4.0);
    EXPECT_EQ(l[1], 5.0);
    list none = l.spliceFront(0);
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(l.size(), 2u);
    // A count beyond the length is cut to what is there, here 2.
    list all = l.spliceFront(10);
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(l.size(), 0u);

    list a{1, 2};
    list b{3};
    list c = a.concat(b);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[2], 3.0);
}

// The range report is process-wide and printed once per run, so it is checked in
// a child process (re-executed, so it starts with the quiet flag clear).
namespace {
[[noreturn]] void overrunListInChild()
{
    // Flushed before descriptor 1 is redirected, so text already buffered does not end up in the
    // capture.
    std::fflush(stdout);
    std::FILE* capture = std::tmpfile();
    const int saved = dup(1);
    dup2(fileno(capture), 1);
    list l{1, 2, 3};
    const list& cl = l;
    const double first = cl[5];
    const double second = cl[5];
    // Index 7 is past the length of 3. Since the spare element is zeroed at each such access, the
    // 42 is lost and the read below gives 0.
    l[7] = 42.0; // lands in the spare element, which is zeroed first
    const double third = l[7];
    // The report may still sit in the stdio buffer; it must be written out before descriptor 1 is
    // restored, or the capture would miss it.
    std::fflush(stdout);
    dup2(saved, 1);
    std::rewind(capture);
    // Zero-filled and read one byte short, so the text stays terminated for the %s below.
    char buf[256] = {};
    const size_t n = std::fread(buf, 1, sizeof(buf) - 1, capture);
    // Four accesses were out of range, but the message may appear only once and the length must
    // stay 3.
    const bool ok = std::string(buf, n) == "list index out of range\n" && first == 0.0 && second == 0.0 &&
                    third == 0.0 && l.size() == 3 && GRAPH::listRangeReportSilenced();
    std::fprintf(stderr, ok ? "report-ok" : "report-bad:%s", buf);
    std::exit(ok ? 0 : 1);
}
} // namespace

TEST(GraphListDeathTest, OutOfRangeIsReportedOnceAndReadsZero)
{
    // The fast style would fork this process and inherit a quiet flag that an earlier test had
    // set.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(overrunListInChild(), ::testing::ExitedWithCode(0), "report-ok");
}

TEST(GraphString, GrowthRule)
{
    GRAPH::String twenty;
    twenty.append("01234567890123456789");
    // The capacity doubles from 16 until it is greater than the length, which leaves room for the
    // terminator.
    EXPECT_EQ(twenty.capacity(), 32u);
    EXPECT_EQ(twenty.len(), 20u);
    EXPECT_STREQ(twenty.c_str(), "01234567890123456789");

    GRAPH::String fifteen;
    fifteen.append("012345678901234");
    EXPECT_EQ(fifteen.capacity(), 16u);
    fifteen.append('x'); // needed 16 >= 16: doubles
    EXPECT_EQ(fifteen.capacity(), 32u);
    EXPECT_STREQ(fifteen.c_str(), "012345678901234x");

    GRAPH::String empty;
    EXPECT_STREQ(empty.c_str(), "");
    EXPECT_EQ(empty.capacity(), 0u);

    GRAPH::String self("abc");
    // The argument points into the string's own buffer, so growing must not lose that text before
    // it is copied.
    self.append(self.c_str()); // appending its own text
    EXPECT_STREQ(self.c_str(), "abcabc");
}

TEST(Logger, FormatsLevelAndText)
{
    GRAPH::LoggerImpl logger;
    testing::internal::CaptureStdout();
    logger.log(GRAPH::Warning, "x");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[WARNING]\tx\n\n");

    int seenLevel = -1;
    std::string seenText;
    // A callback replaces standard output and gets the bare text, without the level prefix or the
    // newlines.
    logger.setOutputCallback([&](GRAPH::LogLevel level, const char* text) {
        seenLevel = level;
        seenText = text;
    });
    testing::internal::CaptureStdout();
    logger.log(GRAPH::Error, "boom");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(seenLevel, 2);
    EXPECT_EQ(seenText, "boom");
}

TEST(RandomSeeding, ChainedSplitmix)
{
    // splitmix64 of 0 is the well-known 0xE220A8397B1DCDAF; the chain feeds each
    // output into the next step.
    GRAPH::RandomState s;
    GRAPH::seedRandomStateFrom(s, 0);
    EXPECT_EQ(s[0], 0xE220A8397B1DCDAFull);
    GRAPH::RandomState next;
    GRAPH::seedRandomStateFrom(next, s[0]);
    // Seeding from the first word must give the second word as its first output.
    EXPECT_EQ(next[0], s[1]);
    GRAPH::RandomState seeded{};
    GRAPH::seedRandomState(seeded);
    // The OR is zero only if all four words are.
    EXPECT_NE(seeded[0] | seeded[1] | seeded[2] | seeded[3], 0u);
}
