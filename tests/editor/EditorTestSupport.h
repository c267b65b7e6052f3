#pragma once
// Set-up shared by the editor tests: JUCE on a private X server, a processor with
// four inputs, and the head tracker kept off the well-known port while tests run
// in parallel.

#include "plugin/QVLAudioProcessor.h"
#include "tests/support/ProcessorSupport.h"
#include "tests/webview/XvfbAndJuce.h"

#include <gtest/gtest.h>

#include <memory>

namespace QvlEditorTest {
using qvltest::useFreeHeadTrackerPort;

// JUCE's GUI for the whole program on a private X server: with no display JUCE
// would reach for ":0", which may be another program's server that comes and goes.
struct JuceEnvironment : VX::TestSupport::XvfbAndJuce {
    void SetUp() override
    {
        XvfbAndJuce::SetUp();
        useFreeHeadTrackerPort();
    }
};

inline std::unique_ptr<QVLAudioProcessor> makeProcessor(int inputs = 4)
{
    return qvltest::makeProcessorWithInputs(inputs);
}
} // namespace QvlEditorTest
