#pragma once
// What the front's wrappers share: asking the framework's objects for an interface,
// answering a host's queryInterface from what a wrapper offers, the interfaces the
// component and the controller both pass on as they are, and interfaces lent to the
// framework for one call.
#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstunits.h>

#include <initializer_list>

namespace VX::vst3 {

// The front speaks the VST3 interfaces throughout.
using namespace Steinberg;

inline bool sameIid(const TUID a, const TUID b) { return FUnknownPrivate::iidEqual(a, b); }

template <class Interface> Interface* queryFrom(FUnknown* object, const TUID iid)
{
    void* out = nullptr;
    if (object != nullptr && object->queryInterface(iid, &out) == kResultOk)
        return static_cast<Interface*>(out);
    return nullptr;
}

template <class Interface> void releaseIf(Interface*& p)
{
    if (p != nullptr)
        p->release();
    p = nullptr;
}

// Answers a queryInterface from a list of the interfaces a wrapper offers (null where
// the framework's object lacks it); anything else (the framework's own private
// interfaces among them) is asked of the framework's object.
struct Offer {
    const char* iid;
    void* object;
};

template <class Self>
tresult offerOrForward(Self& self, FUnknown* inner, const TUID iid, void** obj, std::initializer_list<Offer> offers)
{
    if (obj == nullptr)
        return kInvalidArgument;
    *obj = nullptr;
    for (const auto& o : offers)
        if (o.object != nullptr && sameIid(iid, o.iid)) {
            *obj = o.object;
            self.addRef();
            return kResultOk;
        }
    return inner->queryInterface(iid, obj);
}

// Forwarding of the interfaces that the component and the controller both pass on.
class ForwardUnitInfo : public Vst::IUnitInfo {
public:
    int32 PLUGIN_API getUnitCount() override { return units->getUnitCount(); }
    tresult PLUGIN_API getUnitInfo(int32 i, Vst::UnitInfo& info) override { return units->getUnitInfo(i, info); }
    int32 PLUGIN_API getProgramListCount() override { return units->getProgramListCount(); }
    tresult PLUGIN_API getProgramListInfo(int32 i, Vst::ProgramListInfo& info) override
    {
        return units->getProgramListInfo(i, info);
    }
    tresult PLUGIN_API getProgramName(Vst::ProgramListID list, int32 i, Vst::String128 name) override
    {
        return units->getProgramName(list, i, name);
    }
    tresult PLUGIN_API getProgramInfo(Vst::ProgramListID list, int32 i, Vst::CString attr,
                                      Vst::String128 value) override
    {
        return units->getProgramInfo(list, i, attr, value);
    }
    tresult PLUGIN_API hasProgramPitchNames(Vst::ProgramListID list, int32 i) override
    {
        return units->hasProgramPitchNames(list, i);
    }
    tresult PLUGIN_API getProgramPitchName(Vst::ProgramListID list, int32 i, int16 pitch, Vst::String128 name) override
    {
        return units->getProgramPitchName(list, i, pitch, name);
    }
    Vst::UnitID PLUGIN_API getSelectedUnit() override { return units->getSelectedUnit(); }
    tresult PLUGIN_API selectUnit(Vst::UnitID id) override { return units->selectUnit(id); }
    tresult PLUGIN_API getUnitByBus(Vst::MediaType type, Vst::BusDirection dir, int32 bus, int32 channel,
                                    Vst::UnitID& unit) override
    {
        return units->getUnitByBus(type, dir, bus, channel, unit);
    }
    tresult PLUGIN_API setUnitProgramData(int32 list, int32 i, IBStream* data) override
    {
        return units->setUnitProgramData(list, i, data);
    }

protected:
    Vst::IUnitInfo* units = nullptr;
};

class ForwardConnection : public Vst::IConnectionPoint {
public:
    tresult PLUGIN_API connect(Vst::IConnectionPoint* other) override { return connection->connect(other); }
    tresult PLUGIN_API disconnect(Vst::IConnectionPoint* other) override { return connection->disconnect(other); }
    tresult PLUGIN_API notify(Vst::IMessage* message) override { return connection->notify(message); }

protected:
    Vst::IConnectionPoint* connection = nullptr;
};

// Interfaces owned by the component that hands them out for one call: the component
// ends their life, so the framework's references neither keep nor free them.
template <class Interface> class ComponentOwned : public Interface {
public:
    tresult PLUGIN_API queryInterface(const TUID wanted, void** obj) override
    {
        if (obj == nullptr)
            return kInvalidArgument;
        if (sameIid(wanted, FUnknown_iid) || sameIid(wanted, Interface::iid)) {
            *obj = static_cast<Interface*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

// Hands out the interface asked for of a new wrapper (none when the framework's object
// lacks what the wrapper needs); the wrapper then lives in the reference handed out.
template <class Wrapper> tresult handOut(Wrapper* wrapped, const TUID wanted, void** obj)
{
    if (!wrapped->isComplete()) {
        wrapped->release();
        return kNoInterface;
    }
    const tresult q = wrapped->queryInterface(wanted, obj);
    wrapped->release();
    return q;
}

// Tells the host seam the host application's name, when the context is one.
void rememberHostApplication(FUnknown* context);

} // namespace VX::vst3
