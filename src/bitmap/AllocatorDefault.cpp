/*
 * Forwards to malloc and free, so exhaustion returns null without throwing.
 */
#include "bitmap/AllocatorDefault.h"

#include <cstdlib>

namespace vela {

void* AllocatorDefault::Allocate(size_t size)
{
    return std::malloc(size);
}

void AllocatorDefault::Free(void* block)
{
    std::free(block);
}

} // namespace vela
