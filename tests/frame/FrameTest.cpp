// Frames without embedded metadata, the lock and configuration equality.
// Decoding through the camera driver is covered in FrameDecodeTest.cpp.
#include "frame/Frame.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <numeric>
#include <shared_mutex>
#include <thread>

using namespace vela;
using vela::test::LogCapture;

namespace {

// The region serves as the single ROI too. frameBytes comes from the caller and is not worked out
// from the region, so a test can make the two disagree.
FrameConfig PlainConfig(Region region, uint64_t frameBytes, BitmapFormat format = {})
{
    FrameConfig config;
    config.frameBytes = frameBytes;
    config.region = region;
    config.format = format;
    config.rois = {region};
    return config;
}

// As 7 is odd, the values repeat only after 256 bytes, so a copy shifted by less than that is
// noticed.
std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

// The source is set first, then CopyData runs under the exclusive lock, which is released on
// return. A frame that borrows its data goes on using source, so the buffer must outlive that use.
bool Fill(Frame& frame, const uint8_t* source)
{
    frame.SetSourceData(source);
    std::unique_lock<FrameLock> guard(frame.Lock());
    return frame.CopyData();
}

} // namespace

TEST(Frame, WithoutMetadataHasOneRoiOverTheBinnedRegion)
{
    // Ends are inclusive and binning divides: (109 - 10 + 1) / 2 = 50 columns and (59 - 20 + 1) /
    // 2 = 20 rows, with 2 bytes a pixel.
    const Region region{10, 109, 2, 20, 59, 2};
    const auto source = Pattern(50 * 20 * 2);
    for (bool owns : {true, false}) {
        SCOPED_TRACE(owns ? "owns its data" : "borrows the source");
        Frame frame(PlainConfig(region, source.size()), owns);
        ASSERT_TRUE(Fill(frame, source.data()));
        EXPECT_TRUE(frame.IsValid());
        EXPECT_EQ(frame.GetRoiBitmapCount(), 1u);
        const Bitmap& roi = *frame.GetRoiBitmaps().at(0);
        EXPECT_EQ(roi.width, 50u);
        EXPECT_EQ(roi.height, 20u);
        EXPECT_EQ(roi.stride, 100u);
        EXPECT_EQ(roi.size, 2000u);
        // In both modes the ROI bitmap is a view into the frame's data and has nothing of its own
        // to free.
        EXPECT_FALSE(roi.ownsData);
        EXPECT_EQ(roi.data, frame.GetData());
        // The position is in binned pixels, x in the low 16 bits and y above them: 10 / 2 = 5 and
        // 20 / 2 = 10.
        EXPECT_EQ(frame.GetRoiPositions()[0], 5u | (10u << 16));
        EXPECT_TRUE(SameRegion(frame.GetRoiRegions()[0], region));
        if (owns)
            EXPECT_NE(frame.GetData(), source.data());
        else
            EXPECT_EQ(frame.GetData(), source.data());
        EXPECT_EQ(std::vector<uint8_t>(frame.GetData(), frame.GetData() + source.size()), source);
        EXPECT_TRUE(frame.Decode()); // nothing to decode, no driver needed
    }
}

TEST(Frame, LargeCopiesAreExact)
{
    // Above the parallel threshold and not a multiple of the worker count.
    const auto source = Pattern(1000 * 333 * 2 + 2);
    // The region needs 1000 * 333 * 2 = 666000 bytes but the frame has 666002, and the last two
    // must be copied as well.
    Frame frame(PlainConfig({0, 999, 1, 0, 332, 1}, source.size()), true);
    ASSERT_TRUE(Fill(frame, source.data()));
    EXPECT_EQ(std::memcmp(frame.GetData(), source.data(), source.size()), 0);
}

TEST(Frame, DataSmallerThanItsRegionMakesTheFrameInvalid)
{
    BitmapFormat packed;
    packed.imageCompression = ImageCompression::Bitpack12;
    // The limits are tried as an exact fit and one byte short: 100 pixels of 16 bits need 200
    // bytes, and 90 * 12 / 8 = 135. The reversed region fails even with 1000 bytes, as no amount
    // of data fits it.
    struct Case {
        Region region;
        BitmapFormat format;
        uint64_t frameBytes;
        bool valid;
    } cases[] = {
        {{0, 9, 1, 0, 9, 1}, {}, 200, true},
        {{0, 9, 1, 0, 9, 1}, {}, 199, false},
        {{0, 9, 1, 0, 8, 1}, packed, 135, true}, // 90 pixels of 12 bits
        {{0, 9, 1, 0, 8, 1}, packed, 134, false},
        {{5, 2, 1, 0, 9, 1}, {}, 1000, false}, // last column before the first
    };
    for (const auto& c : cases) {
        // New for each case, so the single error expected below belongs to that case.
        LogCapture capture;
        const auto source = Pattern(c.frameBytes);
        Frame frame(PlainConfig(c.region, c.frameBytes, c.format), true);
        EXPECT_EQ(Fill(frame, source.data()), c.valid) << c.frameBytes;
        EXPECT_EQ(frame.IsValid(), c.valid);
        EXPECT_EQ(frame.GetRoiBitmapCount(), c.valid ? 1u : 0u);
        if (!c.valid) {
            const auto errors = capture.Messages(Log::Level::Error);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find("Frame data of " + std::to_string(c.frameBytes) + " bytes cannot hold"),
                      std::string::npos)
                << errors[0];
        }
    }
}

TEST(Frame, FailuresBeforeTheCopy)
{
    LogCapture capture;
    Frame noSource(PlainConfig({0, 3, 1, 0, 3, 1}, 32), true);
    {
        std::unique_lock<FrameLock> guard(noSource.Lock());
        // The configuration is sound, but SetSourceData has not been called, so there is nothing
        // to copy from.
        EXPECT_FALSE(noSource.CopyData());
    }

    // No driver is bound in this program, so a metadata frame has no
    // descriptor and can neither be filled nor decoded.
    FrameConfig withMetadata = PlainConfig({0, 3, 1, 0, 3, 1}, 32);
    withMetadata.hasMetadata = true;
    withMetadata.rois.clear();
    withMetadata.roiCount = 2;
    Frame metadataFrame(withMetadata, true);
    // The slots follow roiCount, since the ROI list is empty, and exist before any data is
    // decoded.
    EXPECT_EQ(metadataFrame.GetRoiBitmaps().size(), 2u);
    EXPECT_FALSE(metadataFrame.Decode());
    const auto source = Pattern(32);
    EXPECT_FALSE(Fill(metadataFrame, source.data()));

    // The whole list is compared, so an extra or reordered error fails too, and the order of the
    // calls above is part of the test.
    EXPECT_EQ(capture.Messages(Log::Level::Error),
              (std::vector<std::string>{"Invalid source data pointer",
                                        "Failed to allocate frame metadata structure. Loaded ORVIX does not support "
                                        "metadata",
                                        "Invalid frame", "Invalid metadata pointer"}));
}

TEST(Frame, InvalidateForgetsWhatCameFromTheData)
{
    const auto source = Pattern(32);
    Frame frame(PlainConfig({0, 3, 1, 0, 3, 1}, 32), true);
    ASSERT_TRUE(Fill(frame, source.data()));
    FrameInfo info;
    info.frameNr = 9;
    info.colorWbScaleRed = 2.0f;
    frame.SetInfo(info);
    TrajectoryData trajectories;
    trajectories.trajectoryCount = 1;
    trajectories.trajectories.resize(1);
    frame.SetTrajectoryData(trajectories);
    {
        std::unique_lock<FrameLock> guard(frame.Lock());
        frame.Invalidate();
    }
    EXPECT_FALSE(frame.IsValid());
    EXPECT_EQ(frame.GetInfo().frameNr, 0u);
    // The scale returns to 1, the neutral factor, and not to 0 like the frame number.
    EXPECT_EQ(frame.GetInfo().colorWbScaleRed, 1.0f);
    EXPECT_TRUE(frame.GetTrajectoryData().trajectories.empty());
    // The count falls to 0, but the slot stays and holds null, so a caller must go by the count
    // and not by the vector's size.
    EXPECT_EQ(frame.GetRoiBitmapCount(), 0u);
    EXPECT_EQ(frame.GetRoiBitmaps()[0], nullptr);
}

TEST(FrameConfig, EqualityIgnoresOnlyDerivedTypes)
{
    const FrameConfig base = PlainConfig({0, 99, 1, 0, 49, 1}, 10000);
    struct Case {
        const char* what;
        // Changes a copy of base in one respect, so a failure points at the field that equality
        // treats wrongly.
        void (*change)(FrameConfig&);
        bool equal;
    } cases[] = {
        {"nothing", [](FrameConfig&) {}, true},
        {"pixel type", [](FrameConfig& c) { c.format.pixelType = BitmapPixelType::Rgb; }, true},
        {"data type", [](FrameConfig& c) { c.format.dataType = BitmapDataType::UInt8; }, true},
        {"bit depth", [](FrameConfig& c) { c.format.bitDepth = 12; }, false},
        {"image format", [](FrameConfig& c) { c.format.imageFormat = ImageFormat::Bayer16; }, false},
        {"compression", [](FrameConfig& c) { c.format.imageCompression = ImageCompression::Bitpack12; }, false},
        {"colour mask", [](FrameConfig& c) { c.format.colorMask = ColorMask::Rggb; }, false},
        {"frame bytes", [](FrameConfig& c) { c.frameBytes++; }, false},
        {"roi count", [](FrameConfig& c) { c.roiCount++; }, false},
        {"metadata", [](FrameConfig& c) { c.hasMetadata = true; }, false},
        {"region", [](FrameConfig& c) { c.region.yBin = 2; }, false},
        {"roi list length", [](FrameConfig& c) { c.rois.push_back(c.region); }, false},
        {"roi list entry", [](FrameConfig& c) { c.rois[0].x1 = 1; }, false},
        {"allocator", [](FrameConfig& c) { c.allocatorKind = AllocatorKind::Aligned4k; }, false},
    };
    for (const auto& c : cases) {
        FrameConfig other = base;
        c.change(other);
        EXPECT_EQ(other == base, c.equal) << c.what;
        EXPECT_EQ(base == other, c.equal) << c.what;
    }
}

namespace {

// Waits, without guessing at times, until `condition` holds; false when it
// did not within ten seconds (a lock that lets the wrong thread in).
bool WaitUntil(const std::function<bool()>& condition)
{
    // A steady clock is not moved by changes to the system time. The condition is tested before
    // the deadline, so one that already holds returns true at once.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace

TEST(FrameLock, ReadersShareAndAWaitingWriterGoesFirst)
{
    FrameLock lock;
    std::atomic<int> step{0};

    lock.lock_shared();
    // One thread can hold both shared locks because no writer is waiting yet. Another taken here
    // after the writer's flag is up would queue behind the writer, and both would wait forever.
    lock.lock_shared(); // a second reader does not wait for the first
    EXPECT_EQ(lock.Peek().readers, 2u);

    std::thread writer([&] {
        lock.lock();
        step = 1; // only after both readers left
        // Holding the lock, the writer waits for the late reader to queue
        // behind it: had the reader got in, this never happens.
        WaitUntil([&] { return lock.Peek().queuedReaders == 1; });
        step = 2;
        lock.unlock();
    });
    // The flag is up while the writer still waits for the readers. Starting the late reader before
    // that could let it in first and leave the queueing untested.
    ASSERT_TRUE(WaitUntil([&] { return lock.Peek().writer; })) << "the writer never raised its flag";
    std::atomic<int> seenByLateReader{-1};
    std::thread lateReader([&] {
        lock.lock_shared();
        seenByLateReader = step.load();
        lock.unlock_shared();
    });
    // A new reader queues behind the waiting writer, though readers are in.
    const bool queued = WaitUntil([&] { return lock.Peek().queuedReaders == 1; });
    EXPECT_TRUE(queued) << "a reader entered past a waiting writer";
    EXPECT_EQ(step.load(), 0); // readers still inside: the writer waits
    EXPECT_EQ(seenByLateReader.load(), -1);
    // One release is not enough: the writer goes on when both shared locks are gone.
    lock.unlock_shared();
    lock.unlock_shared();
    writer.join();
    lateReader.join();
    // 0 would mean that the reader passed the waiting writer, 1 that it got in while the writer
    // held the lock.
    EXPECT_EQ(seenByLateReader.load(), 2); // it ran after the writer was done
    const FrameLock::State after = lock.Peek();
    EXPECT_EQ(after.readers, 0u);
    EXPECT_FALSE(after.writer);
    EXPECT_EQ(after.queuedReaders, 0u);
}
