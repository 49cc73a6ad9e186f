/*
 * Encodes a frame's header record, with its trajectory block where the version has one, into one
 * buffer that is reused from frame to frame. The first frame settles the sizes: WriteFrame
 * allocates the buffer then and enlarges header.frameHeaderSize by the block, and later frames
 * have to call for a block of the same size. WriteFrame leaves the result in frameHeaderBuffer and
 * writes nothing to the file itself. Close frees the buffer and clears the sizes that go with it.
 */
#include "tiff/FileSave.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>

#include "common/Log.h"
#include "frame/Frame.h"

namespace vela {

namespace {

// Bytes of the trajectory block a frame's capacities call for; 0 when the
// frame has no block.
uint64_t TrajectoryBlockBytes(const TrajectoryData& data)
{
    // One capacity above 0 is enough for a block, even with no room for a single trajectory or
    // point.
    if (data.maxTrajectories == 0 && data.maxTrajectoryPoints == 0)
        return 0;
    return KsfTrajectoryBlockSize(data.maxTrajectories, data.maxTrajectoryPoints);
}

// Copies byte by byte because the targets in the buffer need not be aligned for T. Callers name T,
// so that the stored width does not hang on the type of the value passed.
template <typename T>
void Put(uint8_t* at, T value)
{
    std::memcpy(at, &value, sizeof value);
}

} // namespace

// The extents and the frame data size are derived once, from the header as given. Zeros are not
// refused here but by WriteFrame.
FileSave::FileSave(std::string fileName_, const KsfHeader& header_, std::shared_ptr<Allocator> allocator_)
    : File(std::move(fileName_)), allocator(std::move(allocator_))
{
    header = header_;
    if (!allocator)
        allocator = CreateAllocator(AllocatorKind::Default);
    const Region region = header.region;
    width = BinnedExtent(region.x1, region.x2, region.xBin);
    height = BinnedExtent(region.y1, region.y2, region.yBin);
    frameDataSize = KsfFrameDataSize(header);
}

FileSave::~FileSave()
{
    ReleaseFrameHeaderBuffer();
}

// Clearing the pointer lets this run again without freeing twice, as when the destructor follows
// Close.
void FileSave::ReleaseFrameHeaderBuffer()
{
    if (frameHeaderBuffer && allocator)
        allocator->Free(frameHeaderBuffer);
    frameHeaderBuffer = nullptr;
    frameHeaderBufferLength = 0;
}

void FileSave::Close()
{
    ReleaseFrameHeaderBuffer();
    // WriteFrame takes a nonzero value to mean that the buffer exists, so it has to be cleared
    // together with the buffer.
    baseFrameHeaderSize = 0;
    trajectoryBlockSize = 0;
}

// Only checks that the file is open and that both the record and the pixels are given; extMetadata
// may be null.
bool FileSave::WriteFrame(const uint8_t* frameHeader, const uint8_t* extMetadata, const uint8_t* frameData)
{
    return IsOpen() && frameHeader && frameData;
}

// On true the buffer holds the complete record. On false it may be partly filled, which does no
// harm to the next frame, as each call clears it before encoding.
bool FileSave::WriteFrame(const std::shared_ptr<Frame>& frame)
{
    if (!frame) {
        LogError("No frame to encode a record from");
        return false;
    }
    if (!IsOpen()) {
        LogError("Cannot encode frame record, output file '%s' is not open", fileName.c_str());
        return false;
    }
    if (width == 0 || height == 0 || frameDataSize == 0 || header.frameHeaderSize == 0) {
        LogError("Cannot encode frame record: width %u, height %u, frame data size %llu and record size %u must all be "
                 "above 0",
                 width, height, static_cast<unsigned long long>(frameDataSize), header.frameHeaderSize);
        return false;
    }
    const bool withTrajectories = header.version >= KsfVersion::Trajectories;
    const TrajectoryData trajectories = withTrajectories ? frame->GetTrajectoryData() : TrajectoryData();

    // Still 0 until a first frame got its buffer. In all later calls this is the size of the
    // record without the block.
    if (baseFrameHeaderSize == 0) {
        // The block is sized by the first frame's capacities and appended to
        // the stored record. Sizes come from the file: a block or a record
        // that does not fit 32 bits would make the buffer smaller than what
        // is written into it, so such a frame is refused.
        const uint64_t block = TrajectoryBlockBytes(trajectories);
        uint64_t length = header.frameHeaderSize;
        if (withTrajectories) {
            length += block;
            // The block is tested by itself as well, since adding a huge one could wrap the 64-bit
            // sum round to a small length.
            if (block > std::numeric_limits<uint32_t>::max() || length > std::numeric_limits<uint32_t>::max()) {
                LogError("Frame's trajectory block of %llu bytes makes a record of %llu bytes, more than the %u a "
                         "record can hold",
                         static_cast<unsigned long long>(block), static_cast<unsigned long long>(length),
                         std::numeric_limits<uint32_t>::max());
                return false;
            }
        }
        uint64_t padded = length;
        if (!KsfPaddedLength(header, length, padded) || padded > std::numeric_limits<size_t>::max()) {
            LogError("Frame record of %llu bytes cannot be padded to the file's alignment of %u bytes",
                     static_cast<unsigned long long>(length), static_cast<unsigned>(header.alignment));
            return false;
        }
        uint8_t* buffer = allocator ? static_cast<uint8_t*>(allocator->Allocate(static_cast<size_t>(padded))) : nullptr;
        if (!buffer) {
            LogError("Cannot allocate %llu bytes for the frame record", static_cast<unsigned long long>(padded));
            return false;
        }
        // The sizes change only from here on, after every refusal, so a first frame that was
        // turned down leaves nothing behind and the next one is treated as the first.
        frameHeaderBuffer = buffer;
        frameHeaderBufferLength = padded;
        baseFrameHeaderSize = header.frameHeaderSize;
        trajectoryBlockSize = static_cast<uint32_t>(block);
        // With a stored record of 256 bytes and a block of 100, header.frameHeaderSize becomes 356
        // and baseFrameHeaderSize stays 256. Padding counts only in frameHeaderBufferLength.
        if (withTrajectories)
            header.frameHeaderSize = static_cast<uint32_t>(length);
        if (trajectoryBlockSize != 0)
            frameFlags |= kKsfFrameFlagTrajectories;
    }

    // Clears what the previous frame left, so that unused trajectory and point slots and the
    // padding are zeros.
    std::memset(frameHeaderBuffer, 0, static_cast<size_t>(frameHeaderBufferLength));

    const FrameInfo info = frame->GetInfo();
    const uint16_t version = header.version;
    KsfFrameHeader record{};
    // Each version test adds the fields that version brought; those the file's version lacks stay
    // 0 from the initialization above.
    if (version >= KsfVersion::Timing) {
        record.frameNr = info.frameNr;
        record.readoutTime = info.readoutTime * 100u;
        record.expTime = info.expTime;
    }
    // Encoded records carry the time stamps multiplied by 100, as 64-bit
    // products split into low and high halves.
    const uint64_t bof = info.bofTime * 100u;
    const uint64_t eof = info.eofTime * 100u;
    // A product of 5000000000 is stored as low half 705032704 and, from Time64 on, high half 1.
    // Files of earlier versions keep the low half alone.
    if (version >= KsfVersion::FrameTimes) {
        record.bofTimeLow = static_cast<uint32_t>(bof);
        record.eofTimeLow = static_cast<uint32_t>(eof);
    }
    if (version >= KsfVersion::FrameLayout)
        record.roiCount = frame->GetConfig().roiCount;
    if (version >= KsfVersion::Time64) {
        record.bofTimeHigh = static_cast<uint32_t>(bof >> 32);
        record.eofTimeHigh = static_cast<uint32_t>(eof >> 32);
    }
    if (version >= KsfVersion::Trajectories) {
        // frameFlags and the three reserved bytes after it form one 32-bit value.
        Put<uint32_t>(reinterpret_cast<uint8_t*>(&record) + offsetof(KsfFrameHeader, frameFlags), frameFlags);
        // The block's size without padding, 356 - 256 = 100 in the example above. It comes out the
        // same for every frame, as neither size changes after the first.
        record.trajectoryBlockSize = header.frameHeaderSize - baseFrameHeaderSize;
        record.extMdSize = 0;
    }
    if (version >= KsfVersion::WhiteBalance) {
        record.colorWbScaleRed = info.colorWbScaleRed;
        record.colorWbScaleGreen = info.colorWbScaleGreen;
        record.colorWbScaleBlue = info.colorWbScaleBlue;
    }
    // Fields past the stored record size do not exist in this version's
    // records; the trajectory block follows right at that size.
    const uint64_t fieldBytes = std::min<uint64_t>(sizeof record, baseFrameHeaderSize);
    // Where the stored record is longer than the struct, the bytes between the two stay 0.
    std::memcpy(frameHeaderBuffer, &record, static_cast<size_t>(fieldBytes));

    if (!withTrajectories)
        return true;
    // Every record of a file carries a block of the first frame's size, so a
    // frame whose capacities call for another size cannot be encoded.
    const uint64_t frameBlock = TrajectoryBlockBytes(trajectories);
    // Only the sizes are compared, not the two capacities.
    if (frameBlock != trajectoryBlockSize) {
        LogError("Frame's trajectory block of %llu bytes (capacity %u trajectories of %u points) differs from the "
                 "%u-byte block of the file's first frame",
                 static_cast<unsigned long long>(frameBlock), trajectories.maxTrajectories,
                 trajectories.maxTrajectoryPoints, trajectoryBlockSize);
        return false;
    }
    if (trajectoryBlockSize == 0)
        return true;
    // This check and the next keep the writing inside the block: the loop below runs over the
    // vector, so its size must match a count that is within the capacity.
    if (trajectories.trajectoryCount > trajectories.maxTrajectories) {
        LogError("Frame's trajectory count %u exceeds its capacity of %u trajectories", trajectories.trajectoryCount,
                 trajectories.maxTrajectories);
        return false;
    }
    if (trajectories.trajectories.size() != trajectories.trajectoryCount) {
        LogError("Frame holds %zu trajectories, its trajectory count says %u", trajectories.trajectories.size(),
                 trajectories.trajectoryCount);
        return false;
    }

    // The block starts where the stored record ends, at byte 256 in the example above, with no
    // padding between them.
    uint8_t* block = frameHeaderBuffer + baseFrameHeaderSize;
    Put<uint32_t>(block + offsetof(KsfTrajectoryBlockHeader, maxTrajectories), trajectories.maxTrajectories);
    Put<uint32_t>(block + offsetof(KsfTrajectoryBlockHeader, maxTrajectoryPoints), trajectories.maxTrajectoryPoints);
    Put<uint32_t>(block + offsetof(KsfTrajectoryBlockHeader, trajectoryCount), trajectories.trajectoryCount);
    // Taken from this frame's own capacity, the one just written to the block's header, so that
    // the two agree.
    const uint64_t entrySize = KsfTrajectoryEntrySize(trajectories.maxTrajectoryPoints);
    uint8_t* entry = block + sizeof(KsfTrajectoryBlockHeader);
    for (size_t i = 0; i < trajectories.trajectories.size(); ++i) {
        const Trajectory& t = trajectories.trajectories[i];
        // The same pair of checks for the points: too many of them would run into the next entry,
        // or past the block from the last one.
        if (t.pointCount > trajectories.maxTrajectoryPoints) {
            LogError("Frame's trajectory %zu has %u points, more than the capacity of %u points", i, t.pointCount,
                     trajectories.maxTrajectoryPoints);
            return false;
        }
        if (t.points.size() != t.pointCount) {
            LogError("Frame's trajectory %zu holds %zu points, its point count says %u", i, t.points.size(),
                     t.pointCount);
            return false;
        }
        Put<uint16_t>(entry + offsetof(KsfTrajectoryEntryHeader, roiNr), t.roiNr);
        Put<uint32_t>(entry + offsetof(KsfTrajectoryEntryHeader, particleId), t.particleId);
        Put<uint32_t>(entry + offsetof(KsfTrajectoryEntryHeader, lifetime), t.lifetime);
        Put<uint32_t>(entry + offsetof(KsfTrajectoryEntryHeader, pointCount), t.pointCount);
        // Points follow the entry's header one after another; with 3 points in a capacity of 5,
        // the last two slots stay zero.
        uint8_t* point = entry + sizeof(KsfTrajectoryEntryHeader);
        for (const TrajectoryPoint& p : t.points) {
            Put<uint8_t>(point + offsetof(KsfTrajectoryPoint, valid), p.valid);
            Put<uint16_t>(point + offsetof(KsfTrajectoryPoint, x), p.x);
            Put<uint16_t>(point + offsetof(KsfTrajectoryPoint, y), p.y);
            point += sizeof(KsfTrajectoryPoint);
        }
        // Steps by the full capacity whatever pointCount says, so trajectory i starts i *
        // entrySize bytes after the first and can be found without reading those before it.
        entry += entrySize;
    }
    return true;
}

} // namespace vela
