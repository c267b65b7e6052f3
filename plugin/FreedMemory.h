#pragma once

#include <cstdint>
// Gives the memory a prepare has freed back to the system.
//
// A prepare for another rate, channel count or block size frees large buffers (the
// datasets of the old rate, block-sized scratch) and allocates others. The C library
// keeps freed memory in its heaps for reuse, and, with prepares arriving from different
// threads, in several of them: over many prepares the process would keep growing with
// memory it no longer uses. Not real-time: it walks every heap of the process, the
// host's included, holding each one's lock meanwhile (in Ardour some 50-70 ms under
// load), so it is worth its cost only after a prepare that let go of another's memory.
namespace VX {

void returnFreedMemory() noexcept;
// How many times the memory was given back (for tests).
std::uint64_t freedMemoryReturnCount() noexcept;

} // namespace VX
