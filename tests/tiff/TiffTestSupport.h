#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "frame/Frame.h"
#include "support/TestSupport.h"
#include "support/TiffReadBack.h"
#include "tiff/FrameProcessor.h"
#include "ksfgen/KsfGenerator.h"
#include "ksfgen/MdBufferWriter.h"
#include "tiff/FrameProcessingHelper.h"
#include "tiff/TiffFileSave.h"

namespace vela::test {

// The fixture of a suite that decodes frames: this build's camera driver,
// bound for the whole suite.
class DriverBound : public ::testing::Test {
protected:
    static void SetUpTestSuite() { BindDriver(); }
    static void TearDownTestSuite() { UnbindDriver(); }
};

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

// What a page composed from `rois` must hold: each ROI with pixels at its
// binned position minus (originX, originY), in list order so that a later
// ROI covers an earlier one, 0 everywhere else. The samples are the
// generator's, GeneratedSample by the ROI's index in the list.
std::vector<uint32_t> ExpectedPage(uint32_t width, uint32_t height, const std::vector<ksfgen::MdBufferWriter::Roi>& rois,
                                   uint32_t originX, uint32_t originY, uint32_t bits);

// Asserts that `page` holds `expected`, naming the first pixel that differs.
void ExpectPage(const TiffPage& page, const std::vector<uint32_t>& expected);

// Stored frame `i` of `recording`, assembled and decoded through the bound
// driver.
std::shared_ptr<Frame> Decoded(const Recording& recording, uint32_t i);

} // namespace vela::test
