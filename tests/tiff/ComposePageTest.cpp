// Pages composed from the ROIs of frames that carry the camera driver's
// embedded metadata, decoded through this build's driver.
#include "common/Exception.h"
#include "frame/FrameAssembly.h"
#include "ksfgen/MetadataFrames.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TiffReadBack.h"
#include "tiff/TiffTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vela;
using namespace vela::test;
using ksfgen::MdBufferWriter;

namespace {

class ComposePage : public DriverBound {};

// A recording of `frames` frames over `region` whose data carries `rois`.
Recording MetadataRecording(Region region, const std::vector<MdBufferWriter::Roi>& rois, uint32_t frames = 1,
                            uint8_t compression = 0)
{
    return VaryingMetadataRecording(region, std::vector<std::vector<MdBufferWriter::Roi>>(frames, rois), compression);
}

} // namespace

// Two ROIs inside the full region: the page has the full region's size, the
// ROIs sit relative to the implied ROI's corner, the rest is background.
TEST_F(ComposePage, RoisArePlacedRelativeToTheImpliedRoiOnZeroBackground)
{
    const std::vector<MdBufferWriter::Roi> rois = {RoiAt(1, {8, 23, 1, 4, 11, 1}), RoiAt(2, {30, 45, 1, 20, 27, 1})};
    Recording recording = MetadataRecording({0, 63, 1, 0, 47, 1}, rois, 2);
    TempDir dir;
    ASSERT_EQ(WriteFrames(recording, dir / "md.tiff", false, {0, 1}), (std::vector<bool>{true, true}));
    const TiffFile file = ReadTiff(dir / "md.tiff");
    ASSERT_EQ(file.pages.size(), 2u);
    for (const TiffPage& page : file.pages) {
        EXPECT_EQ(page.width, 64u);
        EXPECT_EQ(page.height, 48u);
        ExpectPage(page, ExpectedPage(64, 48, rois, 8, 4, 16));
        ASSERT_TRUE(page.description.has_value());
        EXPECT_NE(page.description->find("meta.roiCount=2"), std::string::npos);
    }
}

// A header-only ROI leaves an empty slot; every ROI with pixels is still
// placed, wherever the empty slot lies.
TEST_F(ComposePage, HeaderOnlyRoisLeaveTheOthersInPlace)
{
    const Region a{0, 15, 1, 0, 7, 1}, b{20, 35, 1, 10, 17, 1}, c{40, 55, 1, 30, 37, 1};
    const std::vector<std::pair<const char*, std::vector<MdBufferWriter::Roi>>> cases = {
        {"first", {RoiAt(1, a, true), RoiAt(2, b), RoiAt(3, c)}},
        {"between", {RoiAt(1, a), RoiAt(2, b, true), RoiAt(3, c)}},
        {"last", {RoiAt(1, a), RoiAt(2, b), RoiAt(3, c, true)}},
    };
    for (const auto& [name, rois] : cases) {
        SCOPED_TRACE(name);
        for (const uint8_t compression : {uint8_t(0), ksfgen::kCompressionBitpack12}) {
            SCOPED_TRACE(compression ? "packed" : "unpacked");
            Recording recording = MetadataRecording({0, 63, 1, 0, 47, 1}, rois, 1, compression);
            TempDir dir;
            ASSERT_EQ(WriteFrames(recording, dir / "h.tiff", false, {0}), std::vector<bool>{true});
            const TiffFile file = ReadTiff(dir / "h.tiff");
            ASSERT_EQ(file.pages.size(), 1u);
            // The implied ROI spans all three, header-only ones included.
            ExpectPage(file.pages[0], ExpectedPage(64, 48, rois, 0, 0, compression ? 12 : 16));
        }
    }
}

// Kept per-ROI buffers must never stand in for a later frame's pixels. A
// ROI that has pixels in one frame and none in the next leaves background
// on the next page, packed or not; ROIs that cover the whole page in one
// frame and leave a gap in the next leave background in the gap; a packed
// ROI that shrinks between frames is unpacked at its new size.
TEST_F(ComposePage, EachPageHoldsOnlyItsOwnFramesPixels)
{
    const Region a{0, 15, 1, 0, 7, 1}, b{20, 35, 1, 10, 17, 1};
    const Region left{0, 31, 1, 0, 47, 1}, right{32, 63, 1, 0, 47, 1}, narrowRight{40, 63, 1, 0, 47, 1};
    struct Case {
        const char* name;
        std::vector<std::vector<MdBufferWriter::Roi>> frames;
    };
    const std::vector<Case> cases = {
        {"second ROI header-only in frame 2", {{RoiAt(1, a), RoiAt(2, b)}, {RoiAt(1, a), RoiAt(2, b, true)}}},
        {"first ROI header-only in frame 2", {{RoiAt(1, a), RoiAt(2, b)}, {RoiAt(1, a, true), RoiAt(2, b)}}},
        {"pixels again in frame 3",
         {{RoiAt(1, a), RoiAt(2, b)}, {RoiAt(1, a), RoiAt(2, b, true)}, {RoiAt(1, a), RoiAt(2, b)}}},
        {"whole page, then a gap", {{RoiAt(1, left), RoiAt(2, right)}, {RoiAt(1, left), RoiAt(2, narrowRight)}}},
        // As many pixels as the page, but two ROIs overlap: a gap remains.
        {"whole page, then overlapping ROIs with a gap",
         {{RoiAt(1, left), RoiAt(2, {32, 47, 1, 0, 47, 1}), RoiAt(3, {48, 63, 1, 0, 47, 1})},
          {RoiAt(1, left), RoiAt(2, {16, 47, 1, 0, 23, 1}), RoiAt(3, {48, 63, 1, 0, 47, 1})}}},
        {"ROI shrinks from 8 to 4 rows",
         {{RoiAt(1, a), RoiAt(2, b)}, {RoiAt(1, {0, 15, 1, 0, 3, 1}), RoiAt(2, {20, 35, 1, 10, 13, 1})}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const uint8_t compression : {uint8_t(0), ksfgen::kCompressionBitpack12}) {
            SCOPED_TRACE(compression ? "packed" : "unpacked");
            Recording recording = VaryingMetadataRecording({0, 63, 1, 0, 47, 1}, c.frames, compression);
            std::vector<uint32_t> all(c.frames.size());
            for (uint32_t i = 0; i < all.size(); ++i)
                all[i] = i;
            TempDir dir;
            ASSERT_EQ(WriteFrames(recording, dir / "v.tiff", false, all), std::vector<bool>(all.size(), true));
            const TiffFile file = ReadTiff(dir / "v.tiff");
            ASSERT_EQ(file.pages.size(), all.size());
            for (uint32_t i = 0; i < all.size(); ++i) {
                SCOPED_TRACE("page " + std::to_string(i));
                ExpectPage(file.pages[i], ExpectedPage(64, 48, c.frames[i], 0, 0, compression ? 12 : 16));
            }
        }
    }
}

TEST_F(ComposePage, ImpliedRoiWiderThanThePageGivesABackgroundPage)
{
    // ROIs spanning 80 columns on a 64-column recording.
    const std::vector<MdBufferWriter::Roi> rois = {RoiAt(1, {0, 39, 1, 0, 7, 1}), RoiAt(2, {40, 79, 1, 0, 7, 1})};
    Recording recording = MetadataRecording({0, 63, 1, 0, 47, 1}, rois);
    TempDir dir;
    ASSERT_EQ(WriteFrames(recording, dir / "w.tiff", false, {0}), std::vector<bool>{true});
    const TiffFile file = ReadTiff(dir / "w.tiff");
    ASSERT_EQ(file.pages.size(), 1u);
    ExpectPage(file.pages[0], std::vector<uint32_t>(64 * 48, 0));
}

// Around the parallel threshold (50 with this machine's pool of fewer than
// 11 threads): a 40-wide ROI is placed on the calling thread, a 400 x 50 one
// by the pool; both land exactly.
TEST_F(ComposePage, SerialAndParallelPlacementGiveTheSamePixels)
{
    const std::vector<MdBufferWriter::Roi> rois = {RoiAt(1, {0, 39, 1, 0, 399, 1}),
                                                   RoiAt(2, {100, 499, 1, 420, 469, 1})};
    Recording recording = MetadataRecording({0, 511, 1, 0, 511, 1}, rois);
    TempDir dir;
    ASSERT_EQ(WriteFrames(recording, dir / "t.tiff", false, {0}), std::vector<bool>{true});
    const TiffFile file = ReadTiff(dir / "t.tiff");
    ASSERT_EQ(file.pages.size(), 1u);
    ExpectPage(file.pages[0], ExpectedPage(512, 512, rois, 0, 0, 16));
}

// Packed ROIs go straight onto the page: odd widths (lines starting in the
// middle of a pair), a ROI placed on the calling thread and one by the pool,
// and a third lying over both, which wins where it overlaps them. Unpacked
// ROIs are placed the same way.
TEST_F(ComposePage, PackedRoisLandOnThePageInTheirOrder)
{
    const std::vector<MdBufferWriter::Roi> rois = {RoiAt(1, {0, 38, 1, 0, 399, 1}),
                                                   RoiAt(2, {100, 500, 1, 420, 469, 1}),
                                                   RoiAt(3, {30, 130, 1, 390, 440, 1})};
    for (const uint8_t compression : {uint8_t(0), ksfgen::kCompressionBitpack12}) {
        SCOPED_TRACE(compression ? "packed" : "unpacked");
        Recording recording = MetadataRecording({0, 511, 1, 0, 511, 1}, rois, 2, compression);
        TempDir dir;
        ASSERT_EQ(WriteFrames(recording, dir / "o.tiff", false, {0, 1}), (std::vector<bool>{true, true}));
        const TiffFile file = ReadTiff(dir / "o.tiff");
        ASSERT_EQ(file.pages.size(), 2u);
        for (const TiffPage& page : file.pages)
            ExpectPage(page, ExpectedPage(512, 512, rois, 0, 0, compression ? 12 : 16));
    }
}

// --- The processor on its own -------------------------------------------------

TEST_F(ComposePage, ProcessorReusesItsBuffersUntilTheConfigurationChanges)
{
    const std::vector<MdBufferWriter::Roi> rois = {RoiAt(1, {0, 15, 1, 0, 7, 1}), RoiAt(2, {16, 31, 1, 0, 7, 1})};
    Recording packed = MetadataRecording({0, 63, 1, 0, 47, 1}, rois, 2, ksfgen::kCompressionBitpack12);
    FrameProcessor processor;

    processor.SetFrame(Decoded(packed, 0));
    processor.DecompressAll();
    const std::vector<const Bitmap*> first = processor.GetBitmaps(UseBmp::Decompressed);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_NE(first[0], nullptr);
    ASSERT_NE(first[1], nullptr);

    processor.SetFrame(Decoded(packed, 1));
    EXPECT_EQ(processor.GetBitmaps(UseBmp::Decompressed), first); // kept before any work
    processor.DecompressAll();
    EXPECT_EQ(processor.GetBitmaps(UseBmp::Decompressed), first);

    // Another bit depth is another configuration: the kept buffers go.
    ksfgen::Settings s;
    s.frameCount = 1;
    s.bitDepth = 10;
    s.imageCompression = ksfgen::kCompressionBitpack12;
    MdBufferWriter::Description d;
    d.bitDepth = 10;
    d.imageCompression = ksfgen::kCompressionBitpack12;
    d.rois = rois;
    ksfgen::UseEmbeddedMetadata(s, d);
    Recording tenBit(s);
    processor.SetFrame(Decoded(tenBit, 0));
    EXPECT_EQ(processor.GetBitmaps(UseBmp::Decompressed), (std::vector<const Bitmap*>{nullptr, nullptr}));

    processor.SetFrame(nullptr);
    EXPECT_FALSE(processor.HasFrame());
    EXPECT_TRUE(processor.GetBitmaps(UseBmp::Decompressed).empty());
    EXPECT_TRUE(processor.GetBitmaps(UseBmp::Raw).empty());
    EXPECT_THROW(processor.GetBitmaps(static_cast<UseBmp>(4)), Exception);
}

// When a later ROI fails its fit check, the copy already started for an
// earlier one has finished before the exception arrives: its pixels are all
// in place and nothing writes into the destination afterwards (the
// sanitizer build would see a job outliving the buffer freed right after).
TEST_F(ComposePage, FailureInAStepLeavesNothingRunning)
{
    const std::vector<MdBufferWriter::Roi> rois = {RoiAt(1, {0, 399, 1, 0, 399, 1}),
                                                   RoiAt(2, {300, 459, 1, 400, 479, 1})};
    Recording recording = MetadataRecording({0, 511, 1, 0, 511, 1}, rois);
    FrameProcessor processor;
    processor.SetFrame(Decoded(recording, 0));

    auto destination = std::make_unique<Bitmap>(400, 400, BitmapFormat{});
    destination->AllocateData();
    try {
        processor.CopyAll(UseBmp::Raw, *destination, 0, 0);
        FAIL() << "the second ROI does not fit";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Cannot process bitmaps, source doesn't fit the destination with given offset");
    }
    const Bitmap& page = *destination;
    for (uint32_t y = 0; y < 400; ++y)
        for (uint32_t x = 0; x < 400; ++x) {
            uint16_t v;
            std::memcpy(&v, page.data + y * page.stride + x * 2, 2);
            ASSERT_EQ(v, MdBufferWriter::GeneratedSample(0, x, y, 0, 16)) << x << "," << y;
        }
    destination.reset();
    // Nothing is left to collect, and the sets take the next job.
    processor.WaitCopies();
    Bitmap large(512, 512, BitmapFormat{});
    large.AllocateData();
    processor.CopyAll(UseBmp::Raw, large, 0, 0);
}
