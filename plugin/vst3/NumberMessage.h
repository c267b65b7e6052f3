/*
 * Serves as both the message and its own attribute list, so one object with one reference count
 * answers for the two interfaces. The id and numbers are fixed at construction and the setters
 * change nothing; a receiver reads the id, takes the attributes and asks getInt() for a number by
 * its name.
 */
#pragma once
// A message the module makes itself: an id and up to two named numbers, read only and
// reference counted (a host may keep it to deliver later).
#include <pluginterfaces/vst/ivstattributes.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "plugin/vst3/Forwarding.h"
#include "plugin/vst3/RefCount.h"

namespace VX::vst3 {

class NumberMessage final : public Vst::IMessage, public Vst::IAttributeList {
public:
    struct Number {
        const char* name; // a string that outlives the message
        std::int64_t value;
    };
    // `messageId` is kept as a pointer, not copied, so like the names it must outlive the message;
    // a string literal does. Numbers beyond the array's room are dropped silently: of three given,
    // the first two stay.
    NumberMessage(const char* messageId, std::initializer_list<Number> given) : id(messageId)
    {
        for (const auto& n : given)
            if (count < numbers.size())
                numbers[count++] = n;
    }

    tresult PLUGIN_API queryInterface(const TUID wanted, void** obj) override
    {
        if (obj == nullptr)
            return kInvalidArgument;
        *obj = nullptr;
        // FUnknown is answered through the IMessage base every time, which keeps the object's
        // identity the same whichever interface is asked.
        if (sameIid(wanted, FUnknown_iid) || sameIid(wanted, Vst::IMessage_iid))
            *obj = static_cast<Vst::IMessage*>(this);
        else if (sameIid(wanted, Vst::IAttributeList_iid))
            *obj = static_cast<Vst::IAttributeList*>(this);
        else
            return kNoInterface;
        addRef();
        return kResultOk;
    }
    uint32 PLUGIN_API addRef() override { return refs.add(); }
    uint32 PLUGIN_API release() override { return refs.drop(this); }

    FIDString PLUGIN_API getMessageID() override { return id; }
    void PLUGIN_API setMessageID(FIDString) override {}
    // No reference is added for the caller: the list is valid only as long as the message is held.
    Vst::IAttributeList* PLUGIN_API getAttributes() override { return this; }

    tresult PLUGIN_API setInt(AttrID, int64) override { return kResultFalse; }
    tresult PLUGIN_API getInt(AttrID name, int64& value) override
    {
        // The bound is `count`, not the array's size, because unfilled slots have a null name that
        // strcmp must not see. If a name was given twice, the first one wins; on a miss `value` is
        // left as it was.
        for (std::size_t k = 0; name != nullptr && k < count; ++k)
            if (std::strcmp(name, numbers[k].name) == 0) {
                value = numbers[k].value;
                return kResultTrue;
            }
        return kResultFalse;
    }
    tresult PLUGIN_API setFloat(AttrID, double) override { return kResultFalse; }
    // Numbers are not converted: a name that getInt() finds is still refused here.
    tresult PLUGIN_API getFloat(AttrID, double&) override { return kResultFalse; }
    tresult PLUGIN_API setString(AttrID, const Vst::TChar*) override { return kResultFalse; }
    tresult PLUGIN_API getString(AttrID, Vst::TChar*, uint32) override { return kResultFalse; }
    tresult PLUGIN_API setBinary(AttrID, const void*, uint32) override { return kResultFalse; }
    tresult PLUGIN_API getBinary(AttrID, const void*&, uint32&) override { return kResultFalse; }

private:
    friend class VX::vst3::RefCount;
    ~NumberMessage() = default;
    RefCount refs;
    const char* const id;
    std::array<Number, 2> numbers{};
    std::size_t count = 0;
};

} // namespace VX::vst3
