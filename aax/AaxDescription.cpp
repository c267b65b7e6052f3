/*
 * Turns a live processor into calls on the host's descriptor interfaces. registerPlugin obtains a
 * collection and catches exceptions, describeEffects creates the processor and fills the
 * collection, and describeEffect tries the pairings of main input and output formats, adding a
 * component where the processor accepts the layout. One static format table feeds the pairing, the
 * lookup from channel set to stem format and the plug-in ids, so an edit to it reaches all three.
 * The other shared state is the host pointer for traces: registration does not set it, so
 * setHostServices has to run first for a failed registration to be traced to the host.
 */
#include "aax/AaxDescription.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "aax/AaxIdentity.h"

namespace VX::Aax {
namespace {

using Set = juce::AudioChannelSet;

// Works on its own copy, so the caller's set keeps its channels. Taking LFE out of 5.1.2, for
// example, leaves the seven channels of 5.0.2.
Set without(Set set, std::initializer_list<Set::ChannelType> channels)
{
    for (auto channel : channels)
        set.removeChannel(channel);
    return set;
}

// The immersive layouts the framework version here does not name; built from the
// ones it does, with the same channels as the stem formats.
Set layout9point1point4() { return without(Set::create9point1point6(), {Set::topSideLeft, Set::topSideRight}); }

// Built on first use and kept, so references to it stay valid. Row order and id place are
// independent: 7.0 SDDS is paired tenth but has place 12. Moving a row changes only the order of
// components, while changing a place changes the plug-in ids made from it.
const std::array<StemFormatInfo, 34>& formatTable()
{
    // In pairing order; the id places follow the framework's id list, where the DTS
    // layouts come before the SDDS ones.
    static const std::array<StemFormatInfo, 34> table = {{
        {Stem::mono, Set::mono(), 1},
        {Stem::stereo, Set::stereo(), 2},
        {Stem::lcr, Set::createLCR(), 3},
        {Stem::lcrs, Set::createLCRS(), 4},
        {Stem::quad, Set::quadraphonic(), 5},
        {Stem::s5_0, Set::create5point0(), 6},
        {Stem::s5_1, Set::create5point1(), 7},
        {Stem::s6_0, Set::create6point0(), 8},
        {Stem::s6_1, Set::create6point1(), 9},
        {Stem::s7_0_sdds, Set::create7point0SDDS(), 12},
        {Stem::s7_1_sdds, Set::create7point1SDDS(), 13},
        {Stem::s7_0_dts, Set::create7point0(), 10},
        {Stem::s7_1_dts, Set::create7point1(), 11},
        {Stem::s7_0_2, Set::create7point0point2(), 14},
        {Stem::s7_1_2, Set::create7point1point2(), 15},
        {Stem::ambi1, Set::ambisonic(1), 16},
        {Stem::ambi2, Set::ambisonic(2), 17},
        {Stem::ambi3, Set::ambisonic(3), 18},
        {Stem::s5_0_2, without(Set::create5point1point2(), {Set::LFE}), 19},
        {Stem::s5_1_2, Set::create5point1point2(), 20},
        {Stem::s5_0_4, without(Set::create5point1point4(), {Set::LFE}), 21},
        {Stem::s5_1_4, Set::create5point1point4(), 22},
        {Stem::s7_0_4, Set::create7point0point4(), 23},
        {Stem::s7_1_4, Set::create7point1point4(), 24},
        {Stem::s7_0_6, without(Set::create7point1point6(), {Set::LFE}), 25},
        {Stem::s7_1_6, Set::create7point1point6(), 26},
        {Stem::s9_0_4, without(layout9point1point4(), {Set::LFE}), 27},
        {Stem::s9_1_4, layout9point1point4(), 28},
        {Stem::s9_0_6, without(Set::create9point1point6(), {Set::LFE}), 29},
        {Stem::s9_1_6, Set::create9point1point6(), 30},
        {Stem::ambi4, Set::ambisonic(4), 31},
        {Stem::ambi5, Set::ambisonic(5), 32},
        {Stem::ambi6, Set::ambisonic(6), 33},
        {Stem::ambi7, Set::ambisonic(7), 34},
    }};
    return table;
}

// Place 0 is the answer for Stem::none and equally for a format missing from the table, so a new
// format needs its row before ids are made from it.
int idPlaceOf(StemFormat format)
{
    for (const auto& entry : formatTable())
        if (entry.format == format)
            return entry.idPlace;
    return 0; // no bus
}

// JUCE keeps a category's group in the upper 16 bits, and group 2 holds the meters: inputMeter is
// 0x20000, which shifts down to 2. Testing the group also catches meter kinds that meterTypeOf
// does not list.
bool isMeter(juce::AudioProcessorParameter::Category category) { return (static_cast<int>(category) >> 16) == 2; }

MeterType meterTypeOf(juce::AudioProcessorParameter::Category category)
{
    using C = juce::AudioProcessorParameter::Category;
    switch (category) {
    case C::inputMeter: return MeterType::input;
    case C::outputMeter: return MeterType::output;
    case C::compressorLimiterGainReductionMeter: return MeterType::compressorGain;
    case C::expanderGateGainReductionMeter: return MeterType::expanderGain;
    case C::analysisMeter: return MeterType::analysis;
    default: return MeterType::other;
    }
}

// Meter ids 'Metr', 'Mets', ... in parameter order.
std::vector<TypeId> describeMeters(EffectDescriptor& effect, juce::AudioProcessor& processor)
{
    std::vector<TypeId> ids;
    for (auto* parameter : processor.getParameters()) {
        const auto category = parameter->getCategory();
        if (!isMeter(category))
            continue;
        // Counts the meters found so far, not the parameter's index, so ordinary parameters in
        // between leave no gaps. Adding or moving a meter parameter shifts the ids of the meters
        // after it.
        const TypeId id = Identity::fourCharCode("Metr") + static_cast<TypeId>(ids.size());
        effect.addMeterDescription(id, parameter->getName(1024).toRawUTF8(), meterTypeOf(category));
        ids.push_back(id);
    }
    return ids;
}

// The full bus layout with the given main buses, when the processor accepts it.
std::optional<juce::AudioProcessor::BusesLayout> acceptedLayout(const juce::AudioProcessor& processor, const Set& input,
                                                                const Set& output)
{
    // Starts from the processor's current layout, so buses after the first keep their present sets
    // and only the main pair varies. The result is only checked here, never applied to the
    // processor.
    auto layout = processor.getBusesLayout();
    // A direction without buses has no element 0 to replace; the requested set is then ignored.
    if (!layout.inputBuses.isEmpty())
        layout.inputBuses.getReference(0) = input;
    if (!layout.outputBuses.isEmpty())
        layout.outputBuses.getReference(0) = output;
    if (!processor.checkBusesLayoutSupported(layout))
        return std::nullopt;
    return layout;
}

// Fills one component for an accepted pair. The layout supplies the side chain and auxiliary
// buses, while the main formats come in as stem formats because both the properties and the ids
// are made from them.
void describeComponent(ComponentDescriptor& component, juce::AudioProcessor& processor,
                       const juce::AudioProcessor::BusesLayout& layout, StemFormat input, StemFormat output,
                       const std::vector<TypeId>& meterIds)
{
    if (processor.acceptsMidi())
        component.addMidiNode(MidiNodeType::localInput, Identity::pluginName, 0xffff);
    if (processor.producesMidi())
        component.addMidiNode(MidiNodeType::localOutput, (std::string(Identity::pluginName) + " Out").c_str(), 0xffff);
    if (!meterIds.empty())
        component.addMeters(meterIds.data(), static_cast<std::uint32_t>(meterIds.size()));

    auto* properties = component.newPropertyMap();
    if (properties == nullptr)
        return;
    properties->addProperty(Property::manufacturerId, static_cast<PropertyValue>(Identity::manufacturerId));
    properties->addProperty(Property::productId, static_cast<PropertyValue>(Identity::productId));
    properties->addProperty(Property::canBypass, Identity::canBypass ? 1 : 0);
    properties->addProperty(Property::inputStemFormat, static_cast<PropertyValue>(input));
    properties->addProperty(Property::outputStemFormat, static_cast<PropertyValue>(output));
    properties->addProperty(Property::pluginIdNative, pluginIdFor(input, output, false));
    if (Identity::audioSuite)
        properties->addProperty(Property::pluginIdAudioSuite, pluginIdFor(input, output, true));
    properties->addProperty(Property::multiMonoSupport, Identity::multiMonoSupport ? 1 : 0);
    properties->addProperty(Property::observesTransportState, Identity::observesTransportState ? 1 : 0);
    properties->addProperty(Property::usesClientGui, Identity::usesClientGui ? 1 : 0);

    // A mono second input is the side chain; output buses after the first are
    // auxiliary output stems (at most 15).
    if (layout.inputBuses.size() > 1 && layout.inputBuses.getReference(1) == Set::mono()) {
        component.addSideChainIn();
        properties->addProperty(Property::supportsSideChainInput, 1);
    }
    // Bus 0 is the main output, so the loop covers buses 1 to 15 at most. The first disabled bus
    // ends it, even if a later one is enabled, whereas an enabled bus whose set has no stem format
    // is merely skipped.
    for (int bus = 1; bus < std::min(16, layout.outputBuses.size()); ++bus) {
        const auto& set = layout.outputBuses.getReference(bus);
        if (set.isDisabled())
            break;
        const auto format = stemFormatFor(set);
        if (format && *format != Stem::none)
            component.addAuxOutputStem(*format, processor.getBus(false, bus)->getName().toRawUTF8());
    }
    // Comes last so that the map already holds every property, the side chain's included, when it
    // is handed over.
    component.addProcessProc(properties);
}

void describeEffect(EffectDescriptor& effect, juce::AudioProcessor& processor)
{
    auto names = processor.getAlternateDisplayNames();
    names.insert(0, Identity::pluginName);
    // Compares with case and keeps the first occurrence, so the plug-in name inserted at the front
    // stays first even if the processor lists it again.
    names.removeDuplicates(false);
    for (const auto& name : names)
        effect.addName(name.toRawUTF8());
    effect.addCategory(Identity::category);
    if (Identity::pageTableFile != nullptr)
        effect.addResourceInfo(ResourceType::pageTable, Identity::pageTableFile);

    // Meters are described once on the effect; every component then refers to the same ids.
    const auto meterIds = describeMeters(effect, processor);

    // Without buses in a direction, that side is "no bus" alone.
    std::vector<StemFormatInfo> inputs(stemFormats().begin(), stemFormats().end()), outputs = inputs;
    // One entry per missing direction keeps the loops from testing the same layout 34 times. With
    // buses both ways 34 x 34 = 1156 pairs are tested; with no input bus, 34.
    const StemFormatInfo noBus{Stem::none, Set::disabled(), 0};
    if (processor.getBusCount(true) == 0)
        inputs = {noBus};
    if (processor.getBusCount(false) == 0)
        outputs = {noBus};

    for (const auto& in : inputs) {
        for (const auto& out : outputs) {
            const auto layout = acceptedLayout(processor, in.channels, out.channels);
            if (!layout)
                continue;
            if (auto* component = effect.newComponentDescriptor()) {
                describeComponent(*component, processor, *layout, in.format, out.format, meterIds);
                effect.addComponent(component);
            }
        }
    }
}

// Not owned. The atomic covers the pointer alone, so the host must stay alive until
// setHostServices replaces or clears it.
std::atomic<Host*> hostServices{nullptr};

} // namespace

const std::array<StemFormatInfo, 34>& stemFormats() { return formatTable(); }

std::optional<StemFormat> stemFormatFor(const juce::AudioChannelSet& channels)
{
    // Tested first because no table row holds the disabled set; without this it would come back as
    // nullopt, meaning "no format", instead of "no bus".
    if (channels.isDisabled())
        return Stem::none;
    for (const auto& entry : formatTable())
        if (entry.channels == channels)
            return entry.format;
    return std::nullopt;
}

std::int32_t pluginIdFor(StemFormat input, StemFormat output, bool audioSuite)
{
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Mono in and stereo out have places 1 and 2, giving 'jcbc' (0x6a636263) for native and 'jybc'
    // for AudioSuite. The highest place, 34, is 'I', well within the 62 letters.
    const char code[4] = {'j', audioSuite ? 'y' : 'c', letters[idPlaceOf(input)], letters[idPlaceOf(output)]};
    std::uint32_t id = 0;
    for (char c : code)
        id = (id << 8) | static_cast<unsigned char>(c);
    return static_cast<std::int32_t>(id);
}

std::unique_ptr<juce::AudioProcessor> createForAaxWrapper(juce::AudioProcessor* (*create)())
{
    // The wrapper type is taken by the processor's constructor; it must not stay set
    // for the next processor, even when this constructor throws.
    struct WrapperTypeScope {
        WrapperTypeScope() { juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_AAX); }
        ~WrapperTypeScope()
        {
            juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        }
    } scope;
    // The returned pointer is built before the scope ends, so the constructor still sees the AAX
    // type.
    return std::unique_ptr<juce::AudioProcessor>(create());
}

Result describeEffects(Collection& collection, const ProcessorFactory& createProcessor)
{
    // The framework runs while describing: the processor may use its message thread.
    const juce::ScopedJuceInitialiser_GUI framework;
    auto* effect = collection.newDescriptor();
    if (effect == nullptr)
        return errorNullObject;
    auto processor = createProcessor();
    if (processor == nullptr)
        return errorNullObject;
    describeEffect(*effect, *processor);
    // Destroys the processor as soon as it has been read, while the framework is still running. On
    // an early return or exception the order holds too, since the framework was declared first and
    // goes last.
    processor.reset();

    // The effect joins the collection only once fully described, so an exception from the
    // processor leaves the collection without it.
    collection.addEffect(Identity::effectIdentifier, effect);
    collection.setManufacturerName(Identity::manufacturerName);
    for (const char* name : Identity::packageNames)
        collection.addPackageName(name);
    collection.setPackageVersion(Identity::packageVersion);
    return success;
}

Result registerPlugin(Host* host, void** pluginDefinition, const ProcessorFactory& createProcessor)
{
    // Checked before the output is cleared, since clearing writes through the pointer. From then
    // on each failure leaves the caller a null definition.
    if (host == nullptr || pluginDefinition == nullptr)
        return errorNullArgument;
    *pluginDefinition = nullptr;
    try {
        auto* collection = host->newCollection();
        if (collection == nullptr)
            return errorNullObject;
        if (const auto result = describeEffects(*collection, createProcessor); result != success)
            return result;
        *pluginDefinition = collection->pluginDefinition();
        return *pluginDefinition != nullptr ? success : errorNullObject;
    } catch (const std::exception& e) {
        trace((std::string("AAXRegisterPlugin exception caught: ") + e.what()).c_str());
    } catch (...) {
        // Catches whatever is not a std::exception, so that nothing thrown here unwinds into the
        // host through the C entry point.
        trace("AAXRegisterPlugin exception caught: unknown");
    }
    return errorUnknownException;
}

void setHostServices(Host* host) { hostServices.store(host); }

void trace(const char* text)
{
    // Loads the pointer once, so the test and the call use the same value even if another thread
    // clears it in between.
    if (auto* host = hostServices.load())
        host->trace(text);
    else
        std::fprintf(stderr, "%s\n", text);
}

} // namespace VX::Aax
