/*
 * Fills a bitmap on the calling thread, either from another bitmap or with one value. Both fills
 * first turn the run-time data type into a sample type, then check their preconditions, and only
 * then run the shared pixel loops, so a rejected call leaves the pixels alone.
 */
#include "bitmap/BitmapKernels.h"

#include "bitmap/PixelOps.h"
#include "bitmap/SampleDispatch.h"
#include "common/Exception.h"

namespace vela {

void CheckPlacement(const Bitmap& destination, const Bitmap& source, uint16_t offsetX, uint16_t offsetY)
{
    if (destination.format.pixelType != source.format.pixelType)
        throw Exception("Cannot process bitmaps with different pixel types");
    if (destination.format.imageCompression != ImageCompression::None ||
        source.format.imageCompression != ImageCompression::None)
        throw Exception("Cannot process bitmaps with compression");
    // 64-bit sums: a 32-bit width plus an offset must not wrap past the check.
    if (uint64_t{destination.width} < uint64_t{offsetX} + source.width ||
        uint64_t{destination.height} < uint64_t{source.height} + offsetY)
        throw Exception("Cannot process bitmaps, source doesn't fit the destination with given offset");
}

void FillFromBitmap(Bitmap& destination, const Bitmap& source, uint16_t offsetX, uint16_t offsetY)
{
    DispatchSampleType(destination.format.dataType, "Unsupported bitmap data type", [&](auto d) {
        DispatchSampleType(source.format.dataType, "Unsupported bitmap data type", [&](auto s) {
            // PlaceLines does no checking of its own, so this must come first. Sitting inside both
            // dispatches, it runs only once both data types are known to be supported.
            CheckPlacement(destination, source, offsetX, offsetY);
            pixel::PlaceLines<typename decltype(d)::type, typename decltype(s)::type>(destination, source, offsetX,
                                                                                      offsetY, 0, source.height);
        });
    });
}

void FillWithValue(Bitmap& bitmap, double value)
{
    DispatchSampleType(bitmap.format.dataType, "Unsupported bitmap data type", [&](auto t) {
        using T = typename decltype(t)::type;
        if (bitmap.format.imageCompression != ImageCompression::None)
            throw Exception("Cannot fill bitmap with compression");
        // Whole samples only: 7 bytes of UInt16 hold 3 samples. Zero samples return early, before
        // the data pointer, which may be null, is used.
        const uint64_t samples = bitmap.size / sizeof(T);
        if (samples == 0)
            return;
        // The value is truncated and then cut to the sample width, not clamped: 300.7 in a UInt8
        // bitmap becomes 300 and is stored as 44.
        pixel::FillSamples<T>(bitmap.data, 0, samples, pixel::FillValueSample<T>(value));
    });
}

} // namespace vela
