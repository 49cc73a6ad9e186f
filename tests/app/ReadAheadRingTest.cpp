// The read-ahead ring: frames of 512 KiB and more that are read rather than
// mapped (packed or embedded-metadata recordings, compressed pages) come from
// a thread that reads up to three frames ahead into a ring of buffers while
// the frame before them is converted. A buffer must never be read into while
// its frame is still being converted, nor handed out before its frame is read
// whole. Either slip mixes one frame's pixels into another's page only now
// and then, so every frame is checked sample by sample against the
// generator's ramp, over several runs.
#include "app/StoredFrames.h"
#include "frame/KsfFileLoad.h"
#include "ksfgen/KsfGenerator.h"
#include "ksfgen/MetadataFrames.h"
#include "support/Sanitizers.h"
#include "support/TestSupport.h"
#include "support/TiffReadBack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vela::test;
namespace fs = std::filesystem;

namespace {

// Enough frames for the ring of three to go round twice. A run of the
// converter, or a walk, checks each of them; a slip shows in most frames,
// and these many runs make a miss of all of them unthinkable. The
// ThreadSanitizer build reports the slip itself, in the first run.
constexpr uint32_t kFrames = 8;
constexpr int kRuns = kThreadSanitizer ? 1 : 4;

// 1024 x 512: 1 MiB of 16-bit samples a frame, 768 KiB packed.
const vela::Region kRegion{0, 1023, 1, 0, 511, 1};
constexpr uint32_t kWidth = 1024, kHeight = 512;

// Two ROIs with a gap of background between them: the page is composed
// from both, not taken over from one.
constexpr uint32_t kGapFirst = 500, kGapEnd = 520;

struct Kind {
    const char* name;
    bool packed;
    bool metadata;
    std::vector<std::string> options; // how the converter is run
    uint32_t Bits() const { return packed ? 12 : 16; }
};

const Kind kKinds[] = {
    {"plain frames, compressed pages", false, false, {"--mode=stack", "--tiff-compression=zstd"}},
    {"packed frames", true, false, {"--mode=stack"}},
    {"embedded metadata", false, true, {"--mode=stack"}},
    {"packed embedded metadata", true, true, {"--mode=big-stack"}},
};

ksfgen::Settings RecordingOf(const Kind& kind)
{
    ksfgen::Settings s;
    s.frameCount = kFrames;
    s.region = kRegion;
    s.bitDepth = uint16_t(kind.Bits());
    s.imageCompression = kind.packed ? ksfgen::kCompressionBitpack12 : ksfgen::kCompressionNone;
    if (kind.metadata) {
        ksfgen::MdBufferWriter::Description d;
        d.bitDepth = uint8_t(kind.Bits());
        d.imageCompression = s.imageCompression;
        ksfgen::MdBufferWriter::Roi left, right;
        left.roiNr = 1;
        left.region = {0, kGapFirst - 1, 1, 0, kHeight - 1, 1};
        right.roiNr = 2;
        right.region = {kGapEnd, kWidth - 1, 1, 0, kHeight - 1, 1};
        d.rois = {left, right};
        ksfgen::UseEmbeddedMetadataWithRamp(s, d);
    }
    return s;
}

// What pixel (x, y) of frame `index`'s page holds: the ramp, or background
// in the gap between the ROIs of a metadata frame.
uint32_t Expected(const Kind& kind, uint32_t index, uint32_t x, uint32_t y)
{
    if (kind.metadata && x >= kGapFirst && x < kGapEnd)
        return 0;
    return ksfgen::PixelValue(index, x, y, kind.Bits());
}

// The first pixel of page `index` that is not its frame's, as text; empty
// when every pixel is.
std::string FirstWrongPixel(const Kind& kind, uint32_t index, const TiffPage& page)
{
    if (page.width != kWidth || page.height != kHeight)
        return "a page of " + std::to_string(page.width) + " x " + std::to_string(page.height);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            const uint32_t want = Expected(kind, index, x, y);
            const uint32_t got = page.Sample(x, y);
            if (got != want)
                return "pixel " + std::to_string(x) + "," + std::to_string(y) + " is " + std::to_string(got) +
                       " instead of " + std::to_string(want);
        }
    return {};
}

// The stored bytes of a plain or packed frame, as the walk must hand them
// over, checked sample by sample: 16-bit little-endian samples, or 12-bit
// samples packed in pairs into three bytes, most significant bits first.
std::string FirstWrongSample(const Kind& kind, uint32_t index, const uint8_t* data)
{
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            const uint64_t i = uint64_t(y) * kWidth + x;
            uint32_t got;
            if (kind.packed) {
                const uint8_t* pair = data + i / 2 * 3;
                got = i % 2 == 0 ? uint32_t(pair[0]) << 4 | pair[1] >> 4 : uint32_t(pair[1] & 0x0F) << 8 | pair[2];
            } else {
                got = uint32_t(data[2 * i]) | uint32_t(data[2 * i + 1]) << 8;
            }
            const uint32_t want = ksfgen::PixelValue(index, x, y, kind.Bits());
            if (got != want)
                return "sample " + std::to_string(x) + "," + std::to_string(y) + " is " + std::to_string(got) +
                       " instead of " + std::to_string(want);
        }
    return {};
}

// Writes `kind`'s recording as rec.ksf in `dir`; its frames' stored bytes.
std::vector<std::vector<uint8_t>> WriteRecording(const Kind& kind, const TempDir& dir)
{
    const ksfgen::KsfGenerator generator(RecordingOf(kind));
    generator.WriteFile((dir / "rec.ksf").string());
    std::vector<std::vector<uint8_t>> stored;
    for (uint32_t i = 0; i < kFrames; ++i)
        stored.push_back(generator.EncodeFrameData(generator.Frame(i)));
    return stored;
}

} // namespace

// The walk itself: each frame handed to the visitor is whole and its own,
// and stays so for as long as the visitor works on it (here: checks every
// sample, then compares all bytes once more). A buffer read into one frame
// early shows in the second look.
TEST(ReadAheadRing, AFrameStaysItsOwnUntilItIsGivenBack)
{
    for (const Kind& kind : kKinds) {
        if (kind.metadata)
            continue; // the same ring; the pages are checked end to end below
        SCOPED_TRACE(kind.name);
        TempDir dir;
        const std::vector<std::vector<uint8_t>> stored = WriteRecording(kind, dir);

        for (int run = 0; run < kRuns; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            vela::KsfFileLoad reader((dir / "rec.ksf").string());
            ASSERT_TRUE(reader.Open());
            ASSERT_GE(reader.FrameDataSize(), uint64_t(512) << 10); // the ring's size
            bool ok = true;
            uint32_t next = 0;
            const bool whole = vela::WalkStoredFrames(reader, ok, nullptr, [&](const vela::StoredFrame& frame) {
                EXPECT_EQ(frame.index, next);
                EXPECT_EQ(frame.fields.frameNr, frame.index + 1);
                const uint32_t index = frame.index;
                ++next;
                if (index >= kFrames)
                    return false;
                const std::string wrong = FirstWrongSample(kind, index, frame.data);
                EXPECT_EQ(wrong, "") << "frame " << index << " as handed over";
                const std::vector<uint8_t>& want = stored[index];
                EXPECT_TRUE(std::memcmp(frame.data, want.data(), want.size()) == 0)
                    << "frame " << index << " changed while the walk worked on it";
                return wrong.empty();
            });
            EXPECT_TRUE(whole);
            EXPECT_TRUE(ok);
            EXPECT_EQ(next, kFrames);
        }
    }
}

// The converter, end to end: every page of the stack holds its own frame,
// for each kind of frame that is read through the ring.
TEST(ReadAheadRing, EveryPageHoldsItsOwnFrame)
{
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        TempDir dir;
        ksfgen::KsfGenerator(RecordingOf(kind)).WriteFile((dir / "rec.ksf").string());
        std::vector<std::string> argv{ConverterPath().string()};
        argv.insert(argv.end(), kind.options.begin(), kind.options.end());
        for (int run = 0; run < kRuns; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            const ProcessResult r = RunProcess(argv, dir.Path());
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
            const TiffFile file = ReadTiff(dir / "rec.tiff");
            ASSERT_EQ(file.pages.size(), kFrames);
            for (uint32_t i = 0; i < kFrames; ++i)
                EXPECT_EQ(FirstWrongPixel(kind, i, file.pages[i]), "") << "page " << i;
            fs::remove(dir / "rec.tiff");
        }
    }
}

// A visitor that goes on reading frames after their visits (pages encoded
// in the reader's buffers): a frame it holds stays its own until released,
// frames are released once each, in order, no more than kFramesHeld held at
// once, and every one before the walk returns, however it ends.
TEST(ReadAheadRing, AHeldFrameStaysItsOwnUntilReleased)
{
    const Kind& kind = kKinds[0];
    TempDir dir;
    const std::vector<std::vector<uint8_t>> stored = WriteRecording(kind, dir);

    struct Case {
        const char* name;
        uint32_t ring;
        uint32_t letGoAt;   // the visitor lets go of frames older than this many on its own
        uint32_t visitEnds; // the visit of this frame ends the walk (kFrames: none does)
        uint32_t failsAt;   // the release of this frame fails (kFrames: none does)
    };
    const Case cases[] = {
        {"held until released", 3, kFrames, kFrames, kFrames},
        {"let go of after a frame", 3, 1, kFrames, kFrames},
        {"a ring of two", 2, kFrames, kFrames, kFrames},
        {"the visit ends the walk", 3, kFrames, 5, kFrames},
        {"a release fails", 3, kFrames, kFrames, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int run = 0; run < kRuns; ++run) {
            vela::KsfFileLoad reader((dir / "rec.ksf").string());
            ASSERT_TRUE(reader.Open());
            std::vector<uint32_t> visited, released;
            std::vector<const uint8_t*> buffers(kFrames, nullptr);
            vela::FrameHold hold;
            hold.ringFrames = c.ring;
            hold.holds = [&](const vela::StoredFrame& frame) { return visited.back() < frame.index + c.letGoAt; };
            hold.release = [&](const vela::StoredFrame& frame) {
                released.push_back(frame.index);
                EXPECT_EQ(frame.data, buffers[frame.index]);
                EXPECT_TRUE(std::memcmp(frame.data, stored[frame.index].data(), stored[frame.index].size()) == 0)
                    << "frame " << frame.index << " changed while it was held";
                EXPECT_LE(visited.size() - released.size(), vela::kFramesHeld);
                return frame.index != c.failsAt;
            };
            bool ok = true;
            const bool whole = vela::WalkStoredFrames(
                reader, ok, nullptr,
                [&](const vela::StoredFrame& frame) {
                    visited.push_back(frame.index);
                    buffers[frame.index] = frame.data;
                    return frame.index != c.visitEnds;
                },
                nullptr, false, hold);
            const bool ends = c.visitEnds < kFrames || c.failsAt < kFrames;
            EXPECT_EQ(whole, !ends);
            EXPECT_TRUE(ok);
            EXPECT_EQ(released, visited) << "every frame visited is released once, in order";
            const uint32_t last = std::min({kFrames - 1, c.visitEnds, c.failsAt + uint32_t(vela::kFramesHeld)});
            EXPECT_EQ(visited.size(), last + 1);
        }
    }
}
