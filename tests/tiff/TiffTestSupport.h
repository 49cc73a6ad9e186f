#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "bitmap/FrameProcessor.h"
#include "ksfgen/KsfGenerator.h"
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

} // namespace vela::test
