/*
 * Carries parameter changes into and out of a process() call without touching the heap.
 * ParamChanges owns the queues and finds or claims one by parameter id, and ParamQueue stores the
 * points in fixed arrays. The same object serves block after block, provided clear() runs in
 * between.
 */
#pragma once
// Host-side parameter changes for one block, as a VST3 host hands them to process():
// a fixed number of queues with a fixed number of points each, filled before the block
// (nothing allocated per block). Host objects lent to the plug-in for one call: not
// reference counted.
#include <pluginterfaces/vst/ivstparameterchanges.h>

#include <array>
#include <cstddef>

namespace qvlhost {

// Supplies the three FUnknown methods for both classes below. No interface is handed out and
// releasing does nothing, so the lender's object has to outlive the call.
template <class Interface> class Lent : public Interface {
public:
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID, void** obj) override
    {
        *obj = nullptr;
        return Steinberg::kNoInterface;
    }
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }
};

class ParamQueue final : public Lent<Steinberg::Vst::IParamValueQueue> {
public:
    using int32 = Steinberg::int32;
    Steinberg::Vst::ParamID PLUGIN_API getParameterId() override { return id; }
    int32 PLUGIN_API getPointCount() override { return count; }
    Steinberg::tresult PLUGIN_API getPoint(int32 index, int32& offset, Steinberg::Vst::ParamValue& value) override
    {
        if (index < 0 || index >= count)
            return Steinberg::kResultFalse;
        offset = offsets[static_cast<std::size_t>(index)];
        value = values[static_cast<std::size_t>(index)];
        return Steinberg::kResultTrue;
    }
    // Points stay in the order they were added and are not sorted, so add them by rising offset,
    // as VST3 expects.
    Steinberg::tresult PLUGIN_API addPoint(int32 offset, Steinberg::Vst::ParamValue value, int32& index) override
    {
        // The 129th point is refused, and index keeps its old value.
        if (count >= static_cast<int32>(offsets.size()))
            return Steinberg::kResultFalse;
        index = count++;
        offsets[static_cast<std::size_t>(index)] = offset;
        values[static_cast<std::size_t>(index)] = value;
        return Steinberg::kResultTrue;
    }
    Steinberg::Vst::ParamID id = 0;
    int32 count = 0;
    std::array<int32, 128> offsets{};
    std::array<double, 128> values{};
};

// The arrays lie inside the object: 32 queues of 128 points at 12 bytes each come to about 49 KB,
// which is much for an audio thread's stack.
class ParamChanges final : public Lent<Steinberg::Vst::IParameterChanges> {
public:
    using int32 = Steinberg::int32;
    int32 PLUGIN_API getParameterCount() override { return count; }
    Steinberg::Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override
    {
        return index >= 0 && index < count ? &queues[static_cast<std::size_t>(index)] : nullptr;
    }
    Steinberg::Vst::IParamValueQueue* PLUGIN_API addParameterData(const Steinberg::Vst::ParamID& id,
                                                                  int32& index) override
    {
        // An id already present gets its existing queue back, points included, so new points are
        // added behind the old ones.
        for (int32 i = 0; i < count; ++i)
            if (queues[static_cast<std::size_t>(i)].id == id) {
                index = i;
                return &queues[static_cast<std::size_t>(i)];
            }
        // A 33rd parameter gets null; callers test for it before adding points.
        if (count >= static_cast<int32>(queues.size()))
            return nullptr;
        index = count++;
        auto& q = queues[static_cast<std::size_t>(index)];
        q.id = id;
        // clear() leaves old points in the queues, so a queue is emptied here when it is claimed
        // again.
        q.count = 0;
        return &q;
    }
    void clear() { count = 0; }
    int32 count = 0;
    std::array<ParamQueue, 32> queues{};
};

} // namespace qvlhost
