#pragma once

#include "bitmap/Allocator.h"
#include "bitmap/Bitmap.h"
#include "bitmap/TaskSet_CopyMemory.h"
#include "frame/FrameConfig.h"
#include "frame/FrameLock.h"
#include "orvix_driver.h"

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

namespace vela {

// One acquired frame in memory: its configuration, its raw data, the values
// and trajectories that came with it and, once decoded, one Bitmap per ROI
// pointing into the data. Frames are shared through shared pointers and
// guarded by their FrameLock: writers (assembly, Decode) hold it
// exclusively, readers share it.
//
// Data ownership: a frame made with ownsData copies the source into a buffer
// of its own. A frame made without it borrows: `data`, the ROI bitmaps and
// the decoded metadata point into the source buffer, which the frame never
// writes. Whoever makes a borrowing frame keeps that buffer alive and
// unchanged for as long as anything reads the frame's pixels or metadata.
// The converter borrows the KSF reader's frame buffer (valid until the
// reader's next ReadFrame or Close) and is done with each frame before it
// reads the next; the frame processor may still hold its last frame after
// that, but only to compare configurations, never to read pixels.
class Frame {
public:
    // Extended metadata of the ROIs, by ROI number.
    using ExtMetadataMap = std::map<uint16_t, MdExtCollection>;

    // Allocates the data buffer when the frame owns its data, and the
    // driver's descriptor for frames with embedded metadata. Failures are
    // logged and surface later as a failing CopyData.
    Frame(const FrameConfig& config, bool ownsData, std::shared_ptr<Allocator> allocator = {});
    ~Frame();

    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    FrameLock& Lock() { return lock; }

    // These take the exclusive lock themselves.
    void SetSourceData(const uint8_t* source);
    void SetInfo(const FrameInfo& value);
    void SetTrajectoryData(TrajectoryData value);

    // The caller holds the exclusive lock. CopyData takes the data from the
    // source (a parallel copy into the frame's own buffer, or just the
    // pointer) and validates the frame.
    bool CopyData();
    void Invalidate();
    bool MarkValid(bool valid);

    // Finds the ROIs of a frame with embedded metadata through the camera
    // driver; nothing to do (true) for other frames. Takes the exclusive
    // lock itself.
    bool Decode();

    // The getters take the shared lock for their own duration and return
    // copies, so nothing they hand out depends on the lock once it is gone.
    // The configuration is fixed at construction and read without the lock.
    bool IsValid();
    const FrameConfig& GetConfig() const { return config; }
    FrameInfo GetInfo();
    TrajectoryData GetTrajectoryData();
    const uint8_t* GetData();
    const MdFrame* GetMd();
    uint64_t GetRoiBitmapCount();
    std::vector<Region> GetRoiRegions();
    std::vector<uint32_t> GetRoiPositions();

    // One ROI slot: its bitmap (null for an empty slot: a header-only ROI,
    // an undecoded frame or an index past the slots), its sensor region and
    // its binned position (x in the low, y in the high 16 bits). The bitmap
    // belongs to the frame and stays in place until the frame is next
    // assembled, decoded or invalidated, which only its owner does.
    struct RoiSlot {
        const Bitmap* bitmap = nullptr;
        Region region{};
        uint32_t position = 0;
    };
    size_t GetRoiSlotCount() const { return roiBitmaps.size(); } // fixed at construction
    RoiSlot GetRoi(size_t index);
    // The bitmaps of every slot, as GetRoi gives them.
    std::vector<const Bitmap*> GetRoiBitmaps();

    // The decoded items point into the frame's data and into each other, so
    // they cannot be copied out: the caller reads them while it holds the
    // frame's shared lock, and passes that lock as proof.
    const ExtMetadataMap& GetExtMetadata(const std::shared_lock<FrameLock>& held) const;

    // Bytes of pixel data a ROI of `width` x `height` pixels occupies in
    // `format`: the unpacked size, or the packed one for a bit-packed format.
    static uint64_t PixelDataSize(uint64_t width, uint64_t height, const BitmapFormat& format);

private:
    // Makes the ROI bitmap of slot `index` over `pixels`; false (logged) when
    // the wrapper cannot be allocated.
    bool PlaceRoi(size_t index, uint8_t* pixels, const Region& roi);

    FrameConfig config;
    bool ownsData;
    std::shared_ptr<Allocator> allocator;
    FrameLock lock;
    uint8_t* data = nullptr;
    const uint8_t* sourceData = nullptr;
    bool isValid = false;
    FrameInfo info;
    TrajectoryData trajectoryData;
    bool needsDecode;
    MdFrame* md = nullptr;
    ExtMetadataMap extMetadata;
    std::vector<std::unique_ptr<Bitmap>> roiBitmaps;
    std::vector<Region> roiRegions;
    std::vector<uint32_t> roiPositions;
    uint64_t roiBitmapCount = 0;
    std::unique_ptr<TaskSet_CopyMemory> copier;
};

} // namespace vela
