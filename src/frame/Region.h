#pragma once

#include <cstdint>

#include "orvix_driver.h"

namespace vela {

// The sensor rectangle of a frame or ROI, inclusive, with binning. It is the
// driver's own packed record so that KSF headers, decoded metadata and the
// colour helper all share one layout.
using Region = ::OxRegion;

static_assert(sizeof(Region) == 12, "Region is a packed 12-byte record");

// Binned sizes use signed 32-bit division, as the stored files were written
// with: a region whose last column lies before its first gives a negative
// width rather than a huge unsigned one. A binning factor of 0 gives 0 instead
// of a division fault.
inline int32_t BinnedWidth(const Region& region)
{
    if (region.xBin == 0)
        return 0;
    return (int32_t(region.x2) - int32_t(region.x1) + 1) / int32_t(region.xBin);
}

inline int32_t BinnedHeight(const Region& region)
{
    if (region.yBin == 0)
        return 0;
    return (int32_t(region.y2) - int32_t(region.y1) + 1) / int32_t(region.yBin);
}

// Binned size along one axis in unsigned 32-bit arithmetic, as the page
// size of a file is taken; 0 without binning.
inline uint32_t BinnedExtent(uint16_t first, uint16_t last, uint16_t bin)
{
    return bin == 0 ? 0 : (uint32_t{last} - uint32_t{first} + 1) / bin;
}

// Position of the binned region inside the binned sensor (16-bit unsigned
// division; 0 for a binning factor of 0).
inline uint16_t BinnedX(const Region& region)
{
    return region.xBin == 0 ? 0 : uint16_t(region.x1 / region.xBin);
}

inline uint16_t BinnedY(const Region& region)
{
    return region.yBin == 0 ? 0 : uint16_t(region.y1 / region.yBin);
}

inline bool SameRegion(const Region& a, const Region& b)
{
    return a.x1 == b.x1 && a.x2 == b.x2 && a.xBin == b.xBin && a.y1 == b.y1 && a.y2 == b.y2 && a.yBin == b.yBin;
}

} // namespace vela
