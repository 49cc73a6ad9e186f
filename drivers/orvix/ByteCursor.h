#pragma once

#include <cstdint>

namespace orvix {

// Read position in a buffer that came from a camera or a file and is not
// trusted. Every access is checked against the end before it happens, and
// positions and lengths are 64-bit, so no sum of 16- or 32-bit values taken
// from the buffer can wrap around and slip past the check.
class ByteCursor {
public:
    ByteCursor(uint8_t* data, uint64_t size) : base(data), size(size) {}

    uint64_t Offset() const { return position; }
    uint64_t Remaining() const { return size - position; }

    // The next `count` bytes, moving past them; null (and no move) when fewer
    // than `count` bytes are left.
    uint8_t* Take(uint64_t count)
    {
        if (count > Remaining())
            return nullptr;
        uint8_t* block = base + position;
        position += count;
        return block;
    }

private:
    uint8_t* base;
    uint64_t size;
    uint64_t position = 0;
};

// Little-endian loads from a block that Take has already checked.
inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t LoadU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace orvix
