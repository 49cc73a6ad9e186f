#pragma once

#include "ksfgen/KsfGenerator.h"
#include "ksfgen/MdBufferWriter.h"

#include <cstdint>
#include <vector>

namespace ksfgen {

// Makes `settings` describe a recording whose frames carry the camera
// driver's embedded metadata: flag bit 0 set, the records' ROI count and the
// file's frame data size taken from `description`, and every frame's data the
// buffer MdBufferWriter builds from it. Per frame, the driver header's frame
// number follows the record's, its time stamps move on with the frame, and
// every extended-metadata value grows by the frame index, so that frames are
// told apart. A customizeFrame already set runs first. Throws vela::Exception
// for a version below 3, which has no embedded metadata.
void UseEmbeddedMetadata(Settings& settings, MdBufferWriter::Description description);

// The same, but every ROI of frame i that carries pixels (and has none given
// in `description`) holds the frame's ramp at the ROI's binned position on
// the sensor: sample c of its pixel (x, y) is PixelValue(i, x1 / xBin + x,
// y1 / yBin + y, bits, c), with the description's sample bits and packing.
// Frames then differ in every pixel, and each sample of a page tells which
// frame and which place it came from. Throws vela::Exception for an image
// format the driver does not decode.
void UseEmbeddedMetadataWithRamp(Settings& settings, MdBufferWriter::Description description);

// The generator's default trajectories name ROIs by index (0 to roiCount -
// 1); a reader looks a trajectory's ROI up by the number the buffer gives
// it. This renumbers each default trajectory to the number of the ROI at
// its index in `rois`, after any customizeFrame already set.
void NumberTrajectoriesLikeRois(Settings& settings, const std::vector<MdBufferWriter::Roi>& rois);

// The description for frame `frameIndex` (0-based) of such a recording.
MdBufferWriter::Description MetadataForFrame(const MdBufferWriter::Description& description, uint32_t frameIndex,
                                             uint32_t frameNr);

// `count` ROIs side by side across `region` (binned like it), each as high as
// the region, with M0 and M2 values; a simple layout for the command line.
std::vector<MdBufferWriter::Roi> RoisAcross(const vela::Region& region, uint32_t count);

// `frames` frames over `region` in `rois` ROIs side by side (RoisAcross) of
// embedded metadata, with trajectories numbered like the ROIs: a recording
// that gives TIFF pages and a particle table a frame.
Settings ParticleRoiRecording(uint32_t frames, const vela::Region& region, uint32_t rois = 2);

} // namespace ksfgen
