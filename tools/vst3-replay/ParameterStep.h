#pragma once
#include "tools/vst3-replay/HostParameterChanges.h"
#include "tools/vst3-replay/Session.h"

namespace qvlreplay {

using namespace Steinberg;

// One parameter step as a host's automation sends it: at a frame of the render, in
// the block that holds it, at its offset there.
class ParameterStep final : public Session::BlockHooks {
public:
    ParameterStep(Vst::ParamID id, double normalized, int atFrame) : parameter(id), value(normalized), at(atFrame) {}
    void beforeProcess(Vst::ProcessData& data, int) override;
    void afterProcess(int, const qvlreplay::AllocationCount&) override {}

private:
    Vst::ParamID parameter;
    double value;
    int at, frame = 0;
    qvlhost::ParamChanges changes;
};

} // namespace qvlreplay
