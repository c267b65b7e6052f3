#pragma once
// The framework's own pairing of its audio component and edit controller. A controller
// that cannot reach its component directly (a host's connection proxy stands between
// them) sends it a message whose number "JuceVST3EditController" is the controller's
// address, and the framework's component takes any such number for a live controller
// and calls into it. The module knows every controller it made: the component passes
// such a message on only when it names one of them that is alive in this process and
// is not tied to another component (by the value link, ValueLink.h, or an earlier
// pairing), holding a reference to it meanwhile; anything else (a forged number, a
// controller gone, another instance's) is dropped, and the component stays unpaired as
// it would without the message.
#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include <cstdint>

namespace VX::vst3::pairing {

// The controller's wrapper: the framework's controller `inner` was made, is tied to the
// component whose value link cell is `component`, and goes (before the wrapper lets go of
// it).
void controllerMade(Steinberg::FUnknown* inner);
void controllerLinked(Steinberg::FUnknown* inner, std::int64_t component);
void controllerGone(Steinberg::FUnknown* inner);

// The component's wrapper, whose value link cell is `component`: false when `message`
// is no pairing message; otherwise it was passed on to the framework's component
// `framework` (its answer in `result`) or dropped.
bool deliver(Steinberg::Vst::IMessage& message, std::int64_t component, Steinberg::Vst::IConnectionPoint& framework,
             Steinberg::tresult& result);

} // namespace VX::vst3::pairing
