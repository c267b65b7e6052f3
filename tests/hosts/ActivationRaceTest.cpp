// A host that switches the plug-in's activation from one thread while another thread
// processes blocks. Hosts should not, but the plug-in must never take the host down.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/hosts/RawHost.h"
#include "tests/integration/HostRunner.h"

namespace {

using qvltest::RawHost;

// Mended: setActive while process() ran crashed the host (SIGSEGV in the renderer, a
// double free in the block-size adapter's prepare: the engine was prepared under the
// block). Now a change of state waits for a block under way and a block that comes
// during a change is silent. Short blocks of noise run back to back on one thread while
// the other toggles setActive as fast as it can, each time with another largest block
// size and every third time with another rate (setupProcessing): the test process
// survives it. QVL_RACE_TOGGLES sets the count (the closing figures used 1000).
TEST(ActivationRace, SetActiveFromAnotherThreadWhileBlocksRunNeverCrashes)
{
    const char* env = std::getenv("QVL_RACE_TOGGLES");
    const int toggles = env != nullptr ? std::max(2, std::atoi(env)) : 60;
    RawHost host(qvltest::pluginPath());
    host.setHostile(true);
    host.activate(48000.0, 512);
    host.startBlocks(64);
    const double rates[] = {48000.0, 44100.0, 96000.0};
    const int sizes[] = {512, 256, 1024, 64};
    for (int t = 0; t < toggles; ++t) {
        host.setActiveOnly(false);
        host.setupOnly(rates[(t / 3) % 3], sizes[t % 4]);
        host.setActiveOnly(true);
    }
    const long blocks = host.blocks();
    host.stopBlocks();
    std::printf("%d setActive toggles against %ld blocks: no crash\n", toggles, blocks);
    EXPECT_GT(blocks, 0);
}

// Mended: setProcessing waited for another thread's setActive, and so for a block under
// way on one of the host's processing threads (a host that waits for its processing
// thread to stop while it activates was hung for good). The VST3 contract lets the
// processing thread call it then: it returns at once, and the processing stops when the
// setActive lets go. Afterwards the plug-in sounds as before.
TEST(ActivationRace, SetProcessingNeverWaitsForAnotherThreadsSetActive)
{
    RawHost host(qvltest::pluginPath());
    host.activate(48000.0, 512);
    EXPECT_TRUE(host.setProcessingReturnsDuringSetActive(std::chrono::seconds(30)));
    const std::vector<std::vector<float>> input(2, std::vector<float>(48000, 0.25f));
    const auto output = host.render(input, 512);
    double level = 0.0;
    for (float v : output[0])
        level = std::max(level, static_cast<double>(std::fabs(v)));
    EXPECT_GT(level, 0.01);
}

} // namespace
