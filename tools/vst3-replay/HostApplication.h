/*
 * Answers a plug-in that asks who its host is: it gives a name and declines to create objects.
 */
#pragma once
// The host application the plug-in is told of (its name).
#include <pluginterfaces/vst/ivsthostapplication.h>

#include <string>

namespace qvlreplay {

class HostApplication final : public Steinberg::Vst::IHostApplication {
public:
    explicit HostApplication(std::string n) : name(std::move(n)) {}
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID wanted, void** obj) override
    {
        // Both ids lead to the same pointer; for any other id the result is cleared, so the caller
        // holds no stale pointer.
        if (Steinberg::FUnknownPrivate::iidEqual(wanted, Steinberg::FUnknown_iid) ||
            Steinberg::FUnknownPrivate::iidEqual(wanted, Steinberg::Vst::IHostApplication_iid)) {
            *obj = static_cast<Steinberg::Vst::IHostApplication*>(this);
            return Steinberg::kResultOk;
        }
        *obj = nullptr;
        return Steinberg::kNoInterface;
    }
    // The count is fixed and release() deletes nothing, so the owner must keep this object until
    // the plug-in has let go of it.
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; } // lives as long as the host
    Steinberg::uint32 PLUGIN_API release() override { return 1; }
    Steinberg::tresult PLUGIN_API getName(Steinberg::Vst::String128 out) override
    {
        std::size_t i = 0;
        // String128 holds 128 units: at most 127 characters and the closing zero. A longer name is
        // cut.
        for (; i < name.size() && i < 127; ++i)
            out[i] = static_cast<Steinberg::Vst::TChar>(name[i]);
        out[i] = 0;
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API createInstance(Steinberg::TUID, Steinberg::TUID, void** obj) override
    {
        *obj = nullptr;
        return Steinberg::kResultFalse;
    }

private:
    std::string name;
};

} // namespace qvlreplay
