#include "plugin/HostSeam.h"

#include <mutex>

namespace VX {
namespace {

std::mutex overrideLock;
std::optional<HostInfo> hostOverride;

} // namespace

HostInfo currentHost(const juce::AudioProcessor* processor)
{
    {
        const std::lock_guard<std::mutex> lock(overrideLock);
        if (hostOverride)
            return *hostOverride;
    }
    const juce::PluginHostType host;
    HostInfo info;
    if (host.isProTools())
        info.kind = HostKind::proTools;
    else if (host.isReaper())
        info.kind = HostKind::reaper;
    else if (host.isLogic())
        info.kind = HostKind::logic;
    else if (host.isAbletonLive())
        info.kind = HostKind::abletonLive;
    info.aaxWrapper = processor != nullptr && processor->wrapperType == juce::AudioProcessor::wrapperType_AAX;
    info.description = host.getHostDescription();
    return info;
}

void setHostOverride(std::optional<HostInfo> host)
{
    const std::lock_guard<std::mutex> lock(overrideLock);
    hostOverride = std::move(host);
}

} // namespace VX
