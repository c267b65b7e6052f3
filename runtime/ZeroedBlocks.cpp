/*
 * Hands out zeroed memory from mmap or calloc by size alone; freeing repeats the same size test,
 * so a different byte count could send a block to the wrong release call.
 */
#include "runtime/ZeroedBlocks.h"

#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace GRAPH {

char* allocateZeroedBlock(std::size_t bytes)
{
#if defined(__linux__)
    if (bytes >= mappedBlockMinimum) {
        // Anonymous pages arrive zeroed, and MAP_POPULATE faults them in here.
        void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (mapped == MAP_FAILED)
            throw std::bad_alloc();
        return static_cast<char*>(mapped);
    }
#endif
    char* block = static_cast<char*>(std::calloc(bytes, 1));
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

void freeZeroedBlock(char* block, std::size_t bytes) noexcept
{
    if (block == nullptr)
        return;
#if defined(__linux__)
    if (bytes >= mappedBlockMinimum) {
        munmap(block, bytes);
        return;
    }
#endif
    std::free(block);
}

} // namespace GRAPH
