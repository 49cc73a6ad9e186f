/*
 * Compares two frame configurations by value, including their lists of regions in order.
 */
#include "frame/FrameConfig.h"

#include <algorithm>

namespace vela {

bool operator==(const FrameConfig& a, const FrameConfig& b)
{
    const BitmapFormat& fa = a.format;
    const BitmapFormat& fb = b.format;
    const bool sameFormat = fa.imageFormat == fb.imageFormat && fa.bitDepth == fb.bitDepth &&
                            fa.imageCompression == fb.imageCompression && fa.colorMask == fb.colorMask;
    // Given both end iterators, std::equal also compares the lengths, so lists of different size
    // are unequal and neither is read past its end.
    return a.frameBytes == b.frameBytes && a.roiCount == b.roiCount && a.hasMetadata == b.hasMetadata &&
           SameRegion(a.region, b.region) && sameFormat && a.allocatorKind == b.allocatorKind &&
           std::equal(a.rois.begin(), a.rois.end(), b.rois.begin(), b.rois.end(), SameRegion);
}

} // namespace vela
