// Plug-in entry: the framework's plug-in client asks here for a processor.
#include "plugin/QVLAudioProcessor.h"
#include "plugin/ActivationRecord.h"
#include "plugin/ChildProcesses.h"
#include "plugin/EngineGate.h"
#include "plugin/HeadTracker.h"
#include "plugin/vst3/CreatedProcessor.h"
#include "renderer/BinauralRenderer.h"
#include "runtime/ParameterInterfaces.h"
#include "runtime/juce/x11/XConnection.h"

#include <cstdint>
#include <string_view>

namespace VX::vst3 {
namespace {
thread_local juce::AudioProcessor* createdProcessor = nullptr;
}

juce::AudioProcessor* takeCreatedProcessor() noexcept
{
    auto* p = createdProcessor;
    createdProcessor = nullptr;
    return p;
}

void noteCreatedProcessor(juce::AudioProcessor* processor) noexcept { createdProcessor = processor; }

} // namespace VX::vst3

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    // The framework's message thread has opened its display by now: losing its server
    // must not end the host.
    qvlx11::guardXConnection();
    auto* processor = VX::createProcessorFromDescription();
    VX::vst3::noteCreatedProcessor(processor);
    return processor;
}

// Counts the module keeps, for the hosts that test it: "eventWork", the events its
// engines have taken from their queues and handed to their schedules (what a flood of
// host changes costs the audio thread), and of those "eventsQueued" and "eventsTaken",
// the events put on the queues and taken from them; "lostXConnections", the times an X server went
// away and the plug-in carried on; "enginePreparations" and "warmUps", the
// times its processors prepared their engine and ran a warm-up through it;
// "largestBlockResizes", the set-ups that only sized the block path for another largest
// block;
// "freedMemoryReturns", the times the memory prepares freed was given back to the
// system; the host's setActive(true)
// calls and their durations (plugin/ActivationRecord.h);
// "headTrackerAngles", the angles its head-tracker receivers read from datagrams;
// "holdWaitsOnThisThread", the holds of an engine the calling thread made that waited for
// another holder (EngineGate); "childProcessesRefused", the forks and shells the module's
// code asked for and was refused (plugin/ChildProcesses.h). 0 for any other name.
extern "C" __attribute__((visibility("default"))) std::uint64_t QvlCount(const char* what) noexcept
{
    const std::string_view name = what != nullptr ? what : "";
    if (name == "eventWork")
        return GRAPH::eventWork().load(std::memory_order_relaxed);
    if (name == "eventsQueued")
        return GRAPH::eventsQueued().load(std::memory_order_relaxed);
    if (name == "eventsTaken")
        return GRAPH::eventsTaken().load(std::memory_order_relaxed);
    if (name == "lostXConnections")
        return static_cast<std::uint64_t>(qvlx11::lostConnections());
    if (name == "enginePreparations")
        return VX::enginePreparationCount();
    if (name == "warmUps")
        return VX::warmUpCount();
    if (name == "largestBlockResizes")
        return VX::largestBlockResizeCount();
    if (name == "blocksBesideHolds")
        return VX::blocksBesideHoldsCount();
    if (name == "freedMemoryReturns")
        return VX::freedMemoryReturnCount();
    if (name == "headTrackerAngles")
        return VX::HeadTracker::anglesRead();
    if (name == "holdWaitsOnThisThread")
        return VX::EngineGate::waitsOfThisThread();
    if (name == "childProcessesRefused")
        return VX::childProcessesRefused();
    std::uint64_t value = 0;
    return VX::activations::count(name, value) ? value : 0;
}
