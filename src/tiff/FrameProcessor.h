#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bitmap/Bitmap.h"
#include "bitmap/TaskSet_Decompress.h"
#include "bitmap/TaskSet_FillBitmap.h"
#include "bitmap/TaskSet_FillBitmapValue.h"
#include "frame/Region.h"
#include "orvix_color.h"

namespace vela {

class Frame;
struct ColorSymbols;

// Which per-ROI bitmaps a step works from.
enum class UseBmp : int32_t {
    Raw = 0,          // the frame's own ROI bitmaps
    Decompressed = 1, // unpacked copies of bit-packed ROIs
    Rgb = 2,          // debayered and white-balanced copies
    Rgb8 = 3,         // never filled
};

// Turns the ROI bitmaps of one decoded frame into one frame-sized page:
// unpacks bit-packed ROIs, debayers colour ROIs through the colour helper,
// fills the page with the background and places every ROI at its position.
// Per-ROI buffers and task sets are kept from frame to frame while the
// frame configuration stays the same, so a steady stream of frames
// allocates nothing here.
//
// Slots: every list has one slot per ROI of the frame's descriptor. A slot
// of the frame can be empty (a header-only ROI carries no pixels), so every
// step walks all slots and skips the empty ones.
//
// Used by one thread. Started task sets are waited for before a step
// returns; when a step fails, everything it started is collected first, so
// no job is left running on buffers the caller may free or reuse.
class FrameProcessor {
public:
    FrameProcessor();
    ~FrameProcessor();

    FrameProcessor(const FrameProcessor&) = delete;
    FrameProcessor& operator=(const FrameProcessor&) = delete;

    // Makes `frame` current when it is valid (rebuilding the per-ROI state
    // when its configuration differs from the current frame's); an empty or
    // invalid frame resets the processor.
    void SetFrame(const std::shared_ptr<Frame>& frame);
    void SetupRois(const std::shared_ptr<Frame>& frame);
    void Reset();

    bool HasFrame() const { return frame != nullptr; }
    uint64_t RoiBitmapCount() const { return roiBitmapCount; }
    size_t SlotCount() const { return decompressed.size(); }

    // The bitmaps of one list, slot by slot (null for an empty slot).
    // Throws Exception for a value outside the enumeration.
    std::vector<const Bitmap*> GetBitmaps(UseBmp useBmp) const;

    // The single steps. Each Start* leaves its set running (started bit
    // set) until the matching Wait*.
    void StartDecompress(size_t roi);
    void DebayerAndWhiteBalance(size_t roi, const OzColorContext* colorContext);
    void FillBitmapWithValue(Bitmap& bitmap, double value);
    void StartCopyRoi(size_t roi, UseBmp useBmp, Bitmap& destination, uint16_t originX, uint16_t originY);
    void WaitDecompress();
    // Unpacks the bit-packed ROI `roi` straight into `destination`, a
    // bitmap of the ROI's size (the page, when the ROI is the whole page),
    // and waits for it. Throws Exception when the pair cannot be unpacked.
    void DecompressInto(size_t roi, Bitmap& destination);
    // Debayers and white-balances ROI `roi` (unpacked first when the frame
    // is packed) straight into `destination`, an RGB bitmap of the ROI's
    // size and sample type (the page, when the ROI is the whole page).
    void DebayerInto(size_t roi, const OzColorContext* colorContext, Bitmap& destination);
    void WaitCopies();
    // Whether every ROI of the current frame that has pixels is bit-packed
    // and can be unpacked straight onto the 16-bit mono `page` at its
    // position relative to (originX, originY).
    bool CanDecompressAllInto(const Bitmap& page, uint16_t originX, uint16_t originY) const;
    // Whether the ROIs of the current frame that have pixels tile the page:
    // each fits it, none overlaps another, and together they cover it, so no
    // background shows.
    bool RoisTilePage(const Bitmap& page, uint16_t originX, uint16_t originY) const;
    // Whether two ROIs of list `useBmp` would overlap on the page.
    bool RoisOverlap(UseBmp useBmp, uint16_t originX, uint16_t originY) const;
    // Unpacks those ROIs onto `page`, one after another in ROI order, so a
    // ROI lying over an earlier one wins. The page's background must be
    // filled first. Throws Exception for a frame CanDecompressAllInto
    // refuses.
    void DecompressAllInto(Bitmap& page, uint16_t originX, uint16_t originY);

    // Whole steps over every slot, as the TIFF writer drives them. Each
    // returns with nothing running, also when it throws.
    void DecompressAll();
    void DebayerAll(const OzColorContext* colorContext);
    void CopyAll(UseBmp useBmp, Bitmap& destination, uint16_t originX, uint16_t originY);

    // Fills and copies of bitmaps with a side below this run on the calling
    // thread: 50 up to 10 pool threads, five per thread above.
    static uint64_t ParallelThreshold(const TaskSet& set);

private:
    // The list's bitmap in `roi`, or null.
    const Bitmap* Slot(UseBmp useBmp, size_t roi) const;
    const Bitmap* RawSlot(size_t roi) const;
    // A ROI's place on the page, half-open.
    struct RoiBox {
        uint64_t x1, y1, x2, y2;

        bool Overlaps(const RoiBox& other) const
        {
            return x1 < other.x2 && other.x1 < x2 && y1 < other.y2 && other.y1 < y2;
        }
    };
    // Where `source`, ROI `roi`'s pixels, lies on the page; false for a ROI
    // without pixels.
    bool BoxOf(const Bitmap* source, size_t roi, uint16_t originX, uint16_t originY, RoiBox& box) const;
    // Where ROI `roi` lies on a page whose first pixel is the sensor's
    // (originX, originY).
    struct Offset {
        uint16_t x;
        uint16_t y;
    };
    Offset RoiOffset(size_t roi, uint16_t originX, uint16_t originY) const;

    // Collects every started set of one kind in ROI order and clears the
    // bits; the first failure is thrown once all are collected.
    template <typename Set>
    static void WaitStarted(std::vector<std::unique_ptr<Set>>& sets, std::vector<bool>& started);
    // What ROI `roi` is debayered from: its unpacked copy in a packed frame,
    // else its own pixels, with its sensor region and the bound colour
    // helper. No source for a header-only ROI; throws Exception when the
    // ROI cannot be debayered.
    struct DebayerInput {
        const Bitmap* source = nullptr;
        Region region{};
        const ColorSymbols* symbols = nullptr;
    };
    DebayerInput DebayerInputOf(size_t roi) const;
    static void Debayer(const DebayerInput& input, const OzColorContext* colorContext, uint8_t* destination);
    // The same for a step that is already failing: failures are dropped.
    void CollectEverything() noexcept;

    std::shared_ptr<Frame> frame;
    uint64_t roiBitmapCount = 0;
    std::vector<std::unique_ptr<Bitmap>> decompressed;
    std::vector<std::unique_ptr<Bitmap>> rgb;
    std::vector<std::unique_ptr<Bitmap>> rgb8;
    std::vector<std::unique_ptr<TaskSet_Decompress>> decompressSets;
    std::vector<bool> decompressStarted;
    std::vector<std::unique_ptr<TaskSet_FillBitmap>> copySets;
    std::vector<bool> copyStarted;
    std::unique_ptr<TaskSet_FillBitmapValue> fillSet;
};

} // namespace vela
