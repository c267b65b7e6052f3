// Blocks the raw host processes on the calling thread: an offline render with
// automation points, and the cost of blocks back to back.
#include "tests/hosts/RawHostBlocks.h"

#include <algorithm>

#include "tests/support/AllocCounter.h"

namespace qvltest {

// Returns two channels as long as input[0]. The last block may be short: 1000 frames in blocks of
// 512 run as 512 and 488.
std::vector<std::vector<float>> RawHost::render(const std::vector<std::vector<float>>& input, int blockSize,
                                                const std::vector<Point>& points)
{
    const std::size_t frames = input.empty() ? 0 : input[0].size();
    std::vector<std::vector<float>> output(2, std::vector<float>(frames, 0.0f));
    Blocks b(channels, blockSize, rate);
    b.context.state = Vst::ProcessContext::kPlaying;
    b.data.processMode = offline ? Vst::kOffline : Vst::kRealtime;
    qvlhost::ParamChanges changes;
    lastRenderHeapCalls = 0;
    for (std::size_t pos = 0; pos < frames; pos += static_cast<std::size_t>(blockSize)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(blockSize), frames - pos));
        // Channels lie one after another, blockSize apart even in a short block: with 512, frame 5
        // of channel 1 is at 517. Channels the input lacks are filled with silence.
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < n; ++i)
                b.in[static_cast<std::size_t>(c * blockSize + i)] =
                    static_cast<std::size_t>(c) < input.size()
                        ? input[static_cast<std::size_t>(c)][pos + static_cast<std::size_t>(i)]
                        : 0.0f;
        changes.clear();
        // A point goes to the block that contains its frame, as an offset from that block's start:
        // frame 600 in blocks of 512 becomes offset 88 in the second. Points outside the input are
        // not sent.
        for (const auto& p : points)
            if (p.frame >= static_cast<long>(pos) && p.frame < static_cast<long>(pos) + n) {
                int32 index = 0;
                if (auto* queue = changes.addParameterData(idOf(p.title), index))
                    queue->addPoint(static_cast<int32>(p.frame - static_cast<long>(pos)), p.normalised, index);
            }
        b.data.numSamples = n;
        b.data.inputParameterChanges = &changes;
        {
            // The scope covers process alone, so the host's own allocations for the changes and
            // buffers stay out of the count.
            AllocationScope scope;
            processor->process(b.data);
            lastRenderHeapCalls += scope.count() + scope.freeCount();
        }
        for (int c = 0; c < 2; ++c)
            std::copy_n(b.out.begin() + c * blockSize, n,
                        output[static_cast<std::size_t>(c)].begin() + static_cast<std::ptrdiff_t>(pos));
        // Moves on by the frames processed, so the next block continues the timeline.
        b.context.projectTimeSamples += n;
    }
    return output;
}

std::vector<RawHost::BlockCost> RawHost::costOfBlocks(int count, int blockSize)
{
    auto work = [] { return moduleCount("eventWork"); };
    std::vector<BlockCost> costs(static_cast<std::size_t>(count));
    Blocks b(channels, blockSize, rate);
    qvlhost::ParamChanges none;
    b.data.inputParameterChanges = &none;
    for (auto& cost : costs) {
        // The counter is read outside the allocation scope, before and after the block, so reading
        // it adds nothing to heapCalls and the difference belongs to this stretch alone.
        const std::uint64_t before = work();
        {
            AllocationScope scope;
            processor->process(b.data);
            cost.heapCalls = static_cast<int>(scope.count() + scope.freeCount());
        }
        cost.eventWork = work() - before;
    }
    return costs;
}

} // namespace qvltest
