// Embedded-metadata entries of the camera driver stand-in: frame descriptors,
// decoding of the driver's frame layout, extended metadata and recomposition.
//
// The buffers come from files and cameras and are never trusted: all reads go
// through ByteCursor, so the decoder touches no byte outside [data, data +
// size) whatever the buffer holds, and every failure names the value at fault.
#include "ByteCursor.h"
#include "DriverErrors.h"
#include "orvix_driver.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifdef ORVIX_HOLDS_FIRST_DECODE
#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <thread>
#endif

using namespace orvix;

#ifndef ORVIX_WITHOUT_METADATA

namespace {

constexpr uint64_t kFrameHeaderSize = sizeof(MdFrameHeader);
constexpr uint64_t kRoiHeaderSize = sizeof(MdFrameRoiHeader);
constexpr uint8_t kSignature[4] = {'O', 'X', 'M', 'D'};
constexpr uint8_t kMinVersion = 1;
constexpr uint8_t kMaxVersion = 3;

// The driver's extended-metadata tags. Items point at these entries, so they
// live as long as the library stays loaded.
constexpr MdExtTagInfo kTagTable[] = {
    {OX_MD_EXT_TAG_PARTICLE_M0, OX_MD_EXT_TYPE_UINT32, 4, "Particle M0"},
    {OX_MD_EXT_TAG_PARTICLE_M2, OX_MD_EXT_TYPE_UINT32, 4, "Particle M2"},
};

constexpr bool TagsFitTheMap()
{
    for (const MdExtTagInfo& info : kTagTable)
        if (info.tag >= OX_MD_EXT_MAX_TAGS)
            return false;
    return true;
}
static_assert(TagsFitTheMap(), "every tag number must index the collection's map");

const MdExtTagInfo* FindTag(uint8_t tag)
{
    for (const MdExtTagInfo& info : kTagTable)
        if (info.tag == tag)
            return &info;
    return nullptr;
}

__attribute__((format(printf, 2, 3))) int16_t FailF(ErrorCode code, const char* format, ...)
{
    char text[OX_ERROR_MESSAGE_LENGTH + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return Fail(code, text);
}

using ULL = unsigned long long;

// How one pixel of an image format is stored uncompressed.
struct PixelLayout {
    uint32_t samples = 0;
    uint32_t bytesPerSample = 0;
};

bool PixelLayoutFor(uint8_t imageFormat, PixelLayout& layout)
{
    switch (imageFormat) {
    case 0: // Mono16
    case 1: // Bayer16
        layout = {1, 2};
        return true;
    case 2: // Mono8
    case 3: // Bayer8
        layout = {1, 1};
        return true;
    case 6: layout = {3, 1}; return true;  // Rgb24
    case 7: layout = {3, 2}; return true;  // Rgb48
    case 9:                                // Mono32
    case 10: layout = {1, 4}; return true; // Bayer32
    case 11: layout = {3, 4}; return true; // Rgb96
    default: return false;                 // 4, 5, 8 and anything above 11
    }
}

// Version 1 headers have no format bytes: their frames are always plain Mono16.
uint8_t ImageFormatOf(const MdFrameHeader* header) { return header->version >= 2 ? header->imageFormat : 0; }
uint8_t CompressionOf(const MdFrameHeader* header) { return header->version >= 2 ? header->imageCompression : 0; }

struct Region {
    uint16_t x1, x2, xBin, y1, y2, yBin;
};

Region ReadRegion(const uint8_t* p)
{
    return {LoadU16(p), LoadU16(p + 2), LoadU16(p + 4), LoadU16(p + 6), LoadU16(p + 8), LoadU16(p + 10)};
}

uint64_t BinnedWidth(const Region& r) { return (uint64_t(r.x2) - r.x1 + 1) / r.xBin; }
uint64_t BinnedHeight(const Region& r) { return (uint64_t(r.y2) - r.y1 + 1) / r.yBin; }

// Bytes of pixel data one ROI carries. All factors are below 2^16 (size), 12
// (bytes per pixel) or 255 (bits), so the 64-bit products cannot overflow.
uint64_t PixelDataSize(const Region& r, const PixelLayout& layout, uint8_t compression)
{
    const uint64_t samples = BinnedWidth(r) * BinnedHeight(r) * layout.samples;
    if (compression == 0)
        return samples * layout.bytesPerSample;
    return (samples * compression + 7) / 8;
}

void ClearDecoded(MdFrame* frame, uint32_t filledRois)
{
    frame->header = nullptr;
    frame->extMdData = nullptr;
    frame->extMdSize = 0;
    frame->impliedRoi = OxRegion{};
    frame->roiCount = 0;
    for (uint32_t i = 0; i < filledRois; ++i)
        frame->roiArray[i] = MdFrameRoi{};
}

// The header checks shared by decoding and by sizing a descriptor from a
// buffer. On success `header` points at the checked 48 bytes.
int16_t CheckFrameHeader(ByteCursor& cursor, const MdFrameHeader*& header)
{
    const uint8_t* bytes = cursor.Take(kFrameHeaderSize);
    if (!bytes)
        return FailF(kTruncated, "Frame header needs %llu bytes, buffer has %llu", ULL(kFrameHeaderSize),
                     ULL(cursor.Remaining()));
    if (std::memcmp(bytes, kSignature, sizeof(kSignature)) != 0)
        return FailF(kBadSignature, "Bad metadata signature %02X %02X %02X %02X, expected 4F 58 4D 44 ('OXMD')",
                     bytes[0], bytes[1], bytes[2], bytes[3]);
    const uint8_t version = bytes[offsetof(MdFrameHeader, version)];
    if (version < kMinVersion || version > kMaxVersion)
        return FailF(kBadVersion, "Unsupported metadata version %u, supported are %u to %u", version, kMinVersion,
                     kMaxVersion);
    header = reinterpret_cast<const MdFrameHeader*>(bytes);
    return 1;
}

int16_t CreateDescriptor(MdFrame** frame, uint16_t roiCapacity, const char* entry)
{
    // One block: the descriptor followed by its ROI array, released with one free.
    const uint64_t bytes = sizeof(MdFrame) + uint64_t(roiCapacity) * sizeof(MdFrameRoi);
    auto* made = static_cast<MdFrame*>(std::calloc(1, bytes));
    if (!made)
        return FailF(kOutOfMemory, "%s: cannot allocate %llu bytes for %u ROIs", entry, ULL(bytes), roiCapacity);
    made->roiArray = roiCapacity ? reinterpret_cast<MdFrameRoi*>(made + 1) : nullptr;
    made->roiCapacity = roiCapacity;
    *frame = made;
    return Succeed();
}

} // namespace

OX_EXPORT int16_t ox_md_create_frame_struct_cont(MdFrame** frame, uint16_t roiCapacity)
{
    if (!frame)
        return Fail(kInvalidArgument, "ox_md_create_frame_struct_cont: descriptor address is null");
    return CreateDescriptor(frame, roiCapacity, "ox_md_create_frame_struct_cont");
}

OX_EXPORT int16_t ox_md_create_frame_struct(MdFrame** frame, void* data, uint32_t size)
{
    if (!frame)
        return Fail(kInvalidArgument, "ox_md_create_frame_struct: descriptor address is null");
    if (!data)
        return Fail(kInvalidArgument, "ox_md_create_frame_struct: data pointer is null");
    ByteCursor cursor(static_cast<uint8_t*>(data), size);
    const MdFrameHeader* header = nullptr;
    if (!CheckFrameHeader(cursor, header))
        return 0;
    const uint16_t roiCount = LoadU16(reinterpret_cast<const uint8_t*>(header) + offsetof(MdFrameHeader, roiCount));
    return CreateDescriptor(frame, roiCount, "ox_md_create_frame_struct");
}

OX_EXPORT int16_t ox_md_release_frame_struct(MdFrame* frame)
{
    if (!frame)
        return Fail(kInvalidArgument, "ox_md_release_frame_struct: descriptor pointer is null");
    // A descriptor of ours carries its ROI array right behind itself. One that
    // does not was made elsewhere or overwritten, and must not reach free().
    const MdFrameRoi* expected = frame->roiCapacity ? reinterpret_cast<MdFrameRoi*>(frame + 1) : nullptr;
    if (frame->roiArray != expected)
        return Fail(kInvalidArgument, "ox_md_release_frame_struct: descriptor was not made by this driver");
    std::free(frame);
    return Succeed();
}

#ifdef ORVIX_HOLDS_FIRST_DECODE
// A build for the stop tests: the first decode waits, as inside a slow
// camera library, until the test lets it go. It announces itself with a
// file "held" beside the library and returns once "release" appears there,
// so the test knows where the converter is without guessing at times.
namespace {

void HoldUntilReleased()
{
    static std::atomic<bool> held{false};
    if (held.exchange(true))
        return;
    Dl_info self{};
    if (!dladdr(reinterpret_cast<void*>(&HoldUntilReleased), &self) || !self.dli_fname)
        return;
    const std::filesystem::path folder = std::filesystem::path(self.dli_fname).parent_path();
    std::ofstream(folder / "held").put('\n');
    while (!std::filesystem::exists(folder / "release"))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace
#endif

OX_EXPORT int16_t ox_md_frame_decode(MdFrame* frame, void* data, uint32_t size)
{
#ifdef ORVIX_HOLDS_FIRST_DECODE
    HoldUntilReleased();
#endif
    if (!frame)
        return Fail(kInvalidArgument, "ox_md_frame_decode: descriptor pointer is null");
    if (frame->roiCapacity && !frame->roiArray)
        return FailF(kInvalidArgument, "ox_md_frame_decode: descriptor has capacity %u but no ROI array",
                     frame->roiCapacity);
    // Nothing of an earlier decode may survive a failed one.
    ClearDecoded(frame, frame->roiCount < frame->roiCapacity ? frame->roiCount : frame->roiCapacity);
    if (!data)
        return Fail(kInvalidArgument, "ox_md_frame_decode: data pointer is null");

    ByteCursor cursor(static_cast<uint8_t*>(data), size);
    const MdFrameHeader* header = nullptr;
    if (!CheckFrameHeader(cursor, header))
        return 0;
    const auto* headerBytes = reinterpret_cast<const uint8_t*>(header);
    const uint16_t roiCount = LoadU16(headerBytes + offsetof(MdFrameHeader, roiCount));
    if (roiCount > frame->roiCapacity)
        return FailF(kTooManyRois, "ROI count %u exceeds the descriptor's capacity %u", roiCount, frame->roiCapacity);

    const uint8_t imageFormat = ImageFormatOf(header);
    const uint8_t compression = CompressionOf(header);
    PixelLayout layout;
    if (!PixelLayoutFor(imageFormat, layout))
        return FailF(kUnsupportedFormat, "Unsupported image format %u in metadata version %u", imageFormat,
                     header->version);

    const uint16_t frameExtSize = LoadU16(headerBytes + offsetof(MdFrameHeader, extMdSize));
    const uint64_t frameExtOffset = cursor.Offset();
    uint8_t* frameExt = cursor.Take(frameExtSize);
    if (!frameExt)
        return FailF(kTruncated, "Frame extended metadata needs %u bytes at offset %llu, buffer has %llu left",
                     frameExtSize, ULL(frameExtOffset), ULL(cursor.Remaining()));

    Region first{};
    OxRegion implied{};
    for (uint32_t i = 0; i < roiCount; ++i) {
        MdFrameRoi& roi = frame->roiArray[i];
        const uint64_t headerOffset = cursor.Offset();
        uint8_t* roiHeader = cursor.Take(kRoiHeaderSize);
        if (!roiHeader) {
            ClearDecoded(frame, i);
            return FailF(kTruncated, "ROI %u of %u: header needs %llu bytes at offset %llu, buffer has %llu left", i,
                         roiCount, ULL(kRoiHeaderSize), ULL(headerOffset), ULL(cursor.Remaining()));
        }
        const uint16_t roiNr = LoadU16(roiHeader + offsetof(MdFrameRoiHeader, roiNr));
        const Region r = ReadRegion(roiHeader + offsetof(MdFrameRoiHeader, roi));
        const uint8_t flags = roiHeader[offsetof(MdFrameRoiHeader, flags)];
        const uint16_t extSize = LoadU16(roiHeader + offsetof(MdFrameRoiHeader, extMdSize));

        const char* malformed = nullptr;
        char detail[96] = "";
        if (r.x2 < r.x1) {
            malformed = "x2 below x1";
            std::snprintf(detail, sizeof(detail), "x1 %u, x2 %u", r.x1, r.x2);
        } else if (r.y2 < r.y1) {
            malformed = "y2 below y1";
            std::snprintf(detail, sizeof(detail), "y1 %u, y2 %u", r.y1, r.y2);
        } else if (r.xBin == 0 || r.yBin == 0) {
            malformed = "zero binning";
            std::snprintf(detail, sizeof(detail), "xBin %u, yBin %u", r.xBin, r.yBin);
        } else if (i > 0 && (r.xBin != first.xBin || r.yBin != first.yBin)) {
            malformed = "binning differs from the first ROI";
            std::snprintf(detail, sizeof(detail), "%ux%u, first ROI %ux%u", r.xBin, r.yBin, first.xBin, first.yBin);
        }
        if (malformed) {
            ClearDecoded(frame, i);
            return FailF(kBadRegion, "ROI %u (roiNr %u) has a malformed region, %s: %s", i, roiNr, malformed, detail);
        }

        const uint64_t extOffset = cursor.Offset();
        uint8_t* ext = cursor.Take(extSize);
        if (!ext) {
            ClearDecoded(frame, i);
            return FailF(kTruncated,
                         "ROI %u (roiNr %u): extended metadata needs %u bytes at offset %llu, buffer has %llu left", i,
                         roiNr, extSize, ULL(extOffset), ULL(cursor.Remaining()));
        }

        uint8_t* pixels = nullptr;
        uint64_t dataSize = 0;
        if (!(flags & OX_MD_ROI_FLAG_HEADER_ONLY)) {
            dataSize = PixelDataSize(r, layout, compression);
            const uint64_t dataOffset = cursor.Offset();
            pixels = cursor.Take(dataSize);
            if (!pixels) {
                ClearDecoded(frame, i);
                return FailF(kTruncated,
                             "ROI %u (roiNr %u): pixel data needs %llu bytes at offset %llu, buffer has %llu left", i,
                             roiNr, ULL(dataSize), ULL(dataOffset), ULL(cursor.Remaining()));
            }
            if (dataSize == 0)
                pixels = nullptr; // a region narrower than its binning holds no pixel
        }

        roi.header = reinterpret_cast<MdFrameRoiHeader*>(roiHeader);
        roi.data = pixels;
        roi.dataSize = static_cast<uint32_t>(dataSize); // at most `size`, a 32-bit value
        roi.extMdData = extSize ? ext : nullptr;
        roi.extMdSize = extSize;

        if (i == 0) {
            first = r;
            implied = {r.x1, r.x2, r.xBin, r.y1, r.y2, r.yBin};
        } else {
            implied.x1 = r.x1 < implied.x1 ? r.x1 : implied.x1;
            implied.y1 = r.y1 < implied.y1 ? r.y1 : implied.y1;
            implied.x2 = r.x2 > implied.x2 ? r.x2 : implied.x2;
            implied.y2 = r.y2 > implied.y2 ? r.y2 : implied.y2;
        }
    }

    frame->header = const_cast<MdFrameHeader*>(header);
    frame->extMdData = frameExtSize ? frameExt : nullptr;
    frame->extMdSize = frameExtSize;
    frame->impliedRoi = implied;
    frame->roiCount = roiCount;
    return Succeed();
}

// A repeated tag appears twice in the list, in order; the map keeps the later
// item, as a camera that repeats a value means the newer one. On failure the
// collection is left zeroed, never half filled.
OX_EXPORT int16_t ox_md_read_extended(MdExtCollection* collection, void* extMd, uint32_t size)
{
    if (!collection)
        return Fail(kInvalidArgument, "ox_md_read_extended: collection pointer is null");
    std::memset(collection, 0, sizeof(*collection));
    if (!extMd) {
        if (size == 0)
            return Succeed(); // nothing to read
        return FailF(kInvalidArgument, "ox_md_read_extended: data pointer is null for a block of %u bytes", size);
    }

    ByteCursor cursor(static_cast<uint8_t*>(extMd), size);
    while (cursor.Remaining() > 0) {
        const uint64_t offset = cursor.Offset();
        const uint8_t tag = *cursor.Take(1);
        const MdExtTagInfo* info = FindTag(tag);
        if (!info) {
            std::memset(collection, 0, sizeof(*collection));
            return FailF(kUnknownTag, "Unknown extended metadata tag %u at offset %llu of a %u-byte block", tag,
                         ULL(offset), size);
        }
        uint8_t* value = cursor.Take(info->size);
        if (!value) {
            const ULL left = ULL(cursor.Remaining());
            std::memset(collection, 0, sizeof(*collection));
            return FailF(kTruncated,
                         "Extended metadata item tag %u (%s) at offset %llu needs %u value bytes, block has %llu left",
                         tag, info->name, ULL(offset), info->size, left);
        }
        if (collection->count >= OX_MD_EXT_MAX_TAGS) {
            std::memset(collection, 0, sizeof(*collection));
            return FailF(kTooManyItems, "Extended metadata holds more than %u items (item at offset %llu)",
                         unsigned(OX_MD_EXT_MAX_TAGS), ULL(offset));
        }
        MdExtItem& item = collection->list[collection->count++];
        item.tagInfo = info;
        item.value = value;
        collection->map[info->tag] = &item;
    }
    return Succeed();
}

#ifndef ORVIX_WITHOUT_RECOMPOSE
// Test builds can leave out this one metadata entry, which the converter
// never calls: metadata support must still be off without it.

// Copies the decoded ROIs into a frame-sized 16-bit buffer. Samples that no
// ROI covers are left as the caller set them (the caller picks the
// background); overlapping ROIs are written in index order, so the later ROI
// wins. Everything is checked before the first byte is written.
OX_EXPORT int16_t ox_md_frame_recompose(void* destination, uint16_t offsetX, uint16_t offsetY, uint16_t width,
                                        uint16_t height, MdFrame* frame)
{
    if (!destination)
        return Fail(kInvalidArgument, "ox_md_frame_recompose: destination pointer is null");
    if (!frame)
        return Fail(kInvalidArgument, "ox_md_frame_recompose: descriptor pointer is null");
    if (!frame->header)
        return Fail(kInvalidArgument, "ox_md_frame_recompose: descriptor holds no decoded frame");
    if (frame->roiCount > frame->roiCapacity || (frame->roiCount && !frame->roiArray))
        return FailF(kInvalidArgument, "ox_md_frame_recompose: descriptor reports %u ROIs with capacity %u",
                     frame->roiCount, frame->roiCapacity);

    const uint8_t imageFormat = ImageFormatOf(frame->header);
    const uint8_t compression = CompressionOf(frame->header);
    if (compression != 0)
        return FailF(kUnsupportedFormat, "Cannot recompose packed pixel data (compression %u), only uncompressed",
                     compression);
    if (imageFormat != 0 && imageFormat != 1)
        return FailF(kUnsupportedFormat,
                     "Cannot recompose image format %u, only 16-bit single-sample formats (0 Mono16, 1 Bayer16)",
                     imageFormat);

    for (uint32_t i = 0; i < frame->roiCount; ++i) {
        const MdFrameRoi& roi = frame->roiArray[i];
        if (!roi.header)
            return FailF(kInvalidArgument, "ox_md_frame_recompose: ROI %u has no header", i);
        if (roi.header->flags & OX_MD_ROI_FLAG_HEADER_ONLY)
            continue;
        const Region r = ReadRegion(reinterpret_cast<const uint8_t*>(roi.header) + offsetof(MdFrameRoiHeader, roi));
        if (r.x2 < r.x1 || r.y2 < r.y1 || r.xBin == 0 || r.yBin == 0)
            return FailF(kBadRegion, "ox_md_frame_recompose: ROI %u has a malformed region", i);
        const uint64_t needed = BinnedWidth(r) * BinnedHeight(r) * 2;
        if (needed > roi.dataSize || (needed && !roi.data))
            return FailF(kTruncated, "ox_md_frame_recompose: ROI %u needs %llu bytes of pixel data, has %u", i,
                         ULL(needed), roi.dataSize);
    }

    auto* target = static_cast<uint8_t*>(destination);
    for (uint32_t i = 0; i < frame->roiCount; ++i) {
        const MdFrameRoi& roi = frame->roiArray[i];
        if (roi.header->flags & OX_MD_ROI_FLAG_HEADER_ONLY)
            continue;
        const Region r = ReadRegion(reinterpret_cast<const uint8_t*>(roi.header) + offsetof(MdFrameRoiHeader, roi));
        const int64_t roiWidth = int64_t(BinnedWidth(r));
        const int64_t roiHeight = int64_t(BinnedHeight(r));
        // The ROI's top-left corner in destination coordinates; negative or
        // past the end where the ROI sticks out, which the clipping handles.
        const int64_t left = int64_t(r.x1 / r.xBin) - offsetX;
        const int64_t top = int64_t(r.y1 / r.yBin) - offsetY;
        const int64_t firstColumn = left < 0 ? -left : 0;
        const int64_t endColumn = roiWidth < int64_t(width) - left ? roiWidth : int64_t(width) - left;
        const int64_t firstRow = top < 0 ? -top : 0;
        const int64_t endRow = roiHeight < int64_t(height) - top ? roiHeight : int64_t(height) - top;
        if (firstColumn >= endColumn || firstRow >= endRow)
            continue;
        const auto* source = static_cast<const uint8_t*>(roi.data);
        const uint64_t rowBytes = uint64_t(endColumn - firstColumn) * 2;
        for (int64_t row = firstRow; row < endRow; ++row) {
            const uint64_t from = (uint64_t(row) * roiWidth + firstColumn) * 2;
            const uint64_t to = (uint64_t(top + row) * width + uint64_t(left + firstColumn)) * 2;
            std::memcpy(target + to, source + from, rowBytes);
        }
    }
    return Succeed();
}
#endif

#endif
