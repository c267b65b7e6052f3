#pragma once
#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/vst3-replay/HostParameterChanges.h"
#include "tools/vst3-replay/Session.h"
#include "tools/vst3-replay/ThreadAllocations.h"

namespace qvlreplay {

// Counts the processing thread's heap allocations and frees block by block while other
// threads save and restore the state and send head-tracker messages, and the blocks
// carry parameter changes (automation). Which of these go on: busy = any of "saves",
// "restores", "automation", "osc".
class AllocationProbe final : public Session::BlockHooks {
public:
    AllocationProbe(Session& s, const nlohmann::json& parameters, const std::set<std::string>& busy, int warmupCount,
                    int trackerPortIn);

    void start();

    void stop();

    void beforeProcess(Steinberg::Vst::ProcessData& data, int blockIndex) override;

    void afterProcess(int blockIndex, const qvlreplay::AllocationCount& count) override;

    nlohmann::json report() const;

private:
    Session& session;
    bool automate = false, saves = false, restores = false, osc = false;
    int warmupBlocks = 0;
    int trackerPort = 0; // the plug-in's head-tracker port: where the "osc" messages go
    std::optional<Steinberg::Vst::ParamID> volume, orientation, headTracker;
    std::vector<std::uint8_t> saved;
    qvlhost::ParamChanges changes, outputChanges;
    std::atomic<bool> running{false};
    std::thread stateThread, oscThread;
    std::atomic<int> saveCount{0}, restoreCount{0}, oscCount{0};
    int automationPoints = 0;
    qvlreplay::AllocationCount warmup, steady;
    int blocksWithAllocations = 0, firstAllocatingBlock = -1;
};

} // namespace qvlreplay
