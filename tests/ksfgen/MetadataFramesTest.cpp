// Recordings whose frames carry the driver's embedded metadata, written by
// the generator and taken back through the reader, frame assembly and the
// real driver.
#include "common/Exception.h"
#include "frame/FrameAssembly.h"
#include "frame/FrameDescription.h"
#include "frame/KsfFileLoad.h"
#include "ksfgen/MetadataFrames.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <shared_mutex>

using namespace vela;
using ksfgen::MdBufferWriter;

namespace {

// Binds the driver once for the whole suite and releases it after the last test. A test that
// decodes frames belongs on this fixture; the settings test further down runs without it.
class MetadataFrames : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vela::test::BindDriver(); }
    static void TearDownTestSuite() { vela::test::UnbindDriver(); }
};

// An absent tag reads as 0, which cannot be mistaken for the values expected here, as those start
// at 100. The bytes are copied out, so the stored value needs no particular alignment.
uint32_t M0(const MdExtCollection& c)
{
    uint32_t value = 0;
    if (c.map[OX_MD_EXT_TAG_PARTICLE_M0])
        std::memcpy(&value, c.map[OX_MD_EXT_TAG_PARTICLE_M0]->value, sizeof value);
    return value;
}

} // namespace

TEST_F(MetadataFrames, ReadBackThroughReaderAssemblyAndDriver)
{
    struct Case {
        const char* name;
        uint16_t version;
        bool packed;
        uint8_t mdVersion;
    } cases[] = {
        {"version 3, the first with embedded metadata", 3, false, 3},
        {"version 7, 16-bit", 7, false, 3},
        {"version 9, 12-bit packed", 9, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool packed = c.packed;
        ksfgen::Settings s;
        // 128 x 64 pixels binned by 2, so the frame is 64 x 32 samples. The ROIs below are derived
        // from this region, which must be set first.
        s.region = {0, 127, 2, 0, 63, 2};
        s.frameCount = 3;
        s.bitDepth = 12;
        s.imageCompression = packed ? ksfgen::kCompressionBitpack12 : 0;
        s.version = c.version;
        MdBufferWriter::Description d;
        d.version = c.mdVersion;
        d.bitDepth = 12;
        // The description repeats the depth and compression of the settings, so that the ROI data
        // and the file header declare the same sample layout.
        d.imageCompression = s.imageCompression;
        d.roiTimeStamps = true;
        d.rois = ksfgen::RoisAcross(s.region, 3);
        d.rois[1].region.y1 = 11; // an odd position on the binned grid
        d.rois[2].headerOnly = true;
        // Comes after the version is set, because the call throws for a version without embedded
        // metadata.
        ksfgen::UseEmbeddedMetadata(s, d);

        vela::test::TempDir dir;
        const std::string path = (dir / "md.ksf").string();
        ksfgen::KsfGenerator(s).WriteFile(path);

        KsfFileLoad reader(path);
        ASSERT_TRUE(reader.Open());
        EXPECT_TRUE(reader.header.flags & ksfgen::kFlagMetadata);
        for (uint32_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const uint8_t *record = nullptr, *ext = nullptr, *data = nullptr;
            ASSERT_TRUE(reader.ReadFrame(&record, &ext, &data));
            const auto frame = AssembleFrame(reader.header, record, data);
            ASSERT_NE(frame, nullptr);
            ASSERT_TRUE(frame->Decode());
            // Three ROIs are written, but the header-only one has no pixels and so yields no
            // bitmap.
            EXPECT_EQ(frame->GetRoiBitmapCount(), 2u);
            EXPECT_EQ(uint32_t(frame->GetMd()->header->frameNr), frame->GetInfo().frameNr); // a packed field: copied

            for (size_t r = 0; r < 2; ++r) {
                const Bitmap& b = *frame->GetRoiBitmaps()[r];
                const Region& region = d.rois[r].region;
                // The position holds x in the low and y in the high 16 bits, both in binned
                // samples. For ROI 1 the row is 11 / 2 = 5, so the high half is 5.
                EXPECT_EQ(frame->GetRoiPositions()[r], uint32_t(region.x1 / 2) | uint32_t(region.y1 / 2) << 16);
                ASSERT_EQ(b.width, uint32_t(BinnedWidth(region)));
                ASSERT_EQ(b.height, uint32_t(BinnedHeight(region)));
                // Check a few pixels in stored order, unpacking by hand.
                for (uint32_t p : {0u, 1u, b.width * b.height - 1}) {
                    const uint32_t x = p % b.width, y = p / b.width;
                    uint32_t value;
                    if (packed) {
                        // Each pair of samples takes three bytes. Sample 1 shares q with sample 0
                        // and is built from the low half of q[1] and all of q[2].
                        const uint8_t* q = b.data + (p / 2) * 3;
                        value = (p % 2 == 0) ? (q[0] << 4 | q[1] >> 4) : ((q[1] & 0x0F) << 8 | q[2]);
                    } else {
                        uint16_t v16;
                        std::memcpy(&v16, b.data + uint64_t(p) * 2, 2);
                        value = v16;
                    }
                    // The expected value does not involve i: the checked pixels are the same in
                    // all three frames, which is why the metadata below has to tell them apart.
                    EXPECT_EQ(value, MdBufferWriter::GeneratedSample(uint32_t(r), x, y, 0, 12)) << p;
                }
            }
            // Values grow with the frame, so frames are told apart.
            {
                // The lock is handed to GetExtMetadata and stays held while M0 follows pointers
                // into the collection. The entries are keyed by ROI number, which starts at 1, so
                // ROI 3 of the last frame gives 102 + 2 = 104.
                std::shared_lock<FrameLock> held(frame->Lock());
                EXPECT_EQ(M0(frame->GetExtMetadata(held).at(1)), 100u + i);
                EXPECT_EQ(M0(frame->GetExtMetadata(held).at(3)), 102u + i); // header-only ROIs still carry theirs
            }

            const std::string text = DescribeFrame(reader.header, record, frame->GetMd());
            // Matched as one run of text, so the order of the lines counts too. The count of 3
            // includes the header-only ROI, and the time stamp's value is left open.
            EXPECT_NE(text.find("\nmeta.roiCount=3\nmeta.roi[0].header.roiNr=1\nmeta.roi[0].header.timeBor="),
                      std::string::npos)
                << text;
        }
    }
}

TEST(MetadataFramesSettings, NeedAVersionWithEmbeddedMetadata)
{
    ksfgen::Settings s;
    // One below version 3, the first that can carry embedded metadata.
    s.version = 2;
    MdBufferWriter::Description d;
    // Kept outside the EXPECT_THROW, so an exception from laying out the ROIs cannot pass for the
    // one expected from the version check.
    d.rois = ksfgen::RoisAcross(s.region, 2);
    EXPECT_THROW(ksfgen::UseEmbeddedMetadata(s, d), vela::Exception);
    EXPECT_THROW(ksfgen::RoisAcross(s.region, 65), vela::Exception); // 64 columns
}
