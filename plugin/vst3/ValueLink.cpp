#include "plugin/vst3/ValueLink.h"

namespace VX::vst3 {

void ValueLinkEnd::tell(Steinberg::Vst::IEditController& controller, Steinberg::Vst::ParamID id, double value)
{
    using namespace Steinberg;
    if (cell == nullptr)
        return;
    FrontHooks* h = cell->hooks.load(std::memory_order_acquire);
    if (h == nullptr)
        return;
    // The parameters in the framework's order, the processor's first (known once the
    // framework's controller has met its processor).
    if (static_cast<int32>(ids.size()) != controller.getParameterCount()) {
        ids.clear();
        for (int32 k = 0, n = controller.getParameterCount(); k < n; ++k) {
            Vst::ParameterInfo info{};
            ids.push_back(controller.getParameterInfo(k, info) == kResultOk ? info.id : Vst::kNoParamId);
        }
    }
    for (std::size_t k = 0; k < ids.size(); ++k)
        if (ids[k] == id) {
            h->noteHostValue(static_cast<int>(k), value);
            break;
        }
}

} // namespace VX::vst3
