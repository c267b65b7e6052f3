#pragma once
// How the edit controller of the VST3 front tells the processor behind the audio
// component the values the host sets on it. The two are separate objects that know each
// other only through the host's connection (possibly a proxy that queues or copies
// messages, or runs the two apart), so when the component is connected it sends the
// controller one message naming a cell that names the processor while the component
// lives. The message carries no address: it names the cell by a number that the
// controller looks up among this module's live cells, in this process; a message it
// cannot look up (another module's or process's, a component gone, a forged one) leaves
// the controller as it was, and without a link the host's values reach the processor
// by the framework's own path.
#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "plugin/FrontFacingProcessor.h"
#include "plugin/vst3/RefCount.h"

namespace VX::vst3 {

// Shared by the component (which sets and clears the processor) and the controller.
class ValueLinkCell {
public:
    // A new cell, known to the controller's look-up until retire().
    static ValueLinkCell* make();
    // The live cell a link message names, with a reference for the caller (null when
    // there is none).
    static ValueLinkCell* find(std::int64_t module, std::int64_t number);
    // The component goes: the cell no longer names the processor, nor can it be found.
    void retire();

    Steinberg::uint32 addRef() noexcept { return refs.add(); }
    Steinberg::uint32 release() noexcept { return refs.drop(this); }

    std::atomic<FrontFacingProcessor*> frontFacing{nullptr};
    const std::int64_t number; // unique among this module's cells

private:
    friend class VX::vst3::RefCount;
    explicit ValueLinkCell(std::int64_t n) : number(n) {}
    ~ValueLinkCell() = default;
    RefCount refs;
};

// The component's side: sends `other` the message naming `cell`, made by the host
// (`hostContext`, so that a host can copy it) or else by the module.
void sendValueLink(Steinberg::Vst::IConnectionPoint& other, Steinberg::FUnknown* hostContext,
                   const ValueLinkCell& cell);

// The controller's end of the link: the cell the component named, if any.
class ValueLinkEnd {
public:
    ValueLinkEnd() = default;
    ~ValueLinkEnd();
    ValueLinkEnd(const ValueLinkEnd&) = delete;
    ValueLinkEnd& operator=(const ValueLinkEnd&) = delete;

    // True when the message is a value link message (then it is not passed on); the
    // cell it names is kept when it is a live one of this module's.
    bool take(Steinberg::Vst::IMessage* message);
    // The number of the component's cell the link names (0: none).
    std::int64_t component() const noexcept { return cell != nullptr ? cell->number : 0; }

    // Tells the processor behind the link the value the host has just set on the
    // controller (any thread but the audio thread).
    void tell(Steinberg::Vst::IEditController& controller, Steinberg::Vst::ParamID id, double value);
    // The value the processor behind the link plays for `value` (see
    // FrontFacingProcessor::playedNormalised); false without a processor, or for a
    // parameter it plays none of.
    bool played(Steinberg::Vst::IEditController& controller, Steinberg::Vst::ParamID id, double& value);
    // The value the processor's last save held (see FrontFacingProcessor::savedNormalised).
    bool saved(Steinberg::Vst::IEditController& controller, Steinberg::Vst::ParamID id, double& value);

private:
    // The processor behind the link and the position of `id` among its parameters
    // (null when there is none, or it has no such parameter).
    FrontFacingProcessor* processorFor(Steinberg::Vst::IEditController& controller, Steinberg::Vst::ParamID id,
                                       int& index);
    ValueLinkCell* cell = nullptr;
    // The controller's parameters in its order, made at the first call once the
    // framework's controller knows them; host threads and the framework's own message
    // thread may ask at once.
    std::mutex idsLock;
    std::vector<Steinberg::Vst::ParamID> ids;
};

} // namespace VX::vst3
