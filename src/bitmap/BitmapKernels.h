#pragma once

#include <cstdint>

#include "bitmap/Bitmap.h"

namespace vela {

// Serial forms of the bitmap fill operations, for bitmaps too small to be
// worth splitting; TaskSet_FillBitmap and TaskSet_FillBitmapValue give the
// same pixels. Both throw Exception before writing anything.

// Throws unless `source` can be placed into `destination` at (offsetX,
// offsetY): the same pixel type, neither compressed, and inside it. Every
// placement, serial or split into bands, checks this before it writes.
void CheckPlacement(const Bitmap& destination, const Bitmap& source, uint16_t offsetX, uint16_t offsetY);

// Places `source` into `destination` at (offsetX, offsetY), converting the
// sample width (low bits kept, no scaling). The rest of the destination is
// left as it was.
void FillFromBitmap(Bitmap& destination, const Bitmap& source, uint16_t offsetX, uint16_t offsetY);

// Sets every sample of the buffer to `value` (see pixel::FillValueSample).
// A trailing partial sample of the buffer is left as it was.
void FillWithValue(Bitmap& bitmap, double value);

} // namespace vela
