// The description layer with test processors: what a processor's buses, MIDI and
// meters turn into, the plug-in ids, the stem format table, and a processor whose
// construction fails.
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "aax/AaxDescription.h"
#include "tests/aax/RecordingHost.h"

namespace {

using namespace QvlTest;

// Stereo in and out, a mono side chain and an auxiliary stereo output; MIDI both
// ways and one gain-reduction meter. Accepts only stereo main buses.
class FullProcessor : public juce::AudioProcessor {
public:
    // The first input and the first output listed become JUCE's main buses, so the side chain and
    // the auxiliary output must stay second in their lists.
    FullProcessor()
        : juce::AudioProcessor(BusesProperties()
                                   .withInput("Input", juce::AudioChannelSet::stereo())
                                   .withInput("Sidechain", juce::AudioChannelSet::mono())
                                   .withOutput("Output", juce::AudioChannelSet::stereo())
                                   .withOutput("Aux", juce::AudioChannelSet::stereo()))
    {
        using juce::AudioProcessorParameter;
        // The processor takes ownership of the raw pointer. The category, not the parameter's name
        // or range, marks this parameter as a meter.
        addParameter(new juce::AudioParameterFloat(juce::ParameterID("gr", 1), "Reduction",
                                                   juce::NormalisableRange<float>(0.0f, 1.0f), 0.0f,
                                                   juce::AudioParameterFloatAttributes().withCategory(
                                                       AudioProcessorParameter::compressorLimiterGainReductionMeter)));
        // A plain parameter without a meter category: the processor has two parameters, yet the
        // bus and meter test expects exactly one meter.
        addParameter(new juce::AudioParameterFloat(juce::ParameterID("gain", 1), "Gain", 0.0f, 1.0f, 0.5f));
    }
    bool isBusesLayoutSupported(const BusesLayout& layout) const override
    {
        // Tests the main buses alone, so a layout with the side chain or the auxiliary output
        // switched off or resized is still accepted.
        return layout.getMainInputChannelSet() == juce::AudioChannelSet::stereo() &&
               layout.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
    }
    const juce::String getName() const override { return "Full"; }
    // Repeats getName() and is not ordered by length. The test expects each name once, longest
    // first: 15, 4, then 1 characters.
    juce::StringArray getAlternateDisplayNames() const override { return {"Full", "Quenvale Zuzuzor", "F"}; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0; }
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

// The base constructor has finished when this one throws, so unwinding destroys a complete
// FullProcessor with its buses and parameters.
struct ThrowingProcessor : FullProcessor {
    ThrowingProcessor() { throw std::runtime_error("no room datasets"); }
};

juce::AudioProcessor* createFull() { return new FullProcessor; }
juce::AudioProcessor* createThrowing() { return new ThrowingProcessor; }
// An int does not derive from std::exception and carries no message, which leads to the "unknown"
// trace expected below.
juce::AudioProcessor* createThrowingOther() { throw 42; }

// Construction is put off until the factory runs, so a throwing processor throws inside
// registerPlugin. The function pointer is captured by value and outlives this call.
VX::Aax::ProcessorFactory factoryOf(juce::AudioProcessor* (*create)())
{
    return [create] { return VX::Aax::createForAaxWrapper(create); };
}

// GoogleTest builds a new fixture for each test, so recordings start empty. The services pointer
// refers to a member and must be cleared in TearDown, before that member is destroyed.
class AaxDescription : public ::testing::Test {
protected:
    void SetUp() override { VX::Aax::setHostServices(&host); }
    void TearDown() override { VX::Aax::setHostServices(nullptr); }

    RecordingHost host;
    void* definition = nullptr;
};

TEST_F(AaxDescription, BusesMidiAndMetersOfTheProcessorAreDeclared)
{
    // Asserted rather than expected, because the following lines read the first registered effect.
    ASSERT_EQ(VX::Aax::registerPlugin(&host, &definition, factoryOf(&createFull)), success);
    const auto& effect = *host.effects.at(0).second;
    EXPECT_EQ(effect.names, (std::vector<std::string>{"Quenvale Zuzuzor", "Full", "F"}));
    ASSERT_EQ(effect.meters.size(), 1u);
    EXPECT_EQ(effect.meters[0].name, "Reduction");
    EXPECT_EQ(effect.meters[0].type, MeterType::compressorGain);

    ASSERT_EQ(effect.components.size(), 1u) << "only stereo to stereo is accepted";
    const auto& component = *effect.components[0];
    EXPECT_EQ(component.midiNodes,
              (std::vector<std::pair<MidiNodeType, std::string>>{{MidiNodeType::localInput, "Quenvale Zuzuzor"},
                                                                 {MidiNodeType::localOutput, "Quenvale Zuzuzor Out"}}));
    // The component refers to the effect's meter by its id, so both declarations must carry the
    // same one.
    EXPECT_EQ(component.meters, std::vector<TypeId>{effect.meters[0].id});
    EXPECT_EQ(component.sideChainInputs, 1);
    EXPECT_EQ(component.properties().at(116), 1);
    // Only the second output bus is listed; the main output is the component's own stereo format.
    EXPECT_EQ(component.auxOutputStems, (std::vector<std::pair<StemFormat, std::string>>{{Stem::stereo, "Aux"}}));
}

TEST_F(AaxDescription, AThrowingProcessorIsTracedAndReportedAsAnError)
{
    struct Case {
        juce::AudioProcessor* (*create)();
        const char* trace;
    };
    for (const auto& c : {Case{&createThrowing, "AAXRegisterPlugin exception caught: no room datasets"},
                          Case{&createThrowingOther, "AAXRegisterPlugin exception caught: unknown"}}) {
        // Both cases share one host, so the traces are emptied to let the exact comparison see
        // this case alone.
        host.traces.clear();
        // Starts non-null, so the null check below proves that the failed registration overwrote
        // it.
        definition = &host;
        EXPECT_EQ(VX::Aax::registerPlugin(&host, &definition, factoryOf(c.create)), errorUnknownException);
        EXPECT_EQ(host.traces, std::vector<std::string>{c.trace});
        EXPECT_EQ(definition, nullptr);
        EXPECT_TRUE(host.registeredNothing());
    }
    // The failed construction leaves no wrapper type behind for the next processor.
    FullProcessor next;
    EXPECT_EQ(next.wrapperType, juce::AudioProcessor::wrapperType_Undefined);
    EXPECT_EQ(VX::Aax::createForAaxWrapper(&createFull)->wrapperType, juce::AudioProcessor::wrapperType_AAX);
}

TEST_F(AaxDescription, StemFormatsMatchTheirChannelSets)
{
    std::set<StemFormat> formats;
    std::set<int> idPlaces;
    for (const auto& f : VX::Aax::stemFormats()) {
        EXPECT_EQ(f.channels.size(), stemChannelCount(f.format)) << std::hex << f.format;
        // The lookup must lead back to the same entry, which fails if two formats share one
        // channel set.
        EXPECT_EQ(VX::Aax::stemFormatFor(f.channels), f.format) << std::hex << f.format;
        formats.insert(f.format);
        idPlaces.insert(f.idPlace);
    }
    // Sets drop duplicates, so 34 in each means 34 distinct formats with 34 distinct places; a
    // shared place would make two formats' ids collide.
    EXPECT_EQ(formats.size(), 34u);
    EXPECT_EQ(idPlaces.size(), 34u);
    // Disabled channels map to a real value, Stem::none, whereas three discrete channels give an
    // empty optional.
    EXPECT_EQ(VX::Aax::stemFormatFor(juce::AudioChannelSet::disabled()), Stem::none);
    EXPECT_FALSE(VX::Aax::stemFormatFor(juce::AudioChannelSet::discreteChannels(3)).has_value());
}

TEST_F(AaxDescription, PluginIdsFollowTheFormatsPlacesInTheIdList)
{
    struct Case {
        StemFormat input, output;
        bool audioSuite;
        const char* id;
    };
    // The second letter is c, or y for AudioSuite; the third stands for the input and the fourth
    // for the output. Stereo gives c and none gives a, so none to ambi7 reads "jcaI".
    for (const auto& c :
         {Case{Stem::stereo, Stem::stereo, false, "jccc"}, Case{Stem::stereo, Stem::stereo, true, "jycc"},
          Case{Stem::s7_0_dts, Stem::stereo, false, "jckc"}, Case{Stem::s7_0_sdds, Stem::stereo, false, "jcmc"},
          Case{Stem::ambi4, Stem::stereo, true, "jyFc"}, Case{Stem::none, Stem::ambi7, false, "jcaI"}}) {
        const auto id = static_cast<std::uint32_t>(VX::Aax::pluginIdFor(c.input, c.output, c.audioSuite));
        // Unpacks the id from the highest byte down, each cast keeping the low 8 bits: 0x6A636363
        // gives "jccc".
        const std::string text{char(id >> 24), char(id >> 16), char(id >> 8), char(id)};
        EXPECT_EQ(text, c.id);
    }
}

} // namespace
