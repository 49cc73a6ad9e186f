#pragma once

#include <cstdint>
#include <functional>

#include "bitmap/BitmapFormat.h"

namespace vela {

// A block of pixels: a buffer plus its geometry and format. Every copy, fill
// and unpack operation works on these records only.
//
// Lines follow each other without gaps (stride == LineStride(width, format),
// size == height * stride); value fills and unpacking rely on that.
//
// Ownership: with ownsData the buffer is a byte array (new[]) released when
// the record goes. A buffer that came from elsewhere and must go back there
// (for example one allocated by the colour helper) carries a release
// function instead; it is called with `data` when the record goes, and
// ownsData stays false. Without either, the buffer belongs to someone else
// (a frame's data buffer) and is left alone.
struct Bitmap {
    using ReleaseFunction = std::function<void(uint8_t* data)>;

    uint8_t* data = nullptr;
    uint64_t size = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    BitmapFormat format;
    bool ownsData = false;
    uint64_t stride = 0;
    ReleaseFunction release;

    Bitmap() = default;

    // Sets the geometry (stride and size from the format) without a buffer.
    // Throws Exception when height * stride does not fit 64 bits.
    Bitmap(uint32_t width, uint32_t height, const BitmapFormat& format);

    ~Bitmap();

    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;
    Bitmap(Bitmap&& other) noexcept;
    Bitmap& operator=(Bitmap&& other) noexcept;

    // Allocates a new byte array of `size` bytes and owns it (std::bad_alloc
    // when memory is exhausted). A previous buffer is released first.
    void AllocateData();

    // Points the bitmap at a buffer it does not own; `releaseFunction`, when
    // given, hands the buffer back when the bitmap goes.
    void AttachData(uint8_t* buffer, ReleaseFunction releaseFunction = {});

private:
    void ReleaseData() noexcept;
};

} // namespace vela
