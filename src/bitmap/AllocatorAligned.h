#pragma once

#include "bitmap/Allocator.h"

namespace vela {

// Blocks whose address is a multiple of `alignment` (a power of two, at least
// the size of a pointer). The three variants differ only in that value.
class AllocatorAligned : public Allocator {
public:
    uint64_t alignment;

    AllocatorAligned(AllocatorKind kind, uint64_t alignment) : Allocator(kind), alignment(alignment) {}

    void* Allocate(size_t size) override;
    void Free(void* block) override;
};

class AllocatorAligned16 : public AllocatorAligned {
public:
    AllocatorAligned16() : AllocatorAligned(AllocatorKind::Aligned16, 16) {}
};

class AllocatorAligned32 : public AllocatorAligned {
public:
    AllocatorAligned32() : AllocatorAligned(AllocatorKind::Aligned32, 32) {}
};

class AllocatorAligned4k : public AllocatorAligned {
public:
    AllocatorAligned4k() : AllocatorAligned(AllocatorKind::Aligned4k, 4096) {}
};

} // namespace vela
