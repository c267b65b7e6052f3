#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "runtime/DataBuffers.h"
#include "runtime/ZeroedBlocks.h"

// Without the test allocator of the other runtime tests: it replaces malloc, and the C
// library's own statistics are read here.

namespace {

bool allZero(const char* p, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

#if defined(__GLIBC__)
// Whether the C library maps a block of this size on its own (below its threshold for
// mapping, it takes it from its heap).
bool mappedByTheCLibrary(std::size_t bytes)
{
    const std::size_t before = mallinfo2().hblks;
    void* volatile block = std::malloc(bytes); // (volatile: the pair is not optimised away)
    const bool mapped = mallinfo2().hblks > before;
    std::free(block);
    return mapped;
}
#endif

} // namespace

// The engine's large buffers (delay lines of half a megabyte, the preset recorders'
// storage) share the process with the host: they neither fill its heap nor move the C
// library's thresholds when freed (freeing a block the C library mapped raises its
// threshold for mapping to that block's size, and its threshold for trimming with it).
TEST(ZeroedBlocks, LargeBlocksLeaveTheHeapAndItsThresholdsAlone)
{
#if !defined(__GLIBC__)
    GTEST_SKIP() << "reads the GNU C library's statistics";
#else
    // A probe moves the threshold itself, to its own size: the one after is larger.
    if (!mappedByTheCLibrary(512 * 1024))
        GTEST_SKIP() << "the C library's threshold for mapping was moved before the test";
    const auto before = mallinfo2();
    {
        GRAPH::DataRef ref;
        ref.requestSizeInBytes(256 * 1024);
        ref.allocateIfNeeded();
        EXPECT_TRUE(allZero(ref.getData(), 0, 256 * 1024));
        std::memset(ref.getData(), 0x3c, 256 * 1024);
        ref.requestSizeInBytes(2 * 1024 * 1024); // grown: a new block, the old one freed
        ref.allocateIfNeeded();
        EXPECT_EQ(ref.getData()[256 * 1024 - 1], 0x3c);
        EXPECT_TRUE(allZero(ref.getData(), 256 * 1024, 2 * 1024 * 1024));

        std::vector<double, GRAPH::ZeroedBlockAllocator<double>> numbers(100000);
        EXPECT_TRUE(allZero(reinterpret_cast<const char*>(numbers.data()), 0, numbers.size() * sizeof(double)));

        const auto held = mallinfo2();
        EXPECT_EQ(held.hblks, before.hblks);
        EXPECT_LT(held.uordblks, before.uordblks + 64 * 1024);
        GRAPH::DataRef moved(std::move(ref));
        EXPECT_EQ(moved.getData()[0], 0x3c);
    }
    EXPECT_TRUE(mappedByTheCLibrary(1024 * 1024));
#endif
}

// Small blocks still come from the heap, zeroed, and go back to it.
TEST(ZeroedBlocks, SmallBlocksComeZeroedFromTheHeap)
{
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{4000}, GRAPH::mappedBlockMinimum - 1}) {
        char* block = GRAPH::allocateZeroedBlock(bytes);
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(allZero(block, 0, bytes));
        std::memset(block, 1, bytes);
        GRAPH::freeZeroedBlock(block, bytes);
    }
}
