/*
 * Allocate and Free use the platform's matching pair, so blocks must not reach another allocator's
 * Free.
 */
#include "bitmap/AllocatorAligned.h"

#include "platform/Platform.h"

namespace vela {

void* AllocatorAligned::Allocate(size_t size)
{
    return platform::AlignedAlloc(size, static_cast<size_t>(alignment));
}

void AllocatorAligned::Free(void* block)
{
    platform::AlignedFree(block);
}

} // namespace vela
