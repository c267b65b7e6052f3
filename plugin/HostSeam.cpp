/*
 * Answers which host runs the plug-in: a set override wins, otherwise the framework's detection is
 * combined with the name last stored by setHostApplicationName. Override and name are shared by
 * the whole process, each behind its own mutex, and readers get copies. The two locks are taken
 * one after the other, never nested, so their order cannot deadlock.
 */
#include "plugin/HostSeam.h"

#include <mutex>
#include <string>

#include "plugin/HostApplication.h"

namespace VX {
namespace {

std::mutex overrideLock;
std::optional<HostInfo> hostOverride;

std::mutex applicationLock;
std::string applicationName;

} // namespace

void setHostApplicationName(std::string name)
{
    const std::lock_guard<std::mutex> lock(applicationLock);
    applicationName = std::move(name);
}

std::string getHostApplicationName()
{
    const std::lock_guard<std::mutex> lock(applicationLock);
    return applicationName;
}

HostInfo currentHost(const juce::AudioProcessor* processor)
{
    {
        const std::lock_guard<std::mutex> lock(overrideLock);
        // An override is returned whole: the processor and the stored name are ignored, so
        // aaxWrapper and applicationName are what the override holds.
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
    info.applicationName = juce::String::fromUTF8(getHostApplicationName().c_str());
    return info;
}

void setHostOverride(std::optional<HostInfo> host)
{
    const std::lock_guard<std::mutex> lock(overrideLock);
    hostOverride = std::move(host);
}

} // namespace VX
