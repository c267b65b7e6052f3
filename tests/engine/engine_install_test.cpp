// Installing a patcher while blocks and preset calls run: the exclusive flag,
// the bounded wait, backing off, and counting overlapping users.

#include "tests/engine/EngineFixture.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace GRAPH;
using qvltest::ScriptPatcher;

namespace {

// A gate a patcher's hook can wait at until the test opens it.
struct Gate {
    std::atomic<bool> reached{false};
    std::atomic<bool> open{false};
    void wait()
    {
        reached = true;
        while (!open)
            std::this_thread::yield();
    }
    void awaitReached() const
    {
        while (!reached)
            std::this_thread::yield();
    }
};

class EngineInstallTest : public qvltest::EngineFixture {
protected:
    // Installs a patcher whose next process waits at the gate.
    void installStuckOnProcess(Gate& gate)
    {
        auto& p = install();
        p.onProcess = [&gate](ScriptPatcher&, const SampleValue* const*, Index, SampleValue* const*, Index, Index) {
            gate.wait();
        };
    }
    void awaitLocked() const
    {
        while (!engine.isLocked())
            std::this_thread::yield();
    }
};

TEST_F(EngineInstallTest, InstallWaitsForABlockAndCallsMeanwhileBackOff)
{
    Gate gate;
    installStuckOnProcess(gate);
    ScriptPatcher* old = patcher;
    std::thread audio([&] { block(); });
    gate.awaitReached();

    auto fresh = std::make_unique<ScriptPatcher>();
    ScriptPatcher* freshPtr = fresh.get();
    auto installed = std::async(std::launch::async, [&] { return engine.setPatcher(PatcherPtr(fresh.release())); });
    awaitLocked();

    // Meanwhile: a block is silent (not stale) and no time passes; presets and
    // preparation are refused.
    const double time = engine.getCurrentTime();
    qvltest::Buffers other(2, kBlock, 9.0);
    engine.process(in.in(), 2, other.out(), 2, kBlock);
    EXPECT_EQ(other.data[0][0], 0.0);
    EXPECT_EQ(other.data[1][kBlock - 1], 0.0);
    EXPECT_EQ(engine.getCurrentTime(), time);
    EXPECT_TRUE(static_cast<const PatcherState&>(*engine.getPresetSync()).isDummy());
    auto preset = std::make_unique<PatcherState>();
    preset->getSubState("Gain").add("value", 0.0);
    engine.setPresetSync(std::move(preset));
    EXPECT_EQ(old->values[0], 0.5);
    EXPECT_FALSE(engine.prepareToProcess(96000.0, 64));

    gate.open = true;
    audio.join();
    EXPECT_TRUE(installed.get());
    EXPECT_EQ(&engine.getPatcher(), freshPtr);
    EXPECT_EQ(freshPtr->getSampleRate(), kRate); // prepared as the old one was
    EXPECT_FALSE(engine.isLocked());
    block();
    EXPECT_EQ(freshPtr->processCount, 1u);
}

TEST_F(EngineInstallTest, InstallTimesOutDestroysTheNewPatcherAndKeepsTheOld)
{
    Gate gate;
    installStuckOnProcess(gate);
    ScriptPatcher* old = patcher;
    std::thread audio([&] { block(); });
    gate.awaitReached();

    engine.setInstallTimeout(std::chrono::milliseconds(50));
    std::atomic<bool> destroyed{false};
    auto fresh = std::make_unique<ScriptPatcher>();
    fresh->destroyedFlag = &destroyed;
    EXPECT_FALSE(engine.setPatcher(PatcherPtr(fresh.release())));
    EXPECT_TRUE(destroyed.load());
    EXPECT_FALSE(engine.isLocked());

    gate.open = true;
    audio.join();
    EXPECT_EQ(&engine.getPatcher(), old);
    old->onProcess = nullptr;
    block();
    EXPECT_EQ(old->processCount, 2u);
}

// Overlapping users of the engine are counted until the last one leaves, so that no
// installation runs under a preset call that is still going on.
TEST_F(EngineInstallTest, OverlappingUsersAreCountedUntilTheLastLeaves)
{
    auto& p = install();
    Gate gate;
    p.onGetPreset = [&gate](ScriptPatcher&) { gate.wait(); };
    auto reading = std::async(std::launch::async, [&] { return engine.getPresetSync(); });
    gate.awaitReached();

    block(); // enters and leaves while the preset call is inside
    EXPECT_EQ(engine.usersInside(), 1);

    engine.setInstallTimeout(std::chrono::milliseconds(30));
    EXPECT_FALSE(engine.setPatcher(PatcherPtr(new ScriptPatcher())));
    EXPECT_EQ(&engine.getPatcher(), &p);

    gate.open = true;
    EXPECT_FALSE(static_cast<const PatcherState&>(*reading.get()).isDummy());
    EXPECT_EQ(engine.usersInside(), 0);
    EXPECT_TRUE(engine.setPatcher(PatcherPtr(new ScriptPatcher())));
}

TEST_F(EngineInstallTest, InstallDropsEventsAddressedToTheOldPatcher)
{
    install();
    schedule(1, 50.0);                             // addressed to the old patcher
    engine.scheduleParameterChange(0, 0.25, 50.0); // no target: stays
    auto& fresh = install();
    for (int i = 0; i < 6; ++i)
        block();
    EXPECT_EQ(fresh.count(qvltest::LogEntry::Clock), 0u);
    EXPECT_EQ(fresh.values[0], 0.25);
}

TEST_F(EngineInstallTest, ExternalDataForAnUnknownIdIsDropped)
{
    install();
    bool released = false;
    char bytes[16] = {};
    DataType type;
    type.type = DataType::Float64AudioBuffer;
    engine.setExternalData("nobody", bytes, sizeof bytes, type, [&](const char*, char*) { released = true; });
    block();
    EXPECT_FALSE(released);
    EXPECT_EQ(engine.getNumExternalDataRefs(), 0u);
    EXPECT_STREQ(engine.getExternalDataId(3), "");
}

} // namespace

namespace {

// A patcher offering one external data reference.
class DataPatcher : public ScriptPatcher {
public:
    DataPatcher()
    {
        ref.setName("samples");
        ref.setTag("buffer~");
        DataType type;
        type.type = DataType::Float64AudioBuffer;
        type.channels = 1;
        ref.setType(type);
    }
    Index getNumDataRefs() const override { return 1; }
    DataRef* getDataRef(Index index) override { return index == 0 ? &ref : nullptr; }
    DataRef ref;
};

TEST(ExternalDataTest, HandedMemoryReachesTheDataRefAndIsReleasedThroughItsCallback)
{
    std::vector<std::pair<std::string, char*>> released;
    auto release = [&](const char* id, char* data) { released.emplace_back(id, data); };
    char first[16] = {};
    char second[32] = {};
    DataType type;
    type.type = DataType::Float64AudioBuffer;
    type.channels = 2;
    {
        Engine engine;
        auto* p = new DataPatcher();
        engine.prepareToProcess(48000.0, 64);
        engine.setPatcher(PatcherPtr(p));
        ASSERT_EQ(engine.getNumExternalDataRefs(), 1u);
        EXPECT_STREQ(engine.getExternalDataId(0), "samples");

        DataType wrong;
        wrong.type = DataType::Float32AudioBuffer;
        engine.setExternalData("samples", first, sizeof first, wrong, release); // type differs: dropped
        engine.setExternalData("samples", first, sizeof first, type, release);
        qvltest::Buffers out(2, 64);
        engine.process(nullptr, 0, out.out(), 2, 64);
        EXPECT_EQ(p->ref.getData(), first);
        EXPECT_EQ(p->ref.getSizeInBytes(), sizeof first);
        EXPECT_FALSE(p->ref.ownsData());
        EXPECT_EQ(p->ref.getType().channels, 2u);
        EXPECT_EQ(p->count(qvltest::LogEntry::DataView), 1u); // re-read in the same block
        EXPECT_TRUE(released.empty());

        engine.setExternalData("samples", second, sizeof second, type, release);
        engine.process(nullptr, 0, out.out(), 2, 64);
        EXPECT_EQ(p->ref.getData(), second);
        ASSERT_EQ(released.size(), 1u);
        EXPECT_EQ(released[0].second, first);
    }
    ASSERT_EQ(released.size(), 2u); // the engine's destruction gives the rest back
    EXPECT_EQ(released[1].first, "samples");
    EXPECT_EQ(released[1].second, second);
}

} // namespace
