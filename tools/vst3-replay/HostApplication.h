#pragma once
// The host application the plug-in is told of (its name).
#include <pluginterfaces/vst/ivsthostapplication.h>

#include <string>

namespace qvlreplay {

using namespace Steinberg;

class HostApplication final : public Vst::IHostApplication {
public:
    explicit HostApplication(std::string n) : name(std::move(n)) {}
    tresult PLUGIN_API queryInterface(const TUID wanted, void** obj) override
    {
        if (FUnknownPrivate::iidEqual(wanted, FUnknown_iid) ||
            FUnknownPrivate::iidEqual(wanted, Vst::IHostApplication_iid)) {
            *obj = static_cast<Vst::IHostApplication*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; } // lives as long as the host
    uint32 PLUGIN_API release() override { return 1; }
    tresult PLUGIN_API getName(Vst::String128 out) override
    {
        std::size_t i = 0;
        for (; i < name.size() && i < 127; ++i)
            out[i] = static_cast<Vst::TChar>(name[i]);
        out[i] = 0;
        return kResultOk;
    }
    tresult PLUGIN_API createInstance(TUID, TUID, void** obj) override
    {
        *obj = nullptr;
        return kResultFalse;
    }

private:
    std::string name;
};

} // namespace qvlreplay
