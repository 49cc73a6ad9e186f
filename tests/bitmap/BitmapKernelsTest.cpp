/*
 * Compares the two bitmap fills, copying one bitmap into another and writing one value everywhere,
 * with results computed independently of them. The serial function runs first and is checked
 * against the reference; the task set then does the same work on a second, identically prepared
 * buffer and has to give the same bytes. Each task set goes through Prepare, Execute and Wait
 * before its output is read. The remaining tests fix the order in which bad arguments are refused
 * and check that a refusal writes nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/BitmapKernels.h"
#include "bitmap/TaskSet_FillBitmap.h"
#include "bitmap/TaskSet_FillBitmapValue.h"
#include "bitmap/ThreadPool.h"
#include "common/Exception.h"
#include "BitmapTestUtil.h"

using namespace vela;
using vela::test::GuardedBitmap;
using vela::test::MakeFormat;

namespace {

// Valid for data types 0 to 2 only; the tests that pass unknown types never index it.
constexpr uint32_t kBytes[] = {1, 2, 4};  // by data type value

using vela::test::Pool;

// Turns the outcome of a call into text, so one comparison covers both a wrong message and a
// missing throw.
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

// Placement computed sample by sample from the bytes: narrowing keeps the
// low bytes, widening zero-extends.
std::vector<uint8_t> ReferencePlace(const Bitmap& destination, const Bitmap& source, uint32_t offsetX,
                                    uint32_t offsetY)
{
    // Starting from the destination's present bytes keeps everything outside the placed area. For
    // an expected result it therefore has to be called before the fill under test.
    std::vector<uint8_t> out(destination.data, destination.data + destination.size);
    // Taken from the source alone, which is enough because both bitmaps must have the same pixel
    // type.
    const uint32_t samplesPerPixel = source.format.pixelType == BitmapPixelType::Rgb ? 3 : 1;
    const uint32_t sb = kBytes[static_cast<int>(source.format.dataType)];
    const uint32_t db = kBytes[static_cast<int>(destination.format.dataType)];
    for (uint32_t y = 0; y < source.height; ++y) {
        for (uint32_t x = 0; x < source.width * samplesPerPixel; ++x) {
            const uint32_t v = vela::test::ReadSample(source.data + y * source.stride + x * sb, sb);
            // Offsets count pixels, so the horizontal one is scaled by the samples per pixel
            // first: RGB at offset 5 begins at sample 15, which is byte 30 of the line for 16-bit
            // data.
            vela::test::WriteSample(out.data() + (offsetY + y) * destination.stride +
                                        (offsetX * samplesPerPixel + x) * db,
                                    db, v);
        }
    }
    return out;
}

struct Placement {
    uint32_t x;
    uint32_t y;
};

TEST(FillFromBitmapTest, EveryTypePairMatchesReferenceSeriallyAndInParallel)
{
    const uint32_t dw = 37, dh = 23, sw = 11, sh = 7;
    // The last placement is (26, 16), where 26 + 11 = 37 and 16 + 7 = 23, so the source ends
    // exactly in the bottom right corner.
    const Placement placements[] = {{0, 0}, {5, 9}, {dw - sw, dh - sh}};
    for (int pixelType : {0, 1}) {
        for (int dstType : {0, 1, 2}) {
            for (int srcType : {0, 1, 2}) {
                for (const Placement& at : placements) {
                    SCOPED_TRACE("pixel type " + std::to_string(pixelType) + ", " + std::to_string(dstType) +
                                 " <- " + std::to_string(srcType) + " at (" + std::to_string(at.x) + ", " +
                                 std::to_string(at.y) + ")");
                    const auto pt = static_cast<BitmapPixelType>(pixelType);
                    // Both buffers start at odd addresses, as ROIs in a frame's data can.
                    GuardedBitmap source(sw, sh, MakeFormat(pt, static_cast<BitmapDataType>(srcType)), 1);
                    // Source and destination use different seeds, so copied samples can be told
                    // from the bytes that were there before.
                    source.FillPattern(7);
                    GuardedBitmap serial(dw, dh, MakeFormat(pt, static_cast<BitmapDataType>(dstType)), 3);
                    serial.FillPattern(11);
                    const std::vector<uint8_t> expected = ReferencePlace(serial.bitmap, source.bitmap, at.x, at.y);

                    FillFromBitmap(serial.bitmap, source.bitmap, at.x, at.y);
                    EXPECT_EQ(serial.Bytes(), expected);
                    EXPECT_TRUE(serial.GuardsIntact());

                    // One worker runs the task code without any overlap between workers; three
                    // make them share the 7 source lines, which don't divide evenly.
                    for (size_t workers : {1, 3}) {
                        GuardedBitmap parallel(dw, dh, MakeFormat(pt, static_cast<BitmapDataType>(dstType)), 3);
                        // The same seed and misalignment as the serial buffer make the two
                        // comparable byte for byte, including the area around the placed source.
                        parallel.FillPattern(11);
                        TaskSet_FillBitmap set(Pool(workers));
                        set.Prepare(parallel.bitmap, source.bitmap, at.x, at.y);
                        set.Execute();
                        // The workers may still be writing until Wait returns, so the buffer must
                        // not be read or released earlier.
                        set.Wait();
                        EXPECT_EQ(parallel.Bytes(), serial.Bytes()) << workers << " workers";
                        EXPECT_TRUE(parallel.GuardsIntact());
                    }
                }
            }
        }
    }
}

// Fixed numbers back up the comparison above, which would miss a mistake shared by the kernels and
// the reference.
TEST(FillFromBitmapTest, SpotValuesOfNarrowingAndWidening)
{
    GuardedBitmap source16(1, 1, MakeFormat(BitmapPixelType::Mono, BitmapDataType::UInt16));
    vela::test::WriteSample(source16.bitmap.data, 2, 0x1234);
    GuardedBitmap dest8(1, 1, MakeFormat(BitmapPixelType::Mono, BitmapDataType::UInt8));
    FillFromBitmap(dest8.bitmap, source16.bitmap, 0, 0);
    // Narrowing keeps the low byte of 0x1234; scaling the value down to 8 bits would give 0x12
    // instead.
    EXPECT_EQ(dest8.bitmap.data[0], 0x34);

    GuardedBitmap source8(1, 1, MakeFormat(BitmapPixelType::Mono, BitmapDataType::UInt8));
    source8.bitmap.data[0] = 0xFF;
    GuardedBitmap dest32(1, 1, MakeFormat(BitmapPixelType::Mono, BitmapDataType::UInt32));
    // The upper three bytes hold pattern data beforehand, so reading 255 afterwards proves that
    // widening cleared them and did not extend the sign of 0xFF.
    dest32.FillPattern(3);
    FillFromBitmap(dest32.bitmap, source8.bitmap, 0, 0);
    EXPECT_EQ(vela::test::ReadSample(dest32.bitmap.data, 4), 255u);

    // A new value is needed because dest8 already holds 0x34 from the serial call. With one pixel
    // for three workers, there is also less work than there are workers.
    vela::test::WriteSample(source16.bitmap.data, 2, 0x0123);
    TaskSet_FillBitmap set(Pool(3));
    set.Prepare(dest8.bitmap, source16.bitmap, 0, 0);
    set.Execute();
    set.Wait();
    EXPECT_EQ(dest8.bitmap.data[0], 0x23);
}

// The types are plain integers so that a row can hold values outside the enumerations.
struct Side {
    int32_t pixelType;
    int32_t dataType;
    int32_t compression;
    uint32_t width;
    uint32_t height;
};

struct ErrorCase {
    const char* what;
    Side destination;
    Side source;
    uint16_t x;
    uint16_t y;
    const char* message;  // nullptr: succeeds
};

TEST(FillFromBitmapTest, ChecksComeInOrderAndLeaveTheDestinationUntouched)
{
    const char* type = "Unsupported bitmap data type";
    const char* pixel = "Cannot process bitmaps with different pixel types";
    const char* packed = "Cannot process bitmaps with compression";
    const char* fit = "Cannot process bitmaps, source doesn't fit the destination with given offset";
    // Rows that fix the order break a later rule as well: the first has unknown data types,
    // different pixel types and a packed source, and must still report the data type. For the fit,
    // 900 + 100 = 1000 is accepted and 901 + 100 is not. In the last row UINT32_MAX + 1 would wrap
    // to 0 in 32 bits and seem to fit; its height of 0 keeps the source buffer empty.
    const ErrorCase cases[] = {
        {"both data types unknown", {0, 3, 0, 10, 10}, {1, 7, 12, 5, 5}, 0, 0, type},
        {"source data type unknown", {0, 1, 0, 10, 10}, {1, -1, 12, 5, 5}, 0, 0, type},
        {"data type before pixel type", {1, 5, 0, 10, 10}, {0, 1, 0, 5, 5}, 0, 0, type},
        {"mono into rgb", {1, 1, 0, 10, 10}, {0, 1, 0, 5, 5}, 0, 0, pixel},
        {"pixel type before compression", {1, 1, 0, 10, 10}, {0, 1, 12, 5, 5}, 60000, 0, pixel},
        {"packed source, any offset", {0, 1, 0, 10, 10}, {0, 1, 12, 5, 5}, 60000, 60000, packed},
        {"packed destination", {0, 1, 10, 10, 10}, {0, 1, 0, 5, 5}, 0, 0, packed},
        {"fits at the right edge", {0, 1, 0, 1000, 50}, {0, 1, 0, 100, 50}, 900, 0, nullptr},
        {"one pixel too far right", {0, 1, 0, 1000, 50}, {0, 1, 0, 100, 50}, 901, 0, fit},
        {"one line too far down", {0, 1, 0, 1000, 50}, {0, 1, 0, 100, 50}, 0, 1, fit},
        {"width sum beyond 32 bits", {0, 0, 0, 10, 10}, {0, 0, 0, UINT32_MAX, 0}, 1, 0, fit},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto format = [](const Side& s) {
            return MakeFormat(static_cast<BitmapPixelType>(s.pixelType), static_cast<BitmapDataType>(s.dataType),
                              static_cast<ImageCompression>(s.compression));
        };
        GuardedBitmap destination(c.destination.width, c.destination.height, format(c.destination));
        destination.FillPattern(1);
        GuardedBitmap source(c.source.width, c.source.height, format(c.source));
        source.FillPattern(2);
        // An unknown data type makes the stride and size 0, so for those destinations this copy is
        // empty and the guard zone is what reveals a stray write.
        const std::vector<uint8_t> before = destination.Bytes();
        const std::string text = ExceptionText([&] { FillFromBitmap(destination.bitmap, source.bitmap, c.x, c.y); });
        if (c.message) {
            EXPECT_EQ(text, c.message);
            EXPECT_EQ(destination.Bytes(), before);
        } else {
            EXPECT_EQ(text, "<no exception>");
            // The reference is built here on top of the finished copy, so the comparison is about
            // the placed samples; the next check shows that the call changed something at all.
            EXPECT_EQ(destination.Bytes(), ReferencePlace(destination.bitmap, source.bitmap, c.x, c.y));
            EXPECT_NE(destination.Bytes(), before);
        }
        EXPECT_TRUE(destination.GuardsIntact());
    }
}

struct ValueCase {
    int32_t dataType;
    double value;
    uint32_t expected;
    // Lines of thousands of samples reach the fill's block copies, whose
    // last block is shorter than the others.
    uint32_t width = 13;
    uint32_t height = 5;
};

TEST(FillWithValueTest, ConversionsAgreeSeriallyAndInParallelAndSparePartialSamples)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Fractions are dropped toward zero and the low bits are kept: 300 is 256 + 44, so a byte gets
    // 44, and -1 sets all bits of any width. NaN and values outside the intermediate integer's
    // range give 0.
    const ValueCase cases[] = {
        {1, 65536.0 + 5, 5},          // only the low 16 bits remain
        {1, 12.9, 12},                // toward zero
        {1, -0.4, 0},
        {1, 65536.0, 0},
        {1, -1.0, 0xFFFF},
        {1, -2147483647.0, 1},        // in the signed 32-bit range: low bits of 0x80000001
        {1, 2147483647.9, 0xFFFF},
        {1, 2147483648.0, 0},         // outside the signed 32-bit range
        {1, nan, 0},
        {0, 300.0, 44},
        {0, -1.0, 255},
        {0, 1e10, 0},
        {0, 0.0, 0},
        {2, 3e9, 3000000000u},        // goes through a signed 64-bit integer
        {2, -1.0, 0xFFFFFFFFu},
        {2, 1099511627776.0 + 7, 7},  // 2^40 + 7
        {2, 1e19, 0},
        {2, -inf, 0},
        {2, nan, 0},
        {2, 0.0, 0},
        {1, 1234.0, 1234, 5003, 3},
        {2, 3e9, 3000000000u, 3001, 3},
        {0, 77.0, 77, 9001, 2},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE("data type " + std::to_string(c.dataType) + " value " + std::to_string(c.value) + ", " +
                     std::to_string(c.width) + " x " + std::to_string(c.height));
        const uint32_t bytes = kBytes[c.dataType];
        const BitmapFormat format = MakeFormat(BitmapPixelType::Mono, static_cast<BitmapDataType>(c.dataType));
        // A buffer that ends in a partial sample, which must stay as it was.
        const uint64_t samples = uint64_t{c.width} * c.height;
        // For 16-bit data, 13 x 5 samples take 130 bytes and the buffer has 131; for 32-bit data
        // it is 260 and 263. Bytes have no partial sample, so nothing is added.
        const uint64_t size = samples * bytes + (bytes - 1);
        GuardedBitmap serial(c.width, c.height, format, 1, size);
        // A pattern is needed for the rows that expect 0, which would otherwise prove little about
        // whether the fill wrote anything.
        serial.FillPattern(5);
        const std::vector<uint8_t> before = serial.Bytes();
        FillWithValue(serial.bitmap, c.value);
        // The assertion ends the whole test at the first wrong sample, which avoids thousands of
        // messages for the long rows.
        for (uint64_t i = 0; i < samples; ++i)
            ASSERT_EQ(vela::test::ReadSample(serial.bitmap.data + i * bytes, bytes), c.expected) << "sample " << i;
        for (uint64_t i = samples * bytes; i < size; ++i)
            EXPECT_EQ(serial.bitmap.data[i], before[i]) << "trailing byte " << i;
        EXPECT_TRUE(serial.GuardsIntact());

        for (size_t workers : {1, 3}) {
            GuardedBitmap parallel(c.width, c.height, format, 1, size);
            parallel.FillPattern(5);
            TaskSet_FillBitmapValue set(Pool(workers));
            set.Prepare(parallel.bitmap, c.value);
            set.Execute();
            set.Wait();
            // Both buffers began with the same pattern, so this also covers the trailing bytes
            // that the fill must leave alone.
            EXPECT_EQ(parallel.Bytes(), serial.Bytes()) << workers << " workers";
            EXPECT_TRUE(parallel.GuardsIntact());
        }
    }
}

TEST(FillWithValueTest, ChecksDataTypeThenCompressionThenSize)
{
    struct Case {
        int32_t dataType;
        int32_t compression;
        uint32_t width;
        const char* message;
    };
    // The second row breaks two rules and must report the data type. The last two have no pixels:
    // compression is still refused there, while a valid empty bitmap is accepted without an error.
    const Case cases[] = {
        {0, 12, 4, "Cannot fill bitmap with compression"},
        {3, 12, 4, "Unsupported bitmap data type"},
        {-1, 0, 4, "Unsupported bitmap data type"},
        {0, 12, 0, "Cannot fill bitmap with compression"},  // even when empty
        {0, 0, 0, nullptr},                                  // empty: nothing to do
    };
    for (const Case& c : cases) {
        // UINT64_MAX keeps the computed size, which is 0 for width 0. The other rows force 4
        // bytes, because an unknown data type would otherwise give size 0 and leave no bytes to
        // show an unwanted write.
        GuardedBitmap bitmap(c.width, 1,
                             MakeFormat(BitmapPixelType::Mono, static_cast<BitmapDataType>(c.dataType),
                                        static_cast<ImageCompression>(c.compression)),
                             0, c.width == 0 ? UINT64_MAX : 4);
        bitmap.FillPattern(9);
        const std::vector<uint8_t> before = bitmap.Bytes();
        const std::string text = ExceptionText([&] { FillWithValue(bitmap.bitmap, 0.0); });
        EXPECT_EQ(text, c.message ? c.message : "<no exception>") << c.dataType << " " << c.compression;
        if (c.message) {
            EXPECT_EQ(bitmap.Bytes(), before);
        }
    }
}

} // namespace
