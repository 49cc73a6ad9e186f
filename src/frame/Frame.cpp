/*
 * Holds the bytes of one frame and builds bitmaps that point into them, so no pixels are copied
 * per ROI. The constructor prepares the buffer, the driver's descriptor and a fixed number of ROI
 * slots; SetSourceData then names the source and CopyData takes it. A frame without embedded
 * metadata gets its single bitmap at that moment through MarkValid, while one with metadata waits
 * for Decode. Both paths check that the pixels fit before PlaceRoi fills a slot. Invalidate
 * empties the slots again and makes a metadata frame due for decoding.
 */
#include "frame/Frame.h"

#include "common/Exception.h"
#include "common/Log.h"
#include "runtime/OrvixRuntimeLoader.h"

#include <cassert>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

namespace vela {

namespace {

// The driver's table when it is bound with its metadata entries, else null.
const OrvixSymbols* MetadataSymbols()
{
    const OrvixRuntimeLoader* loader = OrvixRuntimeLoader::GetInstance();
    if (!loader || !loader->IsLoaded() || !loader->GetSymbols() || !loader->IsMetadataSupported())
        return nullptr;
    return loader->GetSymbols();
}

// Position (3, 2) becomes 3 + 2 * 65536 = 131075. y is widened before the shift because a uint16_t
// would be promoted to signed int, which a y of 32768 or more would overflow.
uint32_t PackPosition(uint16_t x, uint16_t y) { return uint32_t(x) | (uint32_t(y) << 16); }

} // namespace

Frame::Frame(const FrameConfig& config_, bool ownsData_, std::shared_ptr<Allocator> allocator_)
    : config(config_), ownsData(ownsData_), allocator(std::move(allocator_)), needsDecode(config_.hasMetadata)
{
    // An allocator passed in takes precedence; a borrowing frame needs none and may keep a null
    // one.
    if (!allocator && ownsData)
        allocator = CreateAllocator(config.allocatorKind);

    if (ownsData)
        copier = std::make_unique<TaskSet_CopyMemory>(ThreadPool::Instance());

    // A frame of 0 bytes gets no buffer. The size is 64-bit in the configuration, so it is
    // compared with SIZE_MAX before being narrowed for the allocator.
    if (ownsData && config.frameBytes != 0) {
        data = (allocator && config.frameBytes <= SIZE_MAX)
                   ? static_cast<uint8_t*>(allocator->Allocate(static_cast<size_t>(config.frameBytes)))
                   : nullptr;
        if (!data)
            LogError("Failed to allocate frame data");
    }

    // A frame without metadata lists its one region and so gets one slot; with metadata the list
    // is empty and roiCount decides. The slot vectors are never resized later, which is why
    // GetRoiSlotCount can do without the lock.
    const size_t slots = config.rois.empty() ? config.roiCount : config.rois.size();
    roiBitmaps.resize(slots);
    roiRegions.assign(slots, Region{});
    roiPositions.assign(slots, 0);

    if (config.hasMetadata) {
        if (const OrvixSymbols* symbols = MetadataSymbols()) {
            // The driver reports success as 1. On failure the pointer is put back to null, so that
            // CopyData refuses the frame and the destructor releases nothing.
            if (symbols->ox_md_create_frame_struct_cont(&md, config.roiCount) != 1) {
                md = nullptr;
                LogError("Failed to allocate frame metadata structure");
            }
        } else {
            LogError("Failed to allocate frame metadata structure. Loaded ORVIX does not support metadata");
        }
    }
}

Frame::~Frame()
{
    // The copier goes first, before the buffer it writes to is freed. Borrowed data is left alone
    // because it belongs to the caller.
    copier.reset();
    if (ownsData && data && allocator)
        allocator->Free(data);
    if (md) {
        if (const OrvixSymbols* symbols = MetadataSymbols())
            symbols->ox_md_release_frame_struct(md);
    }
}

void Frame::SetSourceData(const uint8_t* source)
{
    // Only the pointer is stored; the bytes are first read in CopyData, so the source must still
    // be there then.
    std::unique_lock<FrameLock> guard(lock);
    sourceData = source;
}

void Frame::SetInfo(const FrameInfo& value)
{
    std::unique_lock<FrameLock> guard(lock);
    info = value;
}

void Frame::SetTrajectoryData(TrajectoryData value)
{
    std::unique_lock<FrameLock> guard(lock);
    trajectoryData = std::move(value);
}

void Frame::Invalidate()
{
    // A frame that is not valid is left untouched, so values set on it beforehand survive; on a
    // valid one the info and trajectories are reset. Values for a new frame therefore belong after
    // CopyData.
    if (!isValid)
        return;
    isValid = false;
    info = FrameInfo();
    trajectoryData = TrajectoryData();
    needsDecode = config.hasMetadata;
    // The descriptor itself is kept for the next decode; only its ROI count is cleared.
    if (md)
        md->roiCount = 0;
    extMetadata.clear();
    // The slots stay and only their bitmaps go. Regions and positions keep their old values, so a
    // null bitmap is what marks a slot as empty.
    for (auto& slot : roiBitmaps)
        slot.reset();
    roiBitmapCount = 0;
}

bool Frame::CopyData()
{
    // Comes before the checks, so a failed copy cannot leave bitmaps of the previous frame in
    // place.
    Invalidate();
    if (!sourceData) {
        LogError("Invalid source data pointer");
        return false;
    }
    if (config.hasMetadata && !md) {
        LogError("Invalid metadata pointer");
        return false;
    }
    if (ownsData) {
        if (!data) {
            LogError("Invalid data pointer");
            return false;
        }
        // The copier reports failure by throwing; it is turned into a false return here, with the
        // frame still invalid.
        try {
            copier->Copy(data, sourceData, config.frameBytes);
        } catch (const Exception& e) {
            LogError("%s", e.what());
            return false;
        }
    } else {
        // The frame only borrows the source; it never writes through `data`.
        data = const_cast<uint8_t*>(sourceData);
    }
    // Runs last because it places a bitmap over `data`, which must be set by then.
    return MarkValid(true);
}

// The compression value doubles as the number of bits per sample. Packed samples run on without
// padding between rows and only the total is rounded up to a byte: 5 x 3 pixels of one 12-bit
// sample take 180 bits, so (180 + 7) / 8 = 23 bytes.
uint64_t Frame::PixelDataSize(uint64_t width, uint64_t height, const BitmapFormat& format)
{
    const uint64_t bits = static_cast<uint64_t>(format.imageCompression);
    if (format.imageCompression == ImageCompression::None)
        return height * LineStride(static_cast<uint32_t>(width), format);
    const uint64_t samples = width * height * SamplesPerPixel(format.pixelType);
    return (samples * bits + 7) / 8;
}

// The caller guarantees that `index` is below the slot count and that `pixels` holds the whole
// region; neither is checked here. The count is only incremented, so callers zero it before
// placing a new set.
bool Frame::PlaceRoi(size_t index, uint8_t* pixels, const Region& roi)
{
    const int32_t width = BinnedWidth(roi);
    const int32_t height = BinnedHeight(roi);
    auto bitmap = std::unique_ptr<Bitmap>(new (std::nothrow) Bitmap());
    if (!bitmap) {
        LogError("Failed to allocate Bitmap wrapper for ROI index %u", static_cast<unsigned>(index));
        return false;
    }
    bitmap->width = static_cast<uint32_t>(width);
    bitmap->height = static_cast<uint32_t>(height);
    bitmap->format = config.format;
    bitmap->stride = LineStride(bitmap->width, bitmap->format);
    bitmap->size = uint64_t(bitmap->height) * bitmap->stride;
    bitmap->AttachData(pixels);

    roiBitmaps[index] = std::move(bitmap);
    roiRegions[index] = roi;
    roiPositions[index] = PackPosition(BinnedX(roi), BinnedY(roi));
    ++roiBitmapCount;
    return true;
}

bool Frame::MarkValid(bool valid)
{
    isValid = valid;
    // With embedded metadata the regions are not known yet; Decode finds them and places the
    // bitmaps.
    if (!valid || config.hasMetadata)
        return true;

    // A bitmap over the frame data must not reach past it: a damaged header
    // can describe a region larger than the stored data.
    const int32_t width = BinnedWidth(config.region);
    const int32_t height = BinnedHeight(config.region);
    // A negative extent is mapped to the largest size, so that the comparison below rejects it
    // instead of working with a wrapped value.
    const uint64_t needed = (width < 0 || height < 0) ? UINT64_MAX : PixelDataSize(width, height, config.format);
    if (needed > config.frameBytes || roiBitmaps.empty()) {
        LogError("Frame data of %" PRIu64 " bytes cannot hold its region [%u,%u,%u,%u,%u,%u] (%d x %d pixels)",
                 config.frameBytes, config.region.x1, config.region.x2, config.region.xBin, config.region.y1,
                 config.region.y2, config.region.yBin, width, height);
        isValid = false;
        return false;
    }

    roiBitmapCount = 0;
    if (!PlaceRoi(0, data, config.region))
        return false;
    return true;
}

// The exclusive lock is held throughout, so of several threads asking at once one decodes and the
// others then find needsDecode false. That test precedes the validity check: a frame without
// metadata returns true even when it is invalid.
bool Frame::Decode()
{
    std::unique_lock<FrameLock> guard(lock);
    if (!needsDecode)
        return true;
    if (!isValid) {
        LogError("Invalid frame");
        return false;
    }
    const OrvixSymbols* symbols = MetadataSymbols();
    if (!symbols) {
        LogError("Unable to decode frame. Loaded ORVIX does not support metadata");
        return false;
    }

    // The placeholder text remains if the driver writes nothing, and the last byte is forced to
    // zero so that the string always ends inside the array.
    const auto driverError = [symbols] {
        char text[OX_ERROR_MESSAGE_LENGTH] = "<unknown>";
        const int16_t code = symbols->ox_error_code();
        symbols->ox_error_message(code, text);
        text[sizeof(text) - 1] = '\0';
        return std::string(text);
    };

    const uint32_t size = static_cast<uint32_t>(config.frameBytes);
    if (symbols->ox_md_frame_decode(md, data, size) != 1) {
        const std::string error = driverError();
        std::string dump;
        // At most 32 bytes are shown; each takes a space and two digits, which with the terminator
        // fills the 4 characters of `hex`.
        const uint64_t shown = config.frameBytes < 32 ? config.frameBytes : 32;
        for (uint64_t i = 0; i < shown; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02X", data[i]);
            dump += hex;
        }
        char address[17];
        std::snprintf(address, sizeof address, "%016" PRIXPTR, reinterpret_cast<uintptr_t>(data));
        // Logged before Invalidate, which resets `info` and with it the frame number.
        LogError("Unable to decode frame %u (%s), addr: 0x%s, data: %s", info.frameNr, error.c_str(), address,
                 dump.c_str());
        Invalidate();
        return false;
    }

    roiBitmapCount = 0;
    // The driver's count is capped at the slot count, which keeps every index given to PlaceRoi in
    // range.
    const size_t roiCount = md->roiCount < roiBitmaps.size() ? md->roiCount : roiBitmaps.size();
    for (size_t i = 0; i < roiCount; ++i) {
        const MdFrameRoi& r = md->roiArray[i];
        const MdFrameRoiHeader& h = *r.header;
        // A header-only ROI has no pixels, so its slot stays null and is not counted; its extended
        // metadata is still read below.
        if (!(h.flags & OX_MD_ROI_FLAG_HEADER_ONLY)) {
            // The bitmap must not reach past the ROI's pixel data.
            const Region roi = h.roi;
            const uint64_t needed = PixelDataSize(BinnedWidth(roi), BinnedHeight(roi), config.format);
            if (r.dataSize < needed) {
                LogError("ROI index %u of frame %u holds %u bytes of pixel data, its region needs %" PRIu64,
                         static_cast<unsigned>(i), info.frameNr, r.dataSize, needed);
                Invalidate();
                return false;
            }
            if (!PlaceRoi(i, static_cast<uint8_t*>(r.data), roi)) {
                Invalidate();
                return false;
            }
        }
        if (r.extMdSize != 0) {
            const uint16_t roiNr = h.roiNr; // a packed field: copied, not referenced
            // The key is the ROI's number, not its slot index, so ROIs with the same number share
            // one entry.
            MdExtCollection& collection = extMetadata[roiNr]; // value-initialised: zero-filled
            if (symbols->ox_md_read_extended(&collection, r.extMdData, r.extMdSize) != 1) {
                const std::string error = driverError();
                LogError("Failed to read ext. metadata for frame nr. %u (%s)", info.frameNr, error.c_str());
                Invalidate();
                return false;
            }
        }
    }
    // Reached only when every ROI succeeded.
    needsDecode = false;
    return true;
}

// For GetData and GetMd the copy is just the pointer; what it points at is no longer covered by
// the lock after the return.
#define VELA_SHARED_GETTER(type, name, member)                                                                         \
    type Frame::name()                                                                                                 \
    {                                                                                                                  \
        std::shared_lock<FrameLock> guard(lock);                                                                       \
        return member;                                                                                                 \
    }

// Each returns a copy made while the shared lock is held.
VELA_SHARED_GETTER(bool, IsValid, isValid)
VELA_SHARED_GETTER(FrameInfo, GetInfo, info)
VELA_SHARED_GETTER(TrajectoryData, GetTrajectoryData, trajectoryData)
VELA_SHARED_GETTER(const uint8_t*, GetData, data)
VELA_SHARED_GETTER(const MdFrame*, GetMd, md)
VELA_SHARED_GETTER(uint64_t, GetRoiBitmapCount, roiBitmapCount)
VELA_SHARED_GETTER(std::vector<Region>, GetRoiRegions, roiRegions)
VELA_SHARED_GETTER(std::vector<uint32_t>, GetRoiPositions, roiPositions)

#undef VELA_SHARED_GETTER

Frame::RoiSlot Frame::GetRoi(size_t index)
{
    // Bitmap, region and position are read under one lock, so they belong to the same state of the
    // frame.
    std::shared_lock<FrameLock> guard(lock);
    RoiSlot slot;
    if (index < roiBitmaps.size()) {
        slot.bitmap = roiBitmaps[index].get();
        slot.region = roiRegions[index];
        slot.position = roiPositions[index];
    }
    return slot;
}

std::vector<const Bitmap*> Frame::GetRoiBitmaps()
{
    std::shared_lock<FrameLock> guard(lock);
    // Null entries are kept, so an index here is also the slot index.
    std::vector<const Bitmap*> result;
    result.reserve(roiBitmaps.size());
    for (const auto& bitmap : roiBitmaps)
        result.push_back(bitmap.get());
    return result;
}

const Frame::ExtMetadataMap& Frame::GetExtMetadata(const std::shared_lock<FrameLock>& held) const
{
    // The assertion checks that the lock is held and is this frame's own; the cast avoids an
    // unused-parameter warning where assertions are compiled out.
    assert(held.owns_lock() && held.mutex() == &lock);
    (void)held;
    return extMetadata;
}

} // namespace vela
