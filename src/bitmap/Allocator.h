#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vela {

enum class AllocatorKind : int32_t {
    Default = 0,
    Aligned16 = 1,
    Aligned32 = 2,
    Aligned4k = 3,
};

// Where a frame obtains its data buffer. Allocate reports exhaustion with a
// null pointer and lets the caller decide what to say.
class Allocator {
public:
    AllocatorKind kind;

    explicit Allocator(AllocatorKind kind) : kind(kind) {}
    virtual ~Allocator() = default;

    Allocator(const Allocator&) = delete;
    Allocator& operator=(const Allocator&) = delete;

    virtual void* Allocate(size_t size) = 0;
    virtual void Free(void* block) = 0;
};

// Kinds 0 to 3 give their allocator; any other kind, or no memory for the
// allocator itself, gives an empty pointer. Never throws.
std::shared_ptr<Allocator> CreateAllocator(AllocatorKind kind);
std::shared_ptr<Allocator> CreateAllocator(int32_t kind);

} // namespace vela
