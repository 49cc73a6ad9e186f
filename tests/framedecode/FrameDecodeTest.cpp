// Frames carrying the camera driver's embedded metadata, decoded through the
// real driver library of this build.
#include "frame/Frame.h"
#include "ksfgen/MdBufferWriter.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <regex>
#include <shared_mutex>

using namespace vela;
using ksfgen::MdBufferWriter;
using vela::test::LogCapture;

namespace {

// Frames are decoded by the driver, so it is bound once before the suite's first test and released
// after the last. Each test builds a metadata buffer, turns it into a frame with Filled and then
// calls Decode itself, because several of them expect that call to fail.
class FrameDecode : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vela::test::BindDriver(); }
    static void TearDownTestSuite() { vela::test::UnbindDriver(); }

    // A frame owning a copy of `buffer`, in the format the file header
    // would give, with room for `capacity` ROIs.
    static std::unique_ptr<Frame> Filled(const std::vector<uint8_t>& buffer, uint16_t capacity,
                                         BitmapFormat format = {})
    {
        FrameConfig config;
        // The frame is sized to the exact buffer, so a deliberately short one stays short when it
        // is decoded.
        config.frameBytes = buffer.size();
        config.roiCount = capacity;
        config.hasMetadata = true;
        // This region is 128 x 64 unbinned, large enough to hold the ROIs used by the tests.
        config.region = {0, 127, 1, 0, 63, 1};
        config.format = format;
        auto frame = std::make_unique<Frame>(config, true);
        // The source is only a pointer into the caller's buffer, which is often a temporary. The
        // copy must therefore happen before this function returns.
        frame->SetSourceData(buffer.data());
        // CopyData runs under the exclusive lock. The guard ends on return, so tests call Decode
        // without holding the lock.
        std::unique_lock<FrameLock> guard(frame->Lock());
        EXPECT_TRUE(frame->CopyData());
        return frame;
    }

    // Looks an item up by its tag and yields UINT32_MAX if the ROI had none. Test values must
    // therefore stay below UINT32_MAX to be told apart from a missing item.
    static uint32_t ExtValue(const MdExtCollection& collection, uint8_t tag)
    {
        const MdExtItem* item = collection.map[tag];
        if (!item)
            return UINT32_MAX;
        EXPECT_EQ(item->tagInfo->type, OX_MD_EXT_TYPE_UINT32);
        EXPECT_EQ(item->tagInfo->size, 4);
        uint32_t value;
        std::memcpy(&value, item->value, sizeof value);
        return value;
    }
};

// The ROI number is independent of the ROI's place in the description: bitmaps, positions and
// regions are indexed by place, extended metadata by number. Header-only and hidden keep their
// defaults for the caller to change.
MdBufferWriter::Roi MakeRoi(uint16_t roiNr, OxRegion region, std::vector<MdBufferWriter::ExtItem> ext = {})
{
    MdBufferWriter::Roi roi;
    roi.roiNr = roiNr;
    roi.region = region;
    roi.extMd = std::move(ext);
    return roi;
}

} // namespace

TEST_F(FrameDecode, RoisBecomeBitmapsOverTheFrameData)
{
    MdBufferWriter::Description d;
    d.frameNr = 11;
    d.bitDepth = 12;
    d.rois.push_back(MakeRoi(3, {11, 30, 2, 5, 14, 2}, {{1, 500}, {2, 7000}})); // binned, odd position
    d.rois.push_back(MakeRoi(4, {20, 59, 2, 8, 27, 2}));                          // overlaps the first
    auto headerOnly = MakeRoi(5, {0, 9, 2, 0, 9, 2}, {{1, 77}});
    headerOnly.headerOnly = true;
    d.rois.push_back(headerOnly);
    auto hidden = MakeRoi(6, {100, 103, 2, 60, 63, 2});
    hidden.hidden = true; // hidden only from descriptions
    d.rois.push_back(hidden);
    d.padToSize = 8192;
    MdBufferWriter::Layout layout;
    const auto buffer = MdBufferWriter::Build(d, &layout);

    LogCapture capture;
    auto frame = Filled(buffer, 4);
    ASSERT_TRUE(frame->Decode()) << ::testing::PrintToString(capture.Messages(Log::Level::Error));
    // The count leaves out the header-only ROI, while the vector keeps a slot for it so that
    // indexes still match the ROI order. Looping up to the count would miss the last bitmap here.
    EXPECT_EQ(frame->GetRoiBitmapCount(), 3u);
    const auto& bitmaps = frame->GetRoiBitmaps();
    ASSERT_EQ(bitmaps.size(), 4u);
    EXPECT_EQ(bitmaps[2], nullptr); // header only: no pixels

    // Sizes and positions are in binned pixels. For the first ROI the width is (30 - 11 + 1) / 2 =
    // 10, the height (14 - 5 + 1) / 2 = 5, and the odd corner 11, 5 rounds down to 5, 2.
    struct Expected {
        size_t index;
        uint32_t width, height, x, y;
    } expected[] = {{0, 10, 5, 5, 2}, {1, 20, 10, 10, 4}, {3, 2, 2, 50, 30}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.index);
        const Bitmap& b = *bitmaps[e.index];
        EXPECT_EQ(b.width, e.width);
        EXPECT_EQ(b.height, e.height);
        EXPECT_EQ(b.stride, e.width * 2u);
        EXPECT_FALSE(b.ownsData);
        // Bitmaps point into the frame's own buffer, so they must not outlive the frame or free
        // the data.
        EXPECT_EQ(b.data, frame->GetData() + layout.rois[e.index].dataOffset);
        // A position packs x into the low 16 bits and y into the high ones: 5, 2 becomes 5 + 2 *
        // 65536 = 131077.
        EXPECT_EQ(frame->GetRoiPositions()[e.index], e.x | (e.y << 16));
        EXPECT_TRUE(SameRegion(frame->GetRoiRegions()[e.index], d.rois[e.index].region));
        for (uint32_t y = 0; y < b.height; ++y)
            for (uint32_t x = 0; x < b.width; ++x) {
                uint16_t sample;
                std::memcpy(&sample, b.data + y * b.stride + x * 2, 2);
                // The expected sample depends on the ROI index, so a bitmap laid over another
                // ROI's data is noticed even though the first two regions overlap.
                ASSERT_EQ(sample, MdBufferWriter::GeneratedSample(uint32_t(e.index), x, y, 0, 12))
                    << "pixel " << x << "," << y;
            }
    }

    // Extended metadata by ROI number, the header-only ROI's included.
    {
        // The accessor takes the held lock as an argument, and the references it returns are used
        // only inside this block. The lock is gone before Decode is called again below.
        std::shared_lock<FrameLock> held(frame->Lock());
        const auto& ext = frame->GetExtMetadata(held);
        // ROIs 4 and 6 carry no extended metadata and get no entry, leaving those of 3 and 5.
        ASSERT_EQ(ext.size(), 2u);
        EXPECT_EQ(ExtValue(ext.at(3), OX_MD_EXT_TAG_PARTICLE_M0), 500u);
        EXPECT_EQ(ExtValue(ext.at(3), OX_MD_EXT_TAG_PARTICLE_M2), 7000u);
        EXPECT_EQ(ExtValue(ext.at(5), OX_MD_EXT_TAG_PARTICLE_M0), 77u);
        EXPECT_EQ(ExtValue(ext.at(5), OX_MD_EXT_TAG_PARTICLE_M2), UINT32_MAX);
    }

    const MdFrame* md = frame->GetMd();
    ASSERT_NE(md, nullptr);
    // Unlike the bitmap count, this includes the header-only ROI.
    EXPECT_EQ(md->roiCount, 4u);
    EXPECT_TRUE(frame->Decode()); // decoded already: nothing more to do
}

TEST_F(FrameDecode, PackedRoisKeepTheirPackedData)
{
    MdBufferWriter::Description d;
    d.version = 2;
    d.bitDepth = 12;
    d.imageCompression = 12;
    d.rois.push_back(MakeRoi(0, {0, 2, 1, 0, 2, 1})); // 9 pixels: an odd count
    const auto buffer = MdBufferWriter::Build(d);

    // The compression is stated twice: in the buffer for the driver, and here in the frame's
    // format for the bitmaps.
    BitmapFormat packed;
    packed.imageCompression = ImageCompression::Bitpack12;
    auto frame = Filled(buffer, 1, packed);
    ASSERT_TRUE(frame->Decode());
    const Bitmap& b = *frame->GetRoiBitmaps()[0];
    // The width still counts pixels, although three 12-bit samples do not fill whole bytes.
    EXPECT_EQ(b.width, 3u);
    EXPECT_EQ(b.format.imageCompression, ImageCompression::Bitpack12);
    EXPECT_EQ(frame->GetMd()->roiArray[0].dataSize, 14u); // ceil(9 * 12 / 8)
}

TEST_F(FrameDecode, RepeatedRoiNumbersShareOneEntry)
{
    MdBufferWriter::Description d;
    d.rois.push_back(MakeRoi(2, {0, 3, 1, 0, 3, 1}, {{1, 10}, {2, 20}}));
    // The second ROI leaves out tag 2 on purpose: if its items were merged into the existing
    // entry, the value 20 would survive.
    d.rois.push_back(MakeRoi(2, {4, 7, 1, 0, 3, 1}, {{1, 30}}));
    auto frame = Filled(MdBufferWriter::Build(d), 2);
    ASSERT_TRUE(frame->Decode());
    std::shared_lock<FrameLock> held(frame->Lock());
    ASSERT_EQ(frame->GetExtMetadata(held).size(), 1u);
    const MdExtCollection& shared = frame->GetExtMetadata(held).at(2);
    EXPECT_EQ(ExtValue(shared, OX_MD_EXT_TAG_PARTICLE_M0), 30u);         // the later read
    EXPECT_EQ(ExtValue(shared, OX_MD_EXT_TAG_PARTICLE_M2), UINT32_MAX); // filled afresh
}

TEST_F(FrameDecode, DecodeFailureLogsTheDriverTextAndADump)
{
    // Ten bytes are too few for the 48 the driver asks for, while 1000 get past that check and
    // fail on the signature. The two sizes thus reach different driver messages.
    for (size_t size : {size_t(10), size_t(1000)}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> junk(size);
        for (size_t i = 0; i < size; ++i)
            junk[i] = uint8_t(0xA0 + i);
        LogCapture capture;
        auto frame = Filled(junk, 2);
        ASSERT_FALSE(frame->Decode());
        EXPECT_FALSE(frame->IsValid());
        EXPECT_EQ(frame->GetRoiBitmapCount(), 0u);

        const auto errors = capture.Messages(Log::Level::Error);
        ASSERT_EQ(errors.size(), 1u);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(errors[0], m,
                                     std::regex(R"(Unable to decode frame 0 \((.+)\), addr: 0x([0-9A-F]{16}), )"
                                                R"(data: ((?: [0-9A-F]{2})+))")))
            << errors[0];
        // The driver's own reason, not the placeholder of an untouched buffer.
        EXPECT_NE(m[1].str(), "<unknown>");
        EXPECT_NE(m[1].str().find(size < 48 ? "48" : "signature"), std::string::npos) << m[1];
        // The dump stops at 32 bytes and spends three characters on each, a space and two digits:
        // 30 characters for the short buffer, 96 for the long one.
        EXPECT_EQ(m[3].str().size(), std::min<size_t>(size, 32) * 3);
        EXPECT_EQ(m[3].str().substr(0, 9), " A0 A1 A2");

        // Invalid now: the frame must be filled again before decoding.
        capture.Clear();
        EXPECT_FALSE(frame->Decode());
        EXPECT_EQ(capture.Messages(Log::Level::Error), std::vector<std::string>{"Invalid frame"});
    }
}

TEST_F(FrameDecode, ExtendedMetadataFailureInvalidatesTheFrame)
{
    MdBufferWriter::Description d;
    d.frameNr = 21;
    d.rois.push_back(MakeRoi(1, {0, 3, 1, 0, 3, 1}, {{1, 10}}));
    MdBufferWriter::Layout layout;
    auto buffer = MdBufferWriter::Build(d, &layout);
    // Only the tag byte is changed, so the ROI's pixels stay intact and the failure comes from the
    // extended metadata alone.
    buffer[layout.rois[0].extMdOffset] = 200; // a tag the driver does not know

    LogCapture capture;
    auto frame = Filled(buffer, 1);
    ASSERT_FALSE(frame->Decode());
    EXPECT_FALSE(frame->IsValid());
    EXPECT_EQ(frame->GetRoiBitmapCount(), 0u);
    // A failure at this stage leaves no bitmap behind, even for an ROI whose pixel data was good.
    EXPECT_EQ(frame->GetRoiBitmaps()[0], nullptr);
    const auto errors = capture.Messages(Log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    // The message shows the frame object's own number, which Filled leaves unset, and not the 21
    // stored in the metadata.
    EXPECT_EQ(errors[0].rfind("Failed to read ext. metadata for frame nr. 0 (", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("200"), std::string::npos) << errors[0];
}

TEST_F(FrameDecode, RoiDataSmallerThanItsBitmapInvalidatesTheFrame)
{
    // The driver sizes ROI data by the buffer's own format (8-bit here); the
    // frame's format, from the file header, asks for 16-bit samples. A bitmap
    // over the data would reach past it.
    MdBufferWriter::Description d;
    d.version = 2;
    d.bitDepth = 8;
    d.imageFormat = 2; // Mono8
    d.rois.push_back(MakeRoi(0, {0, 9, 1, 0, 9, 1}));
    LogCapture capture;
    // With no format passed, the frame expects two bytes per sample: 10 x 10 pixels need 200
    // bytes, but the 8-bit buffer holds 100.
    auto frame = Filled(MdBufferWriter::Build(d), 1);
    ASSERT_FALSE(frame->Decode());
    EXPECT_FALSE(frame->IsValid());
    EXPECT_EQ(capture.Messages(Log::Level::Error),
              std::vector<std::string>{"ROI index 0 of frame 0 holds 100 bytes of pixel data, its region needs 200"});
}
