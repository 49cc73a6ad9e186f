/*
 * Builds a Frame from the raw bytes of one stored record. The file header's version decides which
 * fields are read; those a version lacks keep their defaults. AssembleFrame first derives the
 * configuration, then has the frame take the data, and only afterwards adds the per-frame values
 * and trajectories. Values that would size memory or select an enumerator are checked before use,
 * and a failure at any step yields an empty pointer rather than a partly filled frame.
 */
#include "frame/FrameAssembly.h"

#include "common/Exception.h"
#include "frame/FrameTimes.h"

#include <cstring>
#include <mutex>

namespace vela {

namespace {

// Tested on the raw byte before it is cast to the enum: 18 and 24 pass, 19 does not.
bool IsKnownCompression(uint8_t value)
{
    return value == 0 || (value >= 8 && value <= 18) || value == 24 || value == 32;
}

template <class T>
T ReadAt(const uint8_t* at)
{
    // Copied bytewise because a structure inside a file buffer need not be aligned for its type.
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

} // namespace

BitmapFormat FrameFormatFor(const KsfHeader& header)
{
    BitmapFormat format;
    format.bitDepth = header.bitDepth;
    if (header.version >= KsfVersion::FrameLayout) {
        if (header.colorMask > 5)
            throw Exception("Unsupported color mask " + std::to_string(header.colorMask));
        format.colorMask = static_cast<ColorMask>(header.colorMask);
    }
    if (header.version >= KsfVersion::ImageFormat)
        SetImageFormat(format, static_cast<int32_t>(header.imageFormat));
    if (header.version >= KsfVersion::Compression) {
        if (!IsKnownCompression(header.imageCompression))
            throw Exception("Unsupported image compression " + std::to_string(header.imageCompression));
        format.imageCompression = static_cast<ImageCompression>(header.imageCompression);
    }
    return format;
}

bool ParseTrajectoryBlock(const uint8_t* record, uint64_t recordSize, uint32_t blockSize, TrajectoryData* out)
{
    // The first test keeps the subtraction below from wrapping; the second ensures that the
    // block's own header can be read.
    if (blockSize > recordSize || blockSize < sizeof(KsfTrajectoryBlockHeader))
        return false;
    // The block is located from the end: in a record of 200 bytes, a block of 60 starts at offset
    // 140.
    const uint8_t* block = record + (recordSize - blockSize);
    const auto head = ReadAt<KsfTrajectoryBlockHeader>(block);
    if (head.maxTrajectories < head.trajectoryCount)
        return false;
    // Cleared before the entries are checked, so after a false return `out` may hold only some of
    // them and must be discarded.
    if (out)
        *out = TrajectoryData();
    // A block without any capacity is valid and simply empty.
    if (head.maxTrajectories == 0 && head.maxTrajectoryPoints == 0)
        return true;

    // The block must hold its whole capacity, not only the entries in use:
    // the capacities come from the file, and a writer sizes the blocks it
    // encodes from them, so a few bytes claiming room for millions of
    // trajectories would cost gigabytes there. Since the count is within the
    // capacity, every entry then lies inside the block too. Divided, not
    // multiplied: capacity x entry size can exceed 64 bits.
    const uint64_t entrySize = KsfTrajectoryEntrySize(head.maxTrajectoryPoints);
    // With 120 bytes after the header and entries of 50, the quotient is 2, so a capacity of 3 is
    // refused.
    if (head.maxTrajectories > (blockSize - sizeof(KsfTrajectoryBlockHeader)) / entrySize)
        return false;

    if (out) {
        out->maxTrajectories = head.maxTrajectories;
        out->maxTrajectoryPoints = head.maxTrajectoryPoints;
        out->trajectoryCount = head.trajectoryCount;
        out->trajectories.reserve(head.trajectoryCount);
    }
    const uint8_t* entry = block + sizeof(KsfTrajectoryBlockHeader);
    // Each entry occupies room for the maximum number of points, so the step is the full entry
    // size, however few points are in use.
    for (uint32_t t = 0; t < head.trajectoryCount; ++t, entry += entrySize) {
        const auto e = ReadAt<KsfTrajectoryEntryHeader>(entry);
        // Keeps the point loop inside its entry; it is also checked when `out` is null.
        if (e.pointCount > head.maxTrajectoryPoints)
            return false;
        if (!out)
            continue;
        Trajectory trajectory;
        trajectory.roiNr = e.roiNr;
        trajectory.particleId = e.particleId;
        trajectory.lifetime = e.lifetime;
        trajectory.pointCount = e.pointCount;
        trajectory.points.resize(e.pointCount);
        const uint8_t* point = entry + sizeof(KsfTrajectoryEntryHeader);
        for (uint32_t p = 0; p < e.pointCount; ++p, point += sizeof(KsfTrajectoryPoint)) {
            const auto stored = ReadAt<KsfTrajectoryPoint>(point);
            trajectory.points[p] = {stored.valid, stored.x, stored.y};
        }
        out->trajectories.push_back(std::move(trajectory));
    }
    return true;
}

std::shared_ptr<Frame> AssembleFrame(const KsfHeader& header, const uint8_t* frameHeader, const uint8_t* frameData,
                                     FrameData use)
{
    if (!frameHeader || !frameData)
        return nullptr;

    FrameConfig config;
    try {
        config.format = FrameFormatFor(header);
    } catch (const Exception&) {
        return nullptr; // the caller reports the frame
    }
    config.frameBytes = KsfFrameDataSize(header);
    const KsfFrameHeader record = KsfReadFrameHeader(frameHeader, header.frameHeaderSize);
    config.roiCount = header.version >= KsfVersion::FrameLayout ? record.roiCount : 0;
    config.hasMetadata = header.version >= KsfVersion::FrameLayout && (header.flags & kKsfFlagMetadata) != 0;
    config.region = header.region;
    // This single region gives the frame its one ROI slot, which CopyData fills.
    if (!config.hasMetadata)
        config.rois.push_back(header.region);
    config.allocatorKind = AllocatorKind::Default;

    std::shared_ptr<Frame> frame;
    try {
        frame = std::make_shared<Frame>(config, use == FrameData::Copy);
    } catch (const std::exception&) {
        return nullptr; // no memory or no thread for the frame's copier
    }

    // Takes the exclusive lock itself and so stays outside the guarded block, whereas CopyData
    // expects its caller to hold the lock.
    frame->SetSourceData(frameData);
    {
        std::unique_lock<FrameLock> guard(frame->Lock());
        if (!frame->CopyData())
            return nullptr;
    }

    // Filled in after CopyData, which resets the info of a frame that was already valid.
    FrameInfo info;
    info.frameNr = record.frameNr;
    const StoredStamps stamps = ReadStoredStamps(header, record);
    info.bofTime = stamps.bof;
    info.eofTime = stamps.eof;
    // The stored readout time is not used: the stamps tell it, in the
    // record's 32 bits.
    info.readoutTime = uint32_t(TimeStep(true, info.bofTime, info.eofTime));
    info.expTime = record.expTime;
    // For earlier versions the white-balance scales stay at 1.0.
    if (header.version >= KsfVersion::WhiteBalance) {
        info.colorWbScaleRed = record.colorWbScaleRed;
        info.colorWbScaleGreen = record.colorWbScaleGreen;
        info.colorWbScaleBlue = record.colorWbScaleBlue;
    }
    frame->SetInfo(info);

    // A malformed block rejects the whole frame, not just its trajectories.
    if (header.version >= KsfVersion::Trajectories && (record.frameFlags & kKsfFrameFlagTrajectories)) {
        TrajectoryData trajectories;
        if (!ParseTrajectoryBlock(frameHeader, header.frameHeaderSize, record.trajectoryBlockSize, &trajectories))
            return nullptr;
        frame->SetTrajectoryData(std::move(trajectories));
    }
    return frame;
}

} // namespace vela
