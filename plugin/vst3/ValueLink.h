#pragma once
// How the edit controller of the VST3 front tells the processor behind the audio
// component the values the host sets on it. The two are separate objects that know each
// other only through the host's connection (possibly a proxy in between), so when the
// component is connected it sends the controller one message holding a shared cell; the
// cell names the processor while the component lives. The message travels through
// notify(), which proxies pass on as they are.
#include <pluginterfaces/vst/ivstattributes.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "plugin/FrontHooks.h"
#include "plugin/vst3/RefCount.h"

namespace VX::vst3 {

// Shared by the component (which sets and clears the processor) and the controller.
class ValueLinkCell {
public:
    static ValueLinkCell* make() { return new ValueLinkCell(); }
    Steinberg::uint32 addRef() noexcept { return refs.add(); }
    Steinberg::uint32 release() noexcept { return refs.drop(this); }

    std::atomic<FrontHooks*> hooks{nullptr};

private:
    friend class VX::vst3::RefCount;
    ValueLinkCell() = default;
    ~ValueLinkCell() = default;
    RefCount refs;
};

// The one message: its id and a single integer attribute, the cell's address. Lent to
// one notify() call.
class ValueLinkMessage final : public Steinberg::Vst::IMessage, public Steinberg::Vst::IAttributeList {
public:
    static constexpr const char* id = "QVL value link";
    static constexpr const char* attribute = "cell";

    explicit ValueLinkMessage(ValueLinkCell* c) noexcept : cell(c) {}

    // The cell a message carries (null when it is not this message); the caller takes a
    // reference of its own.
    static ValueLinkCell* cellIn(Steinberg::Vst::IMessage* message) noexcept
    {
        if (message == nullptr || message->getMessageID() == nullptr || std::strcmp(message->getMessageID(), id) != 0 ||
            message->getAttributes() == nullptr)
            return nullptr;
        Steinberg::int64 address = 0;
        if (message->getAttributes()->getInt(attribute, address) != Steinberg::kResultTrue)
            return nullptr;
        return reinterpret_cast<ValueLinkCell*>(static_cast<std::intptr_t>(address));
    }

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID wanted, void** obj) override
    {
        using namespace Steinberg;
        if (FUnknownPrivate::iidEqual(wanted, FUnknown_iid) || FUnknownPrivate::iidEqual(wanted, Vst::IMessage_iid)) {
            *obj = static_cast<Vst::IMessage*>(this);
            return kResultOk;
        }
        if (FUnknownPrivate::iidEqual(wanted, Vst::IAttributeList_iid)) {
            *obj = static_cast<Vst::IAttributeList*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

    Steinberg::FIDString PLUGIN_API getMessageID() override { return id; }
    void PLUGIN_API setMessageID(Steinberg::FIDString) override {}
    Steinberg::Vst::IAttributeList* PLUGIN_API getAttributes() override { return this; }

    Steinberg::tresult PLUGIN_API setInt(AttrID, Steinberg::int64) override { return Steinberg::kResultFalse; }
    Steinberg::tresult PLUGIN_API getInt(AttrID name, Steinberg::int64& value) override
    {
        if (name == nullptr || std::strcmp(name, attribute) != 0)
            return Steinberg::kResultFalse;
        value = static_cast<Steinberg::int64>(reinterpret_cast<std::intptr_t>(cell));
        return Steinberg::kResultTrue;
    }
    Steinberg::tresult PLUGIN_API setFloat(AttrID, double) override { return Steinberg::kResultFalse; }
    Steinberg::tresult PLUGIN_API getFloat(AttrID, double&) override { return Steinberg::kResultFalse; }
    Steinberg::tresult PLUGIN_API setString(AttrID, const Steinberg::Vst::TChar*) override
    {
        return Steinberg::kResultFalse;
    }
    Steinberg::tresult PLUGIN_API getString(AttrID, Steinberg::Vst::TChar*, Steinberg::uint32) override
    {
        return Steinberg::kResultFalse;
    }
    Steinberg::tresult PLUGIN_API setBinary(AttrID, const void*, Steinberg::uint32) override
    {
        return Steinberg::kResultFalse;
    }
    Steinberg::tresult PLUGIN_API getBinary(AttrID, const void*&, Steinberg::uint32&) override
    {
        return Steinberg::kResultFalse;
    }

private:
    ValueLinkCell* cell;
};

// The controller's end of the link: the cell the component sent, if any.
class ValueLinkEnd {
public:
    ValueLinkEnd() = default;
    ~ValueLinkEnd()
    {
        if (cell != nullptr)
            cell->release();
    }
    ValueLinkEnd(const ValueLinkEnd&) = delete;
    ValueLinkEnd& operator=(const ValueLinkEnd&) = delete;

    // Keeps the cell a message carries; false when it is no value link message.
    bool take(Steinberg::Vst::IMessage* message) noexcept
    {
        ValueLinkCell* sent = ValueLinkMessage::cellIn(message);
        if (sent == nullptr)
            return false;
        sent->addRef();
        if (cell != nullptr)
            cell->release();
        cell = sent;
        return true;
    }

    // Tells the processor behind the link the value the host has just set on the
    // controller (any thread but the audio thread).
    void tell(Steinberg::Vst::IEditController& controller, Steinberg::Vst::ParamID id, double value);

private:
    ValueLinkCell* cell = nullptr;
    std::vector<Steinberg::Vst::ParamID> ids; // the controller's parameters in its order
};

} // namespace VX::vst3
