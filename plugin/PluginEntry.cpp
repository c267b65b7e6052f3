// Plug-in entry. Until the graph-driven processor is in place the module offers a
// processor with the product's buses that outputs silence.
#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/ChannelSets.h"

namespace {

class SilentProcessor final : public juce::AudioProcessor {
public:
    SilentProcessor()
        : AudioProcessor(BusesProperties()
                             .withInput("Input", VX::speakerSetForChannelCount(VX::kMaxInputChannels), true)
                             .withOutput("Output", juce::AudioChannelSet::stereo(), true))
    {
    }

    const juce::String getName() const override { return "Quenvale Zuzuzor"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}

    bool isBusesLayoutSupported(const BusesLayout& layouts) const override
    {
        const int in = layouts.getMainInputChannels();
        return in >= 2 && in <= VX::kMaxInputChannels;
    }

    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { buffer.clear(); }

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}
};

}  // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new SilentProcessor(); }
