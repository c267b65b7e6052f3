#pragma once
// The AAX description: what the module declares to a host about its effect, built
// from the identity values and from the processor itself (its names, buses and the
// layouts it accepts).
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include <juce_audio_processors/juce_audio_processors.h>

#include "aax/AaxInterfaces.h"

namespace VX::Aax {

using ProcessorFactory = std::function<std::unique_ptr<juce::AudioProcessor>()>;

// One stem format the description pairs, with the channel set it stands for.
struct StemFormatInfo {
    StemFormat format;
    juce::AudioChannelSet channels;
    int idPlace; // place in the plug-in id list, after "no bus" at 0
};

// The 34 stem formats, in the order they are paired (input-major).
const std::array<StemFormatInfo, 34>& stemFormats();

// The stem format of a channel set (Stem::none for a disabled bus; nullopt when
// the set has no stem format).
std::optional<StemFormat> stemFormatFor(const juce::AudioChannelSet& channels);

// The four-character plug-in id of a component from its main input and output
// formats: 'jc..' for native processing, 'jy..' for AudioSuite, the third and fourth
// letters advanced through [a-zA-Z0-9] by the formats' places in the id list
// (no bus first). Distinct for every pair and between the two kinds.
std::int32_t pluginIdFor(StemFormat input, StemFormat output, bool audioSuite);

// Creates a processor as the AAX wrapper does (its wrapper type is AAX).
std::unique_ptr<juce::AudioProcessor> createForAaxWrapper(juce::AudioProcessor* (*create)());

// Describes the effect into the collection: the effect descriptor with its names,
// category and one component per accepted pair of main formats, then the effect,
// manufacturer, package names and version. errorNullObject, with nothing added,
// when the host gives no effect descriptor or the factory no processor. Exceptions
// from the processor pass to the caller.
Result describeEffects(Collection& collection, const ProcessorFactory& createProcessor);

// The module's registration entry: describes into a new collection of the host and
// hands back its plug-in definition. An exception is traced to the host services
// ("AAXRegisterPlugin exception caught: ...") and reported as errorUnknownException.
Result registerPlugin(Host* host, void** pluginDefinition, const ProcessorFactory& createProcessor);

// Where traces go: the host given at start-up (null: standard error).
void setHostServices(Host* host);
void trace(const char* text);

} // namespace VX::Aax
