/*
 * Maps an allocator kind to a new shared object of the matching class, with the number overload
 * going through the same switch.
 */
#include "bitmap/Allocator.h"

#include <new>

#include "bitmap/AllocatorAligned.h"
#include "bitmap/AllocatorDefault.h"

namespace vela {

namespace {

template <typename T>
std::shared_ptr<Allocator> MakeShared() noexcept
{
    try {
        return std::make_shared<T>();
    } catch (const std::bad_alloc&) {
        // One catch is enough, as make_shared allocates the object and its reference counts
        // together.
        return {};
    }
}

} // namespace

std::shared_ptr<Allocator> CreateAllocator(AllocatorKind kind)
{
    switch (kind) {
    case AllocatorKind::Default: return MakeShared<AllocatorDefault>();
    case AllocatorKind::Aligned16: return MakeShared<AllocatorAligned16>();
    case AllocatorKind::Aligned32: return MakeShared<AllocatorAligned32>();
    case AllocatorKind::Aligned4k: return MakeShared<AllocatorAligned4k>();
    }
    return {};
}

std::shared_ptr<Allocator> CreateAllocator(int32_t kind)
{
    // A number outside the enum, such as 7, matches no case there.
    return CreateAllocator(static_cast<AllocatorKind>(kind));
}

} // namespace vela
