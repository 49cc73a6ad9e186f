#pragma once

// On-disk records of KSF recordings. Every number is little-endian and the
// records are packed; the converter targets x86-64 only, so the records are
// read and written by copying bytes into these structures, without swapping.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "frame/Region.h"

namespace vela {

// Format versions at which fields start to count. A field is read only when
// `version` >= its threshold; below it the bytes may hold anything.
struct KsfVersion {
    static constexpr uint16_t Timing = 1;       // readoutTime, expTime, exposureResolution, bitDepth, region
    static constexpr uint16_t FrameTimes = 2;   // 32-bit begin/end-of-frame time stamps
    static constexpr uint16_t FrameLayout = 3;  // roiCount, colorMask, flags, frameDataSize, embedded metadata
    static constexpr uint16_t Time64 = 4;       // high halves of the time stamps
    static constexpr uint16_t Trajectories = 5; // frameFlags, trajectory blocks
    static constexpr uint16_t ImageFormat = 6;  // imageFormat
    static constexpr uint16_t WhiteBalance = 7; // colorWbScale*
    static constexpr uint16_t Alignment = 8;    // alignment (with KsfFlagAlignment)
    static constexpr uint16_t Compression = 9;  // imageCompression
    static constexpr uint16_t Latest = 9;
};

constexpr uint8_t kKsfSignature[4] = {'K', 'S', 'F', 0};

// `KsfHeader::flags`
constexpr uint8_t kKsfFlagMetadata = 0x01;  // frame data carries the driver's embedded metadata
constexpr uint8_t kKsfFlagAlignment = 0x04; // blocks are padded to `alignment` (version 8 on)

// `KsfFrameHeader::frameFlags`
constexpr uint8_t kKsfFrameFlagTrajectories = 0x01; // the record ends with a trajectory block

#pragma pack(push, 1)

struct KsfHeader {
    uint8_t signature[4];
    uint16_t version; // major in the high byte, minor in the low byte
    uint16_t bitDepth;
    uint32_t frameCount;
    Region region;
    uint32_t frameHeaderSize; // every frame header record, trajectory block included
    uint32_t exposureResolution; // unit of expTime in microseconds
    uint8_t colorMask;
    uint8_t flags;
    uint32_t frameDataSize;
    uint8_t imageFormat;
    uint16_t alignment;
    uint8_t imageCompression;
    uint8_t reserved[6];
};

// The fields in use of a frame header record. Older versions write shorter
// records; the record's length is the file header's `frameHeaderSize`.
struct KsfFrameHeader {
    uint32_t frameNr; // 0 marks an invalid frame
    uint32_t readoutTime;
    uint32_t expTime;
    uint32_t bofTimeLow;
    uint32_t eofTimeLow;
    uint16_t roiCount;
    uint32_t bofTimeHigh;
    uint32_t eofTimeHigh;
    uint8_t frameFlags;
    uint8_t reserved[3];
    uint32_t trajectoryBlockSize;
    uint32_t extMdSize;
    float colorWbScaleRed;
    float colorWbScaleGreen;
    float colorWbScaleBlue;
};

// Start of the trajectory block, which fills the last `trajectoryBlockSize`
// bytes of the record.
struct KsfTrajectoryBlockHeader {
    uint32_t maxTrajectories;
    uint32_t maxTrajectoryPoints;
    uint32_t trajectoryCount;
};

// One trajectory entry starts with this and continues with
// `maxTrajectoryPoints` points.
struct KsfTrajectoryEntryHeader {
    uint16_t roiNr;
    uint32_t particleId;
    uint32_t lifetime;
    uint32_t pointCount;
};

struct KsfTrajectoryPoint {
    uint8_t valid;
    uint16_t x;
    uint16_t y;
};

#pragma pack(pop)

constexpr size_t kKsfHeaderSize = 48;
constexpr size_t kKsfFrameHeaderSize = 54;
// A record shorter than this carries no extended-metadata size.
constexpr size_t kKsfFrameHeaderExtMdEnd = 42;

static_assert(sizeof(KsfHeader) == kKsfHeaderSize);
static_assert(offsetof(KsfHeader, signature) == 0);
static_assert(offsetof(KsfHeader, version) == 4);
static_assert(offsetof(KsfHeader, bitDepth) == 6);
static_assert(offsetof(KsfHeader, frameCount) == 8);
static_assert(offsetof(KsfHeader, region) == 12);
static_assert(offsetof(KsfHeader, frameHeaderSize) == 24);
static_assert(offsetof(KsfHeader, exposureResolution) == 28);
static_assert(offsetof(KsfHeader, colorMask) == 32);
static_assert(offsetof(KsfHeader, flags) == 33);
static_assert(offsetof(KsfHeader, frameDataSize) == 34);
static_assert(offsetof(KsfHeader, imageFormat) == 38);
static_assert(offsetof(KsfHeader, alignment) == 39);
static_assert(offsetof(KsfHeader, imageCompression) == 41);
static_assert(offsetof(KsfHeader, reserved) == 42);

static_assert(sizeof(KsfFrameHeader) == kKsfFrameHeaderSize);
static_assert(offsetof(KsfFrameHeader, frameNr) == 0);
static_assert(offsetof(KsfFrameHeader, readoutTime) == 4);
static_assert(offsetof(KsfFrameHeader, expTime) == 8);
static_assert(offsetof(KsfFrameHeader, bofTimeLow) == 12);
static_assert(offsetof(KsfFrameHeader, eofTimeLow) == 16);
static_assert(offsetof(KsfFrameHeader, roiCount) == 20);
static_assert(offsetof(KsfFrameHeader, bofTimeHigh) == 22);
static_assert(offsetof(KsfFrameHeader, eofTimeHigh) == 26);
static_assert(offsetof(KsfFrameHeader, frameFlags) == 30);
static_assert(offsetof(KsfFrameHeader, trajectoryBlockSize) == 34);
static_assert(offsetof(KsfFrameHeader, extMdSize) == 38);
static_assert(offsetof(KsfFrameHeader, colorWbScaleRed) == 42);
static_assert(offsetof(KsfFrameHeader, colorWbScaleGreen) == 46);
static_assert(offsetof(KsfFrameHeader, colorWbScaleBlue) == 50);
static_assert(offsetof(KsfFrameHeader, extMdSize) + sizeof(uint32_t) == kKsfFrameHeaderExtMdEnd);

static_assert(sizeof(KsfTrajectoryBlockHeader) == 12);
static_assert(sizeof(KsfTrajectoryEntryHeader) == 14);
static_assert(offsetof(KsfTrajectoryEntryHeader, particleId) == 2);
static_assert(offsetof(KsfTrajectoryEntryHeader, lifetime) == 6);
static_assert(offsetof(KsfTrajectoryEntryHeader, pointCount) == 10);
static_assert(sizeof(KsfTrajectoryPoint) == 5);
static_assert(offsetof(KsfTrajectoryPoint, x) == 1);
static_assert(offsetof(KsfTrajectoryPoint, y) == 3);

// Bytes of one trajectory entry for a block with the given point capacity
// (64-bit: the capacity comes from the file).
constexpr uint64_t KsfTrajectoryEntrySize(uint32_t maxTrajectoryPoints)
{
    return sizeof(KsfTrajectoryEntryHeader) + uint64_t(sizeof(KsfTrajectoryPoint)) * maxTrajectoryPoints;
}

// Bytes of a whole trajectory block with room for `maxTrajectories` entries.
constexpr uint64_t KsfTrajectoryBlockSize(uint32_t maxTrajectories, uint32_t maxTrajectoryPoints)
{
    return sizeof(KsfTrajectoryBlockHeader) + uint64_t(maxTrajectories) * KsfTrajectoryEntrySize(maxTrajectoryPoints);
}

inline bool KsfSignatureMatches(const KsfHeader& header)
{
    return std::memcmp(header.signature, kKsfSignature, sizeof(kKsfSignature)) == 0;
}

// Bytes of frame data in every stored frame. Files before version 3 did not
// store the size: their frames are 16-bit pixels of the whole binned region.
// The product may exceed 32 bits, and a malformed region may even make it
// negative, which wraps to a size no file can hold.
inline uint64_t KsfFrameDataSize(const KsfHeader& header)
{
    const Region region = header.region; // a copy: the packed member may be misaligned
    if (region.xBin == 0 || region.yBin == 0)
        return 0;
    if (header.version < KsfVersion::FrameLayout)
        return uint64_t(int64_t(BinnedWidth(region)) * int64_t(BinnedHeight(region)) * 2);
    return header.frameDataSize;
}

inline bool KsfPaddingInForce(const KsfHeader& header)
{
    return header.version >= KsfVersion::Alignment && (header.flags & kKsfFlagAlignment) != 0 &&
           header.alignment > 1;
}

// `length` as it occupies the file: rounded up to the alignment by clearing
// the low bits when padding is in force, unchanged otherwise. The alignment
// is meant to be a power of two; for any other value the mask still never
// gives less than `length`, so blocks cannot overlap. False when the result
// does not fit 64 bits.
inline bool KsfPaddedLength(const KsfHeader& header, uint64_t length, uint64_t& padded)
{
    if (!KsfPaddingInForce(header)) {
        padded = length;
        return true;
    }
    const uint64_t mask = uint64_t(header.alignment) - 1;
    if (length > std::numeric_limits<uint64_t>::max() - mask)
        return false;
    padded = (length + mask) & ~mask;
    return true;
}

// The fields of a stored record of `recordSize` bytes; fields that lie beyond
// the record read as 0.
inline KsfFrameHeader KsfReadFrameHeader(const void* record, uint64_t recordSize)
{
    KsfFrameHeader fields{};
    const size_t n = recordSize < sizeof(fields) ? size_t(recordSize) : sizeof(fields);
    if (record && n != 0)
        std::memcpy(&fields, record, n);
    return fields;
}

} // namespace vela
