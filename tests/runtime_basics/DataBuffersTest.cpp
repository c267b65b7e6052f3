/*
 * Exercises raw memory references and the typed views laid over them. A view changes the size and
 * type of the DataRef it was built on, so the tests resize through the view and then inspect the
 * bytes through the reference. They also follow ownership of the memory through moves and
 * borrowing, and the reference count that keeps a view alive.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "runtime/DataBuffers.h"

using GRAPH::DataRef;
using GRAPH::DataType;
using GRAPH::Float64Buffer;
using GRAPH::Float64BufferRef;

namespace {
// Checks the half-open byte range from..to, so adjoining ranges can share a bound.
bool allZero(const char* p, std::uint64_t from, std::uint64_t to)
{
    for (std::uint64_t i = from; i < to; ++i)
        if (p[i] != 0)
            return false;
    return true;
}
} // namespace

TEST(DataBuffers, UntypedReferenceBecomesFloat64Buffer)
{
    DataRef ref;
    Float64BufferRef buf(new Float64Buffer(ref));
    EXPECT_EQ(buf->getChannels(), 0u);
    EXPECT_EQ(buf->getSize(), 0u);
    EXPECT_EQ(ref.getType().type, DataType::Float64AudioBuffer);
    EXPECT_DOUBLE_EQ(ref.getType().samplerate, 44100.0);
}

TEST(DataBuffers, RequestSizeGrowsKeepsAndNeverShrinks)
{
    DataRef ref;
    Float64BufferRef buf(new Float64Buffer(ref));
    buf->setChannels(2);
    buf->requestSize(100);
    // Sizes are per channel: 2 channels * 100 samples * 8 bytes = 1600.
    EXPECT_EQ(ref.getSizeInBytes(), 1600u);
    EXPECT_EQ(buf->getSize(), 100u);
    buf->setSample(1, 99, 0.5);
    const double* before = reinterpret_cast<const double*>(ref.getData());
    EXPECT_EQ(before[199], 0.5);

    buf->requestSize(150);
    EXPECT_EQ(ref.getSizeInBytes(), 2400u);
    EXPECT_EQ(buf->getSize(), 150u);
    EXPECT_EQ(buf->getSample(1, 99), 0.5);
    // Samples are interleaved: channel 1, sample 99 sits at index 99 * 2 + 1 = 199 whatever the
    // length. Growing therefore only has to keep the old bytes and zero the 800 new ones.
    EXPECT_TRUE(allZero(ref.getData(), 1600, 2400));

    char* storage = ref.getData();
    buf->requestSize(100);
    EXPECT_EQ(ref.getData(), storage);
    // A shrink changes only the size in use; the block keeps the capacity of its largest request.
    EXPECT_EQ(ref.getAllocatedSizeInBytes(), 2400u);
    EXPECT_EQ(ref.getSizeInBytes(), 1600u);
    // Growing within the capacity zeroes what the shrink left behind.
    buf->setSample(0, 99, 1.0);
    std::memset(storage + 1600, 0x7f, 800);
    buf->requestSize(150);
    EXPECT_TRUE(allZero(ref.getData(), 1600, 2400));
}

TEST(DataBuffers, SetChannelsReallocatesZeroed)
{
    DataRef ref;
    Float64BufferRef buf(new Float64Buffer(ref));
    buf->setChannels(2);
    buf->requestSize(100);
    buf->setSample(0, 0, 3.0);
    // Changing the channel count keeps the length but discards the samples, so the 3.0 written
    // above is gone. Set the channels before filling a buffer.
    buf->setChannels(4);
    EXPECT_EQ(ref.getSizeInBytes(), 3200u);
    EXPECT_EQ(buf->getSize(), 100u);
    EXPECT_EQ(buf->getChannels(), 4u);
    EXPECT_TRUE(allZero(ref.getData(), 0, 3200));
    // Out-of-range access reads 0 and drops writes.
    buf->setSample(4, 0, 1.0);
    buf->setSample(0, 100, 1.0);
    EXPECT_EQ(buf->getSample(4, 0), 0.0);
}

TEST(DataBuffers, MoveAndBorrowedMemory)
{
    DataRef a;
    a.setName("delaytilde_27_del_bufferobj");
    a.setTag("buffer~");
    a.setIndex(3);
    a.requestSizeInBytes(64);
    a.allocateIfNeeded();
    char* mem = a.getData();
    a = std::move(a); // onto itself: nothing changes
    EXPECT_EQ(a.getData(), mem);
    EXPECT_EQ(a.getIndex(), 3);

    DataRef b;
    // The move hands over block, name and ownership, and resets the source to an empty reference
    // with index -1.
    b = std::move(a);
    EXPECT_EQ(b.getData(), mem);
    EXPECT_TRUE(b.ownsData());
    EXPECT_STREQ(b.getName(), "delaytilde_27_del_bufferobj");
    EXPECT_EQ(a.getData(), nullptr);
    EXPECT_EQ(a.getName(), nullptr);
    EXPECT_EQ(a.getSizeInBytes(), 0u);
    EXPECT_EQ(a.getIndex(), -1);
    EXPECT_FALSE(a.ownsData());

    // Borrowed memory never counts as owned capacity and is never freed here.
    static char borrowed[128];
    std::memset(borrowed, 0x55, sizeof(borrowed));
    b.setBorrowedData(borrowed, sizeof(borrowed));
    EXPECT_FALSE(b.ownsData());
    // 32 bytes would fit into the 128 borrowed ones, yet a new zeroed block is allocated because
    // borrowed memory is not capacity.
    b.requestSizeInBytes(32);
    b.allocateIfNeeded();
    EXPECT_NE(b.getData(), borrowed);
    EXPECT_TRUE(b.ownsData());
    EXPECT_TRUE(allZero(b.getData(), 0, 32));
    EXPECT_EQ(borrowed[0], 0x55);
}

TEST(DataBuffers, ViewReferenceCounting)
{
    DataRef r1, r2;
    Float64BufferRef a(new Float64Buffer(r1));
    Float64BufferRef b(new Float64Buffer(r2));
    EXPECT_EQ(a->_refCount, 1);
    // The count must not touch zero on the way, or the buffer would be deleted while still
    // referenced.
    a = a;
    EXPECT_EQ(a->_refCount, 1);
    Float64BufferRef c(a);
    EXPECT_EQ(a->_refCount, 2);
    c = b; // the last-but-one reference to a's buffer moves on
    EXPECT_EQ(a->_refCount, 1);
    EXPECT_EQ(b->_refCount, 2);

    // A plain view has no channel factor: 10 doubles take 80 bytes.
    GRAPH::DataView<double, DataRef> flat(r1);
    flat.requestSize(10);
    EXPECT_EQ(r1.getSizeInBytes(), 80u);
    EXPECT_EQ(flat.getSize(), 10u);
}

TEST(DataBuffers, OverflowingRequestIsRefused)
{
    DataRef ref;
    Float64BufferRef buf(new Float64Buffer(ref));
    buf->setChannels(4);
    // The count times 8 bytes still fits into 64 bits; the factor of 4 channels is what overflows.
    // The refusal leaves the size at 0.
    EXPECT_THROW(buf->requestSize(~std::uint64_t(0) / 8), std::bad_alloc);
    EXPECT_EQ(buf->getSize(), 0u);
}
