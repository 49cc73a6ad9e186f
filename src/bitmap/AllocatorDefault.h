/*
 * Declares the allocator that CreateAllocator returns for kind 0, with no alignment value to
 * choose.
 */
#pragma once

#include "bitmap/Allocator.h"

namespace vela {

// Plain heap blocks.
class AllocatorDefault : public Allocator {
public:
    AllocatorDefault() : Allocator(AllocatorKind::Default) {}

    void* Allocate(size_t size) override;
    void Free(void* block) override;
};

} // namespace vela
