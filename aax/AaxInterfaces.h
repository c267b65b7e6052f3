#pragma once
// The description interfaces through which an AAX module declares itself to a host.
// They stand in for the AAX SDK's collection, effect descriptor, component
// descriptor and property map, which are not available on this platform: the shape
// is reduced to what the description uses, and the numbers (results, property
// identifiers, stem formats, meter types, resource types) are the SDK's, so a
// recorded description reads as the SDK's would.
//
// The host implements these classes and owns every object it hands out; the module
// only calls them. No exception crosses them.
#include <cstdint>

namespace VX::Aax {

using Result = std::int32_t;
using TypeId = std::uint32_t; // four-character codes
using PropertyValue = std::int32_t;
using StemFormat = std::uint32_t;

// Result codes.
inline constexpr Result success = 0;
inline constexpr Result errorNullObject = -20004;
inline constexpr Result errorUnimplemented = -20009;
inline constexpr Result errorUnknownException = -20042;
inline constexpr Result errorNullArgument = -20044;

// Component properties.
enum class Property : std::int32_t {
    manufacturerId = 11,
    productId = 12,
    pluginIdNative = 13,
    pluginIdAudioSuite = 14,
    inputStemFormat = 51,
    outputStemFormat = 52,
    canBypass = 60,
    supportsSideChainInput = 116,
    usesClientGui = 151,
    multiMonoSupport = 304,
    observesTransportState = 309,
};

// A stem format is a format index in the upper 16 bits and a channel count in the lower.
constexpr StemFormat makeStemFormat(int index, int channels)
{
    return (static_cast<StemFormat>(static_cast<std::uint16_t>(index)) << 16) |
           static_cast<StemFormat>(channels & 0xffff);
}
constexpr int stemChannelCount(StemFormat format) { return static_cast<int>(format & 0xffff); }

namespace Stem {
inline constexpr StemFormat mono = makeStemFormat(0, 1);
inline constexpr StemFormat stereo = makeStemFormat(1, 2);
inline constexpr StemFormat lcr = makeStemFormat(2, 3);
inline constexpr StemFormat lcrs = makeStemFormat(3, 4);
inline constexpr StemFormat quad = makeStemFormat(4, 4);
inline constexpr StemFormat s5_0 = makeStemFormat(5, 5);
inline constexpr StemFormat s5_1 = makeStemFormat(6, 6);
inline constexpr StemFormat s6_0 = makeStemFormat(7, 6);
inline constexpr StemFormat s6_1 = makeStemFormat(8, 7);
inline constexpr StemFormat s7_0_sdds = makeStemFormat(9, 7);
inline constexpr StemFormat s7_1_sdds = makeStemFormat(10, 8);
inline constexpr StemFormat s7_0_dts = makeStemFormat(11, 7);
inline constexpr StemFormat s7_1_dts = makeStemFormat(12, 8);
inline constexpr StemFormat s7_1_2 = makeStemFormat(13, 10);
inline constexpr StemFormat ambi1 = makeStemFormat(14, 4);
inline constexpr StemFormat ambi2 = makeStemFormat(18, 9);
inline constexpr StemFormat ambi3 = makeStemFormat(19, 16);
inline constexpr StemFormat s7_0_2 = makeStemFormat(20, 9);
inline constexpr StemFormat s5_0_2 = makeStemFormat(21, 7);
inline constexpr StemFormat s5_1_2 = makeStemFormat(22, 8);
inline constexpr StemFormat s5_0_4 = makeStemFormat(23, 9);
inline constexpr StemFormat s5_1_4 = makeStemFormat(24, 10);
inline constexpr StemFormat s7_0_4 = makeStemFormat(25, 11);
inline constexpr StemFormat s7_1_4 = makeStemFormat(26, 12);
inline constexpr StemFormat s9_0_4 = makeStemFormat(27, 13);
inline constexpr StemFormat s9_1_4 = makeStemFormat(28, 14);
inline constexpr StemFormat s9_0_6 = makeStemFormat(29, 15);
inline constexpr StemFormat s9_1_6 = makeStemFormat(30, 16);
inline constexpr StemFormat ambi4 = makeStemFormat(31, 25);
inline constexpr StemFormat ambi5 = makeStemFormat(32, 36);
inline constexpr StemFormat ambi6 = makeStemFormat(33, 49);
inline constexpr StemFormat ambi7 = makeStemFormat(34, 64);
inline constexpr StemFormat s7_0_6 = makeStemFormat(35, 13);
inline constexpr StemFormat s7_1_6 = makeStemFormat(36, 14);
inline constexpr StemFormat none = makeStemFormat(-100, 0);
} // namespace Stem

enum class MidiNodeType : std::int32_t { localInput = 0, localOutput = 1 };
enum class ResourceType : std::int32_t { pageTable = 1, pageTableDir = 2 };
enum class MeterType : std::int32_t {
    input = 0,
    output = 1,
    compressorGain = 2,
    expanderGain = 3,
    analysis = 4,
    other = 5
};

class PropertyMap {
public:
    virtual Result addProperty(Property id, PropertyValue value) = 0;

protected:
    ~PropertyMap() = default;
};

// One accepted channel configuration of the effect.
class ComponentDescriptor {
public:
    virtual PropertyMap* newPropertyMap() = 0;
    virtual Result addMidiNode(MidiNodeType type, const char* name, std::uint32_t channelMask) = 0;
    virtual Result addSideChainIn() = 0;
    virtual Result addAuxOutputStem(StemFormat format, const char* name) = 0;
    virtual Result addMeters(const TypeId* meterIds, std::uint32_t count) = 0;
    // The native processing entry with the component's properties.
    virtual Result addProcessProc(PropertyMap* properties) = 0;

protected:
    ~ComponentDescriptor() = default;
};

class EffectDescriptor {
public:
    virtual ComponentDescriptor* newComponentDescriptor() = 0;
    virtual Result addComponent(ComponentDescriptor* component) = 0;
    virtual Result addName(const char* name) = 0;
    virtual Result addCategory(std::uint32_t category) = 0;
    virtual Result addResourceInfo(ResourceType type, const char* info) = 0;
    virtual Result addMeterDescription(TypeId meterId, const char* name, MeterType type) = 0;

protected:
    ~EffectDescriptor() = default;
};

// What the module registers: its effects and its package.
class Collection {
public:
    // Null when the host cannot give one.
    virtual EffectDescriptor* newDescriptor() = 0;
    virtual Result addEffect(const char* effectId, EffectDescriptor* effect) = 0;
    virtual Result setManufacturerName(const char* name) = 0;
    virtual Result addPackageName(const char* name) = 0;
    virtual Result setPackageVersion(std::uint32_t version) = 0;
    // The plug-in definition the host receives for a described collection (null: none).
    virtual void* pluginDefinition() = 0;

protected:
    ~Collection() = default;
};

// The host as the module's entry points see it.
class Host {
public:
    // The collection to describe the module into (null when the host has none).
    virtual Collection* newCollection() = 0;
    // The host's trace log.
    virtual void trace(const char* text) = 0;

protected:
    ~Host() = default;
};

} // namespace VX::Aax
