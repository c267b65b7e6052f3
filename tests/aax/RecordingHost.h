/*
 * Keeps in memory what a module declares, so that a test can compare it afterwards. The host acts
 * as its own collection and hands out effect descriptors, which hand out component descriptors,
 * which hand out property maps. Each level owns what it created through unique_ptr, while the add
 * calls store plain pointers to those same objects. Creating is therefore not registering: an
 * object counts as declared once it is passed back. The recorded pointers stay valid as long as
 * the RecordingHost lives.
 */
#pragma once
// A host that records everything a module declares through the description
// interfaces.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aax/AaxInterfaces.h"

namespace QvlTest {

using namespace VX::Aax;

struct RecordedProperties final : PropertyMap {
    std::map<int, PropertyValue> values;
    int additions = 0;

    Result addProperty(Property id, PropertyValue value) override
    {
        // A repeated id overwrites the earlier value, while additions still counts both calls: the
        // same id added twice leaves one entry and additions at 2.
        values[static_cast<int>(id)] = value;
        ++additions;
        return success;
    }
};

struct RecordedComponent final : ComponentDescriptor {
    std::vector<std::unique_ptr<RecordedProperties>> maps;
    std::vector<std::pair<MidiNodeType, std::string>> midiNodes;
    int sideChainInputs = 0;
    std::vector<std::pair<StemFormat, std::string>> auxOutputStems;
    std::vector<TypeId> meters;
    std::vector<RecordedProperties*> processProcs;

    // The maps are held by pointer, so the address given out stays valid when the vector grows and
    // moves its elements.
    PropertyMap* newPropertyMap() override { return maps.emplace_back(std::make_unique<RecordedProperties>()).get(); }
    Result addMidiNode(MidiNodeType type, const char* name, std::uint32_t) override
    {
        // The name is copied into a std::string, so the caller's buffer need not outlive the call;
        // it must not be null. The third argument is not recorded.
        midiNodes.emplace_back(type, name);
        return success;
    }
    Result addSideChainIn() override
    {
        ++sideChainInputs;
        return success;
    }
    Result addAuxOutputStem(StemFormat format, const char* name) override
    {
        auxOutputStems.emplace_back(format, name);
        return success;
    }
    Result addMeters(const TypeId* ids, std::uint32_t count) override
    {
        // Unlike the other add calls, this replaces the earlier list. A count of 0 leaves it
        // empty.
        meters.assign(ids, ids + count);
        return success;
    }
    Result addProcessProc(PropertyMap* properties) override
    {
        // The cast is unchecked, so the map must come from newPropertyMap(). A null pointer is
        // stored as null, and properties() allows for it.
        processProcs.push_back(static_cast<RecordedProperties*>(properties));
        return success;
    }

    // The properties of the component's (single) processing entry.
    const std::map<int, PropertyValue>& properties() const
    {
        // Static because a reference is returned: a local map would be gone by the time the caller
        // read it. Zero entries, two or more, or a null map all lead here.
        static const std::map<int, PropertyValue> none;
        return processProcs.size() == 1 && processProcs[0] != nullptr ? processProcs[0]->values : none;
    }
};

struct RecordedMeter {
    TypeId id;
    std::string name;
    MeterType type;
};

struct RecordedEffect final : EffectDescriptor {
    // Owns each component ever handed out, whereas components lists those added, in the order of
    // the addComponent() calls. One that was created but not added appears here alone.
    std::vector<std::unique_ptr<RecordedComponent>> created;
    std::vector<RecordedComponent*> components;
    std::vector<std::string> names;
    std::vector<std::uint32_t> categories;
    std::vector<std::pair<ResourceType, std::string>> resources;
    std::vector<RecordedMeter> meters;

    ComponentDescriptor* newComponentDescriptor() override
    {
        return created.emplace_back(std::make_unique<RecordedComponent>()).get();
    }
    Result addComponent(ComponentDescriptor* component) override
    {
        components.push_back(static_cast<RecordedComponent*>(component));
        return success;
    }
    Result addName(const char* name) override
    {
        names.emplace_back(name);
        return success;
    }
    Result addCategory(std::uint32_t category) override
    {
        categories.push_back(category);
        return success;
    }
    Result addResourceInfo(ResourceType type, const char* info) override
    {
        resources.emplace_back(type, info);
        return success;
    }
    Result addMeterDescription(TypeId id, const char* name, MeterType type) override
    {
        meters.push_back({id, name, type});
        return success;
    }
};

struct RecordingHost final : Host, Collection {
    // Set to false before a scan to make newDescriptor() return null, as a host that refuses
    // would.
    bool givesDescriptor = true;
    std::vector<std::unique_ptr<RecordedEffect>> descriptors;
    std::vector<std::pair<std::string, RecordedEffect*>> effects;
    // Optional, so that a name never set differs from an empty one; packageVersion likewise tells
    // "not set" from 0.
    std::optional<std::string> manufacturer;
    std::vector<std::string> packageNames;
    std::optional<std::uint32_t> packageVersion;
    std::vector<std::string> traces;
    // Its address serves as the definition pointer; the value is not read.
    int definition = 0;

    // Repeated calls return the same object, so their declarations end up in one recording.
    Collection* newCollection() override { return this; }
    void trace(const char* text) override { traces.emplace_back(text); }

    EffectDescriptor* newDescriptor() override
    {
        return givesDescriptor ? descriptors.emplace_back(std::make_unique<RecordedEffect>()).get() : nullptr;
    }
    Result addEffect(const char* id, EffectDescriptor* effect) override
    {
        effects.emplace_back(id, static_cast<RecordedEffect*>(effect));
        return success;
    }
    Result setManufacturerName(const char* name) override
    {
        manufacturer = name;
        return success;
    }
    Result addPackageName(const char* name) override
    {
        packageNames.emplace_back(name);
        return success;
    }
    Result setPackageVersion(std::uint32_t version) override
    {
        packageVersion = version;
        return success;
    }
    // Null until an effect has been added, so a non-null result depends on a registration having
    // happened first.
    void* pluginDefinition() override { return effects.empty() ? nullptr : &definition; }

    bool registeredNothing() const
    {
        // Descriptors handed out and traces do not count, since neither registers anything.
        return effects.empty() && !manufacturer && packageNames.empty() && !packageVersion;
    }
};

} // namespace QvlTest
