#pragma once

#include <cstdint>

namespace vela {

// Width of one sample; samples are unsigned integers in machine byte order.
enum class BitmapDataType : int32_t {
    UInt8 = 0,
    UInt16 = 1,
    UInt32 = 2,
};

// Samples per pixel. Bayer mosaics are Mono: one sample per photosite.
enum class BitmapPixelType : int32_t {
    Mono = 0,
    Rgb = 1,
};

// The camera's image format value exactly as it is stored in a KSF file.
enum class ImageFormat : int32_t {
    Mono16 = 0,
    Bayer16 = 1,
    Mono8 = 2,
    Bayer8 = 3,
    Mono24 = 4,
    Bayer24 = 5,
    Rgb24 = 6,
    Rgb48 = 7,
    Rgb72 = 8,
    Mono32 = 9,
    Bayer32 = 10,
    Rgb96 = 11,
};

// 0 is unpacked; any other value N means N-bit samples packed back to back.
// Only Bitpack12 can be unpacked, the others are carried and described.
enum class ImageCompression : int32_t {
    None = 0,
    Bitpack9 = 9,
    Bitpack10 = 10,
    Bitpack11 = 11,
    Bitpack12 = 12,
    Bitpack13 = 13,
    Bitpack14 = 14,
    Bitpack15 = 15,
    Bitpack17 = 17,
    Bitpack18 = 18,
};

// Bayer filter arrangement; 1 is a valid value without a name. Bitmap code
// only carries it along, the colour helper interprets it.
enum class ColorMask : int32_t {
    Mono = 0,
    Rggb = 2,
    Grbg = 3,
    Gbrg = 4,
    Bggr = 5,
};

// A plain value, copied whole between bitmaps.
struct BitmapFormat {
    ImageFormat imageFormat = ImageFormat::Mono16;
    BitmapPixelType pixelType = BitmapPixelType::Mono;
    BitmapDataType dataType = BitmapDataType::UInt16;
    uint16_t bitDepth = 0;
    ImageCompression imageCompression = ImageCompression::None;
    ColorMask colorMask = ColorMask::Mono;

    bool operator==(const BitmapFormat&) const = default;
};

// Values outside the enumerations count as 0, which makes the stride of a
// malformed format 0 rather than something a caller might trust.
uint32_t SamplesPerPixel(BitmapPixelType pixelType);
uint32_t BytesPerSample(BitmapDataType dataType);
uint64_t BytesPerPixel(const BitmapFormat& format);

// Bytes of one line of `width` pixels; lines follow each other without gaps.
uint64_t LineStride(uint32_t width, const BitmapFormat& format);

// Derives pixel and data type from a camera image format and stores it.
// Throws Exception for 4, 5, 8 and anything above 11, leaving `format` as it
// was. bitDepth, imageCompression and colorMask are not touched.
void SetImageFormat(BitmapFormat& format, int32_t value);
void SetImageFormat(BitmapFormat& format, ImageFormat value);

// The plain (never Bayer) image format for a pixel and data type. The data
// type is examined first.
ImageFormat ImageFormatFor(BitmapPixelType pixelType, BitmapDataType dataType);

} // namespace vela
