/*
 * Checks how a bitmap's format, geometry, buffer ownership and allocators behave, largely with
 * tables of inputs and expected results run row by row. The format tests go both ways: an image
 * format number sets the pixel and data type, and a pair of types yields a plain image format. The
 * bitmap tests build on those formats, from stride and size to who releases an attached or
 * allocated buffer. The tests share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "bitmap/AllocatorAligned.h"
#include "bitmap/Allocator.h"
#include "bitmap/Bitmap.h"
#include "bitmap/BitmapFormat.h"
#include "common/Exception.h"
#include "BitmapTestUtil.h"

using namespace vela;
using vela::test::MakeFormat;

namespace {

constexpr auto Mono = BitmapPixelType::Mono;
constexpr auto Rgb = BitmapPixelType::Rgb;
constexpr auto U8 = BitmapDataType::UInt8;
constexpr auto U16 = BitmapDataType::UInt16;
constexpr auto U32 = BitmapDataType::UInt32;

// Runs f and returns the text of the Exception it throws. The marker for "nothing thrown" differs
// from the expected messages, so a missing throw fails the comparison with readable text. Other
// exception types pass through to the test framework.
template <typename F>
std::string ExceptionText(F&& f)
{
    try {
        f();
    } catch (const Exception& e) {
        return e.what();
    }
    return "<no exception>";
}

TEST(BitmapFormatTest, LineStrideMultipliesWidthBySamplesAndBytes)
{
    struct Case {
        uint32_t width;
        int32_t pixelType;
        int32_t dataType;
        uint64_t stride;
    };
    // Pixel type 1 counts as three samples, and data types 0, 1 and 2 as one, two and four bytes:
    // 7 pixels with types 1 and 2 give 7 * 3 * 4 = 84.
    const Case cases[] = {
        {0, 1, 2, 0},
        {1000, 1, 1, 6000},
        {1000, 0, 2, 4000},
        {7, 0, 0, 7},
        {7, 1, 0, 21},
        {7, 1, 2, 84},
        {5, 2, 1, 0},   // unknown pixel type counts as no samples
        {5, 0, 3, 0},   // unknown data type counts as no bytes
        {5, -1, 0, 0},
        {UINT32_MAX, 1, 2, uint64_t{UINT32_MAX} * 12},  // 64-bit arithmetic
    };
    for (const Case& c : cases) {
        const BitmapFormat format =
            MakeFormat(static_cast<BitmapPixelType>(c.pixelType), static_cast<BitmapDataType>(c.dataType));
        EXPECT_EQ(LineStride(c.width, format), c.stride)
            << "width " << c.width << " pixel type " << c.pixelType << " data type " << c.dataType;
    }
}

TEST(BitmapFormatTest, SetImageFormatDerivesPixelAndDataType)
{
    struct Case {
        int32_t value;
        BitmapPixelType pixelType;
        BitmapDataType dataType;
    };
    const Case cases[] = {
        {0, Mono, U16}, {1, Mono, U16}, {2, Mono, U8},  {3, Mono, U8},   {6, Rgb, U8},
        {7, Rgb, U16},  {9, Mono, U32}, {10, Mono, U32}, {11, Rgb, U32},
    };
    for (const Case& c : cases) {
        // Start from other types and non-default values everywhere, so
        // that each field shows whether it was written.
        BitmapFormat format = MakeFormat(c.pixelType == Mono ? Rgb : Mono, c.dataType == U8 ? U32 : U8,
                                         ImageCompression::Bitpack12);
        format.imageFormat = ImageFormat::Rgb72;
        format.bitDepth = 12;
        format.colorMask = ColorMask::Bggr;
        SetImageFormat(format, c.value);
        EXPECT_EQ(static_cast<int32_t>(format.imageFormat), c.value);
        EXPECT_EQ(format.pixelType, c.pixelType) << c.value;
        EXPECT_EQ(format.dataType, c.dataType) << c.value;
        // Bit depth, compression and colour mask don't follow from the number, so what the caller
        // set there has to survive.
        EXPECT_EQ(format.bitDepth, 12) << c.value;
        EXPECT_EQ(format.imageCompression, ImageCompression::Bitpack12) << c.value;
        EXPECT_EQ(format.colorMask, ColorMask::Bggr) << c.value;
    }
}

TEST(BitmapFormatTest, SetImageFormatRejectsUnsupportedValuesAndLeavesFormatAlone)
{
    // These are the gaps inside the accepted range 0 to 11, the first number above it and far
    // values of both signs, so a plain range check would not be enough.
    const int32_t rejected[] = {4, 5, 8, 12, 1000, -1, INT32_MIN, INT32_MAX};
    for (int32_t value : rejected) {
        BitmapFormat format = MakeFormat(Rgb, U8, ImageCompression::Bitpack10);
        format.imageFormat = ImageFormat::Rgb24;
        format.bitDepth = 8;
        format.colorMask = ColorMask::Grbg;
        const BitmapFormat before = format;
        EXPECT_EQ(ExceptionText([&] { SetImageFormat(format, value); }),
                  "Unsupported image format " + std::to_string(value));
        EXPECT_EQ(format, before) << value;
    }
}

// The way back loses detail: 0 and 1 both set mono with 16 bits, so a pair of types can't tell
// which number it came from and gets one plain label.
TEST(BitmapFormatTest, ImageFormatForLabelsPlainFormatsAndChecksDataTypeFirst)
{
    EXPECT_EQ(ImageFormatFor(Mono, U8), ImageFormat::Mono8);
    EXPECT_EQ(ImageFormatFor(Rgb, U8), ImageFormat::Rgb24);
    EXPECT_EQ(ImageFormatFor(Mono, U16), ImageFormat::Mono16);
    EXPECT_EQ(ImageFormatFor(Rgb, U16), ImageFormat::Rgb48);
    EXPECT_EQ(ImageFormatFor(Mono, U32), ImageFormat::Mono32);
    EXPECT_EQ(ImageFormatFor(Rgb, U32), ImageFormat::Rgb96);

    struct Case {
        int32_t pixelType;
        int32_t dataType;
        const char* message;
    };
    const Case errors[] = {
        {2, 0, "Unsupported pixel data type 2"},
        {-1, 1, "Unsupported pixel data type -1"},
        {5, 3, "Unsupported bitmap data type 3"},  // data type examined first
        {0, -7, "Unsupported bitmap data type -7"},
    };
    for (const Case& c : errors) {
        EXPECT_EQ(ExceptionText([&] {
                      ImageFormatFor(static_cast<BitmapPixelType>(c.pixelType),
                                     static_cast<BitmapDataType>(c.dataType));
                  }),
                  c.message);
    }
}

TEST(BitmapTest, GeometryFollowsTheUnpackedFormatEvenWhenPacked)
{
    BitmapFormat format;
    SetImageFormat(format, ImageFormat::Mono16);
    format.imageCompression = ImageCompression::Bitpack12;
    const Bitmap bitmap(101, 7, format);
    // 101 pixels of 2 bytes make 202 bytes a line, and 7 lines make 1414. A 12-bit stream of the
    // same 707 pixels would need just 1061 bytes, so these numbers show that compression is left
    // out of the geometry.
    EXPECT_EQ(bitmap.stride, 202u);
    EXPECT_EQ(bitmap.size, 1414u);
    // The constructor works out the geometry and leaves the memory to AllocateData or AttachData.
    EXPECT_EQ(bitmap.data, nullptr);
    EXPECT_FALSE(bitmap.ownsData);

    // height * stride beyond 64 bits is refused rather than wrapped.
    const Bitmap big(UINT32_MAX, 1, MakeFormat(Rgb, U32));
    EXPECT_EQ(big.size, uint64_t{UINT32_MAX} * 12);
    EXPECT_THROW(Bitmap(UINT32_MAX, UINT32_MAX, MakeFormat(Rgb, U32)), Exception);
}

TEST(BitmapTest, ReleaseHookRunsOnceAndMovesWithTheBuffer)
{
    // The buffer and both counters live outside the inner block because the hook refers to them
    // and runs when that block ends.
    uint8_t buffer[8] = {};
    int releases = 0;
    uint8_t* released = nullptr;
    {
        Bitmap first(4, 1, MakeFormat(Mono, U16));
        first.AttachData(buffer, [&](uint8_t* data) {
            ++releases;
            released = data;
        });
        Bitmap second(std::move(first));
        EXPECT_EQ(first.data, nullptr);
        EXPECT_EQ(releases, 0);
        Bitmap third;
        third = std::move(second);
        EXPECT_EQ(releases, 0);
    }
    // Three bitmaps are gone by now, yet the hook ran once: the two that were moved from had given
    // it up along with the buffer.
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(released, buffer);

    // An owned buffer replaced by an attached one is released at once (the
    // sanitizer build reports a leak or double free otherwise).
    Bitmap owned(16, 16, MakeFormat(Mono, U8));
    owned.AllocateData();
    EXPECT_TRUE(owned.ownsData);
    // 16 x 16 one-byte samples take 256 bytes, so index 255 is the last one.
    owned.data[255] = 1;
    owned.AttachData(buffer);
    EXPECT_FALSE(owned.ownsData);
    EXPECT_EQ(owned.data, buffer);
}

TEST(AllocatorTest, CreateAllocatorGivesKindsZeroToThreeAndAlignedBlocks)
{
    struct Case {
        int32_t kind;
        uint64_t alignment;  // 0: plain heap
    };
    const Case cases[] = {{0, 0}, {1, 16}, {2, 32}, {3, 4096}};
    for (const Case& c : cases) {
        auto allocator = CreateAllocator(c.kind);
        ASSERT_TRUE(allocator) << c.kind;
        EXPECT_EQ(static_cast<int32_t>(allocator->kind), c.kind);
        auto* aligned = dynamic_cast<AllocatorAligned*>(allocator.get());
        EXPECT_EQ(aligned != nullptr, c.alignment != 0) << c.kind;
        if (aligned) {
            EXPECT_EQ(aligned->alignment, c.alignment);
        }
        // 1 and 4097 are not multiples of any tested alignment, so the alignment can't come from a
        // round size.
        for (size_t size : {size_t{1}, size_t{4097}, size_t{1} << 20}) {
            void* block = allocator->Allocate(size);
            ASSERT_NE(block, nullptr);
            if (c.alignment != 0) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % c.alignment, 0u) << c.kind << " " << size;
            }
            // Writing the last byte makes a block shorter than requested show up in a sanitizer
            // build.
            static_cast<uint8_t*>(block)[size - 1] = 0x5A;
            allocator->Free(block);
        }
    }
    // An unknown kind gives a null pointer, not an exception, so callers have to test the result.
    EXPECT_FALSE(CreateAllocator(4));
    EXPECT_FALSE(CreateAllocator(-1));
}

} // namespace
