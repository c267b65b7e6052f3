#pragma once
// The framing the framework's VST3 client puts around the processor's saved state:
//
//   [processor state][8 zero bytes][private tree: size bytes][size: 8 bytes LE]["JUCEPrivateData"]
//
// The client trusts the size it finds at the tail. A damaged block whose size points
// outside the block makes it read far out of bounds, so every block a host restores is
// checked here first, and so is the private tree: the framework's reader recurses into
// nested values and allocates whatever element count it finds, so only the tree it
// writes itself (one "Bypass" property with a scalar value) gets through. Blocks
// without the tail marker are passed on as they are.
#include <cstddef>
#include <cstdint>
#include <string>

namespace VX {

struct StateFramingCheck {
    bool ok = true;
    std::string reason;             // why a block is refused (empty when ok)
    std::size_t processorBytes = 0; // the processor's own state at the block's start (when ok)
};

StateFramingCheck checkStateFraming(const std::uint8_t* data, std::size_t size) noexcept;

} // namespace VX
