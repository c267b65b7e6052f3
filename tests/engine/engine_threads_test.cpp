// A message thread setting parameters, queueing presets and messages and
// draining the engine's events while an audio thread processes blocks.
// Run under ThreadSanitizer with scripts/tsan-engine.sh.

#include "runtime/CoreObject.h"
#include "tests/engine/TestPatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace GRAPH;
using qvltest::RecordingHandler;
using qvltest::ScriptPatcher;

namespace {

class FlagHandler : public RecordingHandler {
public:
    void eventsAvailable() override { pending.store(true); }
    std::atomic<bool> pending{false};
};

TEST(EngineThreadsTest, MessageThreadAndAudioThreadRunTogether)
{
    FlagHandler front;
    FlagHandler editor;
    CoreObject core(&front, PatcherPtr(new ScriptPatcher()));
    core.prepareToProcess(48000.0, 64);
    auto editorInterface = core.createParameterInterface(&editor);

    constexpr int kBlocks = 3000;
    constexpr int kRounds = 500;
    std::atomic<bool> audioDone{false};
    std::atomic<int> rounds{0};
    std::thread audio([&] {
        std::vector<float> l(64, 0.25f), r(64, -0.25f);
        float* channels[] = {l.data(), r.data()};
        // Both threads run for a while together, whichever starts first.
        for (int i = 0; i < kBlocks || rounds.load() < kRounds; ++i)
            core.process(channels, 2, channels, 2, 64);
        audioDone = true;
    });

    int round = 0;
    while (!audioDone.load()) {
        const double now = core.getCurrentTime();
        core.setParameterValue(0, (round % 10) / 10.0, now);
        editorInterface->setParameterValue(1, round % 2, now);
        if (round % 7 == 0) {
            auto preset = std::make_unique<PatcherState>();
            preset->getSubState("Gain").add("value", 0.75);
            core.setPreset(std::move(preset));
        }
        if (round % 5 == 0)
            core.sendMessage(hashString("HT-to-GRAPH"), list{1.0, 2.0, 3.0}, now);
        if (front.pending.exchange(false))
            core.getParameterInterface().drainEvents();
        if (editor.pending.exchange(false))
            editorInterface->drainEvents();
        (void)core.getParameterValue(0);
        ++round;
        rounds.store(round);
        // Paced like a message thread: flooding the queues while a slow (sanitised)
        // audio thread runs would only grow them without bound.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    audio.join();
    core.getParameterInterface().drainEvents();
    editorInterface->drainEvents();
    EXPECT_GE(round, kRounds);
    EXPECT_FALSE(front.parameters.empty() && editor.parameters.empty());
    editorInterface.reset();
}

} // namespace
