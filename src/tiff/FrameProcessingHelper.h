#pragma once

#include <memory>

#include "bitmap/Bitmap.h"
#include "tiff/FrameProcessor.h"
#include "tiff/PageEncoder.h"
#include "orvix_color.h"

namespace vela {

// What a TIFF writer composes its pages with. The converter owns one for the
// whole run and lends it to every writer, so the page bitmap, the
// processor's per-ROI buffers and the colour context outlive single files.
struct FrameProcessingHelper {
    FrameProcessor* frameProcessor = nullptr;
    // The frame-sized page every frame is composed in and written from.
    std::unique_ptr<Bitmap> bitmap;
    // A second page of the same shape, made by the first stack writer that
    // needs it: a large page is composed in one while the other is still
    // going to the file.
    std::unique_ptr<Bitmap> spareBitmap;
    // The colour helper context for the current file, or null for no colour
    // processing. Owned by the converter.
    OzColorContext* colorContext = nullptr;
    // Background where no ROI lies.
    double fillValue = 0.0;
    // Encodes compressed pages; made by the first writer that compresses,
    // and kept for every later one with the same codec and level.
    std::unique_ptr<PageEncoder> pageEncoder;
};

} // namespace vela
