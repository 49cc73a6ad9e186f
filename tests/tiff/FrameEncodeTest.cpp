// The frame header records the writer encodes for each page.
#include "frame/Frame.h"
#include "ksfgen/KsfGenerator.h"
#include "support/TestSupport.h"
#include "support/TiffReadBack.h"
#include "tiff/TiffTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>

using namespace vela;
using namespace vela::test;

namespace {

// Packed record fields are compared through a copy: a reference to one
// may be misaligned.
template <typename T>
T Copy(T value)
{
    return value;
}

// A writer over a recording, kept open so its encoded record can be read.
struct OpenWriter {
    TempDir dir;
    PageComposer composer;
    TiffFileSave writer;

    explicit OpenWriter(const Recording& recording)
        : composer(recording.header),
          writer((dir / "e.tiff").string(), recording.header, nullptr, &composer.helper, false)
    {
        EXPECT_TRUE(writer.Open());
    }

    bool Write(const Recording& recording, uint32_t i)
    {
        return writer.WriteFrame(recording.records[i].data(), nullptr, recording.data[i].data());
    }

    std::vector<uint8_t> Record() const
    {
        return {writer.frameHeaderBuffer, writer.frameHeaderBuffer + writer.frameHeaderBufferLength};
    }
};

ksfgen::Settings WithTrajectories(uint32_t frames)
{
    ksfgen::Settings s;
    s.frameCount = frames;
    s.region = {0, 15, 1, 0, 7, 1};
    s.trajectories = true; // 4 trajectories of up to 8 points, 3 in use
    return s;
}

} // namespace

// Stored time stamps come back multiplied by 100, split into 32-bit halves;
// the readout time is the stamps' difference, also times 100.
TEST(FrameEncode, TimesAreMultipliedByHundred)
{
    ksfgen::Settings s;
    s.frameCount = 2;
    s.region = {0, 15, 1, 0, 7, 1};
    s.colorWbScaleRed = 1.5f;
    s.colorWbScaleGreen = 0.75f;
    s.colorWbScaleBlue = 2.25f;
    s.customizeFrame = [](uint32_t i, ksfgen::FrameSpec& f) {
        f.bofTime = i == 0 ? 7 : (uint64_t{1} << 32) + 1;
        f.eofTime = i == 0 ? 9 : (uint64_t{1} << 32) + 3;
        f.roiCount = 5;
    };
    Recording recording(s);
    OpenWriter w(recording);

    ASSERT_TRUE(w.Write(recording, 0));
    KsfFrameHeader r = KsfReadFrameHeader(w.writer.frameHeaderBuffer, w.writer.frameHeaderBufferLength);
    EXPECT_EQ(Copy(r.frameNr), 1u);
    EXPECT_EQ(Copy(r.bofTimeLow), 700u);
    EXPECT_EQ(Copy(r.eofTimeLow), 900u);
    EXPECT_EQ(Copy(r.bofTimeHigh), 0u);
    EXPECT_EQ(Copy(r.readoutTime), 200u);
    EXPECT_EQ(Copy(r.expTime), 1000u);
    EXPECT_EQ(Copy(r.roiCount), 5u); // from the frame's configuration
    EXPECT_EQ(Copy(r.colorWbScaleRed), 1.5f);
    EXPECT_EQ(Copy(r.colorWbScaleGreen), 0.75f);
    EXPECT_EQ(Copy(r.colorWbScaleBlue), 2.25f);
    EXPECT_EQ(Copy(r.extMdSize), 0u);
    EXPECT_EQ(w.writer.frameHeaderBufferLength, ksfgen::DefaultRecordSize(9));

    ASSERT_TRUE(w.Write(recording, 1));
    r = KsfReadFrameHeader(w.writer.frameHeaderBuffer, w.writer.frameHeaderBufferLength);
    // (2^32 + 1) x 100 = 100 x 2^32 + 100
    EXPECT_EQ(Copy(r.bofTimeLow), 100u);
    EXPECT_EQ(Copy(r.bofTimeHigh), 100u);
    EXPECT_EQ(Copy(r.eofTimeLow), 300u);
    EXPECT_EQ(Copy(r.eofTimeHigh), 100u);
    EXPECT_EQ(Copy(r.frameNr), 2u);
}

// Fields a version does not have stay zero in its records, and each field
// appears from the version that brought it: the high halves of the time
// stamps from 4, the white-balance scales from 7.
TEST(FrameEncode, EachVersionCarriesItsOwnFields)
{
    const struct {
        uint16_t version;
        uint32_t timeHigh; // of (2^32 + 1) x 100 = 100 x 2^32 + 100
        float scaleRed;
    } cases[] = {{3, 0, 0.0f}, {4, 100, 0.0f}, {6, 100, 0.0f}, {7, 100, 1.5f}};
    for (const auto& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        ksfgen::Settings s;
        s.frameCount = 1;
        s.version = c.version;
        s.region = {0, 15, 1, 0, 7, 1};
        s.colorWbScaleRed = 1.5f;
        s.customizeFrame = [](uint32_t, ksfgen::FrameSpec& f) {
            f.bofTime = (uint64_t{1} << 32) + 1;
            f.eofTime = (uint64_t{1} << 32) + 3;
        };
        Recording recording(s);
        OpenWriter w(recording);
        ASSERT_TRUE(w.Write(recording, 0));
        const KsfFrameHeader r =
            KsfReadFrameHeader(w.writer.frameHeaderBuffer, w.writer.frameHeaderBufferLength);
        // Version 3 reads only the low half of each stamp: 1 x 100.
        EXPECT_EQ(Copy(r.bofTimeLow), 100u);
        EXPECT_EQ(Copy(r.bofTimeHigh), c.timeHigh);
        EXPECT_EQ(Copy(r.eofTimeHigh), c.timeHigh);
        EXPECT_EQ(Copy(r.roiCount), 1u);
        EXPECT_EQ(Copy(r.frameFlags), 0u);
        EXPECT_EQ(Copy(r.trajectoryBlockSize), 0u);
        EXPECT_EQ(Copy(r.colorWbScaleRed), c.scaleRed);
    }
}

// The trajectory block is appended to the stored record size and holds the
// same bytes as the stored block; the second frame is read from the stored
// record exactly like the first.
TEST(FrameEncode, TrajectoryBlocksAreReEncodedBehindTheStoredRecord)
{
    Recording recording(WithTrajectories(2));
    const uint32_t stored = recording.header.frameHeaderSize;
    const uint32_t block = uint32_t(ksfgen::TrajectoryBlockSize(4, 8));
    OpenWriter w(recording);
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        ASSERT_TRUE(w.Write(recording, i));
        EXPECT_EQ(w.writer.baseFrameHeaderSize, stored);
        EXPECT_EQ(Copy(w.writer.header.frameHeaderSize), stored + block);
        const std::vector<uint8_t> record = w.Record();
        ASSERT_EQ(record.size(), stored + block);
        const KsfFrameHeader r = KsfReadFrameHeader(record.data(), record.size());
        EXPECT_EQ(Copy(r.frameFlags), kKsfFrameFlagTrajectories);
        EXPECT_EQ(Copy(r.trajectoryBlockSize), block);
        const std::vector<uint8_t>& source = recording.records[i];
        EXPECT_TRUE(std::equal(record.begin() + stored, record.end(), source.end() - block))
            << "the encoded block differs from the stored one";
    }
    w.writer.Close();
    EXPECT_EQ(ReadTiff(w.dir / "e.tiff").pages.size(), 2u);
}

TEST(FrameEncode, TrajectoryCapacityDifferingFromTheFirstFrameIsRefused)
{
    ksfgen::Settings s = WithTrajectories(2);
    s.customizeFrame = [](uint32_t i, ksfgen::FrameSpec& f) {
        if (i == 1) {
            f.trajectories->maxTrajectories = 3;
            f.trajectories->trajectories.resize(2);
        }
    };
    Recording recording(s);
    OpenWriter w(recording);
    EXPECT_TRUE(w.Write(recording, 0));
    EXPECT_FALSE(w.Write(recording, 1));
    w.writer.Close();
    EXPECT_EQ(ReadTiff(w.dir / "e.tiff").pages.size(), 1u);
}

// A capacity read from a file whose block size does not fit 32 bits must
// not size the record buffer by a wrapped number.
TEST(FrameEncode, FrameWithAnImpossibleTrajectoryBlockIsRefused)
{
    ksfgen::Settings s;
    s.frameCount = 1;
    s.region = {0, 15, 1, 0, 7, 1};
    Recording recording(s);
    PageComposer composer(recording.header);
    TempDir dir;
    TiffFileSave writer((dir / "x.tiff").string(), recording.header, nullptr, &composer.helper, false);
    ASSERT_TRUE(writer.Open());
    FrameConfig config;
    config.frameBytes = recording.data[0].size();
    config.region = recording.header.region;
    config.rois = {config.region};
    auto frame = std::make_shared<Frame>(config, true);
    frame->SetSourceData(recording.data[0].data());
    {
        std::unique_lock<FrameLock> guard(frame->Lock());
        ASSERT_TRUE(frame->CopyData());
    }
    TrajectoryData t;
    t.maxTrajectories = 0x40000000; // 2^30 entries of 14 bytes
    frame->SetTrajectoryData(t);
    EXPECT_FALSE(writer.FileSave::WriteFrame(frame));
    EXPECT_EQ(writer.frameHeaderBuffer, nullptr);
}
