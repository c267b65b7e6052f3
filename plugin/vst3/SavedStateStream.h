#pragma once
// What the audio component reads of a saved state a host restores, before the
// framework reads it: the whole stream, checked, and the bypass it carries; and the
// restore of what was checked by the framework's component.
#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <cstdint>
#include <vector>

namespace VX::vst3 {

// The whole stream from its start; false when it cannot be read, is empty, or holds
// more than any state of ours.
bool readAll(Steinberg::IBStream& stream, std::vector<std::uint8_t>& out);

// The whole stream, when it is a saved state of this plug-in: its framing checked and
// its processor's part read as a saved state, as the processor would read it (which
// would drop bytes that are none without a word, and the host would be told they were
// restored). Otherwise false, with one line on the standard error stream saying why.
bool readSavedState(Steinberg::IBStream& stream, std::vector<std::uint8_t>& out);

// The bypass a saved state carries in the framework's private tree (off when it
// has none); called only for blocks whose framing was checked.
bool savedBypass(const std::vector<std::uint8_t>& bytes);

// A saved state a host restores, read whole and checked (readSavedState), and the
// bypass it carries.
struct CheckedState {
    std::vector<std::uint8_t> bytes;
    bool bypass = false;
};
// kResultOk with the state in `out`; otherwise the refusal the host gets (no stream is
// an invalid argument).
Steinberg::tresult readCheckedState(Steinberg::IBStream* state, CheckedState& out);

// The framework's component restores checked bytes from a stream of their own.
Steinberg::tresult restoreChecked(Steinberg::Vst::IComponent& component, std::vector<std::uint8_t> bytes);

} // namespace VX::vst3
