// A pass-through plug-in with a stereo output and, set at compile time, the width of
// its input bus, the latency it reports, the number of parameters it has and how much
// of the C library's heap it keeps from its construction on (in 4 KiB blocks, as a
// plug-in's many small buffers and objects, taken on the thread that makes it, as the
// plug-in's are where it is made and set up): nothing else, so that a host's cost for
// each of these properties shows on its own.
#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

namespace {
class Control final : public juce::AudioProcessor {
public:
    Control()
        : AudioProcessor(BusesProperties()
                             .withInput("Input", juce::AudioChannelSet::discreteChannels(CONTROL_INPUTS), true)
                             .withOutput("Output", juce::AudioChannelSet::stereo(), true))
    {
        for (int i = 0; i < CONTROL_PARAMETERS; ++i)
            addParameter(new juce::AudioParameterFloat(juce::ParameterID("p" + juce::String(i), 1),
                                                       "Parameter " + juce::String(i + 1), 0.0f, 1.0f, 0.5f));
        setLatencySamples(CONTROL_LATENCY);
        constexpr std::size_t block = 4096;
        while (kept.size() < CONTROL_HEAP_BYTES / block) // zeroed: every page touched
            kept.push_back(std::make_unique<char[]>(block));
    }

    const juce::String getName() const override { return CONTROL_NAME; }
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override
    {
        const int ins = layouts.getMainInputChannels();
        return ins >= 2 && ins <= CONTROL_INPUTS &&
               layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
    }
    void prepareToPlay(double, int) override { setLatencySamples(CONTROL_LATENCY); }
    void releaseResources() override {}
    // The first two inputs pass, in place (undelayed: the reported latency is the
    // property under test here, not a delay).
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0; }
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

private:
    std::vector<std::unique_ptr<char[]>> kept;
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new Control(); }
