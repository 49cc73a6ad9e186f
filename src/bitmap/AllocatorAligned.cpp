#include "bitmap/AllocatorAligned.h"

#include <cstdlib>

namespace vela {

void* AllocatorAligned::Allocate(size_t size)
{
    void* block = nullptr;
    if (posix_memalign(&block, static_cast<size_t>(alignment), size) != 0)
        return nullptr;
    return block;
}

void AllocatorAligned::Free(void* block)
{
    std::free(block);
}

} // namespace vela
