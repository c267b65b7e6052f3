/*
 * Adds up the heap calls of a session's blocks while up to two background threads and parameter
 * changes load the plug-in. The constructor looks up what that load needs, start() launches the
 * threads, and the hooks then run before and after a block. Call stop() before report(), so that
 * the counters the threads raise have settled. Those counters are atomic; the block figures are
 * plain members that only the hooks change.
 */
#include "tools/vst3-replay/AllocationProbe.h"

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "tools/vst3-replay/ControllerLink.h"
#include "tools/vst3-replay/OscSender.h"

namespace qvlreplay {

using namespace Steinberg;

AllocationProbe::AllocationProbe(Session& s, const nlohmann::json& parameters, const std::set<std::string>& busy,
                                 int warmupCount, int trackerPortIn)
    : session(s), automate(busy.count("automation") != 0), warmupBlocks(warmupCount), trackerPort(trackerPortIn)
{
    volume = parameterTitled(parameters, "Volume");
    orientation = parameterTitled(parameters, "Orientation");
    headTracker = parameterTitled(parameters, "Head Tracker");
    // beforeProcess() dereferences these ids without a test, so a missing one has to end the run
    // here.
    if (automate && !(volume && orientation && headTracker))
        throw std::runtime_error("the parameters to automate were not found");
    saves = busy.count("saves") != 0;
    restores = busy.count("restores") != 0;
    osc = busy.count("osc") != 0;
    if (restores)
        saved = session.saveState();
}

void AllocationProbe::start()
{
    // Set before the threads exist: a loop that found it false would end without doing any work.
    running = true;
    if (saves || restores)
        stateThread = std::thread([this] {
            while (running) {
                if (saves && !session.saveState().empty())
                    ++saveCount;
                if (restores) {
                    session.restoreState(saved);
                    if (session.stateResult == kResultOk)
                        ++restoreCount;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
    if (osc)
        oscThread = std::thread([this] {
            OscSender sender(trackerPort);
            float t = 0.0f;
            while (running) {
                t += 0.01f;
                const float v = 0.5f + 0.25f * std::sin(t);
                for (const char* a : {"/yaw", "/pitch", "/roll"})
                    if (sender.send(a, v))
                        ++oscCount;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
}

// Each loop tests running once a round, so the joins wait for the round under way. A std::thread
// destroyed while joinable ends the program, so a started probe has to be stopped before it goes.
void AllocationProbe::stop()
{
    running = false;
    if (stateThread.joinable())
        stateThread.join();
    if (oscThread.joinable())
        oscThread.join();
}

void AllocationProbe::beforeProcess(Vst::ProcessData& data, int blockIndex)
{
    // Paced so that the other threads' work overlaps the blocks.
    std::this_thread::sleep_for(std::chrono::microseconds(1500));
    if (!automate)
        return;
    changes.clear();
    int32 index = 0;
    if (blockIndex == 0)
        if (auto* q = changes.addParameterData(*headTracker, index))
            q->addPoint(0, 1.0, index);
    const double phase = blockIndex * 0.05;
    for (auto id : {*volume, *orientation})
        if (auto* q = changes.addParameterData(id, index)) {
            q->addPoint(0, 0.5 + 0.2 * std::sin(phase), index);
            // A block of 512 frames gets points at 0 and 256. This one is 0.02 on in phase and the
            // next block starts 0.05 on, so the values follow one sine between 0.3 and 0.7.
            q->addPoint(std::max(0, data.numSamples / 2), 0.5 + 0.2 * std::sin(phase + 0.02), index);
            ++automationPoints;
        }
    // The plug-in gets pointers to members, which outlive the call. Without the clear below,
    // output queues would gather points from block to block until they were full.
    data.inputParameterChanges = &changes;
    data.outputParameterChanges = &outputChanges;
    outputChanges.clear();
}

void AllocationProbe::afterProcess(int blockIndex, const qvlreplay::AllocationCount& count)
{
    // With warmupBlocks at 10, blocks 0 to 9 count as warm-up and block 10 is the first steady
    // one.
    auto& into = blockIndex < warmupBlocks ? warmup : steady;
    into.allocations += count.allocations;
    into.frees += count.frees;
    if (blockIndex >= warmupBlocks && count.allocations + count.frees > 0) {
        ++blocksWithAllocations;
        if (firstAllocatingBlock < 0)
            firstAllocatingBlock = blockIndex;
    }
}

nlohmann::json AllocationProbe::report() const
{
    // The angles of those messages the plug-in's head tracker read (the module's count).
    const auto count = reinterpret_cast<std::uint64_t (*)(const char*)>(dlsym(session.module.handle, "QvlCount"));
    // A module without QvlCount gives 0, the same figure as one that read no angle.
    const std::uint64_t anglesTaken = count != nullptr ? count("headTrackerAngles") : 0;
    return {{"available", qvlreplay::allocationCountingAvailable()},
            {"warmupBlocks", warmupBlocks},
            {"warmup", {{"allocations", warmup.allocations}, {"frees", warmup.frees}}},
            {"steady", {{"allocations", steady.allocations}, {"frees", steady.frees}}},
            {"blocksWithAllocations", blocksWithAllocations},
            {"firstAllocatingBlock", firstAllocatingBlock},
            {"saves", saveCount.load()},
            {"restores", restoreCount.load()},
            {"oscMessages", oscCount.load()},
            {"oscAnglesTaken", anglesTaken},
            {"automationQueues", automationPoints}};
}

} // namespace qvlreplay
