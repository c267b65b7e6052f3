#pragma once
// The parameter changes of host blocks that could not be handed to the processor (another
// thread held the engine), kept to be handed on with the next block that runs.
#include <pluginterfaces/vst/ivstparameterchanges.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "plugin/vst3/Forwarding.h"

namespace VX::vst3 {

// The newest value of each parameter that blocks carried while they could not hand it
// on (another thread held the engine): handed on, one point each at the start, with the
// next block that runs. Room for a fixed number of parameters, taken in the order they came.
class HeldChanges final : public ComponentOwned<Vst::IParameterChanges> {
public:
    void take(Vst::IParameterChanges* changes) noexcept
    {
        if (changes == nullptr)
            return;
        for (int32 i = 0, n = changes->getParameterCount(); i < n; ++i) {
            Vst::IParamValueQueue* q = changes->getParameterData(i);
            int32 offset = 0;
            Vst::ParamValue value = 0;
            const int32 points = q != nullptr ? q->getPointCount() : 0;
            if (points <= 0 || q->getPoint(points - 1, offset, value) != kResultTrue)
                continue;
            const Vst::ParamID id = q->getParameterId();
            std::size_t k = 0;
            while (k < count && queues[k].id != id)
                ++k;
            if (k == queues.size())
                continue; // beyond any parameter count of this plug-in
            queues[k].id = id;
            queues[k].value = value;
            count = std::max(count, k + 1);
        }
    }
    bool empty() const noexcept { return count == 0; }
    void clear() noexcept { count = 0; }

    int32 PLUGIN_API getParameterCount() override { return static_cast<int32>(count); }
    Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override
    {
        return index >= 0 && static_cast<std::size_t>(index) < count ? &queues[static_cast<std::size_t>(index)]
                                                                     : nullptr;
    }
    Vst::IParamValueQueue* PLUGIN_API addParameterData(const Vst::ParamID&, int32&) override { return nullptr; }

private:
    class Queue final : public ComponentOwned<Vst::IParamValueQueue> {
    public:
        Vst::ParamID id = 0;
        Vst::ParamValue value = 0;
        Vst::ParamID PLUGIN_API getParameterId() override { return id; }
        int32 PLUGIN_API getPointCount() override { return 1; }
        tresult PLUGIN_API getPoint(int32 index, int32& offset, Vst::ParamValue& v) override
        {
            if (index != 0)
                return kResultFalse;
            offset = 0;
            v = value;
            return kResultTrue;
        }
        tresult PLUGIN_API addPoint(int32, Vst::ParamValue, int32&) override { return kResultFalse; }
    };
    std::array<Queue, 128> queues;
    std::size_t count = 0;
};

} // namespace VX::vst3
