#include "tiff/FrameProcessor.h"

#include <exception>
#include <new>
#include <string>

#include "bitmap/BitmapKernels.h"
#include "common/Exception.h"
#include "common/Log.h"
#include "frame/Frame.h"
#include "runtime/ColorRuntimeLoader.h"

namespace vela {

FrameProcessor::FrameProcessor() = default;

FrameProcessor::~FrameProcessor()
{
    // Jobs must not outlive the buffers they write.
    CollectEverything();
    Reset();
}

uint64_t FrameProcessor::ParallelThreshold(const TaskSet& set)
{
    const uint64_t threads = set.Pool()->ThreadCount();
    return threads < 11 ? 50 : 5 * threads;
}

void FrameProcessor::SetFrame(const std::shared_ptr<Frame>& newFrame)
{
    if (!newFrame || !newFrame->IsValid()) {
        Reset();
        return;
    }
    if (!frame || !(newFrame->GetConfig() == frame->GetConfig()))
        SetupRois(newFrame);
    frame = newFrame;
    roiBitmapCount = frame->GetRoiBitmapCount();
}

void FrameProcessor::SetupRois(const std::shared_ptr<Frame>& newFrame)
{
    Reset();
    const size_t n = newFrame->GetRoiSlotCount();
    decompressed.resize(n);
    rgb.resize(n);
    rgb8.resize(n);
    // Sets are never dropped: a later configuration with more ROIs reuses
    // them, one with fewer uses the first n.
    while (decompressSets.size() < n) {
        decompressSets.push_back(std::make_unique<TaskSet_Decompress>(ThreadPool::Instance()));
        copySets.push_back(std::make_unique<TaskSet_FillBitmap>(ThreadPool::Instance()));
    }
    decompressStarted.assign(decompressSets.size(), false);
    copyStarted.assign(copySets.size(), false);
}

void FrameProcessor::Reset()
{
    // Nothing may still be writing into a bitmap that goes now.
    CollectEverything();
    frame.reset();
    roiBitmapCount = 0;
    decompressed.clear();
    rgb.clear(); // each RGB buffer goes back to the colour helper
    rgb8.clear();
}

const Bitmap* FrameProcessor::RawSlot(size_t roi) const
{
    return frame ? frame->GetRoi(roi).bitmap : nullptr;
}

const Bitmap* FrameProcessor::Slot(UseBmp useBmp, size_t roi) const
{
    // A kept unpacked or RGB buffer holds whatever the last frame with
    // pixels in this slot left there: for a ROI that is header-only in the
    // current frame it is not this frame's, and must not be placed.
    const auto kept = [this, roi](const std::vector<std::unique_ptr<Bitmap>>& list) -> const Bitmap* {
        return roi < list.size() && RawSlot(roi) ? list[roi].get() : nullptr;
    };
    switch (useBmp) {
    case UseBmp::Raw: return RawSlot(roi);
    case UseBmp::Decompressed: return kept(decompressed);
    case UseBmp::Rgb: return kept(rgb);
    case UseBmp::Rgb8: return kept(rgb8);
    }
    throw Exception("Unknown UseBmp value");
}

std::vector<const Bitmap*> FrameProcessor::GetBitmaps(UseBmp useBmp) const
{
    std::vector<const Bitmap*> list;
    switch (useBmp) {
    case UseBmp::Raw:
        if (frame)
            list = frame->GetRoiBitmaps();
        return list;
    case UseBmp::Decompressed:
    case UseBmp::Rgb:
    case UseBmp::Rgb8:
        for (size_t roi = 0; roi < decompressed.size(); ++roi)
            list.push_back(Slot(useBmp, roi));
        return list;
    }
    throw Exception("Unknown UseBmp value");
}

namespace {

// A kept slot serves the next frame only while it has the ROI's geometry:
// frames with embedded metadata share one configuration even when their
// ROIs differ in size, and a colour helper writing a larger ROI into a
// smaller kept buffer would run past it.
bool SlotFits(const Bitmap& slot, const Bitmap& source)
{
    return slot.width == source.width && slot.height == source.height &&
           slot.format.dataType == source.format.dataType && slot.format.bitDepth == source.format.bitDepth;
}

} // namespace

void FrameProcessor::StartDecompress(size_t roi)
{
    const Bitmap* source = RawSlot(roi);
    if (!source || source->format.imageCompression == ImageCompression::None || roi >= decompressed.size())
        return;
    std::unique_ptr<Bitmap>& slot = decompressed[roi];
    if (!slot || !SlotFits(*slot, *source)) {
        slot.reset();
        BitmapFormat format = source->format;
        format.imageCompression = ImageCompression::None;
        auto bitmap = std::make_unique<Bitmap>(source->width, source->height, format);
        bitmap->AllocateData();
        slot = std::move(bitmap);
    }
    decompressSets[roi]->Prepare(*slot, *source);
    decompressSets[roi]->Execute();
    decompressStarted[roi] = true;
}

FrameProcessor::DebayerInput FrameProcessor::DebayerInputOf(size_t roi) const
{
    const Frame::RoiSlot raw = frame ? frame->GetRoi(roi) : Frame::RoiSlot{};
    if (!raw.bitmap)
        return {}; // a header-only ROI: nothing to debayer
    const bool compressed = frame->GetConfig().format.imageCompression != ImageCompression::None;
    const Bitmap* source = compressed ? (roi < decompressed.size() ? decompressed[roi].get() : nullptr) : raw.bitmap;
    if (!source)
        throw Exception("Unable to debayer compressed bitmaps");
    const ColorSymbols* symbols = ColorRuntimeLoader::LoadedSymbols();
    if (!symbols)
        throw Exception("Unable to debayer and white-balance frame (colour helper library not loaded)");
    if (source->format.pixelType != BitmapPixelType::Mono)
        throw Exception("Unable to debayer non-mono bitmaps");
    return {source, raw.region, symbols};
}

void FrameProcessor::Debayer(const DebayerInput& input, const OzColorContext* colorContext, uint8_t* destination)
{
    if (input.symbols->oz_color_debayer_and_white_balance(colorContext, input.source->data, &input.region,
                                                          destination) != 0)
        throw Exception("Unable to debayer and white-balance frame (" +
                        ColorRuntimeLoader::LastErrorText(*input.symbols) + ")");
}

void FrameProcessor::DebayerAndWhiteBalance(size_t roi, const OzColorContext* colorContext)
{
    if (roi >= rgb.size())
        return;
    const DebayerInput input = DebayerInputOf(roi);
    if (!input.source)
        return;
    const Bitmap& source = *input.source;

    std::unique_ptr<Bitmap>& slot = rgb[roi];
    if (!slot || !SlotFits(*slot, source)) {
        slot.reset();
        BitmapFormat format = source.format;
        format.imageFormat = ImageFormatFor(BitmapPixelType::Rgb, format.dataType);
        format.pixelType = BitmapPixelType::Rgb;
        auto bitmap = std::make_unique<Bitmap>(source.width, source.height, format);
        // The helper's allocation takes a 32-bit size.
        if (bitmap->size > UINT32_MAX)
            throw Exception("RGB bitmap too large for the colour helper: " + std::to_string(bitmap->size) + " bytes");
        void* buffer = nullptr;
        if (input.symbols->oz_color_buffer_alloc(&buffer, static_cast<uint32_t>(bitmap->size)) != 0 || !buffer) {
            LogColorError("Unable to allocate RGB buffer");
            throw std::bad_alloc();
        }
        const auto release = input.symbols->oz_color_buffer_free;
        bitmap->AttachData(static_cast<uint8_t*>(buffer), [release](uint8_t* data) {
            void* p = data;
            release(&p);
        });
        slot = std::move(bitmap);
    }
    Debayer(input, colorContext, slot->data);
}

void FrameProcessor::DebayerInto(size_t roi, const OzColorContext* colorContext, Bitmap& destination)
{
    const DebayerInput input = DebayerInputOf(roi);
    if (!input.source)
        throw Exception("No ROI " + std::to_string(roi) + " to debayer");
    const Bitmap& source = *input.source;
    // The helper writes three samples of the source's type per pixel.
    if (destination.width != source.width || destination.height != source.height ||
        destination.format.pixelType != BitmapPixelType::Rgb || destination.format.dataType != source.format.dataType ||
        destination.size < uint64_t{source.width} * source.height * 3 * BytesPerSample(source.format.dataType))
        throw Exception("Cannot debayer into a bitmap of another size or format");
    Debayer(input, colorContext, destination.data);
}

void FrameProcessor::FillBitmapWithValue(Bitmap& bitmap, double value)
{
    if (!fillSet)
        fillSet = std::make_unique<TaskSet_FillBitmapValue>(ThreadPool::Instance());
    const uint64_t threshold = ParallelThreshold(*fillSet);
    if (bitmap.height < threshold || bitmap.width < threshold) {
        FillWithValue(bitmap, value);
        return;
    }
    if (bitmap.format.imageCompression != ImageCompression::None)
        throw Exception("Cannot process bitmap with compression");
    fillSet->Prepare(bitmap, value);
    fillSet->Execute();
    fillSet->Wait();
}

void FrameProcessor::StartCopyRoi(size_t roi, UseBmp useBmp, Bitmap& destination, uint16_t originX, uint16_t originY)
{
    const Bitmap* source = Slot(useBmp, roi);
    if (!source || roi >= copySets.size())
        return; // a header-only ROI has nothing to place
    const auto [x, y] = RoiOffset(roi, originX, originY);

    const uint64_t threshold = ParallelThreshold(*copySets[roi]);
    if (source->height >= threshold && source->width >= threshold) {
        CheckPlacement(destination, *source, x, y);
        copySets[roi]->Prepare(destination, *source, x, y);
        copySets[roi]->Execute();
        copyStarted[roi] = true;
    } else {
        FillFromBitmap(destination, *source, x, y);
        copyStarted[roi] = false;
    }
}

FrameProcessor::Offset FrameProcessor::RoiOffset(size_t roi, uint16_t originX, uint16_t originY) const
{
    // Relative to the page origin in 16-bit arithmetic: a ROI left of or
    // above the origin wraps to a large offset and fails the fit check.
    const uint32_t position = frame ? frame->GetRoi(roi).position : 0;
    return {static_cast<uint16_t>(static_cast<uint16_t>(position & 0xFFFF) - originX),
            static_cast<uint16_t>(static_cast<uint16_t>(position >> 16) - originY)};
}

bool FrameProcessor::CanDecompressAllInto(const Bitmap& page, uint16_t originX, uint16_t originY) const
{
    if (!frame)
        return false;
    for (size_t roi = 0; roi < decompressSets.size() && roi < decompressed.size(); ++roi) {
        const Bitmap* source = RawSlot(roi);
        if (!source || source->width == 0 || source->height == 0)
            continue; // nothing to place
        const auto [x, y] = RoiOffset(roi, originX, originY);
        if (!TaskSet_Decompress::CanPlace(page, *source, x, y))
            return false;
    }
    return true;
}

bool FrameProcessor::BoxOf(const Bitmap* source, size_t roi, uint16_t originX, uint16_t originY,
                           RoiBox& box) const
{
    if (!source || source->width == 0 || source->height == 0)
        return false;
    const auto [x, y] = RoiOffset(roi, originX, originY);
    box = {x, y, uint64_t{x} + source->width, uint64_t{y} + source->height};
    return true;
}

bool FrameProcessor::RoisTilePage(const Bitmap& page, uint16_t originX, uint16_t originY) const
{
    // Every frame asks: the boxes are worked out again rather than kept in
    // a list allocated per frame.
    if (!frame || RoisOverlap(UseBmp::Raw, originX, originY))
        return false;
    uint64_t area = 0;
    for (size_t roi = 0; roi < decompressed.size(); ++roi) {
        RoiBox box{};
        if (!BoxOf(RawSlot(roi), roi, originX, originY, box))
            continue;
        if (box.x2 > page.width || box.y2 > page.height)
            return false;
        area += (box.x2 - box.x1) * (box.y2 - box.y1);
    }
    // Disjoint boxes inside the page cover all of it exactly when their
    // areas add up to the page's.
    return area == uint64_t{page.width} * page.height;
}

bool FrameProcessor::RoisOverlap(UseBmp useBmp, uint16_t originX, uint16_t originY) const
{
    if (!frame)
        return false;
    for (size_t roi = 1; roi < decompressed.size(); ++roi) {
        RoiBox box{};
        if (!BoxOf(Slot(useBmp, roi), roi, originX, originY, box))
            continue;
        for (size_t earlier = 0; earlier < roi; ++earlier) {
            RoiBox other{};
            if (BoxOf(Slot(useBmp, earlier), earlier, originX, originY, other) && box.Overlaps(other))
                return true;
        }
    }
    return false;
}

void FrameProcessor::DecompressAllInto(Bitmap& page, uint16_t originX, uint16_t originY)
{
    if (!CanDecompressAllInto(page, originX, originY))
        throw Exception("Cannot unpack the frame's ROIs straight onto the page");
    try {
        for (size_t roi = 0; roi < decompressSets.size() && roi < decompressed.size(); ++roi) {
            const Bitmap* source = RawSlot(roi);
            if (!source || source->width == 0 || source->height == 0)
                continue;
            const auto [x, y] = RoiOffset(roi, originX, originY);
            TaskSet_Decompress& set = *decompressSets[roi];
            // A small ROI costs less here than a hand-over to the pool.
            const uint64_t threshold = ParallelThreshold(set);
            if (source->height < threshold || source->width < threshold) {
                TaskSet_Decompress::PlaceLines(page, *source, x, y, 0, source->height);
                continue;
            }
            // One ROI at a time: overlapping ROIs keep their order.
            set.PrepareAt(page, *source, x, y);
            set.Execute();
            decompressStarted[roi] = true;
            WaitDecompress();
        }
    } catch (...) {
        CollectEverything();
        throw;
    }
}

template <typename Set>
void FrameProcessor::WaitStarted(std::vector<std::unique_ptr<Set>>& sets, std::vector<bool>& started)
{
    std::exception_ptr failure;
    for (size_t roi = 0; roi < started.size(); ++roi) {
        if (!started[roi])
            continue;
        started[roi] = false;
        try {
            sets[roi]->Wait();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

void FrameProcessor::WaitDecompress()
{
    WaitStarted(decompressSets, decompressStarted);
}

void FrameProcessor::WaitCopies()
{
    WaitStarted(copySets, copyStarted);
}

void FrameProcessor::CollectEverything() noexcept
{
    try {
        WaitDecompress();
    } catch (...) {
    }
    try {
        WaitCopies();
    } catch (...) {
    }
}

void FrameProcessor::DecompressInto(size_t roi, Bitmap& destination)
{
    const Bitmap* source = RawSlot(roi);
    if (!source || roi >= decompressSets.size())
        throw Exception("No bit-packed ROI " + std::to_string(roi) + " to unpack");
    try {
        decompressSets[roi]->Prepare(destination, *source);
        decompressSets[roi]->Execute();
        decompressStarted[roi] = true;
        WaitDecompress();
    } catch (...) {
        CollectEverything();
        throw;
    }
}

void FrameProcessor::DecompressAll()
{
    try {
        for (size_t roi = 0; roi < decompressed.size(); ++roi)
            StartDecompress(roi);
        WaitDecompress();
    } catch (...) {
        CollectEverything();
        throw;
    }
}

void FrameProcessor::DebayerAll(const OzColorContext* colorContext)
{
    // The colour helper runs on this thread: nothing is left running when a
    // ROI fails.
    for (size_t roi = 0; roi < rgb.size(); ++roi)
        DebayerAndWhiteBalance(roi, colorContext);
}

void FrameProcessor::CopyAll(UseBmp useBmp, Bitmap& destination, uint16_t originX, uint16_t originY)
{
    try {
        // Copies of ROIs that do not overlap run side by side. Where ROIs
        // overlap, the later one must win, so each copy waits for the ones
        // before it; running them together would leave the overlap to timing.
        const bool inOrder = RoisOverlap(useBmp, originX, originY);
        for (size_t roi = 0; roi < copySets.size() && roi < decompressed.size(); ++roi) {
            StartCopyRoi(roi, useBmp, destination, originX, originY);
            if (inOrder)
                WaitCopies();
        }
        WaitCopies();
    } catch (...) {
        CollectEverything();
        throw;
    }
}

} // namespace vela
