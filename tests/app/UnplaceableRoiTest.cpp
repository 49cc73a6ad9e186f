// A ROI that lies inside the frame's implied ROI can still miss its page by
// a pixel: with binning, positions and widths are rounded down each on its
// own. Such a frame fails with the placement's refusal. Packed ROIs are
// unpacked straight onto the page, on the converter's own thread when small
// and on the pool when large, and must be refused exactly as unpacked ones
// are, before any byte of them is written (the sanitizer build sees a byte
// written past the page).
#include "ksfgen/KsfGenerator.h"
#include "ksfgen/MetadataFrames.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vela::test;
namespace fs = std::filesystem;

namespace {

// Pages of 64 x 64 binned pixels (128 x 128 sensor pixels, binned by 2).
constexpr uint16_t kPage = 64;

struct Layout {
    const char* name;
    // The last ROI's binned width (or height) across the page: 1 is placed
    // on the converter's thread, 60 (with 64 lines) on the pool.
    uint16_t size;
    bool vertical;
};

const Layout kLayouts[] = {
    {"small ROI, one column past the page", 1, false},
    {"large ROI, one column past the page", 60, false},
    {"small ROI, one line below the page", 1, true},
};

// Two ROIs side by side: the first from sensor pixel 1, the second of
// `size` binned pixels ending at sensor pixel 2 * kPage + 1. The implied
// ROI, 1 to 2 * kPage + 1, is kPage binned pixels wide and fits the page;
// the second ROI starts at binned pixel kPage + 1 - size, so it ends one
// past the page.
ksfgen::Settings RecordingOf(const Layout& layout, bool packed)
{
    ksfgen::Settings s;
    s.frameCount = 1;
    s.region = {0, 2 * kPage - 1, 2, 0, 2 * kPage - 1, 2};
    s.bitDepth = 12;
    s.imageCompression = packed ? ksfgen::kCompressionBitpack12 : ksfgen::kCompressionNone;
    ksfgen::MdBufferWriter::Description d;
    d.bitDepth = 12;
    d.imageCompression = s.imageCompression;
    const auto split = uint16_t(2 * (kPage + 1 - layout.size));
    const vela::Region across{1, uint16_t(split - 1), 2, 0, 2 * kPage - 1, 2};
    const vela::Region last{split, 2 * kPage + 1, 2, 0, 2 * kPage - 1, 2};
    const auto turned = [&](vela::Region r) {
        return layout.vertical ? vela::Region{r.y1, r.y2, r.yBin, r.x1, r.x2, r.xBin} : r;
    };
    ksfgen::MdBufferWriter::Roi first, second;
    first.roiNr = 1;
    first.region = turned(across);
    second.roiNr = 2;
    second.region = turned(last);
    d.rois = {first, second};
    ksfgen::UseEmbeddedMetadataWithRamp(s, d);
    return s;
}

// The run's lines from "Processing" on, standard output then standard
// error: the same text for the same outcome, whatever folder it ran in.
std::string RunLines(const ProcessResult& r)
{
    const size_t start = r.out.find("[I] Processing");
    return (start == std::string::npos ? r.out : r.out.substr(start)) + "--- errors ---\n" + r.err;
}

} // namespace

TEST(UnplaceableRoi, PackedOrNotTheFrameFailsAlikeAndNoPageIsLeft)
{
    const std::string refusal =
        "[E] Failed to process frame - Cannot process bitmaps, source doesn't fit the destination with given offset\n"
        "[E] Cannot write frame for stack index 0, frame number 1, skipping this frame\n";
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        std::string unpackedLines;
        for (const bool packed : {false, true}) {
            SCOPED_TRACE(packed ? "packed" : "unpacked");
            TempDir dir;
            ksfgen::KsfGenerator(RecordingOf(layout, packed)).WriteFile((dir / "rec.ksf").string());
            const ProcessResult r = RunProcess({ConverterPath().string(), "--mode=single"}, dir.Path());
            EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
            EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
            EXPECT_NE(r.out.find("[I] Removed output file './rec_1.tiff'\n"), std::string::npos) << r.out;
            EXPECT_FALSE(fs::exists(dir / "rec_1.tiff"));
            if (packed)
                EXPECT_EQ(RunLines(r), unpackedLines);
            else
                unpackedLines = RunLines(r);
        }
    }
}
