#pragma once
#include "tools/vst3-replay/HostParameterChanges.h"
#include "tools/vst3-replay/Session.h"

namespace qvlreplay {

// One parameter step as a host's automation sends it: at a frame of the render, in
// the block that holds it, at its offset there.
class ParameterStep final : public Session::BlockHooks {
public:
    ParameterStep(Steinberg::Vst::ParamID id, double normalized, int atFrame)
        : parameter(id), value(normalized), at(atFrame)
    {
    }
    void beforeProcess(Steinberg::Vst::ProcessData& data, int) override;
    void afterProcess(int, const qvlreplay::AllocationCount&) override {}

private:
    Steinberg::Vst::ParamID parameter;
    double value;
    int at, frame = 0;
    qvlhost::ParamChanges changes;
};

} // namespace qvlreplay
