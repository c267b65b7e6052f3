#pragma once
// The reference count of a VST3 object of ours: created with one reference, deleted
// with the last. Objects keep their destructor private and befriend this.
#include <pluginterfaces/base/funknown.h>

#include <atomic>

namespace VX::vst3 {

class RefCount {
public:
    Steinberg::uint32 add() noexcept { return ++count; }
    template <class T> Steinberg::uint32 drop(T* self) noexcept
    {
        const Steinberg::uint32 left = --count;
        if (left == 0)
            delete self;
        return left;
    }

private:
    std::atomic<Steinberg::uint32> count{1};
};

} // namespace VX::vst3
