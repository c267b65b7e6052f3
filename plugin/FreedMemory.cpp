#include "plugin/FreedMemory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace VX {

void returnFreedMemory() noexcept
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace VX
