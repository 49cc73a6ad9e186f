// Packed ROIs large enough for the pool are unpacked straight onto the page
// (or into the page, when one ROI is the page), and the page is written only
// once every one of them is complete. The generator's ramp moves with the
// frame, so frames differ in every pixel: a page written before its ROIs are
// whole shows the previous frame's samples there, or the background.
#include "ksfgen/MetadataFrames.h"
#include "support/Sanitizers.h"
#include "support/TestSupport.h"
#include "tiff/TiffTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace vela;
using namespace vela::test;
using ksfgen::MdBufferWriter;

namespace {

class PoolUnpacking : public DriverBound {};

// Enough frames that a page written early shows in one of them; the
// ThreadSanitizer build reports the unfinished unpacking itself.
constexpr uint32_t kWidth = 1024, kHeight = 512, kFrames = kThreadSanitizer ? 3 : 16;

struct Layout {
    const char* name;
    std::vector<Region> rois;
};

// Full-height ROIs: 512 lines and hundreds of columns each, far above the
// size from which the pool unpacks them.
const Layout kLayouts[] = {
    {"two ROIs on background", {{0, 499, 1, 0, 511, 1}, {520, 1023, 1, 0, 511, 1}}},
    {"two ROIs tiling the page", {{0, 511, 1, 0, 511, 1}, {512, 1023, 1, 0, 511, 1}}},
    {"one ROI that is the page", {{0, 1023, 1, 0, 511, 1}}},
};

Recording RecordingOf(const Layout& layout)
{
    ksfgen::Settings s;
    s.frameCount = kFrames;
    s.region = {0, kWidth - 1, 1, 0, kHeight - 1, 1};
    s.bitDepth = 12;
    s.imageCompression = ksfgen::kCompressionBitpack12;
    MdBufferWriter::Description d;
    d.bitDepth = 12;
    d.imageCompression = ksfgen::kCompressionBitpack12;
    for (const Region& region : layout.rois)
        d.rois.push_back(RoiAt(uint16_t(d.rois.size() + 1), region));
    ksfgen::UseEmbeddedMetadataWithRamp(s, d);
    return Recording(s);
}

// Frame `index`'s ramp where a ROI lies, 0 elsewhere.
uint32_t Expected(const Layout& layout, uint32_t index, uint32_t x, uint32_t y)
{
    for (const Region& r : layout.rois)
        if (x >= r.x1 && x <= r.x2 && y >= r.y1 && y <= r.y2)
            return ksfgen::PixelValue(index, x, y, 12);
    return 0;
}

} // namespace

TEST_F(PoolUnpacking, EveryPackedRoiIsWholeBeforeItsPageIsWritten)
{
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        const Recording recording = RecordingOf(layout);
        TempDir dir;
        std::vector<uint32_t> frames;
        for (uint32_t i = 0; i < kFrames; ++i)
            frames.push_back(i);
        ASSERT_EQ(WriteFrames(recording, dir / "p.tiff", false, frames), std::vector<bool>(kFrames, true));
        const TiffFile file = ReadTiff(dir / "p.tiff");
        ASSERT_EQ(file.pages.size(), kFrames);
        for (uint32_t i = 0; i < kFrames; ++i) {
            const TiffPage& page = file.pages[i];
            ASSERT_EQ(page.width, kWidth);
            ASSERT_EQ(page.height, kHeight);
            std::string wrong;
            for (uint32_t y = 0; y < kHeight && wrong.empty(); ++y)
                for (uint32_t x = 0; x < kWidth && wrong.empty(); ++x)
                    if (page.Sample(x, y) != Expected(layout, i, x, y))
                        wrong = "pixel " + std::to_string(x) + "," + std::to_string(y) + " is " +
                                std::to_string(page.Sample(x, y)) + " instead of " +
                                std::to_string(Expected(layout, i, x, y));
            EXPECT_EQ(wrong, "") << "page " << i;
        }
    }
}
