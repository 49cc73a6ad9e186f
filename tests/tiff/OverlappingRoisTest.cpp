// ROIs that overlap on the page: the later one wins, every time. Large ROIs
// are placed (copied, or unpacked straight onto the page) by the pool, small
// ones on the calling thread; a ROI placed while an earlier one it overlaps
// is still being written loses its pixels there now and then. Small ROIs
// lie over lines the pool writes late, the page is composed again and
// again with every core kept busy, and each page is compared with the ROIs
// drawn in order; the ThreadSanitizer build reports two writers of one
// pixel at once.
#include "frame/FrameAssembly.h"
#include "ksfgen/MetadataFrames.h"
#include "support/Sanitizers.h"
#include "support/TestSupport.h"
#include "tiff/TiffTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace vela;
using namespace vela::test;
using ksfgen::MdBufferWriter;

namespace {

class OverlappingRois : public DriverBound {};

const Region kRegion{0, 511, 1, 0, 511, 1};

// In order: a large ROI, a small one over the lower part of its first band
// of lines, a large one over the first one's corner, a small one over that
// one's lower band, and a large one over all four.
const std::vector<MdBufferWriter::Roi> kRois = {
    RoiAt(1, {0, 399, 1, 0, 399, 1}),     RoiAt(2, {100, 139, 1, 150, 189, 1}),
    RoiAt(3, {300, 499, 1, 300, 499, 1}), RoiAt(4, {350, 389, 1, 440, 479, 1}),
    RoiAt(5, {120, 299, 1, 120, 339, 1}),
};

// Pages composed to catch a placement out of order by its effect; the
// ThreadSanitizer build sees the two writers themselves.
constexpr int kRounds = kThreadSanitizer ? 8 : 100;
constexpr uint32_t kStackFrames = kThreadSanitizer ? 3 : 12;

// Threads that keep every core busy while they live. On an idle machine the
// pool's workers, once woken, mostly run to the end of their bands before
// the caller gets a core back, and a ROI placed too early still lands last;
// with the cores taken, workers and caller take turns as on a busy machine,
// and a placement out of order shows in most rounds.
class BusyCores {
public:
    BusyCores()
    {
        for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
            threads.emplace_back([this] {
                while (!stop.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~BusyCores()
    {
        stop = true;
        for (std::thread& thread : threads)
            thread.join();
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
};

// The first pixel of `page` that differs from `expected`, as text; empty
// when none does.
std::string FirstDifference(const Bitmap& page, const std::vector<uint32_t>& expected)
{
    for (uint32_t y = 0; y < page.height; ++y)
        for (uint32_t x = 0; x < page.width; ++x) {
            uint16_t got;
            std::memcpy(&got, page.data + y * page.stride + x * 2, 2);
            const uint32_t want = expected[size_t(y) * page.width + x];
            if (got != want)
                return "pixel " + std::to_string(x) + "," + std::to_string(y) + " is " + std::to_string(got) +
                       " instead of " + std::to_string(want);
        }
    return {};
}

} // namespace

// The frame processor as the writer drives it: background, then every ROI
// copied, or unpacked straight onto the page, in ROI order.
TEST_F(OverlappingRois, TheLaterRoiWinsEveryTime)
{
    for (const uint8_t compression : {uint8_t(0), ksfgen::kCompressionBitpack12}) {
        const bool packed = compression != 0;
        SCOPED_TRACE(packed ? "packed, unpacked onto the page" : "copied");
        const Recording recording = VaryingMetadataRecording(kRegion, {kRois}, compression);
        const std::vector<uint32_t> expected = ExpectedPage(512, 512, kRois, 0, 0, packed ? 12 : 16);
        const std::shared_ptr<Frame> frame = Decoded(recording, 0);
        ASSERT_TRUE(frame);
        PageComposer composer(recording.header);
        FrameProcessor& processor = composer.processor;
        Bitmap& page = *composer.helper.bitmap;
        processor.SetFrame(frame);
        ASSERT_TRUE(processor.RoisOverlap(UseBmp::Raw, 0, 0));
        ASSERT_EQ(processor.CanDecompressAllInto(page, 0, 0), packed);
        int wrong = 0;
        std::string first;
        const BusyCores busy;
        for (int round = 0; round < kRounds; ++round) {
            // Every round starts from a page that matches nothing.
            std::memset(page.data, 0xEE, page.size);
            processor.FillBitmapWithValue(page, 0);
            if (packed)
                processor.DecompressAllInto(page, 0, 0);
            else
                processor.CopyAll(UseBmp::Raw, page, 0, 0);
            const std::string difference = FirstDifference(page, expected);
            if (!difference.empty() && wrong++ == 0)
                first = "round " + std::to_string(round) + ": " + difference;
        }
        EXPECT_EQ(wrong, 0) << "pages wrong in " << wrong << " of " << kRounds << " rounds, first " << first;
    }
}

// The same through the TIFF writer, which picks the way of placing: every
// page of a stack of such frames.
TEST_F(OverlappingRois, EveryPageOfAStackShowsTheLaterRois)
{
    for (const uint8_t compression : {uint8_t(0), ksfgen::kCompressionBitpack12}) {
        SCOPED_TRACE(compression ? "packed" : "unpacked");
        const Recording recording =
            VaryingMetadataRecording(kRegion, std::vector<std::vector<MdBufferWriter::Roi>>(kStackFrames, kRois), compression);
        TempDir dir;
        std::vector<uint32_t> frames;
        for (uint32_t i = 0; i < kStackFrames; ++i)
            frames.push_back(i);
        {
            const BusyCores busy;
            ASSERT_EQ(WriteFrames(recording, dir / "o.tiff", false, frames), std::vector<bool>(kStackFrames, true));
        }
        const TiffFile file = ReadTiff(dir / "o.tiff");
        ASSERT_EQ(file.pages.size(), kStackFrames);
        const std::vector<uint32_t> expected = ExpectedPage(512, 512, kRois, 0, 0, compression ? 12 : 16);
        for (uint32_t i = 0; i < kStackFrames; ++i) {
            SCOPED_TRACE("page " + std::to_string(i));
            ExpectPage(file.pages[i], expected);
        }
    }
}
