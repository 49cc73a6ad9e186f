// Buffers written by MdBufferWriter must decode to exactly what was written:
// every header, pointer, size, pixel and extended-metadata item.
#include "DriverTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <map>

namespace vela::test {
namespace {

using ksfgen::MdBufferWriter;
using Roi = MdBufferWriter::Roi;

// Regions are given as x1, x2, xBin, y1, y2, yBin in sensor pixels, with both ends inclusive: {10,
// 29, 1, 5, 14, 1} is 20 wide and 10 high. Both times come from the ROI number, so ROI 4 gets 1004
// and 2004, and headers swapped between ROIs of different numbers show up in the time checks too.
Roi MakeRoi(uint16_t roiNr, OxRegion region, std::vector<MdBufferWriter::ExtItem> ext = {})
{
    Roi roi;
    roi.roiNr = roiNr;
    roi.timeBor = 1000u + roiNr;
    roi.timeEor = 2000u + roiNr;
    roi.region = region;
    roi.extMd = std::move(ext);
    return roi;
}

// Cases are brace-initialised by position, so a new field belongs at the end with a default, as
// padToSize has. Inserting one in the middle would shift the values of the existing cases.
struct RoundTripCase {
    const char* name;
    uint8_t version;
    uint8_t imageFormat;
    uint8_t compression;
    uint8_t bitDepth;
    std::vector<MdBufferWriter::ExtItem> frameExt;
    std::vector<Roi> rois;
    uint64_t padToSize = 0;
};

std::vector<RoundTripCase> RoundTripCases()
{
    std::vector<RoundTripCase> cases;
    // Two ROIs without binning, extended metadata on frame and ROIs.
    cases.push_back({"V1Mono16", 1, 0, 0, 12, {{1, 77}},
                     {MakeRoi(4, {10, 29, 1, 5, 14, 1}, {{1, 123456}, {2, 0xFFFFFFFFu}}),
                      MakeRoi(9, {40, 42, 1, 0, 3, 1}, {{2, 5}})}});
    // Version 1 reads as Mono16 even when the description asks for more.
    cases.push_back({"V1IgnoresFormatFields", 1, 7, 12, 16, {}, {MakeRoi(1, {0, 4, 1, 0, 2, 1})}});
    // Overlapping ROIs with 2x2 binning at odd and even sensor positions, and
    // one narrower than its binning (no pixels at all).
    cases.push_back({"V2Mono8Binned", 2, 2, 0, 8, {},
                     {MakeRoi(1, {1, 20, 2, 3, 12, 2}), MakeRoi(2, {10, 29, 2, 6, 9, 2}, {{1, 42}}),
                      MakeRoi(3, {7, 7, 2, 7, 8, 2})}});
    cases.push_back({"V2Rgb24", 2, 6, 0, 8, {{2, 9}}, {MakeRoi(0, {0, 6, 1, 0, 2, 1})}});
    cases.push_back({"V2Rgb48", 2, 7, 0, 14, {}, {MakeRoi(0, {2, 4, 1, 2, 6, 1}), MakeRoi(1, {0, 1, 1, 0, 0, 1})}});
    // Binning by 3 in both directions: (8 - 0 + 1) / 3 = 3 columns and (5 - 0 + 1) / 3 = 2 rows.
    cases.push_back({"V3Mono32", 3, 9, 0, 32, {}, {MakeRoi(5, {0, 8, 3, 0, 5, 3})}});
    cases.push_back({"V3Bayer32", 3, 10, 0, 24, {}, {MakeRoi(5, {1, 4, 1, 1, 2, 1})}});
    cases.push_back({"V3Rgb96", 3, 11, 0, 32, {}, {MakeRoi(6, {0, 2, 1, 0, 1, 1})}});
    cases.push_back({"V3Bayer8", 3, 3, 0, 8, {}, {MakeRoi(6, {0, 3, 1, 0, 3, 1})}});
    // 12-bit packed with odd pixel counts per ROI (3x3 and 5x1), so that the
    // trailing half pair is exercised.
    cases.push_back({"V3Bayer16Packed12", 3, 1, 12, 12, {},
                     {MakeRoi(1, {0, 2, 1, 0, 2, 1}, {{1, 3}}), MakeRoi(2, {8, 12, 1, 4, 4, 1}),
                      MakeRoi(3, {20, 23, 1, 0, 1, 1})}});
    // Seven samples in a single row, so 10-bit packing also ends on an incomplete group.
    cases.push_back({"V2Mono16Packed10", 2, 0, 10, 10, {}, {MakeRoi(1, {0, 6, 1, 0, 0, 1})}});
    // Three pixels of three samples make nine packed samples. The odd count comes from samples
    // here, not from pixels, which shows that packing runs over samples.
    cases.push_back({"V3Rgb48Packed12", 3, 7, 12, 12, {}, {MakeRoi(1, {0, 2, 1, 0, 0, 1})}});
    // Header-only and hidden ROIs among normal ones, in a padded buffer.
    {
        // ROI 0 is hidden, ROI 1 is header only and ROI 2 is both. Hidden alone does not remove
        // pixel data, header only does, so ROI 2 is expected to have none.
        RoundTripCase c{"V3HeaderOnlyAndHidden", 3, 0, 0, 16, {{1, 1}, {2, 2}},
                        {MakeRoi(1, {0, 9, 1, 0, 9, 1}), MakeRoi(2, {5, 30, 1, 5, 30, 1}, {{1, 8}}),
                         MakeRoi(3, {2, 3, 1, 2, 3, 1})},
                        4096};
        c.rois[0].hidden = true;
        c.rois[1].headerOnly = true;
        c.rois[2].hidden = true;
        c.rois[2].headerOnly = true;
        cases.push_back(c);
    }
    // A 48-byte header and one 5-byte item take 53 bytes, so padding to 100 leaves 47 bytes that
    // must not be read as a ROI.
    cases.push_back({"NoRois", 3, 0, 0, 16, {{2, 31}}, {}, 100});
    return cases;
}

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// the type. Without it a failing case would be shown as a dump of raw bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class MdFrameRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(MdFrameRoundTrip, DecodesExactlyWhatWasWritten)
{
    const RoundTripCase& c = GetParam();
    MdBufferWriter::Description d;
    d.version = c.version;
    d.frameNr = 4711;
    d.bitDepth = c.bitDepth;
    d.roiTimeStamps = true;
    d.imageFormat = c.imageFormat;
    d.imageCompression = c.compression;
    d.extMd = c.frameExt;
    d.rois = c.rois;
    d.padToSize = c.padToSize;
    // Build records the offsets at which it placed the parts of each ROI. Decoded pointers are
    // compared with these, so the test does not have to repeat the layout arithmetic.
    MdBufferWriter::Layout layout;
    std::vector<uint8_t> buffer = MdBufferWriter::Build(d, &layout);
    // The decoded descriptor points into this buffer and holds no copies, so the buffer must stay
    // alive and unresized until the last check below.
    uint8_t* const base = buffer.data();

    // The format the frame really has: version 1 has no format fields.
    const uint8_t format = c.version >= 2 ? c.imageFormat : 0;
    // For V1IgnoresFormatFields this turns format 7 with compression 12 into 0 and 0, so its 5x3
    // ROI is expected to hold 15 samples of 2 bytes, 30 bytes in all.
    const uint8_t compression = c.version >= 2 ? c.compression : 0;
    const FormatInfo info = FormatOf(format);
    ASSERT_TRUE(info.supported);

    // Spare capacity: the descriptor must report the buffer's count, not its size.
    FramePtr frame = MakeFrame(uint16_t(c.rois.size() + 2));
    ASSERT_EQ(Driver().ox_md_frame_decode(frame.get(), base, uint32_t(buffer.size())), 1)
        << LastDriverError().message;

    EXPECT_EQ(static_cast<void*>(frame->header), base);
    EXPECT_EQ(Value(frame->header->frameNr), 4711u);
    EXPECT_EQ(frame->roiCount, c.rois.size());
    // An item is one tag byte followed by a 4-byte value.
    EXPECT_EQ(frame->extMdSize, c.frameExt.size() * 5);
    if (c.frameExt.empty())
        EXPECT_EQ(frame->extMdData, nullptr);
    else
        EXPECT_EQ(frame->extMdData, base + sizeof(MdFrameHeader));

    // The implied ROI is the box around all ROIs, hidden and header-only ones included, and all
    // zero when there are none. For V1Mono16, columns 10..29 and 40..42 with rows 5..14 and 0..3
    // give 10..42 by 0..14. Binning is taken from the first ROI, which works because the ROIs
    // within a case share the same binning.
    OxRegion implied{};
    if (!c.rois.empty()) {
        implied = c.rois[0].region;
        for (const Roi& roi : c.rois) {
            implied.x1 = std::min(implied.x1, roi.region.x1);
            implied.y1 = std::min(implied.y1, roi.region.y1);
            implied.x2 = std::max(implied.x2, roi.region.x2);
            implied.y2 = std::max(implied.y2, roi.region.y2);
        }
    }
    // The comparison covers the binning fields as well, although the failure text prints just the
    // corners.
    EXPECT_EQ(std::memcmp(&frame->impliedRoi, &implied, sizeof(OxRegion)), 0)
        << frame->impliedRoi.x1 << ".." << frame->impliedRoi.x2 << " x " << frame->impliedRoi.y1 << ".."
        << frame->impliedRoi.y2;

    // Extended metadata collected per roiNr, as the converter does.
    std::map<uint16_t, MdExtCollection> extByRoiNr;
    // Derived from the description that built the buffer, so the expected samples are generated
    // with the same bit width.
    const uint32_t bits = MdBufferWriter::SampleBits(d);
    for (size_t i = 0; i < c.rois.size(); ++i) {
        SCOPED_TRACE("ROI " + std::to_string(i));
        const Roi& want = c.rois[i];
        // Entries follow the order in the buffer and not the ROI number: in V1Mono16 the ROIs
        // numbered 4 and 9 sit at index 0 and 1.
        const MdFrameRoi& got = frame->roiArray[i];
        EXPECT_EQ(reinterpret_cast<uint8_t*>(got.header), base + layout.rois[i].headerOffset);
        EXPECT_EQ(Value(got.header->roiNr), want.roiNr);
        EXPECT_EQ(Value(got.header->timeBor), want.timeBor);
        EXPECT_EQ(Value(got.header->timeEor), want.timeEor);
        EXPECT_EQ(std::memcmp(&got.header->roi, &want.region, sizeof(OxRegion)), 0);
        EXPECT_EQ(Value(got.header->flags),
                  (want.hidden ? OX_MD_ROI_FLAG_HIDDEN : 0) | (want.headerOnly ? OX_MD_ROI_FLAG_HEADER_ONLY : 0));

        // A ROI smaller than its binning also ends up at 0 bytes: columns 7..7 with binning 2 give
        // (7 - 7 + 1) / 2 = 0. Such a ROI must have a null data pointer, just like a header-only
        // one.
        const uint64_t expectedSize = want.headerOnly ? 0 : ExpectedDataSize(want.region, format, compression);
        EXPECT_EQ(got.dataSize, expectedSize);
        if (expectedSize == 0) {
            EXPECT_EQ(got.data, nullptr);
        } else {
            // Must be an ASSERT, since the loop below reads through this pointer.
            ASSERT_EQ(static_cast<uint8_t*>(got.data), base + layout.rois[i].dataOffset);
            const auto* pixels = static_cast<const uint8_t*>(got.data);
            const uint32_t width = (want.region.x2 - want.region.x1 + 1) / want.region.xBin;
            const uint32_t height = (want.region.y2 - want.region.y1 + 1) / want.region.yBin;
            // The sample index runs on across rows and is not reset, because packed data has no
            // padding at row ends. In the 3x3 packed ROI, sample 2 ends the first row and shares
            // its pair with sample 3, which starts the second.
            uint64_t index = 0;
            for (uint32_t y = 0; y < height; ++y)
                for (uint32_t x = 0; x < width; ++x)
                    for (uint32_t s = 0; s < info.samples; ++s, ++index)
                        ASSERT_EQ(ReadSample(pixels, index, info.bytesPerSample, compression),
                                  MdBufferWriter::GeneratedSample(uint32_t(i), x, y, s, bits))
                            << "pixel " << x << "," << y << " sample " << s;
        }

        EXPECT_EQ(got.extMdSize, want.extMd.size() * 5);
        // ROIs without items are not passed to the reader and get no entry in the map.
        if (got.extMdSize == 0) {
            EXPECT_EQ(got.extMdData, nullptr);
            continue;
        }
        EXPECT_EQ(static_cast<uint8_t*>(got.extMdData), base + layout.rois[i].extMdOffset);
        // The collection's tag map points into its own list, so it must not move once filled;
        // std::map keeps its nodes in place as others are added. A second ROI with the same number
        // would overwrite the first one's items, so ROI numbers have to be unique within a case.
        MdExtCollection& collection = extByRoiNr[Value(got.header->roiNr)];
        ASSERT_EQ(Driver().ox_md_read_extended(&collection, got.extMdData, got.extMdSize), 1)
            << LastDriverError().message;
    }

    // Checked in a second pass, after all ROIs have been read, so that a later read disturbing an
    // earlier collection would be noticed.
    for (const Roi& want : c.rois) {
        if (want.extMd.empty())
            continue;
        const MdExtCollection& collection = extByRoiNr.at(want.roiNr);
        ASSERT_EQ(collection.count, want.extMd.size());
        for (size_t k = 0; k < want.extMd.size(); ++k) {
            // Looking items up by tag requires distinct tags within a ROI, because a repeated tag
            // would map to its last item.
            const MdExtItem* item = collection.map[want.extMd[k].tag];
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(collection.list[k].tagInfo->tag, want.extMd[k].tag);
            EXPECT_EQ(item->tagInfo->type, OX_MD_EXT_TYPE_UINT32);
            EXPECT_EQ(item->tagInfo->size, 4);
            uint32_t value = 0;
            // Copied instead of dereferenced, because the value follows a single tag byte and may
            // be unaligned.
            std::memcpy(&value, item->value, 4);
            EXPECT_EQ(value, want.extMd[k].value);
        }
    }
}

// The case name becomes part of the test name, so it must be unique and limited to letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, MdFrameRoundTrip, ::testing::ValuesIn(RoundTripCases()),
                         [](const auto& info) { return std::string(info.param.name); });

MdBufferWriter::Description TwoRoiFrame()
{
    // A 4x4 ROI and a separate 2x2 ROI. Callers get their own description and adjust it before
    // building.
    MdBufferWriter::Description d;
    d.version = 3;
    d.rois = {MakeRoi(1, {0, 3, 1, 0, 3, 1}), MakeRoi(2, {10, 11, 1, 10, 11, 1})};
    return d;
}

// Version 1 has no format bytes: whatever stands at offsets 40 and 41 must not
// change how the pixel data is sized.
TEST(MdFrameDecode, Version1IgnoresBytesWhereLaterVersionsKeepTheFormat)
{
    MdBufferWriter::Description d = TwoRoiFrame();
    d.version = 1;
    std::vector<uint8_t> buffer = MdBufferWriter::Build(d);
    // Written after Build, so the test does not depend on what the writer leaves at these offsets
    // for version 1.
    buffer[40] = 11; // Rgb96
    buffer[41] = 12;
    FramePtr frame = MakeFrame(2);
    ASSERT_EQ(Driver().ox_md_frame_decode(frame.get(), buffer.data(), uint32_t(buffer.size())), 1)
        << LastDriverError().message;
    // 4 columns by 4 rows by 2 bytes of Mono16 make 32 bytes, and the 2x2 ROI makes 8.
    EXPECT_EQ(frame->roiArray[0].dataSize, 4u * 4 * 2);
    EXPECT_EQ(frame->roiArray[1].dataSize, 2u * 2 * 2);
}

// A descriptor is reused frame after frame: a later decode with fewer ROIs
// must not leave the earlier ROIs behind.
TEST(MdFrameDecode, ReusedDescriptorReportsOnlyTheLatestFrame)
{
    MdBufferWriter::Description two = TwoRoiFrame();
    MdBufferWriter::Description one = TwoRoiFrame();
    one.rois.resize(1);
    // Moved to 4..5 so that leftovers would show: the first frame spans columns 0..11, and merging
    // it with this region would give 0..11 again.
    one.rois[0].region = {4, 5, 1, 4, 5, 1};
    std::vector<uint8_t> first = MdBufferWriter::Build(two);
    std::vector<uint8_t> second = MdBufferWriter::Build(one);

    FramePtr frame = MakeFrame(2);
    ASSERT_EQ(Driver().ox_md_frame_decode(frame.get(), first.data(), uint32_t(first.size())), 1);
    ASSERT_EQ(Driver().ox_md_frame_decode(frame.get(), second.data(), uint32_t(second.size())), 1);
    EXPECT_EQ(frame->roiCount, 1);
    EXPECT_EQ(static_cast<void*>(frame->header), second.data());
    EXPECT_EQ(frame->impliedRoi.x1, 4);
    EXPECT_EQ(frame->impliedRoi.x2, 5);
}

TEST(MdFrameStruct, SizedFromTheBufferOrTheGivenCapacity)
{
    MdBufferWriter::Description d = TwoRoiFrame();
    d.rois.push_back(MakeRoi(3, {20, 21, 1, 0, 0, 1}));
    std::vector<uint8_t> buffer = MdBufferWriter::Build(d);

    MdFrame* raw = nullptr;
    ASSERT_EQ(Driver().ox_md_create_frame_struct(&raw, buffer.data(), uint32_t(buffer.size())), 1)
        << LastDriverError().message;
    FramePtr sized(raw);
    // Creating from a buffer takes just the ROI count for the capacity. The descriptor is still
    // undecoded, hence a count of 0 and no header.
    EXPECT_EQ(sized->roiCapacity, 3);
    EXPECT_EQ(sized->roiCount, 0);
    EXPECT_EQ(sized->header, nullptr);
    ASSERT_EQ(Driver().ox_md_frame_decode(sized.get(), buffer.data(), uint32_t(buffer.size())), 1);
    EXPECT_EQ(sized->roiCount, 3);

    // Capacity 0 is a valid descriptor that decodes frames without ROIs.
    FramePtr empty = MakeFrame(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->roiCapacity, 0);
    // With the ROIs removed, the rebuilt buffer is a bare frame header, which the checks at the
    // end then damage.
    d.rois.clear();
    buffer = MdBufferWriter::Build(d);
    EXPECT_EQ(Driver().ox_md_frame_decode(empty.get(), buffer.data(), uint32_t(buffer.size())), 1);

    // The largest capacity can be made and filled in full.
    FramePtr large = MakeFrame(65535);
    ASSERT_NE(large, nullptr);
    // Writing all entries up to index 65534 would run past the end of an allocation made too
    // small.
    for (uint32_t i = 0; i < 65535; ++i)
        large->roiArray[i].dataSize = i;
    EXPECT_EQ(large->roiArray[65534].dataSize, 65534u);

    // Sizing from a buffer checks its header first.
    buffer[0] = 'X';
    // Cleared because it still holds the address now owned by sized; otherwise the null check
    // after the failure would mean nothing.
    raw = nullptr;
    EXPECT_EQ(Driver().ox_md_create_frame_struct(&raw, buffer.data(), uint32_t(buffer.size())), 0);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(LastDriverError().code, 10);
    // The first byte is restored so that the version byte at offset 4 is the sole damage and error
    // 11 can be told apart from error 10.
    buffer[0] = 'O';
    buffer[4] = 9;
    EXPECT_EQ(Driver().ox_md_create_frame_struct(&raw, buffer.data(), uint32_t(buffer.size())), 0);
    EXPECT_EQ(LastDriverError().code, 11);
    // The version byte is still 9 here, yet the size error is reported, so the length is checked
    // before the version.
    EXPECT_EQ(Driver().ox_md_create_frame_struct(&raw, buffer.data(), 47), 0);
    EXPECT_EQ(LastDriverError().message, "Frame header needs 48 bytes, buffer has 47");
    EXPECT_EQ(raw, nullptr);
}

} // namespace
} // namespace vela::test
