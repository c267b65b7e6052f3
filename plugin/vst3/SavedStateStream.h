#pragma once
// What the audio component reads of a saved state a host restores, before the
// framework reads it: the whole stream, and the bypass it carries.
#include <pluginterfaces/base/ibstream.h>

#include <cstdint>
#include <vector>

namespace VX::vst3 {

// The whole stream from its start; false when it cannot be read, is empty, or holds
// more than any state of ours.
bool readAll(Steinberg::IBStream& stream, std::vector<std::uint8_t>& out);

// The bypass a saved state carries in the framework's private tree (off when it
// has none); called only for blocks whose framing was checked.
bool savedBypass(const std::vector<std::uint8_t>& bytes);

} // namespace VX::vst3
