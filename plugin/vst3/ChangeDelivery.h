#pragma once
// How a block's parameter changes reach the framework's processor: through the
// framework's process() (which the processor learns are the host's block's), with the
// framework's bypass noted on the way; and the changes of blocks that found the engine
// held by another thread, kept (HeldChanges.h) and handed on before the next block that
// runs, unless a restore came since. Nothing here allocates or waits.
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>

#include <atomic>

#include "plugin/FrontFacingProcessor.h"
#include "plugin/vst3/Forwarding.h"
#include "plugin/vst3/HeldChanges.h"
#include "plugin/vst3/ProcessBuffers.h"

namespace VX::vst3 {

// The framework's VST3 client gives its own bypass parameter this id (the processor
// has none of its own); a host switches it through process() and the saved state.
constexpr Vst::ParamID bypassParameterId = 0x62797073; // 'byps'

class ChangeDelivery {
public:
    // `processor` is the framework's; `frontFacing` the processor behind it where it is
    // ours (null otherwise).
    void connect(Vst::IAudioProcessor* processor, FrontFacingProcessor* frontFacing) noexcept
    {
        framework = processor;
        front = frontFacing;
    }

    // The framework's process() with the changes a block delivers, which the processor
    // learns are the host's block's (see FrontFacingProcessor::blockDelivery).
    tresult delivered(Vst::ProcessData& data) noexcept
    {
        if (front != nullptr)
            front->blockDelivery(true);
        const tresult r = framework->process(data);
        if (front != nullptr)
            front->blockDelivery(false);
        return r;
    }

    // A parameter change of the framework's bypass (the last one in the block counts).
    void noteBypass(Vst::IParameterChanges* changes) noexcept
    {
        if (changes == nullptr)
            return;
        for (int32 i = 0, n = changes->getParameterCount(); i < n; ++i) {
            auto* q = changes->getParameterData(i);
            if (q == nullptr || q->getParameterId() != bypassParameterId)
                continue;
            int32 offset = 0;
            Vst::ParamValue value = 0;
            const int32 points = q->getPointCount();
            if (points > 0 && q->getPoint(points - 1, offset, value) == kResultTrue)
                bypassed.store(value >= 0.5, std::memory_order_relaxed);
        }
    }
    bool isBypassed() const noexcept { return bypassed.load(std::memory_order_relaxed); }
    // A restored state's bypass.
    void restoreBypass(bool saved) noexcept { bypassed.store(saved, std::memory_order_relaxed); }

    // Changes that blocks could not hand on before a restore give way to it (any thread).
    void restoring() noexcept { restoredSinceHeld.store(true, std::memory_order_release); }
    // The audio thread's, as a block begins: what a restore made out of date goes.
    void dropHeldIfRestored() noexcept
    {
        if (restoredSinceHeld.exchange(false, std::memory_order_acq_rel))
            held.clear();
    }
    // A block that found the engine held: its changes go on with the next block that runs.
    void hold(Vst::IParameterChanges* changes) noexcept { held.take(changes); }
    // Before a block that runs, the changes that blocks refused meanwhile carried.
    void handOnHeld(const Vst::ProcessData& data) noexcept
    {
        if (held.empty())
            return;
        Vst::ProcessData control = withoutAudio(data);
        control.inputParameterChanges = &held;
        control.outputParameterChanges = nullptr;
        control.inputEvents = nullptr;
        control.outputEvents = nullptr;
        noteBypass(&held);
        delivered(control);
        held.clear();
    }

private:
    Vst::IAudioProcessor* framework = nullptr;
    FrontFacingProcessor* front = nullptr;
    std::atomic<bool> bypassed{false};
    // The audio thread's: changes of blocks that found the engine held, and whether a
    // restore since makes them out of date.
    HeldChanges held;
    std::atomic<bool> restoredSinceHeld{false};
};

} // namespace VX::vst3
