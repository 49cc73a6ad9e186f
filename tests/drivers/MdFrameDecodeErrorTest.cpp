// Every reason the decoder refuses a buffer, with the code and the message
// that must name the values at fault, and the argument checks of all entries.
#include "DriverTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace vela::test {
namespace {

using ksfgen::MdBufferWriter;
using Layout = MdBufferWriter::Layout;
using Bytes = std::vector<uint8_t>;

// Error codes as the driver documents them.
enum : int16_t {
    // These values are compared with what the driver returns, so they have to change together with
    // its codes.
    kInvalidArgument = 2,
    kNotSupported = 3,
    kBadSignature = 10,
    kBadVersion = 11,
    kTooManyRois = 12,
    kBadRegion = 13,
    kTruncated = 14,
    kUnknownTag = 15,
    kUnsupportedFormat = 16,
    kTooManyItems = 17,
};

// Base frame: version 3, Mono16, one frame item, ROI 0 (roiNr 3, 4x2 pixels,
// one item) and ROI 1 (roiNr 7, 3x3 pixels).
MdBufferWriter::Description BaseFrame()
{
    // The resulting buffer is 156 bytes long: frame header to 48, its item to 53, ROI 0 with
    // header to 85, item to 90 and 16 pixel bytes to 106, then ROI 1 with header to 138 and 18
    // pixel bytes. The expected messages below can be worked out from these offsets.
    MdBufferWriter::Description d;
    d.version = 3;
    d.extMd = {{1, 10}};
    MdBufferWriter::Roi a;
    a.roiNr = 3;
    a.region = {0, 3, 1, 0, 1, 1};
    a.extMd = {{2, 20}};
    MdBufferWriter::Roi b;
    b.roiNr = 7;
    b.region = {10, 12, 1, 10, 12, 1};
    d.rois = {a, b};
    return d;
}

std::string Num(uint64_t v) { return std::to_string(v); }

// A region the writer cannot generate pixels for: written without data.
void SetMalformedRegion(MdBufferWriter::Description& d, size_t roi, OxRegion region)
{
    d.rois[roi].region = region;
    // Given pixels are written as they are, even none at all, so the writer does not try to
    // generate data, which it refuses for a malformed region.
    d.rois[roi].pixels = Bytes{};
}

// One way to make a buffer undecodable. Changes through describe go into the build, so the layout
// offsets match them; damage edits the finished bytes and leaves the layout as built. Either may
// be null, and with both null the capacity alone causes the error.
struct ErrorCase {
    const char* name;
    std::function<void(MdBufferWriter::Description&)> describe; // before building
    std::function<void(Bytes&, const Layout&)> damage;           // after building
    // Capacity of the descriptor. Below 2 it cannot hold the base frame, and the test then skips
    // the good decode.
    uint16_t capacity;
    int16_t code;
    // Called after the damage, so the buffer size it sees is the one the decoder was given, while
    // the layout still tells where the blocks were written.
    std::function<std::string(const Bytes&, const Layout&)> message;
};

// The list is a static inside the function because the test suite is instantiated during static
// initialization, where a list at namespace scope could depend on initialization order.
const std::vector<ErrorCase>& ErrorCases()
{
    static const std::vector<ErrorCase> cases = {
        {"EmptyBuffer", nullptr, [](Bytes& b, const Layout&) { b.resize(0); }, 2, kTruncated,
         [](const Bytes&, const Layout&) { return std::string("Frame header needs 48 bytes, buffer has 0"); }},
        {"ShortHeader", nullptr, [](Bytes& b, const Layout&) { b.resize(47); }, 2, kTruncated,
         [](const Bytes&, const Layout&) { return std::string("Frame header needs 48 bytes, buffer has 47"); }},
        {"BadSignature", nullptr, [](Bytes& b, const Layout&) { b[3] = 'm'; }, 2, kBadSignature,
         [](const Bytes&, const Layout&) {
             // The changed fourth byte, 'm', is 6D where 'D' is 44.
             return std::string("Bad metadata signature 4F 58 4D 6D, expected 4F 58 4D 44 ('OXMD')");
         }},
        {"VersionZero", nullptr, [](Bytes& b, const Layout&) { b[4] = 0; }, 2, kBadVersion,
         [](const Bytes&, const Layout&) {
             // Versions 0 and 4 are the nearest values on either side of the accepted range.
             return std::string("Unsupported metadata version 0, supported are 1 to 3");
         }},
        {"VersionFour", nullptr, [](Bytes& b, const Layout&) { b[4] = 4; }, 2, kBadVersion,
         [](const Bytes&, const Layout&) {
             return std::string("Unsupported metadata version 4, supported are 1 to 3");
         }},
        {"MoreRoisThanCapacity", nullptr, nullptr, 1, kTooManyRois,
         [](const Bytes&, const Layout&) { return std::string("ROI count 2 exceeds the descriptor's capacity 1"); }},
        {"CountAboveZeroCapacity", nullptr, nullptr, 0, kTooManyRois,
         [](const Bytes&, const Layout&) { return std::string("ROI count 2 exceeds the descriptor's capacity 0"); }},
        {"FormatMono24", nullptr, [](Bytes& b, const Layout&) { b[40] = 4; }, 2, kUnsupportedFormat,
         [](const Bytes&, const Layout&) { return std::string("Unsupported image format 4 in metadata version 3"); }},
        {"FormatBayer24", nullptr, [](Bytes& b, const Layout&) { b[40] = 5; }, 2, kUnsupportedFormat,
         [](const Bytes&, const Layout&) { return std::string("Unsupported image format 5 in metadata version 3"); }},
        {"FormatRgb72", nullptr, [](Bytes& b, const Layout&) { b[40] = 8; }, 2, kUnsupportedFormat,
         [](const Bytes&, const Layout&) { return std::string("Unsupported image format 8 in metadata version 3"); }},
        {"FormatAbove11", nullptr, [](Bytes& b, const Layout&) { b[40] = 12; }, 2, kUnsupportedFormat,
         [](const Bytes&, const Layout&) { return std::string("Unsupported image format 12 in metadata version 3"); }},
        {"FrameExtMdPastEnd", nullptr, [](Bytes& b, const Layout&) { b.resize(50); }, 2, kTruncated,
         [](const Bytes&, const Layout&) {
             // Cut to 50 bytes, the buffer keeps 2 of the item's 5 bytes after the 48-byte header.
             return std::string("Frame extended metadata needs 5 bytes at offset 48, buffer has 2 left");
         }},
        {"FrameExtMdSizeHuge", nullptr, [](Bytes& b, const Layout&) { Set16(b, 38, 0xFFFF); }, 2, kTruncated,
         [](const Bytes& b, const Layout&) {
             // The size field claims far more than is there: 156 - 48 = 108 bytes are left.
             return "Frame extended metadata needs 65535 bytes at offset 48, buffer has " + Num(b.size() - 48) +
                    " left";
         }},
        {"RoiHeaderPastEnd", nullptr, [](Bytes& b, const Layout& l) { b.resize(l.rois[1].headerOffset + 31); }, 2,
         kTruncated,
         [](const Bytes&, const Layout& l) {
             // One byte short of a full header, the closest miss.
             return "ROI 1 of 2: header needs 32 bytes at offset " + Num(l.rois[1].headerOffset) +
                    ", buffer has 31 left";
         }},
        {"RoiCountAboveRoisPresent", nullptr, [](Bytes& b, const Layout&) { Set16(b, 9, 3); }, 3, kTruncated,
         [](const Bytes& b, const Layout&) {
             // The capacity is 3 here so that the raised count passes the capacity check. Both
             // real ROIs decode first, then the third header would start exactly at the end of the
             // buffer.
             return "ROI 2 of 3: header needs 32 bytes at offset " + Num(b.size()) + ", buffer has 0 left";
         }},
        {"RoiExtMdPastEnd", nullptr, [](Bytes& b, const Layout& l) { b.resize(l.rois[0].extMdOffset + 4); }, 2,
         kTruncated,
         [](const Bytes&, const Layout& l) {
             // Ends inside the item of ROI 0: its tag and three of its four value bytes remain.
             return "ROI 0 (roiNr 3): extended metadata needs 5 bytes at offset " + Num(l.rois[0].extMdOffset) +
                    ", buffer has 4 left";
         }},
        {"RoiPixelsOneByteShort", nullptr, [](Bytes& b, const Layout&) { b.pop_back(); }, 2, kTruncated,
         [](const Bytes&, const Layout& l) {
             // Only the very last byte is missing, so everything before ROI 1's pixels has already
             // been accepted.
             return "ROI 1 (roiNr 7): pixel data needs 18 bytes at offset " + Num(l.rois[1].dataOffset) +
                    ", buffer has 17 left";
         }},
        // The size of a full-sensor Rgb96 ROI only fits 64-bit arithmetic.
        {"RoiPixelsBeyond32Bits",
         [](MdBufferWriter::Description& d) {
             d.imageFormat = 11;
             // 65536 x 65536 pixels of three 4-byte samples are 2^32 * 12 = 51539607552 bytes. In
             // 32 bits this wraps to exactly 0, and the ROI would seem to need no data.
             d.rois[0].region = {0, 65535, 1, 0, 65535, 1};
             // A token 100 bytes stand in for the pixels, since supplying them keeps the writer
             // from generating the full amount.
             d.rois[0].pixels = Bytes(100, 0);
         },
         nullptr, 2, kTruncated,
         [](const Bytes& b, const Layout& l) {
             return "ROI 0 (roiNr 3): pixel data needs 51539607552 bytes at offset " + Num(l.rois[0].dataOffset) +
                    ", buffer has " + Num(b.size() - l.rois[0].dataOffset) + " left";
         }},
        {"PackedPixelsShort",
         [](MdBufferWriter::Description& d) {
             d.imageCompression = 12;
             d.rois[1].pixels = Bytes(13, 0); // 9 pixels of 12 bits need 14 bytes
         },
         nullptr, 2, kTruncated,
         [](const Bytes&, const Layout& l) {
             return "ROI 1 (roiNr 7): pixel data needs 14 bytes at offset " + Num(l.rois[1].dataOffset) +
                    ", buffer has 13 left";
         }},
        {"X2BelowX1", [](MdBufferWriter::Description& d) { SetMalformedRegion(d, 1, {10, 9, 1, 10, 12, 1}); }, nullptr,
         2, kBadRegion,
         [](const Bytes&, const Layout&) {
             // x2 is one below x1, the smallest inversion; x2 equal to x1 would be a valid region
             // one column wide.
             return std::string("ROI 1 (roiNr 7) has a malformed region, x2 below x1: x1 10, x2 9");
         }},
        {"Y2BelowY1", [](MdBufferWriter::Description& d) { SetMalformedRegion(d, 0, {0, 3, 1, 5, 4, 1}); }, nullptr, 2,
         kBadRegion,
         [](const Bytes&, const Layout&) {
             return std::string("ROI 0 (roiNr 3) has a malformed region, y2 below y1: y1 5, y2 4");
         }},
        {"ZeroXBin", [](MdBufferWriter::Description& d) { SetMalformedRegion(d, 0, {0, 3, 0, 0, 1, 1}); }, nullptr, 2,
         kBadRegion,
         [](const Bytes&, const Layout&) {
             // The size calculation divides by the binning, so a zero has to be refused before it.
             return std::string("ROI 0 (roiNr 3) has a malformed region, zero binning: xBin 0, yBin 1");
         }},
        {"ZeroYBin", [](MdBufferWriter::Description& d) { SetMalformedRegion(d, 1, {10, 12, 1, 10, 12, 0}); }, nullptr,
         2, kBadRegion,
         [](const Bytes&, const Layout&) {
             return std::string("ROI 1 (roiNr 7) has a malformed region, zero binning: xBin 1, yBin 0");
         }},
        {"BinningDiffers", [](MdBufferWriter::Description& d) { d.rois[1].region = {10, 13, 2, 10, 13, 2}; }, nullptr,
         2, kBadRegion,
         [](const Bytes&, const Layout&) {
             // 10 to 13 at binning 2 is a valid 2x2 region by itself, so it fails only in the
             // comparison with ROI 0.
             return std::string(
                 "ROI 1 (roiNr 7) has a malformed region, binning differs from the first ROI: 2x2, first ROI 1x1");
         }},
        {"OnlyYBinningDiffers", [](MdBufferWriter::Description& d) { d.rois[1].region = {10, 12, 1, 10, 13, 2}; },
         nullptr, 2, kBadRegion,
         [](const Bytes&, const Layout&) {
             // xBin agrees with ROI 0 here, which shows that the two directions are compared
             // separately.
             return std::string(
                 "ROI 1 (roiNr 7) has a malformed region, binning differs from the first ROI: 1x2, first ROI 1x1");
         }},
        // Header-only ROIs carry a region too, and it is checked the same way.
        {"HeaderOnlyRoiMalformed",
         [](MdBufferWriter::Description& d) {
             // With this flag the writer produces no pixels, so the bad region can be set directly
             // without SetMalformedRegion.
             d.rois[1].headerOnly = true;
             d.rois[1].region = {10, 12, 1, 13, 12, 1};
         },
         nullptr, 2, kBadRegion,
         [](const Bytes&, const Layout&) {
             return std::string("ROI 1 (roiNr 7) has a malformed region, y2 below y1: y1 13, y2 12");
         }},
    };
    return cases;
}

// GoogleTest finds this overload through the namespace of ErrorCase and prints the name for a
// failing parameter, not a dump of the struct's bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class MdFrameDecodeError : public ::testing::TestWithParam<ErrorCase> {};

// Builds the base frame with the case's changes, decodes a good frame into the descriptor where it
// fits, then decodes the damaged buffer. It checks the code, the exact message and that the
// descriptor is left empty.
TEST_P(MdFrameDecodeError, FailsWithCodeAndMessage)
{
    const ErrorCase& c = GetParam();
    MdBufferWriter::Description d = BaseFrame();
    if (c.describe)
        c.describe(d);
    Layout layout;
    Bytes buffer = MdBufferWriter::Build(d, &layout);
    // A good frame first, so that the failure is seen to clear what it left.
    FramePtr frame = MakeFrame(c.capacity);
    if (c.capacity >= 2) {
        // This buffer ends with the block, so the descriptor then holds pointers to freed memory.
        // The next decode must replace or clear them without following them.
        const Bytes good = MdBufferWriter::Build(BaseFrame());
        ASSERT_EQ(Driver().ox_md_frame_decode(frame.get(), const_cast<uint8_t*>(good.data()), uint32_t(good.size())),
                  1);
    }
    if (c.damage)
        c.damage(buffer, layout);
    // An exactly sized copy, so that a sanitizer sees any read past the end.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[buffer.size() + 1]);
    std::copy(buffer.begin(), buffer.end(), exact.get());

    EXPECT_EQ(Driver().ox_md_frame_decode(frame.get(), exact.get(), uint32_t(buffer.size())), 0);
    // Fetched straight after the failure, because a later successful call resets the driver's
    // error.
    const DriverError error = LastDriverError();
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message(buffer, layout));
    EXPECT_EQ(frame->roiCount, 0);
    EXPECT_EQ(frame->header, nullptr);
    EXPECT_EQ(frame->extMdData, nullptr);
    // Runs over the capacity because roiCount is already 0 after the failure, and a loop over it
    // would check nothing.
    for (uint32_t i = 0; i < frame->roiCapacity; ++i)
        EXPECT_EQ(frame->roiArray[i].header, nullptr) << "ROI " << i << " survived a failed decode";
}

// The case name becomes part of the test name, so it must be unique in the list and consist of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Causes, MdFrameDecodeError, ::testing::ValuesIn(ErrorCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every entry refuses null pointers with an invalid-argument error instead
// of crashing, and a success clears the previous error.
TEST(MdEntries, RejectNullPointers)
{
    const OrvixSymbols& ox = Driver();
    Bytes buffer = MdBufferWriter::Build(BaseFrame());
    // Stays undecoded throughout, which the last call in the table relies on.
    FramePtr frame = MakeFrame(2);
    MdExtCollection collection{};
    uint16_t pixels[4] = {};
    // Zeroed, so its ROI array is null, yet it claims room for two ROIs. It serves both as a
    // descriptor the driver did not create and as one with a missing array.
    MdFrame noArray{};
    noArray.roiCapacity = 2;

    struct Call {
        const char* what;
        std::function<int16_t()> call;
        const char* message;
    };
    // The lambdas capture the locals above by reference and run within this function. Each call
    // has one bad argument, and the message starts with the name of the entry that refused it.
    const Call calls[] = {
        {"create_cont", [&] { return ox.ox_md_create_frame_struct_cont(nullptr, 1); },
         "ox_md_create_frame_struct_cont: descriptor address is null"},
        {"create", [&] { return ox.ox_md_create_frame_struct(nullptr, buffer.data(), uint32_t(buffer.size())); },
         "ox_md_create_frame_struct: descriptor address is null"},
        {"create data",
         [&] {
             // The address of the descriptor is valid here, so the null data pointer is what gets
             // reported.
             MdFrame* f = nullptr;
             return ox.ox_md_create_frame_struct(&f, nullptr, 100);
         },
         "ox_md_create_frame_struct: data pointer is null"},
        {"release", [&] { return ox.ox_md_release_frame_struct(nullptr); },
         "ox_md_release_frame_struct: descriptor pointer is null"},
        {"release foreign", [&] { return ox.ox_md_release_frame_struct(&noArray); },
         "ox_md_release_frame_struct: descriptor was not made by this driver"},
        {"decode frame", [&] { return ox.ox_md_frame_decode(nullptr, buffer.data(), uint32_t(buffer.size())); },
         "ox_md_frame_decode: descriptor pointer is null"},
        {"decode data", [&] { return ox.ox_md_frame_decode(frame.get(), nullptr, 100); },
         "ox_md_frame_decode: data pointer is null"},
        {"decode array", [&] { return ox.ox_md_frame_decode(&noArray, buffer.data(), uint32_t(buffer.size())); },
         "ox_md_frame_decode: descriptor has capacity 2 but no ROI array"},
        {"extended collection", [&] { return ox.ox_md_read_extended(nullptr, buffer.data(), 5); },
         "ox_md_read_extended: collection pointer is null"},
        {"extended data", [&] { return ox.ox_md_read_extended(&collection, nullptr, 5); },
         "ox_md_read_extended: data pointer is null for a block of 5 bytes"},
        {"recompose destination", [&] { return ox.ox_md_frame_recompose(nullptr, 0, 0, 2, 2, frame.get()); },
         "ox_md_frame_recompose: destination pointer is null"},
        {"recompose frame", [&] { return ox.ox_md_frame_recompose(pixels, 0, 0, 2, 2, nullptr); },
         "ox_md_frame_recompose: descriptor pointer is null"},
        {"recompose undecoded", [&] { return ox.ox_md_frame_recompose(pixels, 0, 0, 2, 2, frame.get()); },
         "ox_md_frame_recompose: descriptor holds no decoded frame"},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), 0);
        const DriverError error = LastDriverError();
        EXPECT_EQ(error.code, kInvalidArgument);
        EXPECT_EQ(error.message, c.message);
    }

    // An empty block at a null pointer holds no items: nothing to refuse.
    EXPECT_EQ(ox.ox_md_read_extended(&collection, nullptr, 0), 1);
    EXPECT_EQ(collection.count, 0);
    // The last refused call left an invalid-argument error, so a 0 here shows that the successful
    // read cleared it.
    EXPECT_EQ(ox.ox_error_code(), 0);
}

} // namespace
} // namespace vela::test
