#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "tiff/FrameProcessor.h"
#include "ksfgen/KsfGenerator.h"
#include "ksfgen/MdBufferWriter.h"
#include "tiff/FrameProcessingHelper.h"
#include "tiff/TiffFileSave.h"

namespace vela::test {

// The page bitmap a converter prepares for a file: frame-sized, one sample
// per pixel in the data type of the file's image format.
std::unique_ptr<Bitmap> PageBitmapFor(const KsfHeader& header);

// A frame processor and the helper record a writer borrows, as the converter
// keeps them across files.
struct PageComposer {
    FrameProcessor processor;
    FrameProcessingHelper helper;

    explicit PageComposer(const KsfHeader& header)
    {
        helper.frameProcessor = &processor;
        helper.bitmap = PageBitmapFor(header);
    }
};

// One generated recording and its stored frames, as the KSF reader would hand
// them to the writer.
struct Recording {
    ksfgen::KsfGenerator generator;
    KsfHeader header;
    std::vector<std::vector<uint8_t>> records;
    std::vector<std::vector<uint8_t>> data;

    explicit Recording(ksfgen::Settings settings);
};

// Writes the stored frames `frames` (indexes into the recording) through a
// writer declared with the recording's frame count; the result of each
// WriteFrame in order. The writer is closed when this returns.
std::vector<bool> WriteFrames(const Recording& recording, const std::filesystem::path& path, bool bigTiff,
                              const std::vector<uint32_t>& frames, PageComposer* composer = nullptr);

// A ROI of an embedded-metadata frame; a header-only one carries no pixels.
ksfgen::MdBufferWriter::Roi RoiAt(uint16_t roiNr, Region region, bool headerOnly = false);

// A recording over `region` whose frame i carries the ROIs perFrame[i] in the
// driver's embedded-metadata layout; the file's fixed frame size fits the
// largest frame. `compression` packs the samples (12 bits, else 16-bit
// samples); a non-zero `colorMask` makes it a Bayer recording.
Recording VaryingMetadataRecording(Region region,
                                   const std::vector<std::vector<ksfgen::MdBufferWriter::Roi>>& perFrame,
                                   uint8_t compression = 0, uint8_t colorMask = 0);

} // namespace vela::test
