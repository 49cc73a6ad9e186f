/*
 * Checks how AssembleFrame turns a file header, a frame record and pixel data into a Frame, and
 * when it returns null instead. Stored builds a small matching set of the three inputs, which a
 * test alters before calling Assemble; BlockWriter and WithBlock make records that end in a
 * trajectory block. The file version decides which stored fields count, and the sizes claimed by a
 * trajectory block decide whether the frame is kept. Assembly receives bare pointers, so the sizes
 * in the header must agree with the buffers behind them.
 */
#include "frame/FrameAssembly.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace vela;

namespace {

// A 4 x 2 region of 16-bit pixels, one record of `recordSize` bytes.
struct Stored {
    KsfHeader header{};
    std::vector<uint8_t> record;
    std::vector<uint8_t> data;

    // A recordSize above sizeof(KsfFrameHeader) leaves zeroed room behind the fixed fields for a
    // trajectory block; a smaller one would let Fields reach past the record.
    explicit Stored(uint16_t version, uint32_t recordSize = sizeof(KsfFrameHeader))
    {
        header.version = version;
        header.bitDepth = 12;
        // Both ends are inclusive: columns 0 to 3 and rows 0 to 1 give 8 pixels, which at 2 bytes
        // each are the 16 bytes of frameDataSize.
        header.region = {0, 3, 1, 0, 1, 1};
        header.frameCount = 1;
        header.frameHeaderSize = recordSize;
        header.frameDataSize = 16;
        header.exposureResolution = 1;
        record.assign(recordSize, 0);
        data.assign(16, 0x5A);
    }

    // A typed view into record, so writes land in the bytes that Assemble passes on. The reference
    // dangles once record is reallocated.
    KsfFrameHeader& Fields() { return *reinterpret_cast<KsfFrameHeader*>(record.data()); }

    std::shared_ptr<Frame> Assemble() { return AssembleFrame(header, record.data(), data.data()); }
};

// Writes a trajectory block at the end of the record and flags it.
struct BlockWriter {
    std::vector<uint8_t> bytes;
    // Appends the value's bytes as they lie in memory, without padding between values. The
    // argument type fixes the field width, so literals need an explicit Put<uint32_t>.
    template <class T>
    void Put(T value)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(&value);
        bytes.insert(bytes.end(), p, p + sizeof value);
    }
    // An entry takes 14 bytes plus 5 for each of its capacity point slots, used or not: 24 bytes
    // for capacity 2. A pointCount above capacity is stored as given while the slots stop at
    // capacity, which lets a test write an entry that claims too much.
    void Entry(uint16_t roiNr, uint32_t id, uint32_t lifetime, uint32_t pointCount, uint32_t capacity)
    {
        Put(roiNr);
        Put(id);
        Put(lifetime);
        Put(pointCount);
        for (uint32_t p = 0; p < capacity; ++p) {
            Put<uint8_t>(p < pointCount);
            Put<uint16_t>(uint16_t(100 + p));
            Put<uint16_t>(uint16_t(200 + p));
        }
    }
};

// Stores the true block size; a test that wants a false claim changes it afterwards. Version 5
// matters, as the same block is ignored in a version 4 file.
Stored WithBlock(const std::vector<uint8_t>& block)
{
    Stored s(5, uint32_t(sizeof(KsfFrameHeader) + block.size()));
    std::memcpy(s.record.data() + sizeof(KsfFrameHeader), block.data(), block.size());
    s.Fields().frameFlags = kKsfFrameFlagTrajectories;
    s.Fields().trajectoryBlockSize = uint32_t(block.size());
    return s;
}

} // namespace

TEST(AssembleFrame, MissingInputGivesNothing)
{
    Stored s(9);
    EXPECT_EQ(AssembleFrame(s.header, nullptr, s.data.data()), nullptr);
    EXPECT_EQ(AssembleFrame(s.header, s.record.data(), nullptr), nullptr);
}

TEST(AssembleFrame, FormatFieldsByVersion)
{
    // A bad value counts only where the version defines the field: colour mask from version 3,
    // image format from 6, compression from 9. Mask 6 is therefore refused in version 3 but
    // ignored in version 2, which yields Mono.
    struct Case {
        const char* what;
        uint16_t version;
        std::function<void(KsfHeader&)> set;
        bool accepted;
        std::function<void(const BitmapFormat&)> check;
    } cases[] = {
        {"colour mask 5", 3, [](KsfHeader& h) { h.colorMask = 5; }, true,
         [](const BitmapFormat& f) { EXPECT_EQ(f.colorMask, ColorMask::Bggr); }},
        {"colour mask 6", 3, [](KsfHeader& h) { h.colorMask = 6; }, false, nullptr},
        {"colour mask before version 3", 2, [](KsfHeader& h) { h.colorMask = 6; }, true,
         [](const BitmapFormat& f) { EXPECT_EQ(f.colorMask, ColorMask::Mono); }},
        {"image format 4 before version 6", 5, [](KsfHeader& h) { h.imageFormat = 4; }, true,
         [](const BitmapFormat& f) { EXPECT_EQ(f.imageFormat, ImageFormat::Mono16); }},
        {"image format 4", 6, [](KsfHeader& h) { h.imageFormat = 4; }, false, nullptr},
        {"image format 12", 6, [](KsfHeader& h) { h.imageFormat = 12; }, false, nullptr},
        {"Bayer8", 6, [](KsfHeader& h) { h.imageFormat = 3; }, true,
         [](const BitmapFormat& f) {
             EXPECT_EQ(f.imageFormat, ImageFormat::Bayer8);
             EXPECT_EQ(f.dataType, BitmapDataType::UInt8);
         }},
        {"compression 12", 9, [](KsfHeader& h) { h.imageCompression = 12; }, true,
         [](const BitmapFormat& f) { EXPECT_EQ(f.imageCompression, ImageCompression::Bitpack12); }},
        {"compression 8", 9, [](KsfHeader& h) { h.imageCompression = 8; }, true, nullptr},
        {"compression 24", 9, [](KsfHeader& h) { h.imageCompression = 24; }, true, nullptr},
        {"compression 32", 9, [](KsfHeader& h) { h.imageCompression = 32; }, true, nullptr},
        {"compression 7", 9, [](KsfHeader& h) { h.imageCompression = 7; }, false, nullptr},
        {"compression 19", 9, [](KsfHeader& h) { h.imageCompression = 19; }, false, nullptr},
        {"compression before version 9", 8, [](KsfHeader& h) { h.imageCompression = 7; }, true,
         [](const BitmapFormat& f) { EXPECT_EQ(f.imageCompression, ImageCompression::None); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Stored s(c.version);
        c.set(s.header);
        // Keep the data large enough for whatever the format asks.
        s.data.assign(64, 0);
        // Must grow together with data: from version 3 this value is the number of bytes copied,
        // and a larger one would read past the buffer.
        s.header.frameDataSize = 64;
        const auto frame = s.Assemble();
        ASSERT_EQ(frame != nullptr, c.accepted);
        if (frame) {
            EXPECT_EQ(frame->GetConfig().format.bitDepth, 12);
            if (c.check)
                c.check(frame->GetConfig().format);
        }
    }
}

TEST(AssembleFrame, ConfigurationFollowsTheHeader)
{
    struct Case {
        const char* what;
        uint16_t version;
        uint8_t flags;
        uint32_t storedDataSize; // the header's frameDataSize
        uint16_t roiCount;       // in the record
        uint64_t frameBytes;     // expected
    } cases[] = {
        // Before version 3 the size is not stored: 4 x 2 pixels of 16 bits.
        {"version 2 ignores the stored size", 2, 0, 999, 0, 16},
        {"version 3 takes the stored size", 3, 0, 64, 0, 64},
        {"version 9 takes the stored size", 9, 0, 40, 1, 40},
        // The flag byte only counts from version 3: an older file's frame is
        // plain pixels whatever the byte holds.
        {"metadata flag before version 3", 2, 0x01, 999, 0, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Stored s(c.version);
        s.header.flags = c.flags;
        s.header.frameDataSize = c.storedDataSize;
        s.Fields().roiCount = c.roiCount;
        // Sized by the expected byte count, not by the stored size. The version 2 cases claim 999
        // bytes but supply 16, so using the claim would overrun the buffer.
        s.data.resize(c.frameBytes);
        // Steps of 13 modulo 256 repeat after 256 bytes, so all bytes of a case differ and a
        // shifted copy shows.
        for (size_t i = 0; i < s.data.size(); ++i)
            s.data[i] = uint8_t(i * 13 + 1);
        const auto frame = s.Assemble();
        ASSERT_NE(frame, nullptr);
        const auto config = frame->GetConfig();
        EXPECT_EQ(config.frameBytes, c.frameBytes);
        // The count is passed on as the record holds it, even 0, while a frame without metadata
        // still gets one ROI over the whole region.
        EXPECT_EQ(config.roiCount, c.roiCount);
        EXPECT_FALSE(config.hasMetadata);
        ASSERT_EQ(config.rois.size(), 1u);
        EXPECT_TRUE(SameRegion(config.rois[0], s.header.region));
        EXPECT_EQ(frame->GetRoiBitmapCount(), 1u);
        // The frame holds its own copy of every stored byte.
        const uint8_t* data = frame->GetData();
        EXPECT_NE(data, s.data.data());
        EXPECT_EQ(std::vector<uint8_t>(data, data + c.frameBytes), s.data);
    }
}

TEST(AssembleFrame, FrameValuesByVersion)
{
    // The record has its full size in each case, so an old version has to ignore bytes that are
    // present. Version 3 uses the low words of the stamps, version 4 adds the high words, and
    // version 7 adds the white balance scales, which are 1 before that.
    struct Case {
        uint16_t version;
        uint64_t bof, eof;
        uint32_t readout;
        float red, green, blue;
    } cases[] = {
        {1, 0, 0, 0, 1.0f, 1.0f, 1.0f},
        {3, 0xFFFFFFF0u, 0x10u, 32, 1.0f, 1.0f, 1.0f}, // 32-bit stamps; the difference wraps
        {4, (1ull << 32) + 0xFFFFFFF0u, (2ull << 32) + 0x10u, 32, 1.0f, 1.0f, 1.0f},
        {6, (1ull << 32) + 0xFFFFFFF0u, (2ull << 32) + 0x10u, 32, 1.0f, 1.0f, 1.0f},
        {7, (1ull << 32) + 0xFFFFFFF0u, (2ull << 32) + 0x10u, 32, 0.5f, 0.75f, 2.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        Stored s(c.version);
        KsfFrameHeader& f = s.Fields();
        f.frameNr = 42;
        f.readoutTime = 777; // not used: the stamps tell the readout time
        f.expTime = 20;
        // The readout time is 32 either way. In 32 bits 0x10 - 0xFFFFFFF0 wraps to 0x20; in 64
        // bits the high words 2 and 1 supply the 2^32 that the low words lack.
        f.bofTimeLow = 0xFFFFFFF0u;
        f.bofTimeHigh = 1;
        f.eofTimeLow = 0x10u;
        f.eofTimeHigh = 2;
        f.colorWbScaleRed = 0.5f;
        f.colorWbScaleGreen = 0.75f;
        f.colorWbScaleBlue = 2.0f;
        const auto frame = s.Assemble();
        ASSERT_NE(frame, nullptr);
        const auto info = frame->GetInfo();
        EXPECT_EQ(info.frameNr, 42u);
        EXPECT_EQ(info.expTime, 20u);
        EXPECT_EQ(info.bofTime, c.bof);
        EXPECT_EQ(info.eofTime, c.eof);
        EXPECT_EQ(info.readoutTime, c.readout);
        EXPECT_EQ(info.colorWbScaleRed, c.red);
        EXPECT_EQ(info.colorWbScaleGreen, c.green);
        EXPECT_EQ(info.colorWbScaleBlue, c.blue);
    }
}

TEST(AssembleFrame, TrajectoryBlocks)
{
    BlockWriter good;
    good.Put<uint32_t>(3); // capacity for 3 trajectories
    good.Put<uint32_t>(2); // of 2 points each
    good.Put<uint32_t>(2);
    good.Entry(4, 1001, 7, 2, 2);
    good.Entry(5, 1002, 1, 0, 2);
    // The block header and two entries fill 12 + 2 * 24 = 60 bytes. The zeros bring it to 84, the
    // size that a capacity of three calls for; without them the block would be too short for its
    // own counts.
    good.bytes.resize(12 + 3 * (14 + 5 * 2), 0);

    Stored s = WithBlock(good.bytes);
    auto frame = s.Assemble();
    ASSERT_NE(frame, nullptr);
    const TrajectoryData& t = frame->GetTrajectoryData();
    EXPECT_EQ(t.maxTrajectories, 3u);
    EXPECT_EQ(t.maxTrajectoryPoints, 2u);
    ASSERT_EQ(t.trajectories.size(), 2u);
    EXPECT_EQ(t.trajectories[0].roiNr, 4u);
    EXPECT_EQ(t.trajectories[0].particleId, 1001u);
    EXPECT_EQ(t.trajectories[0].lifetime, 7u);
    ASSERT_EQ(t.trajectories[0].points.size(), 2u);
    EXPECT_EQ(t.trajectories[0].points[1].valid, 1u);
    EXPECT_EQ(t.trajectories[0].points[1].x, 101u);
    EXPECT_EQ(t.trajectories[0].points[1].y, 201u);
    EXPECT_TRUE(t.trajectories[1].points.empty()); // pointCount 0 is kept

    // The same block in a version 4 file is not read.
    s.header.version = 4;
    frame = s.Assemble();
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->GetTrajectoryData().trajectories.empty());

    // A block with no capacity is still valid: it is just its 12-byte header, and the frame is
    // kept.
    BlockWriter empty;
    empty.Put<uint32_t>(0);
    empty.Put<uint32_t>(0);
    empty.Put<uint32_t>(0);
    frame = WithBlock(empty.bytes).Assemble();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->GetTrajectoryData().maxTrajectories, 0u);
}

// Each bound of the block once met exactly (the frame is kept) and once
// broken (the frame is dropped).
TEST(AssembleFrame, TrajectoryBlockBoundsDecideTheFrame)
{
    // Two trajectories of up to three points fill a block of capacity two.
    const auto full = [](BlockWriter& b) {
        // The words are trajectory capacity, point capacity and trajectory count. The finished
        // block has 12 + 2 * (14 + 3 * 5) = 70 bytes.
        b.Put<uint32_t>(2), b.Put<uint32_t>(3), b.Put<uint32_t>(2);
        b.Entry(0, 1, 0, 3, 3);
        b.Entry(1, 2, 0, 1, 3);
    };
    struct Case {
        const char* what;
        std::function<void(BlockWriter&)> write;
        // Alters the claim, not the record. A delta of sizeof(KsfFrameHeader) claims the whole
        // record: the block is measured back from the record's end, so it then starts at the first
        // byte.
        int32_t sizeDelta;     // added to the block size the record claims
        // 0 is a real result, a kept frame without trajectories, so a dropped frame needs a value
        // of its own.
        size_t keptTrajectories; // SIZE_MAX: the frame is dropped
    } cases[] = {
        {"exactly full: count equals capacity, block exactly its size", full, 0, 2},
        {"full, the last entry one byte short",
         [&](BlockWriter& b) {
             full(b);
             // Leaves 69 of 70 bytes, and the claimed size shrinks too, so the block conflicts
             // with its own counts and not with the record.
             b.bytes.pop_back();
         },
         0, SIZE_MAX},
        {"as many points as capacity", [](BlockWriter& b) {
             b.Put<uint32_t>(1), b.Put<uint32_t>(2), b.Put<uint32_t>(1);
             b.Entry(0, 1, 0, 2, 2);
         },
         0, 1},
        {"more trajectories than capacity",
         [](BlockWriter& b) {
             // All three entries are present: 12 + 3 * 19 = 69 bytes, more than the 50 that
             // capacity 2 needs. The size gives no cause for refusal, so the count itself must be
             // compared with the capacity.
             b.Put<uint32_t>(2), b.Put<uint32_t>(1), b.Put<uint32_t>(3);
             for (int i = 0; i < 3; ++i)
                 b.Entry(0, i, 0, 1, 1);
         },
         0, SIZE_MAX},
        {"more points than capacity",
         [](BlockWriter& b) {
             // The 12 + 19 = 31 bytes suit one entry with one slot, but the entry claims two
             // points. Unless pointCount is checked, the second point is read from beyond the
             // block.
             b.Put<uint32_t>(1), b.Put<uint32_t>(1), b.Put<uint32_t>(1);
             b.Entry(0, 1, 0, 2, 1);
         },
         0, SIZE_MAX},
        {"block larger than the record",
         [](BlockWriter& b) { b.Put<uint32_t>(0), b.Put<uint32_t>(0), b.Put<uint32_t>(0); }, 1000, SIZE_MAX},
        {"block as large as the record", [](BlockWriter& b) { b.Put<uint32_t>(0), b.Put<uint32_t>(0), b.Put<uint32_t>(0); },
         int32_t(sizeof(KsfFrameHeader)), 0},
        {"block shorter than its own header", [](BlockWriter& b) { b.Put<uint32_t>(0); }, 0, SIZE_MAX},
        // 2^30 entries of 17179869184 bytes make exactly 2^64: a 64-bit
        // product wraps to 0 and would let the walk start past the block.
        {"entry sizes whose product wraps",
         [](BlockWriter& b) { b.Put<uint32_t>(1u << 30), b.Put<uint32_t>(3435973834u), b.Put<uint32_t>(1u << 30); },
         0, SIZE_MAX},
        // The counts say two entries of 1000 points; the block holds one
        // short entry. Reading on would leave the record.
        {"entries beyond the block",
         [](BlockWriter& b) {
             // These counts ask for 12 + 2 * (14 + 5000) = 10040 bytes, while the block has 31.
             b.Put<uint32_t>(2), b.Put<uint32_t>(1000), b.Put<uint32_t>(2);
             b.Entry(0, 1, 0, 1, 1);
         },
         0, SIZE_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BlockWriter b;
        c.write(b);
        Stored s = WithBlock(b.bytes);
        s.Fields().trajectoryBlockSize += c.sizeDelta;
        const auto frame = s.Assemble();
        if (c.keptTrajectories == SIZE_MAX) {
            EXPECT_EQ(frame, nullptr);
            continue;
        }
        ASSERT_NE(frame, nullptr);
        const auto t = frame->GetTrajectoryData();
        EXPECT_EQ(t.trajectories.size(), c.keptTrajectories);
    }

    // The full block's last entry and last point come out whole.
    BlockWriter b;
    // The second entry starts at byte 12 + 29 = 41. It has three slots like the first although it
    // uses one, so the step between entries must come from the capacity.
    full(b);
    const auto frame = WithBlock(b.bytes).Assemble();
    ASSERT_NE(frame, nullptr);
    const auto t = frame->GetTrajectoryData();
    ASSERT_EQ(t.trajectories.size(), 2u);
    ASSERT_EQ(t.trajectories[0].points.size(), 3u);
    EXPECT_EQ(t.trajectories[0].points[2].x, 102u);
    EXPECT_EQ(t.trajectories[0].points[2].y, 202u);
    EXPECT_EQ(t.trajectories[1].roiNr, 1u);
    EXPECT_EQ(t.trajectories[1].particleId, 2u);
    ASSERT_EQ(t.trajectories[1].points.size(), 1u);
}
