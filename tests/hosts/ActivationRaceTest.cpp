// A host that switches the plug-in's activation from one thread while another thread
// processes blocks. Hosts should not, but the plug-in must never take the host down.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/hosts/RawHost.h"
#include "tests/integration/HostRunner.h"

namespace {

using qvltest::RawHost;

// The output's largest magnitude (left channel) for a steady input (a second unless
// told), rendered on the calling thread.
double renderedLevel(RawHost& host, std::size_t frames = 48000)
{
    const std::vector<std::vector<float>> input(2, std::vector<float>(frames, 0.25f));
    const auto output = host.render(input, 512);
    double level = 0.0;
    for (float v : output[0])
        level = std::max(level, static_cast<double>(std::fabs(v)));
    return level;
}

// setActive from another thread while process() runs never crashes the host: the engine
// is never prepared under a block, for a change of state waits for a block under way
// and a block that comes during a change is silent. Short blocks of noise run back to
// back on one thread while the other toggles setActive as fast as it can, each time
// with another largest block size and every third time with another rate
// (setupProcessing): the test process survives it. QVL_RACE_TOGGLES sets the count (the
// closing figures used 1000).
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

// setProcessing never waits for another thread's setActive, and so never for a block
// under way on one of the host's processing threads (a host that waits for its
// processing thread to stop while it activates would hang for good). The VST3 contract
// lets the processing thread call it then: it returns at once, and the processing stops
// when the setActive lets go. Afterwards the plug-in sounds as before.
TEST(ActivationRace, SetProcessingNeverWaitsForAnotherThreadsSetActive)
{
    RawHost host(qvltest::pluginPath());
    host.activate(48000.0, 512);
    EXPECT_TRUE(host.setProcessingReturnsDuringSetActive(std::chrono::seconds(30)));
    EXPECT_GT(renderedLevel(host), 0.01);
}

// A host that re-activates inside its answer to a latency change (as some do) never
// hangs: a prepare does not hold the engine while it tells the host its new latency,
// which on the framework's message thread the host hears of at once. Here the host
// answers every latency change at once with a re-activation, the first two at another
// rate, so that the latency changes again inside an answer. A hang is reported (after a
// wait far longer than the answers take) rather than waited out. The host's last set-up
// is the answers' 44.1 kHz, and the plug-in then reports the latency of that rate.
TEST(ActivationRace, ReactivatingInsideALatencyChangeNeverHangs)
{
    int expected = 0;
    {
        RawHost reference(qvltest::pluginPath());
        reference.activate(44100.0, 512);
        expected = reference.latency();
    }
    RawHost host(qvltest::pluginPath());
    host.reactivateOnLatencyChange({96000.0, 44100.0});
    host.activate(48000.0, 512);
    const int answers = host.waitLatencyAnswers(3, std::chrono::minutes(2));
    if (answers < 3) {
        ADD_FAILURE() << "the host hangs in its answer to a latency change (" << answers << " of 3 returned)";
        std::fflush(nullptr);
        std::_Exit(1); // its threads cannot be joined
    }
    EXPECT_EQ(host.latency(), expected);
    const std::vector<std::vector<float>> input(2, std::vector<float>(4096, 0.25f));
    const auto out = host.render(input, 512);
    EXPECT_EQ(out[0].size(), input[0].size());
}

// setActive(true) does no heavy work, whichever thread calls it (Ardour activates an
// insert on its GUI thread, the thread that made the plug-in, and hosts make the call
// with their own locks held). setupProcessing, the one call that sets the rate and the
// largest block, carries the heavy work; the buses (another channel count, its routing)
// and setActive(true) warm nothing up, and the first blocks sound.
TEST(ActivationRace, SetupProcessingCarriesTheHeavyWorkNotTheBusesOrSetActive)
{
    const auto warmUps = [] { return RawHost::moduleCount("warmUps"); };
    for (const Steinberg::Vst::SpeakerArrangement input : {0x3ull, 0x3Full}) {
        SCOPED_TRACE("input arrangement " + std::to_string(input));
        RawHost host(qvltest::pluginPath());
        const std::uint64_t beforeSetup = warmUps();
        ASSERT_EQ(host.setupOnly(48000.0, 512), Steinberg::kResultOk);
        EXPECT_EQ(warmUps(), beforeSetup + 1) << "setupProcessing did not warm the engine up";
        ASSERT_EQ(host.setBusArrangements({input}, {0x3}), Steinberg::kResultTrue);
        host.activateBusOnly(true, true);
        host.activateBusOnly(false, true);
        ASSERT_EQ(host.setActiveOnly(true), Steinberg::kResultOk);
        EXPECT_EQ(warmUps(), beforeSetup + 1) << "the buses or setActive(true) warmed the engine up";
        if (input == 0x3) {
            EXPECT_GT(renderedLevel(host, 2048), 0.01) << "the first blocks after the activation are silent";
        }
        host.setActiveOnly(false);
    }
}

// Tools that check hosts read how long each setActive(true) took and on which thread it
// came, through the module's counts, and, where the host is another process, from the
// file QVL_ACTIVATION_RECORD names, written when the component ends (never by the call:
// it may come on an audio thread).
TEST(ActivationRace, EveryActivationIsTimedWithTheThreadItCameOn)
{
    const std::string record = qvltest::scratchDir() + "/activations.txt";
    std::remove(record.c_str());
    ::setenv("QVL_ACTIVATION_RECORD", record.c_str(), 1);
    // The lines this host's two activations give. The file also holds those that other
    // hosts of this process made before it (written with the first record).
    std::vector<std::string> own;
    {
        RawHost host(qvltest::pluginPath());
        const std::uint64_t before = RawHost::moduleCount("activations");
        host.activate(48000.0, 512);
        host.startBlocks(256);
        const double onBlockThread = host.reactivateOnBlockThread(0.0);
        host.stopBlocks();
        ASSERT_EQ(RawHost::moduleCount("activations"), before + 2);
        const auto us = [&](std::uint64_t k) {
            return RawHost::moduleCount(("activationUs" + std::to_string(before + k)).c_str());
        };
        const auto elsewhere = [&](std::uint64_t k) {
            return RawHost::moduleCount(("activationElsewhere" + std::to_string(before + k)).c_str());
        };
        EXPECT_GT(us(0), 0u);
        EXPECT_EQ(elsewhere(0), 0u) << "the first came on the thread that made the plug-in";
        EXPECT_EQ(elsewhere(1), 1u) << "the second came on the block thread";
        EXPECT_LE(static_cast<double>(us(1)), onBlockThread * 1000.0 + 1.0);
        EXPECT_EQ(RawHost::moduleCount(("activationUs" + std::to_string(before + 2)).c_str()), 0u) << "no such call";
        own = {"setActive(true) " + std::to_string(us(0)) + " us creating thread\n",
               "setActive(true) " + std::to_string(us(1)) + " us elsewhere\n"};
        std::FILE* early = std::fopen(record.c_str(), "r");
        EXPECT_EQ(early, nullptr) << "written before the component ended";
        if (early != nullptr)
            std::fclose(early);
    }
    ::unsetenv("QVL_ACTIVATION_RECORD");
    std::FILE* file = std::fopen(record.c_str(), "r");
    ASSERT_NE(file, nullptr);
    std::vector<std::string> lines;
    char line[128];
    while (std::fgets(line, sizeof line, file) != nullptr)
        lines.emplace_back(line);
    std::fclose(file);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), own) << "its own are the newest, in order";
}

// The host's audio thread sets up and activates the plug-in (Ardour activates there
// after every insert and load): for a new rate, and again in the same configuration. Every block from then on, the
// silent ones and those that render once the engine is ready, runs on memory that was touched before: a page the system
// hands out on first touch costs a fault on the audio thread (tens of microseconds on a loaded machine, and more when
// the kernel must find the page), and a heap call may wait for a lock.
TEST(ActivationRace, BlocksAfterAnActivationOnTheAudioThreadTouchNoFreshMemory)
{
    RawHost host(qvltest::pluginPath());
    host.activate(48000.0, 512);
    host.setHostile(true); // noise on every input
    host.startBlocks(256);
    host.waitBlocks(100);
    for (const double rate : {44100.0, 0.0}) {
        const long from = host.blocks() + 1; // the block that makes the call, and those after it
        host.reactivateOnBlockThread(rate);
        host.waitBlocks(2000); // some 11 s of sound at 44.1 kHz
        const auto faults = host.pageFaultsPerBlock();
        const auto heapCalls = host.allocationsPerBlock();
        long faulted = 0, allocating = 0;
        for (auto k = static_cast<std::size_t>(from); k < faults.size(); ++k) {
            faulted += faults[k] > 0;
            allocating += heapCalls[k] > 0;
        }
        EXPECT_EQ(faulted, 0) << "blocks with page faults after an activation at " << rate;
        EXPECT_EQ(allocating, 0) << "blocks with heap calls after an activation at " << rate;
        std::printf("activation at %.0f Hz on the block thread: %zu blocks after it, %ld with page faults, %ld with "
                    "heap calls\n",
                    rate, faults.size() - static_cast<std::size_t>(from), faulted, allocating);
    }
    host.stopBlocks();
    EXPECT_GT(renderedLevel(host), 0.01);
}

// Freed memory is given back to the system (malloc_trim, which walks every heap of the
// process, the host's included, holding each one's lock) only by a prepare for another
// rate or largest block, the one that frees memory worth giving back; a first
// activation, the same configuration again, and another channel count (Ardour activates
// again on its audio thread after every insert and load, with the track's channels),
// leave the heaps alone.
TEST(ActivationRace, OnlyAPrepareForAnotherRateOrBlockGivesMemoryBack)
{
    RawHost host(qvltest::pluginPath());
    const auto returns = [] { return RawHost::moduleCount("freedMemoryReturns"); };
    const std::uint64_t atStart = returns();
    host.activate(48000.0, 512);
    EXPECT_EQ(returns(), atStart) << "a first activation";
    host.deactivate();
    host.activate(48000.0, 512);
    host.startBlocks(256);
    host.reactivateOnBlockThread(0.0);
    host.stopBlocks();
    EXPECT_EQ(returns(), atStart) << "the same configuration again, on the creating thread and on the block thread";
    host.deactivate();
    ASSERT_EQ(host.setBusArrangements({0x3F}, {0x3}), Steinberg::kResultTrue);
    host.setActiveOnly(true);
    EXPECT_EQ(returns(), atStart) << "another channel count";
    host.deactivate();
    host.activate(44100.0, 512);
    EXPECT_EQ(returns(), atStart + 1) << "the datasets of the old rate were not given back";
    EXPECT_GT(renderedLevel(host), 0.01);
}

// An activation in the same configuration after sound, on a host's own thread (Ardour's
// audio thread after every insert and load), only forgets the sound heard: it runs no
// warm-up, and the head angles in force do not count as a change from outside. Here
// blocks play in real time for a while (the angles are looked at every 100 ms), and the
// block thread activates again: no warm-up, and the next blocks sound.
TEST(ActivationRace, AnActivationAfterSoundInTheSameConfigurationOnlyForgetsTheSound)
{
    RawHost host(qvltest::pluginPath());
    host.activate(48000.0, 512);
    host.setHostile(true); // noise on every input
    host.startBlocks(256, true);
    host.waitBlocks(100);
    const std::uint64_t atStart = RawHost::moduleCount("warmUps");
    host.reactivateOnBlockThread(0.0);
    host.stopBlocks();
    EXPECT_EQ(RawHost::moduleCount("warmUps"), atStart) << "the activation warmed the engine up";
    EXPECT_GT(renderedLevel(host, 2048), 0.01) << "the first blocks after the activation are silent";
}

} // namespace
