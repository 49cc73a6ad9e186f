// The writer's byte layout, checked at the offsets of the driver's frame
// layout rather than through the decoder, and its packing and limits.
#include "DriverTestSupport.h"

#include "common/Exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace vela::test {
namespace {

using ksfgen::MdBufferWriter;
using Bytes = std::vector<uint8_t>;

// Assembled bytewise with the low half first, so odd offsets such as 5 need no alignment.
uint32_t Get32(const Bytes& b, size_t at) { return uint32_t(Get16(b, at)) | uint32_t(Get16(b, at + 2)) << 16; }
uint64_t Get64(const Bytes& b, size_t at) { return uint64_t(Get32(b, at)) | uint64_t(Get32(b, at + 4)) << 32; }

// Fills the fields with values that are easy to tell apart, so a swapped or shifted field shows up
// at its offset. The 32-bit times run from 11 to 16 in layout order for the loop that checks
// versions 1 and 2, while version 3 is checked against the three picosecond values.
MdBufferWriter::Description Described(uint8_t version)
{
    MdBufferWriter::Description d;
    d.version = version;
    d.frameNr = 0x01020304;
    d.timeBof = 11;
    d.timeEof = 12;
    d.timeResNs = 13;
    d.expTime = 14;
    d.expTimeResNs = 15;
    d.roiTimeResNs = 16;
    d.timeBofPs = 0x1111222233334444ull;
    d.timeEofPs = 0x5555666677778888ull;
    d.expTimePs = 0x99990000AAAABBBBull;
    d.bitDepth = 12;
    d.colorMask = 3;
    d.roiTimeStamps = true;
    d.imageFormat = 2;
    d.imageCompression = 0;
    d.extMd = {{2, 0xDEADBEEF}};
    MdBufferWriter::Roi roi;
    roi.roiNr = 0x0A0B;
    roi.timeBor = 0x10203040;
    roi.timeEor = 0x50607080;
    // The order is x1, x2, xBin, y1, y2, yBin with inclusive bounds: columns 1 to 4 and rows 2 to
    // 3 make 4x2 pixels.
    roi.region = {1, 4, 1, 2, 3, 1};
    roi.hidden = true;
    roi.extMd = {{1, 77}, {2, 78}};
    d.rois = {roi};
    return d;
}

TEST(MdBufferWriter, WritesEveryHeaderFieldAtItsOffset)
{
    for (uint8_t version : {1, 2, 3}) {
        SCOPED_TRACE("version " + std::to_string(version));
        const Bytes b = MdBufferWriter::Build(Described(version));
        EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{'O', 'X', 'M', 'D'}));
        EXPECT_EQ(b[4], version);
        EXPECT_EQ(Get32(b, 5), 0x01020304u);
        EXPECT_EQ(Get16(b, 9), 1);
        // Six 32-bit values or three 64-bit ones fill the same 24 bytes, 11 to 34, so the fields
        // from offset 35 on stay in place in all three versions.
        if (version < 3) {
            for (uint32_t k = 0; k < 6; ++k)
                EXPECT_EQ(Get32(b, 11 + 4 * k), 11 + k);
        } else {
            EXPECT_EQ(Get64(b, 11), 0x1111222233334444ull);
            EXPECT_EQ(Get64(b, 19), 0x5555666677778888ull);
            EXPECT_EQ(Get64(b, 27), 0x99990000AAAABBBBull);
        }
        EXPECT_EQ(b[35], 12);
        EXPECT_EQ(b[36], 3);
        EXPECT_EQ(b[37], 1);
        // One item takes a tag byte and a 4-byte value, hence 5.
        EXPECT_EQ(Get16(b, 38), 5);
        EXPECT_EQ(b[40], version >= 2 ? 2 : 0); // no format fields in version 1
        EXPECT_EQ(b[41], 0);
        // Reserved bytes must be zero; they bring the frame header to its 48 bytes.
        EXPECT_EQ(Bytes(b.begin() + 42, b.begin() + 48), Bytes(6, 0));
        EXPECT_EQ(b[48], 2);
        EXPECT_EQ(Get32(b, 49), 0xDEADBEEFu);

        // The 48-byte header plus the 5 bytes of the frame's item.
        const size_t roi = 53;
        EXPECT_EQ(Get16(b, roi), 0x0A0B);
        EXPECT_EQ(Get32(b, roi + 2), 0x10203040u);
        EXPECT_EQ(Get32(b, roi + 6), 0x50607080u);
        const uint16_t region[6] = {1, 4, 1, 2, 3, 1};
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(Get16(b, roi + 10 + 2 * k), region[k]);
        // Bit 0 marks a hidden ROI; header-only is bit 1 and is not set here.
        EXPECT_EQ(b[roi + 22], 1);
        EXPECT_EQ(Get16(b, roi + 23), 10);
        EXPECT_EQ(Bytes(b.begin() + roi + 25, b.begin() + roi + 32), Bytes(7, 0));
        EXPECT_EQ(Bytes(b.begin() + roi + 32, b.begin() + roi + 42), (Bytes{1, 77, 0, 0, 0, 2, 78, 0, 0, 0}));

        // 4x2 pixels: Mono8 from version 2, Mono16 in version 1; 12 bits at most.
        const uint32_t bytesPerSample = version >= 2 ? 1 : 2;
        // The ROI takes 32 bytes of header and 10 of items, then its 8 pixels. That makes 53 + 42
        // + 8 = 103 bytes for Mono8 and 111 for Mono16.
        ASSERT_EQ(b.size(), roi + 42 + 8 * bytesPerSample);
        const uint32_t bits = version >= 2 ? 8 : 12;
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 4; ++x)
                EXPECT_EQ(ReadSample(b.data() + roi + 42, y * 4 + x, bytesPerSample, 0),
                          MdBufferWriter::GeneratedSample(0, x, y, 0, bits));
    }
}

// Covers the four flag combinations over two tests, pixels given by the caller, and the zero fill
// up to a requested size. The offsets come from the layout that Build reports and are checked
// against the neighbouring blocks.
TEST(MdBufferWriter, FlagsPaddingAndSuppliedPixels)
{
    MdBufferWriter::Description d = Described(3);
    d.roiTimeStamps = false;
    d.rois[0].hidden = false;
    d.rois[0].headerOnly = true;
    MdBufferWriter::Roi second;
    second.region = {0, 1, 1, 0, 0, 1};
    second.hidden = true;
    second.headerOnly = true;
    MdBufferWriter::Roi third;
    third.region = {0, 1, 1, 0, 0, 1};
    third.pixels = Bytes{9, 8, 7}; // written as given, even when it does not fit the region
    d.rois.push_back(second);
    d.rois.push_back(third);
    d.padToSize = 300;

    MdBufferWriter::Layout layout;
    const Bytes b = MdBufferWriter::Build(d, &layout);
    ASSERT_EQ(b.size(), 300u);
    EXPECT_EQ(b[37], 0);
    ASSERT_EQ(layout.rois.size(), 3u);
    // The flag byte sits 22 bytes into the ROI header. Header-only alone gives 2, hidden and
    // header-only 1 + 2 = 3, neither 0.
    EXPECT_EQ(b[layout.rois[0].headerOffset + 22], 2);
    EXPECT_EQ(b[layout.rois[1].headerOffset + 22], 3);
    EXPECT_EQ(b[layout.rois[2].headerOffset + 22], 0);
    EXPECT_EQ(layout.rois[0].dataSize, 0u);
    // A header-only ROI has no pixel bytes, so the next header follows directly after its two
    // 5-byte items.
    EXPECT_EQ(layout.rois[1].headerOffset, layout.rois[0].extMdOffset + 10);
    EXPECT_EQ(layout.rois[2].dataOffset, layout.rois[2].headerOffset + 32);
    EXPECT_EQ(Bytes(b.begin() + layout.rois[2].dataOffset, b.begin() + layout.rois[2].dataOffset + 3),
              (Bytes{9, 8, 7}));
    // Traced through: ROI headers at 53, 95 and 127, pixels at 159, so 162 bytes are used and 138
    // zeros follow.
    EXPECT_EQ(layout.usedSize, layout.rois[2].dataOffset + 3);
    EXPECT_EQ(Bytes(b.begin() + layout.usedSize, b.end()), Bytes(300 - layout.usedSize, 0));

    // The exact fit is the lower limit for padding: it is accepted and adds nothing.
    d.padToSize = layout.usedSize;
    EXPECT_EQ(MdBufferWriter::Build(d).size(), layout.usedSize);
}

// The 12-bit layout as the unpacker reads it: three bytes per pair, first =
// b0 * 16 + (b1 >> 4), second = (b1 & 0x0F) * 256 + b2, an odd last sample
// in two bytes with a zero low nibble.
TEST(MdBufferWriter, Packs12BitPairsAsTheUnpackerReadsThem)
{
    // The counts cover a lone sample, one full pair, and several pairs with and without an odd
    // sample at the end.
    for (size_t count : {1u, 2u, 7u, 8u}) {
        std::vector<uint32_t> samples;
        for (size_t i = 0; i < count; ++i)
            samples.push_back(MdBufferWriter::GeneratedSample(1, uint32_t(i), 0, 0, 12));
        const Bytes p = MdBufferWriter::PackSamples(samples, 12);
        // Rounds the half byte up: 7 samples give 22 / 2 = 11 bytes, three pairs of 3 bytes and 2
        // for the last sample.
        ASSERT_EQ(p.size(), (count * 3 + 1) / 2) << count;
        for (size_t pair = 0; pair < count / 2; ++pair) {
            const uint8_t* b = &p[pair * 3];
            // For example, 0xABC and 0xDEF are stored as AB CD EF, and AB * 16 + C gives the first
            // sample back.
            EXPECT_EQ(b[0] * 16u + (b[1] >> 4), samples[2 * pair]);
            EXPECT_EQ((b[1] & 0x0Fu) * 256 + b[2], samples[2 * pair + 1]);
        }
        if (count % 2) {
            const uint8_t* b = &p[count / 2 * 3];
            EXPECT_EQ(b[0] * 16u + (b[1] >> 4), samples.back());
            EXPECT_EQ(b[1] & 0x0F, 0);
        }
    }
    // Bits above the width are not smuggled into the neighbour.
    EXPECT_EQ(MdBufferWriter::PackSamples({0xFFFFF, 0}, 12), (Bytes{0xFF, 0xF0, 0x00}));
}

TEST(MdBufferWriter, PacksOtherWidthsMostSignificantBitFirst)
{
    for (uint32_t bits : {1u, 3u, 10u, 17u, 24u, 32u}) {
        std::vector<uint32_t> samples;
        // Eleven is odd, so the narrow widths end inside a byte: 11 samples of 3 bits are 33 bits
        // and take 5 bytes, the last one mostly filler. At 24 and 32 bits the data ends on a byte
        // boundary.
        for (uint32_t i = 0; i < 11; ++i)
            samples.push_back(MdBufferWriter::GeneratedSample(2, i, 1, 0, bits));
        const Bytes p = MdBufferWriter::PackSamples(samples, bits);
        ASSERT_EQ(p.size(), (11 * bits + 7) / 8) << bits;
        // The bytes per sample may be 0 because ReadSample ignores them once a packing width is
        // given.
        for (uint32_t i = 0; i < 11; ++i)
            EXPECT_EQ(ReadSample(p.data(), i, 0, uint8_t(bits)), samples[i]) << bits << " bits, sample " << i;
    }
}

TEST(MdBufferWriter, GeneratedSamplesStayWithinTheirBitsAndDiffer)
{
    std::set<uint32_t> seen;
    for (uint32_t roi = 0; roi < 3; ++roi)
        for (uint32_t y = 0; y < 4; ++y)
            for (uint32_t x = 0; x < 4; ++x)
                for (uint32_t s = 0; s < 3; ++s) {
                    // The range is checked at 12 bits but distinctness at 32, where the values are
                    // not cut down to 4096 possibilities.
                    EXPECT_LT(MdBufferWriter::GeneratedSample(roi, x, y, s, 12), 4096u);
                    seen.insert(MdBufferWriter::GeneratedSample(roi, x, y, s, 32));
                }
    EXPECT_EQ(seen.size(), 3u * 4 * 4 * 3); // neighbours never share a value here
}

TEST(MdBufferWriter, RefusesWhatItCannotWrite)
{
    // Each edit spoils one thing in an otherwise writable description, and the whole message is
    // compared, so rewording it in the writer means changing it here too.
    struct Case {
        const char* name;
        std::function<void(MdBufferWriter::Description&)> edit;
        std::string message;
    } cases[] = {
        {"version 0", [](auto& d) { d.version = 0; }, "Cannot write metadata header version 0, only 1 to 3"},
        {"version 4", [](auto& d) { d.version = 4; }, "Cannot write metadata header version 4, only 1 to 3"},
        {"format", [](auto& d) { d.imageFormat = 5; }, "Cannot generate pixel data for image format 5"},
        {"packing", [](auto& d) { d.imageCompression = 33; },
         "Cannot generate pixel data packed to 33 bits, at most 32"},
        {"region", [](auto& d) { d.rois[0].region.xBin = 0; },
         "Cannot generate pixel data for the malformed region of ROI 0"},
        {"too many items", [](auto& d) { d.rois[0].extMd.resize(13108); },
         "Extended metadata of ROI 0 needs 65540 bytes, more than the 16-bit size allows"},
        {"padding too small", [](auto& d) { d.padToSize = 60; },
         "Metadata buffer needs 103 bytes, more than the 60 bytes to pad to"},
    };
    // The numbers in the messages follow from the layout: 13108 items of 5 bytes are 65540, above
    // the limit of 65535, and the unpadded version 2 buffer takes 103 bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built afresh for each case, so that one edit does not leak into the next.
        MdBufferWriter::Description d = Described(2);
        c.edit(d);
        try {
            MdBufferWriter::Build(d);
            // Reached only if Build returns normally. An exception of another type is not caught
            // here and fails the test through GoogleTest.
            ADD_FAILURE() << "no exception";
        } catch (const vela::Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // The largest item list the 16-bit size allows still works.
    MdBufferWriter::Description d = Described(2);
    // 13107 * 5 = 65535, exactly the largest value of the 16-bit size field.
    d.rois[0].extMd.resize(13107);
    EXPECT_NO_THROW(MdBufferWriter::Build(d));
}

} // namespace
} // namespace vela::test
