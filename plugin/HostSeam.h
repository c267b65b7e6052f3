#pragma once
// Which host runs the plug-in. The answer comes from the framework unless a test has
// set another host, so that every host's rule can be exercised without that host.
#include <optional>

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/ChannelOrder.h"

namespace VX {

struct HostInfo {
    HostKind kind = HostKind::other;
    bool aaxWrapper = false; // the processor runs inside the AAX wrapper
    juce::String description = "Unknown";
    // The name the host gives as VST3 host application; empty when none was told.
    juce::String applicationName;
};

// The running host (with the wrapper type of the given processor, if any).
HostInfo currentHost(const juce::AudioProcessor* processor = nullptr);

// Tests: pretend to run in another host (nullopt = the real one again).
void setHostOverride(std::optional<HostInfo> host);

} // namespace VX
