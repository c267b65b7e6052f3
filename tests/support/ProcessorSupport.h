#pragma once
// Set-up shared by the tests that drive the plug-in's processor directly: the head
// tracker kept off the well-known port while tests run in parallel, JUCE's GUI for
// the whole program, and a processor with a given input bus.

#include "plugin/QVLAudioProcessor.h"

#include <gtest/gtest.h>

#include <memory>

namespace qvltest {

// A UDP port that no socket held a moment ago. The probe shares nothing: asked for any
// port, a socket that allows reuse may be given one that other such sockets hold (every
// framework datagram socket allows it, and the tests running beside hold many), which
// the head tracker, sharing nothing, would then find taken.
inline int freeUdpPort()
{
    juce::DatagramSocket probe(false);
    probe.setEnablePortReuse(false);
    probe.bindToPort(0);
    return probe.getBoundPort();
}

// Points the head tracker at a port that was free a moment ago; returns it.
inline int useFreeHeadTrackerPort()
{
    const int port = freeUdpPort();
    QVLAudioProcessor::setHeadTrackerPort(port);
    return port;
}

// A processor with `inputs` channels on its input bus (the given channel set, else
// discrete channels) and a stereo output.
inline std::unique_ptr<QVLAudioProcessor> makeProcessorWithInputs(int inputs, juce::AudioChannelSet set = {})
{
    std::unique_ptr<QVLAudioProcessor> p(static_cast<QVLAudioProcessor*>(VX::createProcessorFromDescription()));
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(set.size() == inputs ? set : juce::AudioChannelSet::discreteChannels(inputs));
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    EXPECT_TRUE(p->setBusesLayout(layout)) << inputs;
    return p;
}

// JUCE's GUI for the whole test program, with the head tracker on a free port.
struct JuceGuiEnvironment : ::testing::Environment {
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> init;
    int trackerPort = 0;
    void SetUp() override
    {
        init = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        trackerPort = useFreeHeadTrackerPort();
    }
    void TearDown() override { init.reset(); }
};

} // namespace qvltest
