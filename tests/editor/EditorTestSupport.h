#pragma once
// Set-up shared by the editor tests: a processor with four inputs, and the head
// tracker kept off the well-known port while tests run in parallel.

#include "plugin/QVLAudioProcessor.h"

#include <gtest/gtest.h>

#include <memory>

namespace QvlEditorTest
{
inline void useFreeHeadTrackerPort()
{
    juce::DatagramSocket probe (false);
    probe.bindToPort (0);
    QVLAudioProcessor::setHeadTrackerPort (probe.getBoundPort());
}

// JUCE's GUI for the whole program (no display needed until a window is shown).
struct JuceEnvironment : ::testing::Environment
{
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> init;
    void SetUp() override
    {
        init = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        useFreeHeadTrackerPort();
    }
    void TearDown() override { init.reset(); }
};

inline std::unique_ptr<QVLAudioProcessor> makeProcessor (int inputs = 4)
{
    std::unique_ptr<QVLAudioProcessor> p (static_cast<QVLAudioProcessor*> (VX::createProcessorFromDescription()));
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::discreteChannels (inputs));
    layout.outputBuses.add (juce::AudioChannelSet::stereo());
    EXPECT_TRUE (p->setBusesLayout (layout));
    return p;
}
} // namespace QvlEditorTest
