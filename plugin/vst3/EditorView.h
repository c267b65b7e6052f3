#pragma once
// The editor view the module hands hosts: the framework's, wrapped.
#include <pluginterfaces/gui/iplugview.h>

namespace VX::vst3 {

// Wraps the framework's new editor view `inner` (its reference passes to the wrapper);
// null stays null.
Steinberg::IPlugView* wrapEditorView(Steinberg::IPlugView* inner);

} // namespace VX::vst3
