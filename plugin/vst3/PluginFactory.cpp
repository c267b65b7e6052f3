// The module's VST3 entry point: a thin layer in front of the framework's VST3 client.
//
// The framework's factory is built under another name (see plugin/CMakeLists.txt);
// GetPluginFactory here wraps it and hands hosts an audio component of ours
// (AudioComponent.h) and an edit controller of ours (EditController.h), each in front
// of the framework's.
#undef GetPluginFactory

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <juce_events/juce_events.h>

#include <cstring>
#include <string>

#include "plugin/SeparateHeap.h"
#include "plugin/vst3/AudioComponent.h"
#include "plugin/vst3/CreatedProcessor.h"
#include "plugin/vst3/EditController.h"
#include "plugin/vst3/Forwarding.h"
#include "plugin/vst3/RefCount.h"
#include "runtime/juce/x11/XConnection.h"

extern "C" Steinberg::IPluginFactory* PLUGIN_API juceGetPluginFactory();

namespace VX::vst3 {
namespace {

class Factory;
Factory* globalFactory = nullptr;

class Factory final : public IPluginFactory3 {
public:
    explicit Factory(IPluginFactory* innerFactory) : inner(innerFactory)
    {
        inner->addRef();
        inner2 = queryFrom<IPluginFactory2>(inner, IPluginFactory2_iid);
        inner3 = queryFrom<IPluginFactory3>(inner, IPluginFactory3_iid);
    }

    tresult PLUGIN_API queryInterface(const TUID wanted, void** obj) override
    {
        if (obj == nullptr)
            return kInvalidArgument;
        *obj = nullptr;
        if (sameIid(wanted, FUnknown_iid) || sameIid(wanted, IPluginFactory_iid) ||
            (sameIid(wanted, IPluginFactory2_iid) && inner2 != nullptr) ||
            (sameIid(wanted, IPluginFactory3_iid) && inner3 != nullptr)) {
            *obj = static_cast<IPluginFactory3*>(this);
            addRef();
            return kResultOk;
        }
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return refs.add(); }
    uint32 PLUGIN_API release() override { return refs.drop(this); }

    tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override { return inner->getFactoryInfo(info); }
    int32 PLUGIN_API countClasses() override { return inner->countClasses(); }
    tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override { return inner->getClassInfo(index, info); }
    tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2* info) override
    {
        return inner2 != nullptr ? inner2->getClassInfo2(index, info) : kNotImplemented;
    }
    tresult PLUGIN_API getClassInfoUnicode(int32 index, PClassInfoW* info) override
    {
        return inner3 != nullptr ? inner3->getClassInfoUnicode(index, info) : kNotImplemented;
    }
    tresult PLUGIN_API setHostContext(FUnknown* context) override
    {
        rememberHostApplication(context);
        return inner3 != nullptr ? inner3->setHostContext(context) : kNotImplemented;
    }

    tresult PLUGIN_API createInstance(FIDString cid, FIDString wanted, void** obj) override
    {
        if (obj == nullptr)
            return kInvalidArgument;
        *obj = nullptr;
        // A host that shows no editor is not tied to an X server.
        qvlx11::deferDisplayUntilAWindow();
        const auto category = classCategory(cid);
        if (category == kVstAudioEffectClass)
            return createWrapped(cid, wanted, obj, wrapAudioComponent);
        if (category == kVstComponentControllerClass)
            return createWrapped(cid, wanted, obj,
                                 [](FUnknown* created, juce::AudioProcessor*, const TUID want, void** out) {
                                     return wrapEditController(created, want, out);
                                 });
        return inner->createInstance(cid, wanted, obj);
    }

private:
    friend class VX::vst3::RefCount;
    ~Factory()
    {
        if (globalFactory == this)
            globalFactory = nullptr;
        releaseIf(inner3);
        releaseIf(inner2);
        releaseIf(inner);
    }

    std::string classCategory(FIDString cid)
    {
        if (cid == nullptr)
            return {};
        for (int32 i = 0; i < inner->countClasses(); ++i) {
            PClassInfo info{};
            if (inner->getClassInfo(i, &info) == kResultOk && std::memcmp(info.cid, cid, sizeof(TUID)) == 0)
                return std::string(info.category, strnlen(info.category, PClassInfo::kCategorySize));
        }
        return {};
    }

    // The framework's object of class `cid`, wrapped by `wrap` (given the object and the
    // processor the framework created with it, if any).
    template <class Wrap> tresult createWrapped(FIDString cid, FIDString wanted, void** obj, Wrap&& wrap)
    {
        void* created = nullptr;
        juce::AudioProcessor* processorCreated = nullptr;
        // The framework's object and the processor made with it live as long as the
        // instance: kept off the host's main heap (SeparateHeap.h). The framework tells
        // the processor its wrapper on the thread that makes it. It makes the object
        // holding its message thread's lock: where the caller is that thread (a host
        // that serves the framework's events from its run loop, once an editor was
        // shown, and makes instances on the same thread) no other thread could take
        // the lock while the caller waits, and the object is made on the caller's.
        const auto make = [&] {
            takeCreatedProcessor(); // none left over from elsewhere
            const tresult made = inner->createInstance(cid, FUnknown_iid, &created);
            processorCreated = takeCreatedProcessor();
            return made;
        };
        const auto* messages = juce::MessageManager::getInstanceWithoutCreating();
        const tresult r = messages != nullptr && messages->isThisTheMessageThread() ? make() : onSeparateHeap(make);
        if (r != kResultOk || created == nullptr)
            return r != kResultOk ? r : kNoInterface;
        auto* innerObject = static_cast<FUnknown*>(created);
        TUID want;
        std::memcpy(want, wanted, sizeof(TUID));
        const tresult q = wrap(innerObject, processorCreated, want, obj);
        innerObject->release();
        return q;
    }

    RefCount refs;
    IPluginFactory* inner = nullptr;
    IPluginFactory2* inner2 = nullptr;
    IPluginFactory3* inner3 = nullptr;
};

} // namespace
} // namespace VX::vst3

extern "C" SMTG_EXPORT_SYMBOL Steinberg::IPluginFactory* PLUGIN_API GetPluginFactory()
{
    using VX::vst3::globalFactory;
    if (globalFactory == nullptr) {
        auto* inner = juceGetPluginFactory();
        if (inner == nullptr)
            return nullptr;
        globalFactory = new VX::vst3::Factory(inner);
        inner->release(); // the wrapper holds its own reference
    } else {
        globalFactory->addRef();
    }
    return globalFactory;
}
