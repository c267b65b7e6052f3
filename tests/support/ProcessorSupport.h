#pragma once
// Set-up shared by the tests that drive the plug-in's processor directly: the head
// tracker kept off the well-known port while tests run in parallel, JUCE's GUI for
// the whole program, and a processor with a given input bus.

#include "plugin/QVLAudioProcessor.h"

#include <gtest/gtest.h>

#include <memory>

namespace qvltest {

// Points the head tracker at a port that was free a moment ago; returns it. The probe
// shares no port, or it could be handed one that another socket holds.
inline int useFreeHeadTrackerPort()
{
    juce::DatagramSocket probe(false);
    probe.setEnablePortReuse(false);
    probe.bindToPort(0);
    const int port = probe.getBoundPort();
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
