/*
 * Translates between camera image format numbers and the pair of pixel type and data type the
 * bitmap code computes with, and derives byte sizes from that pair. One direction reads a constant
 * table, the other goes through two switches. They are not exact inverses, because Bayer and plain
 * mono formats share a pair. Line sizes multiply up from samples per pixel and bytes per sample,
 * so an unknown value in either gives 0.
 */
#include "bitmap/BitmapFormat.h"

#include <string>

#include "common/Exception.h"

namespace vela {

namespace {

// A row with accepted false is refused before its two types are read; it is there to keep later
// rows at their index.
struct ImageFormatEntry {
    bool accepted;
    BitmapPixelType pixelType;
    BitmapDataType dataType;
};

// Indexed by the ImageFormat value.
constexpr ImageFormatEntry kImageFormats[] = {
    {true, BitmapPixelType::Mono, BitmapDataType::UInt16},  // Mono16
    {true, BitmapPixelType::Mono, BitmapDataType::UInt16},  // Bayer16
    {true, BitmapPixelType::Mono, BitmapDataType::UInt8},   // Mono8
    {true, BitmapPixelType::Mono, BitmapDataType::UInt8},   // Bayer8
    {false, BitmapPixelType::Mono, BitmapDataType::UInt8},  // Mono24
    {false, BitmapPixelType::Mono, BitmapDataType::UInt8},  // Bayer24
    {true, BitmapPixelType::Rgb, BitmapDataType::UInt8},    // Rgb24
    {true, BitmapPixelType::Rgb, BitmapDataType::UInt16},   // Rgb48
    {false, BitmapPixelType::Rgb, BitmapDataType::UInt8},   // Rgb72
    {true, BitmapPixelType::Mono, BitmapDataType::UInt32},  // Mono32
    {true, BitmapPixelType::Mono, BitmapDataType::UInt32},  // Bayer32
    {true, BitmapPixelType::Rgb, BitmapDataType::UInt32},   // Rgb96
};

constexpr uint32_t kImageFormatCount = sizeof(kImageFormats) / sizeof(kImageFormats[0]);

} // namespace

uint32_t SamplesPerPixel(BitmapPixelType pixelType)
{
    switch (pixelType) {
    case BitmapPixelType::Mono: return 1;
    case BitmapPixelType::Rgb: return 3;
    }
    return 0;
}

uint32_t BytesPerSample(BitmapDataType dataType)
{
    switch (dataType) {
    case BitmapDataType::UInt8: return 1;
    case BitmapDataType::UInt16: return 2;
    case BitmapDataType::UInt32: return 4;
    }
    return 0;
}

uint64_t BytesPerPixel(const BitmapFormat& format)
{
    // One factor is widened first so the product is 64-bit. Rgb with UInt16 gives 3 * 2 = 6, so a
    // line of 5 pixels takes 30 bytes.
    return uint64_t{SamplesPerPixel(format.pixelType)} * BytesPerSample(format.dataType);
}

uint64_t LineStride(uint32_t width, const BitmapFormat& format)
{
    // At most 2^32 * 3 * 4, far below the 64-bit range.
    return uint64_t{width} * BytesPerPixel(format);
}

void SetImageFormat(BitmapFormat& format, int32_t value)
{
    // A negative value turns into a huge index, -1 into 4294967295, so the one upper bound check
    // also keeps negatives out of the table.
    const uint32_t index = static_cast<uint32_t>(value);
    if (index >= kImageFormatCount || !kImageFormats[index].accepted)
        throw Exception("Unsupported image format " + std::to_string(value));
    format.pixelType = kImageFormats[index].pixelType;
    format.dataType = kImageFormats[index].dataType;
    format.imageFormat = static_cast<ImageFormat>(value);
}

void SetImageFormat(BitmapFormat& format, ImageFormat value)
{
    SetImageFormat(format, static_cast<int32_t>(value));
}

// The data type narrows the choice to a mono and an rgb candidate, then the pixel type picks one:
// UInt16 with Rgb gives Rgb48. A format set from Bayer16 comes back as Mono16.
ImageFormat ImageFormatFor(BitmapPixelType pixelType, BitmapDataType dataType)
{
    ImageFormat mono;
    ImageFormat rgb;
    switch (dataType) {
    case BitmapDataType::UInt8: mono = ImageFormat::Mono8; rgb = ImageFormat::Rgb24; break;
    case BitmapDataType::UInt16: mono = ImageFormat::Mono16; rgb = ImageFormat::Rgb48; break;
    case BitmapDataType::UInt32: mono = ImageFormat::Mono32; rgb = ImageFormat::Rgb96; break;
    default:
        throw Exception("Unsupported bitmap data type " + std::to_string(static_cast<int32_t>(dataType)));
    }
    switch (pixelType) {
    case BitmapPixelType::Mono: return mono;
    case BitmapPixelType::Rgb: return rgb;
    }
    throw Exception("Unsupported pixel data type " + std::to_string(static_cast<int32_t>(pixelType)));
}

} // namespace vela
