#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bitmap/Bitpack12.h"
#include "bitmap/TaskSet_Decompress.h"
#include "common/Exception.h"
#include "BitmapTestUtil.h"

using namespace vela;
using vela::test::GuardedBitmap;
using vela::test::MakeFormat;
using vela::test::Pool;

namespace {

std::vector<uint16_t> Samples12(uint64_t count, uint32_t seed)
{
    std::vector<uint16_t> samples(count);
    for (uint64_t i = 0; i < count; ++i)
        samples[i] = static_cast<uint16_t>(vela::test::Pattern(i, seed) & 0x0FFF);
    return samples;
}

// Packs samples as one big-endian bit stream, 12 bits each; the padding bits
// of an odd count are set, so that a reader that uses them shows it.
std::vector<uint8_t> Pack12(const std::vector<uint16_t>& samples)
{
    const uint64_t bits = samples.size() * 12;
    std::vector<uint8_t> out((bits + 7) / 8, 0);
    for (uint64_t i = 0; i < samples.size(); ++i) {
        for (int b = 11; b >= 0; --b) {
            const uint64_t position = i * 12 + (11 - b);
            if ((samples[i] >> b) & 1)
                out[position / 8] |= static_cast<uint8_t>(0x80 >> (position % 8));
        }
    }
    for (uint64_t position = bits; position < out.size() * 8; ++position)
        out[position / 8] |= static_cast<uint8_t>(0x80 >> (position % 8));
    return out;
}

std::vector<uint16_t> ReadSamples(const uint8_t* data, uint64_t count)
{
    std::vector<uint16_t> samples(count);
    for (uint64_t i = 0; i < count; ++i)
        samples[i] = static_cast<uint16_t>(vela::test::ReadSample(data + 2 * i, 2));
    return samples;
}

BitmapFormat PackedFormat()
{
    return MakeFormat(BitmapPixelType::Mono, BitmapDataType::UInt16, ImageCompression::Bitpack12);
}

TEST(Bitpack12Test, ThreeBytesGiveTwoSamplesMostSignificantBitsFirst)
{
    const uint8_t packed[] = {0xAB, 0xCD, 0xEF};
    uint8_t out[4] = {};
    UnpackBitpack12(packed, out, 1);
    EXPECT_EQ(ReadSamples(out, 2), (std::vector<uint16_t>{0xABC, 0xDEF}));
    EXPECT_EQ(UnpackBitpack12Last(packed), 0xABC);
}

TEST(Bitpack12Test, EveryLoopAgreesWithTheBitStreamAtAnyAlignment)
{
    // Up to 40 pairs reaches every loop's wide passes and each of its tails.
    for (Bitpack12Loop loop : {Bitpack12Loop::Plain, Bitpack12Loop::Ssse3, Bitpack12Loop::Avx2}) {
        if (!UnpackBitpack12With(loop, nullptr, nullptr, 0))
            continue;  // this processor lacks the loop
        for (uint64_t pairs = 0; pairs <= 40; ++pairs) {
            for (size_t misalign : {0, 1, 3}) {
                SCOPED_TRACE("loop " + std::to_string(static_cast<int>(loop)) + ", " + std::to_string(pairs) +
                             " pairs, misaligned by " + std::to_string(misalign));
                const std::vector<uint16_t> samples = Samples12(pairs * 2, static_cast<uint32_t>(pairs));
                const std::vector<uint8_t> packed = Pack12(samples);
                // Exactly the packed bytes after the misalignment: a read past
                // the end shows up in the sanitizer build.
                std::vector<uint8_t> input(misalign + packed.size());
                std::copy(packed.begin(), packed.end(), input.begin() + misalign);
                std::vector<uint8_t> output(misalign + pairs * 4 + 40, 0xA5);
                ASSERT_TRUE(UnpackBitpack12With(loop, input.data() + misalign, output.data() + misalign, pairs));
                EXPECT_EQ(ReadSamples(output.data() + misalign, pairs * 2), samples);
                EXPECT_TRUE(std::all_of(output.begin(), output.begin() + misalign, [](uint8_t b) { return b == 0xA5; }));
                EXPECT_TRUE(std::all_of(output.begin() + misalign + pairs * 4, output.end(),
                                        [](uint8_t b) { return b == 0xA5; }));
            }
        }
    }
}

// However the pixels are split among the tasks, each must land at its place
// and nothing around the destination may be written. The destination starts
// with a pattern, so a pixel that no task unpacked shows.
TEST(TaskSetDecompressTest, UnpacksAnyPixelCountOnOneToThreeTasks)
{
    struct Case {
        uint32_t width;
        uint32_t height;
    };
    // Around the 20-pixel threshold, odd counts, and ROIs large enough for
    // the fast loop inside every task's range.
    const Case cases[] = {{1, 1}, {2, 1}, {3, 3},  {19, 1},   {20, 1}, {21, 1},
                          {41, 1}, {60, 1}, {7, 13}, {1001, 3}, {64, 64}, {0, 5}};
    for (size_t workers : {1, 2, 3}) {
        TaskSet_Decompress set(Pool(workers));
        for (const Case& c : cases) {
            const uint64_t pixels = uint64_t{c.width} * c.height;
            SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(c.width) + " x " +
                         std::to_string(c.height));
            const std::vector<uint16_t> samples = Samples12(pixels, c.width * 31 + c.height);
            const std::vector<uint8_t> packed = Pack12(samples);

            // The packed source is a frame's ROI: exactly its bytes, at an odd
            // address, described by the unpacked geometry.
            std::vector<uint8_t> frameData(1 + packed.size());
            std::copy(packed.begin(), packed.end(), frameData.begin() + 1);
            Bitmap source(c.width, c.height, PackedFormat());
            source.AttachData(frameData.data() + 1);

            GuardedBitmap destination(c.width, c.height, MakeFormat(BitmapPixelType::Mono, BitmapDataType::UInt16),
                                      1);
            destination.FillPattern(4);
            set.Prepare(destination.bitmap, source);
            set.Execute();
            set.Wait();
            EXPECT_EQ(ReadSamples(destination.bitmap.data, pixels), samples);
            EXPECT_TRUE(destination.GuardsIntact());
        }
    }
}

// A ROI unpacked onto its page: every line, odd widths included (their lines
// start and end in the middle of a pair), lands at the offset and nothing
// else of the page changes, whether the pool or the calling thread does it.
TEST(TaskSetDecompressTest, PlacesLinesOfAnyWidthAtTheirOffsetOnALargerBitmap)
{
    struct Case {
        uint32_t width, height;
        uint16_t x, y;
    };
    const Case cases[] = {{1, 1, 0, 0}, {3, 5, 2, 1}, {33, 7, 5, 3}, {64, 4, 0, 9}, {101, 60, 17, 2}, {2, 2, 61, 13}};
    const BitmapFormat pageFormat = MakeFormat(BitmapPixelType::Mono, BitmapDataType::UInt16);
    for (size_t workers : {1, 2, 3}) {
        TaskSet_Decompress set(Pool(workers));
        for (const Case& c : cases) {
            for (bool onPool : {true, false}) {
                SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(c.width) + " x " +
                             std::to_string(c.height) + " at " + std::to_string(c.x) + "," + std::to_string(c.y) +
                             (onPool ? ", pool" : ", calling thread"));
                const uint64_t pixels = uint64_t{c.width} * c.height;
                const std::vector<uint16_t> samples = Samples12(pixels, c.width * 7 + c.y);
                const std::vector<uint8_t> packed = Pack12(samples);
                Bitmap source(c.width, c.height, PackedFormat());
                std::vector<uint8_t> sourceBytes = packed; // exactly the stream: a read past it shows in ASan
                source.AttachData(sourceBytes.data());

                GuardedBitmap page(c.x + c.width + 3, c.y + c.height + 2, pageFormat);
                page.FillPattern(9);
                const std::vector<uint8_t> before = page.Bytes();
                ASSERT_TRUE(TaskSet_Decompress::CanPlace(page.bitmap, source, c.x, c.y));
                if (onPool) {
                    set.PrepareAt(page.bitmap, source, c.x, c.y);
                    set.Execute();
                    set.Wait();
                } else {
                    TaskSet_Decompress::PlaceLines(page.bitmap, source, c.x, c.y, 0, c.height);
                }
                const uint32_t pageWidth = page.bitmap.width;
                for (uint32_t y = 0; y < page.bitmap.height; ++y) {
                    for (uint32_t x = 0; x < pageWidth; ++x) {
                        const uint64_t at = (uint64_t{y} * pageWidth + x) * 2;
                        const bool inside = x >= c.x && x < c.x + c.width && y >= c.y && y < c.y + c.height;
                        const uint16_t want =
                            inside ? samples[uint64_t{y - c.y} * c.width + (x - c.x)]
                                   : static_cast<uint16_t>(before[at] | before[at + 1] << 8);
                        ASSERT_EQ(ReadSamples(page.bitmap.data + at, 1)[0], want) << "pixel " << x << "," << y;
                    }
                }
                EXPECT_TRUE(page.GuardsIntact());
            }
        }
    }
}

// A ROI that would reach past the page, or a page that is not 16-bit mono,
// is refused before anything is written.
TEST(TaskSetDecompressTest, PlacementOutsideTheBitmapOrIntoAnotherFormatIsRefused)
{
    std::vector<uint8_t> packed = Pack12(Samples12(8 * 4, 3));
    Bitmap source(8, 4, PackedFormat());
    source.AttachData(packed.data());
    GuardedBitmap page(16, 8, MakeFormat(BitmapPixelType::Mono, BitmapDataType::UInt16));
    GuardedBitmap bytePage(16, 8, MakeFormat(BitmapPixelType::Mono, BitmapDataType::UInt8));
    EXPECT_TRUE(TaskSet_Decompress::CanPlace(page.bitmap, source, 8, 4));
    EXPECT_FALSE(TaskSet_Decompress::CanPlace(page.bitmap, source, 9, 4));
    EXPECT_FALSE(TaskSet_Decompress::CanPlace(page.bitmap, source, 8, 5));
    EXPECT_FALSE(TaskSet_Decompress::CanPlace(page.bitmap, source, 65535, 0));
    EXPECT_FALSE(TaskSet_Decompress::CanPlace(bytePage.bitmap, source, 0, 0));
    TaskSet_Decompress set(Pool(2));
    const std::vector<uint8_t> before = page.Bytes();
    EXPECT_THROW(set.PrepareAt(page.bitmap, source, 9, 4), Exception);
    EXPECT_EQ(page.Bytes(), before);
}

// The frame processor asks CanPlace before it unpacks a small ROI onto the
// page on its own thread; the lines must not rely on that. Called directly
// with a pair CanPlace refuses, the placement throws and the page and the
// memory behind it stay as they were.
TEST(TaskSetDecompressTest, PlacingLinesChecksTheFitWhereItWrites)
{
    struct Case {
        const char* what;
        BitmapDataType pageType;
        uint16_t x, y;
    };
    // An 8 x 4 ROI on a 16 x 8 page: at (8, 4) it ends in the last pixel.
    const Case cases[] = {
        {"one pixel past the right edge", BitmapDataType::UInt16, 9, 4},
        {"one line below the page", BitmapDataType::UInt16, 8, 5},
        {"onto an 8-bit page", BitmapDataType::UInt8, 0, 0},
    };
    std::vector<uint8_t> packed = Pack12(Samples12(8 * 4, 11));
    Bitmap source(8, 4, PackedFormat());
    source.AttachData(packed.data());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GuardedBitmap page(16, 8, MakeFormat(BitmapPixelType::Mono, c.pageType));
        page.FillPattern(13);
        const std::vector<uint8_t> before = page.Bytes();
        try {
            TaskSet_Decompress::PlaceLines(page.bitmap, source, c.x, c.y, 0, source.height);
            ADD_FAILURE() << "the lines were placed";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Cannot unpack bitmap into the destination at the given offset");
        }
        EXPECT_EQ(page.Bytes(), before);
        EXPECT_TRUE(page.GuardsIntact());
    }
}

// A refused pair must leave the job prepared before it as it was: running
// the set afterwards unpacks that job and touches nothing of the refused one.
TEST(TaskSetDecompressTest, PrepareChecksComeInOrderAndLeaveTheTasksAlone)
{
    struct Side {
        int32_t pixelType;
        int32_t dataType;
        int32_t compression;
        uint32_t width;
    };
    struct Case {
        const char* what;
        Side destination;
        Side source;
        const char* message;
    };
    const Case cases[] = {
        {"packed destination", {0, 1, 12, 4}, {0, 1, 12, 4}, "Destination bitmap must have no compression set"},
        {"size before source format", {0, 1, 0, 5}, {1, 1, 10, 4}, "Cannot process bitmaps of different size"},
        {"pixel type before compression", {0, 1, 0, 4}, {1, 1, 10, 4},
         "Decompression not supported for selected pixel type"},
        {"8-bit source", {0, 1, 0, 4}, {0, 0, 12, 4}, "Decompression not supported for selected data type"},
        {"Bitpack10", {0, 1, 0, 4}, {0, 1, 10, 4}, "Selected compression not supported"},
        {"unpacked source", {0, 1, 0, 4}, {0, 1, 0, 4}, "Selected compression not supported"},
        {"8-bit destination", {0, 0, 0, 4}, {0, 1, 12, 4},
         "Destination bitmap too small for unpacked data: 16 bytes, needs 32"},
    };
    TaskSet_Decompress set(Pool(2));
    // 8 x 5 pixels: enough for both tasks.
    const std::vector<uint16_t> samples = Samples12(40, 17);
    std::vector<uint8_t> packed = Pack12(samples);
    Bitmap goodSource(8, 5, PackedFormat());
    goodSource.AttachData(packed.data());
    GuardedBitmap goodDestination(8, 5, MakeFormat(BitmapPixelType::Mono, BitmapDataType::UInt16));
    set.Prepare(goodDestination.bitmap, goodSource);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto format = [](const Side& s) {
            return MakeFormat(static_cast<BitmapPixelType>(s.pixelType), static_cast<BitmapDataType>(s.dataType),
                              static_cast<ImageCompression>(s.compression));
        };
        GuardedBitmap destination(c.destination.width, 4, format(c.destination));
        destination.FillPattern(3);
        GuardedBitmap source(c.source.width, 4, format(c.source));
        source.FillPattern(5);
        const std::vector<uint8_t> before = destination.Bytes();
        try {
            set.Prepare(destination.bitmap, source.bitmap);
            ADD_FAILURE() << "Prepare accepted the pair";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        goodDestination.FillPattern(7);
        set.Execute();
        set.Wait();
        EXPECT_EQ(ReadSamples(goodDestination.bitmap.data, samples.size()), samples);
        EXPECT_TRUE(goodDestination.GuardsIntact());
        EXPECT_EQ(destination.Bytes(), before);
        EXPECT_TRUE(destination.GuardsIntact());
    }
}

} // namespace
