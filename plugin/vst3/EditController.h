#pragma once
// The edit controller the module hands hosts: the framework's, wrapped.
#include <pluginterfaces/base/funknown.h>

namespace VX::vst3 {

// Wraps the framework's new edit controller `inner` and hands out the interface
// `wanted` of the wrapper.
Steinberg::tresult wrapEditController(Steinberg::FUnknown* inner, const Steinberg::TUID wanted, void** obj);

} // namespace VX::vst3
