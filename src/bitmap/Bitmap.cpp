/*
 * Manages a bitmap's buffer, either allocated here and owned or attached from outside with an
 * optional release function. Every change of buffer goes through ReleaseData, so the old one is
 * let go first.
 */
#include "bitmap/Bitmap.h"

#include <limits>
#include <string>
#include <utility>

#include "common/Exception.h"

namespace vela {

Bitmap::Bitmap(uint32_t width, uint32_t height, const BitmapFormat& format)
    : width(width), height(height), format(format), stride(LineStride(width, format))
{
    // Dividing avoids the overflow being tested for: a stride of 2^33 allows heights up to 2^31 -
    // 1.
    if (stride != 0 && height > std::numeric_limits<uint64_t>::max() / stride)
        throw Exception("Bitmap size overflows 64 bits: height " + std::to_string(height) +
                        " times line stride " + std::to_string(stride));
    size = uint64_t{height} * stride;
}

Bitmap::~Bitmap()
{
    ReleaseData();
}

// The source keeps its dimensions and size but loses its data and release function, so its
// destructor frees nothing.
Bitmap::Bitmap(Bitmap&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      size(other.size),
      width(other.width),
      height(other.height),
      format(other.format),
      ownsData(std::exchange(other.ownsData, false)),
      stride(other.stride),
      release(std::exchange(other.release, {}))
{
}

Bitmap& Bitmap::operator=(Bitmap&& other) noexcept
{
    if (this != &other) {
        ReleaseData();
        data = std::exchange(other.data, nullptr);
        size = other.size;
        width = other.width;
        height = other.height;
        format = other.format;
        ownsData = std::exchange(other.ownsData, false);
        stride = other.stride;
        release = std::exchange(other.release, {});
    }
    return *this;
}

void Bitmap::AllocateData()
{
    // Allocated before the old buffer goes: if new throws, the bitmap is unchanged.
    auto* buffer = new uint8_t[size];
    ReleaseData();
    data = buffer;
    ownsData = true;
}

void Bitmap::AttachData(uint8_t* buffer, ReleaseFunction releaseFunction)
{
    ReleaseData();
    data = buffer;
    // Without a release function, the buffer is never freed here.
    ownsData = false;
    release = std::move(releaseFunction);
}

void Bitmap::ReleaseData() noexcept
{
    if (release) {
        release(data);
        release = nullptr;
    } else if (ownsData) {
        delete[] data;
    }
    data = nullptr;
    ownsData = false;
}

} // namespace vela
