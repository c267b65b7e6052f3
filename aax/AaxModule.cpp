// The AAX module's entry points: what a host finds in the module and calls to load
// it, read its description and unload it. The description describes the plug-in's
// own processor, created as under the AAX wrapper.
#include <string_view>

#include "aax/AaxDescription.h"
#include "aax/AaxIdentity.h"

// createPluginFilter(), the plug-in's processor factory (the plug-in's shared code), is
// declared by the framework's processors module.

namespace {

namespace Identity = VX::Aax::Identity;

// The identity is the plug-in build's (the VST3 module's).
static_assert(std::string_view(Identity::effectIdentifier) == JUCE_STRINGIFY(JucePlugin_AAXIdentifier));
static_assert(std::string_view(Identity::manufacturerName) == JucePlugin_Manufacturer);
static_assert(std::string_view(Identity::pluginName) == JucePlugin_Name);
static_assert(std::string_view(Identity::pluginDescription) == JucePlugin_Desc);
static_assert(Identity::manufacturerId == JucePlugin_AAXManufacturerCode);
static_assert(Identity::productId == JucePlugin_AAXProductId);
static_assert(Identity::packageVersion == JucePlugin_VersionCode);
static_assert(Identity::category == JucePlugin_AAXCategory);
static_assert(Identity::canBypass == !JucePlugin_AAXDisableBypass);
static_assert(Identity::multiMonoSupport == !JucePlugin_AAXDisableMultiMono);

// The SDK release whose description this module follows: version in the upper
// 32 bits, revision in the lower.
constexpr std::uint64_t sdkVersion = (std::uint64_t{0x0206} << 32) + 20207000u;

std::unique_ptr<juce::AudioProcessor> createProcessor()
{
    juce::PluginHostType::jucePlugInClientCurrentWrapperType = juce::AudioProcessor::wrapperType_AAX;
    return VX::Aax::createForAaxWrapper(&createPluginFilter);
}

} // namespace

#define QVL_AAX_EXPORT extern "C" __attribute__((visibility("default")))

using VX::Aax::Host;
using VX::Aax::Result;

QVL_AAX_EXPORT Result ACFRegisterPlugin(Host* host, void** pluginDefinition)
{
    return VX::Aax::registerPlugin(host, pluginDefinition, &createProcessor);
}

// The module registers no components of its own.
QVL_AAX_EXPORT Result ACFRegisterComponent(Host*, std::uint32_t, void** componentDefinition)
{
    if (componentDefinition == nullptr)
        return VX::Aax::errorNullArgument;
    *componentDefinition = nullptr;
    return VX::Aax::success;
}

QVL_AAX_EXPORT Result ACFGetClassFactory(Host*, const void*, const void*, void** factory)
{
    if (factory == nullptr)
        return VX::Aax::errorNullArgument;
    *factory = nullptr;
    return VX::Aax::errorUnimplemented;
}

// Nothing of the module outlives a call, so it can always be unloaded.
QVL_AAX_EXPORT Result ACFCanUnloadNow(Host*) { return VX::Aax::success; }

QVL_AAX_EXPORT Result ACFStartup(Host* host)
{
    VX::Aax::setHostServices(host);
    return VX::Aax::success;
}

QVL_AAX_EXPORT Result ACFShutdown(Host*)
{
    VX::Aax::setHostServices(nullptr);
    return VX::Aax::success;
}

QVL_AAX_EXPORT Result ACFGetSDKVersion(std::uint64_t* version)
{
    if (version == nullptr)
        return VX::Aax::errorNullArgument;
    *version = sdkVersion;
    return VX::Aax::success;
}
