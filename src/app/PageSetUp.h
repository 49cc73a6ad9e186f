#pragma once

#include "frame/KsfFormat.h"
#include "orvix_color.h"
#include "tiff/FrameProcessingHelper.h"

namespace vela {

// What a page writer or reader of one recording borrows, set up for it
// before its first frame: the converter does it once per recording, a
// Recording once per thread that composes its pages.

// The colour context for `header`'s frames into `helper` (null for no
// colour processing): with `fullProcessing`, mosaic recordings are
// debayered and white-balanced through `context`, made on first use and
// kept by the caller. False (logged) when they cannot be.
bool PrepareColorContext(FrameProcessingHelper& helper, OzColorContext*& context, const KsfHeader& header,
                         bool fullProcessing);
// The frame-sized page bitmap of `header`'s frames (after the colour
// context, which makes it RGB); kept when it already has that shape. False
// (logged) for a region without a size or a format without pages.
bool PrepareOutputBitmap(FrameProcessingHelper& helper, const KsfHeader& header);
// Lets go of what the two made: the page bitmaps first, then `context`
// while the colour helper is still bound (set to null), then `helper`'s
// hold on its processor, whose owner frees it after this.
void ReleasePageSetUp(FrameProcessingHelper& helper, OzColorContext*& context);

} // namespace vela
