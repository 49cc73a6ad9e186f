// Recomposing decoded ROIs into a frame-sized buffer, compared with a plain
// per-pixel reference.
#include "DriverTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vela::test {
namespace {

using ksfgen::MdBufferWriter;

// Nonzero, so that a destination cleared to 0 by the driver would be noticed as well as a stray
// sample.
constexpr uint16_t kBackground = 0xBEEF;

// 2x2 binning throughout. Binned positions: ROI 0 at (0, 0) 6x4, ROI 1 at
// (4, 2) 5x5 overlapping ROI 0, ROI 2 header only at (1, 1), ROI 3 at
// (12, 9) 3x2, starting at odd sensor coordinates.
MdBufferWriter::Description Frame(uint8_t version)
{
    MdBufferWriter::Description d;
    d.version = version;
    d.bitDepth = 16;
    auto roi = [](uint16_t nr, OxRegion r, bool headerOnly = false) {
        MdBufferWriter::Roi roi;
        roi.roiNr = nr;
        roi.region = r;
        roi.headerOnly = headerOnly;
        return roi;
    };
    // Binned position is the first coordinate divided by the binning, rounded down. For the last
    // ROI, 25 / 2 = 12 and 19 / 2 = 9, with (30 - 25 + 1) / 2 = 3 columns and (22 - 19 + 1) / 2 =
    // 2 rows.
    d.rois = {roi(1, {0, 11, 2, 0, 7, 2}), roi(2, {8, 17, 2, 4, 13, 2}), roi(3, {2, 9, 2, 2, 9, 2}, true),
              roi(4, {25, 30, 2, 19, 22, 2})};
    return d;
}

// What the destination must hold: later ROIs over earlier ones, untouched
// samples keep the background.
std::vector<uint16_t> Reference(const MdBufferWriter::Description& d, uint16_t offsetX, uint16_t offsetY,
                                uint16_t width, uint16_t height)
{
    std::vector<uint16_t> out(size_t(width) * height, kBackground);
    const uint32_t bits = MdBufferWriter::SampleBits(d);
    // Going through the ROIs in index order and overwriting is what puts later ones on top where
    // ROIs 0 and 1 overlap.
    for (uint32_t i = 0; i < d.rois.size(); ++i) {
        const OxRegion& r = d.rois[i].region;
        // A header-only ROI has a region but no pixels. Drawing it here would wrongly cover parts
        // of ROIs 0 and 1.
        if (d.rois[i].headerOnly)
            continue;
        // Signed on purpose: the differences below turn negative for samples left of or above a
        // ROI.
        const int bx = r.x1 / r.xBin, by = r.y1 / r.yBin;
        const int w = (r.x2 - r.x1 + 1) / r.xBin, h = (r.y2 - r.y1 + 1) / r.yBin;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // The offset is in binned samples and names the frame position of the window's top
                // left corner. With offset (2, 1), destination (2, 1) is frame position (4, 2):
                // sample (4, 2) of ROI 0 and sample (0, 0) of ROI 1, and ROI 1 wins as the later
                // one.
                const int rx = x + offsetX - bx, ry = y + offsetY - by;
                if (rx >= 0 && rx < w && ry >= 0 && ry < h)
                    out[size_t(y) * width + x] = uint16_t(MdBufferWriter::GeneratedSample(i, rx, ry, 0, bits));
            }
    }
    return out;
}

// Offset and size count binned samples, not sensor pixels.
struct Window {
    const char* name;
    uint16_t offsetX, offsetY, width, height;
};

void PrintTo(const Window& w, std::ostream* os) { *os << w.name; }

class MdRecompose : public ::testing::TestWithParam<Window> {};

TEST_P(MdRecompose, MatchesThePerPixelReference)
{
    const Window& win = GetParam();
    // Version 1 has no format fields and version 3 does, so both ways of arriving at a plain
    // 16-bit format are covered.
    for (uint8_t version : {1, 3}) {
        SCOPED_TRACE("version " + std::to_string(version));
        const MdBufferWriter::Description d = Frame(version);
        std::vector<uint8_t> buffer = MdBufferWriter::Build(d);
        FramePtr frame = MakeFrame(4);
        ASSERT_EQ(Driver().ox_md_frame_decode(frame.get(), buffer.data(), uint32_t(buffer.size())), 1);

        // One guard sample on each side catches writes outside the window.
        std::vector<uint16_t> target(size_t(win.width) * win.height + 2, kBackground);
        // The window starts after the front guard. For the empty window the two guards are
        // adjacent and nothing may be written between them.
        ASSERT_EQ(Driver().ox_md_frame_recompose(target.data() + 1, win.offsetX, win.offsetY, win.width, win.height,
                                                 frame.get()),
                  1)
            << LastDriverError().message;
        EXPECT_EQ(target.front(), kBackground);
        EXPECT_EQ(target.back(), kBackground);
        const std::vector<uint16_t> got(target.begin() + 1, target.end() - 1);
        const std::vector<uint16_t> want = Reference(d, win.offsetX, win.offsetY, win.width, win.height);
        // The position text divides by the width, but the loop body does not run for an empty
        // window, so a width of 0 does no harm.
        for (size_t k = 0; k < want.size(); ++k)
            ASSERT_EQ(got[k], want[k]) << "at " << k % win.width << "," << k / win.width;
    }
}

// SingleSample at (5, 3) lies in both ROI 0 and ROI 1 and must show sample (1, 1) of the latter.
// RoiThreeOnly matches the last ROI exactly. PastAllRois and Empty touch no ROI but must still
// succeed.
INSTANTIATE_TEST_SUITE_P(Windows, MdRecompose,
                         ::testing::Values(Window{"WholeFrame", 0, 0, 16, 12}, Window{"ClipsAllSides", 2, 1, 9, 7},
                                           Window{"SingleSample", 5, 3, 1, 1}, Window{"PastAllRois", 40, 40, 4, 4},
                                           Window{"RoiThreeOnly", 12, 9, 3, 2}, Window{"Empty", 0, 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MdRecomposeFormat, RefusesWhatIsNotPlain16Bit)
{
    struct Case {
        uint8_t format;
        uint8_t compression;
        std::string message;
    } cases[] = {
        {2, 0, "Cannot recompose image format 2, only 16-bit single-sample formats (0 Mono16, 1 Bayer16)"},
        {7, 0, "Cannot recompose image format 7, only 16-bit single-sample formats (0 Mono16, 1 Bayer16)"},
        {9, 0, "Cannot recompose image format 9, only 16-bit single-sample formats (0 Mono16, 1 Bayer16)"},
        {0, 12, "Cannot recompose packed pixel data (compression 12), only uncompressed"},
        {1, 10, "Cannot recompose packed pixel data (compression 10), only uncompressed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Version 2, because version 1 would ignore the format and compression set below.
        MdBufferWriter::Description d = Frame(2);
        d.imageFormat = c.format;
        d.imageCompression = c.compression;
        std::vector<uint8_t> buffer = MdBufferWriter::Build(d);
        FramePtr frame = MakeFrame(4);
        // Decoding accepts all of these formats, so the refusal that follows comes from
        // recomposing alone.
        ASSERT_EQ(Driver().ox_md_frame_decode(frame.get(), buffer.data(), uint32_t(buffer.size())), 1);
        // Six 16-bit units per destination sample leave room for wider pixels, so data written in
        // error would land inside the vector and be counted.
        std::vector<uint16_t> target(16 * 12 * 6, kBackground);
        EXPECT_EQ(Driver().ox_md_frame_recompose(target.data(), 0, 0, 16, 12, frame.get()), 0);
        const DriverError error = LastDriverError();
        EXPECT_EQ(error.code, 16);
        EXPECT_EQ(error.message, c.message);
        // All samples still being background shows that the refusal came before any write.
        EXPECT_EQ(std::count(target.begin(), target.end(), kBackground), std::ptrdiff_t(target.size()));
    }
    // Bayer16 is a plain 16-bit format and recomposes.
    MdBufferWriter::Description d = Frame(2);
    // Format 1 with the compression left as Frame set it up, so the pixel layout is the same as
    // Mono16 and Reference applies unchanged.
    d.imageFormat = 1;
    std::vector<uint8_t> buffer = MdBufferWriter::Build(d);
    FramePtr frame = MakeFrame(4);
    ASSERT_EQ(Driver().ox_md_frame_decode(frame.get(), buffer.data(), uint32_t(buffer.size())), 1);
    std::vector<uint16_t> target(16 * 12, kBackground);
    EXPECT_EQ(Driver().ox_md_frame_recompose(target.data(), 0, 0, 16, 12, frame.get()), 1);
    EXPECT_EQ(target, Reference(d, 0, 0, 16, 12));
}

// A descriptor is the caller's memory and may have been changed since
// decoding: every ROI is checked before the first sample is written. The
// damage is in the last ROI, so writing while checking would already have
// placed the ROIs before it.
TEST(MdRecomposeDescriptor, RefusesWhatItCannotTrustAndWritesNothing)
{
    // Each damage function changes one thing in a correctly decoded descriptor. ROI 3 holds 3 x 2
    // samples of 2 bytes, hence the 12 bytes in the messages; with a null data pointer the size
    // stays as decoded, so that text reads "needs 12, has 12". The region cases put x2 at 24 below
    // x1 at 25, and y2 at 18 below y1 at 19.
    struct Case {
        const char* what;
        void (*damage)(MdFrame& frame);
        int16_t code;
        std::string message;
    } cases[] = {
        {"ROI one byte short of its pixels", [](MdFrame& f) { f.roiArray[3].dataSize -= 1; }, 14,
         "ox_md_frame_recompose: ROI 3 needs 12 bytes of pixel data, has 11"},
        {"ROI without pixel data", [](MdFrame& f) { f.roiArray[3].data = nullptr; }, 14,
         "ox_md_frame_recompose: ROI 3 needs 12 bytes of pixel data, has 12"},
        {"ROI without header", [](MdFrame& f) { f.roiArray[3].header = nullptr; }, 2,
         "ox_md_frame_recompose: ROI 3 has no header"},
        {"no decoded frame header", [](MdFrame& f) { f.header = nullptr; }, 2,
         "ox_md_frame_recompose: descriptor holds no decoded frame"},
        {"more ROIs than capacity", [](MdFrame& f) { f.roiCount = uint16_t(f.roiCapacity + 1); }, 2,
         "ox_md_frame_recompose: descriptor reports 5 ROIs with capacity 4"},
        {"last column before the first", [](MdFrame& f) { f.roiArray[3].header->roi.x2 = 24; }, 13,
         "ox_md_frame_recompose: ROI 3 has a malformed region"},
        {"last row before the first", [](MdFrame& f) { f.roiArray[3].header->roi.y2 = 18; }, 13,
         "ox_md_frame_recompose: ROI 3 has a malformed region"},
        {"column binning 0", [](MdFrame& f) { f.roiArray[3].header->roi.xBin = 0; }, 13,
         "ox_md_frame_recompose: ROI 3 has a malformed region"},
        {"row binning 0", [](MdFrame& f) { f.roiArray[3].header->roi.yBin = 0; }, 13,
         "ox_md_frame_recompose: ROI 3 has a malformed region"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, because the ROI headers lie inside the buffer and the region
        // cases change it through them. A shared buffer would carry the damage into the following
        // cases.
        std::vector<uint8_t> buffer = MdBufferWriter::Build(Frame(3));
        FramePtr frame = MakeFrame(4);
        ASSERT_EQ(Driver().ox_md_frame_decode(frame.get(), buffer.data(), uint32_t(buffer.size())), 1);
        // Applied between decode and recompose, so decoding has already accepted the frame and
        // recomposing has to notice the change itself.
        c.damage(*frame);
        std::vector<uint16_t> target(16 * 12, kBackground);
        EXPECT_EQ(Driver().ox_md_frame_recompose(target.data(), 0, 0, 16, 12, frame.get()), 0);
        const DriverError error = LastDriverError();
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.message, c.message);
        // ROIs 0 and 1 are intact and inside the window, so they would have left samples here if
        // pixels were placed before ROI 3 was checked.
        EXPECT_EQ(std::count(target.begin(), target.end(), kBackground), std::ptrdiff_t(target.size()));
    }
}

} // namespace
} // namespace vela::test
