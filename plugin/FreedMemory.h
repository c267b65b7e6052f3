#pragma once
// Gives the memory a prepare has freed back to the system.
//
// A prepare for another rate, channel count or block size frees large buffers (the
// datasets of the old rate, block-sized scratch) and allocates others. The C library
// keeps freed memory in its heaps for reuse, and, with prepares arriving from different
// threads, in several of them: over many prepares the process would keep growing with
// memory it no longer uses. Not real-time (walks every heap).
namespace VX {

void returnFreedMemory() noexcept;

} // namespace VX
