#pragma once

#include "frame/Frame.h"
#include "frame/KsfFormat.h"

#include <memory>

namespace vela {

// How an assembled frame holds the stored frame data: a copy of its own, or
// the caller's buffer itself (see Frame for what borrowing asks of the
// caller).
enum class FrameData { Copy, Borrow };

// Turns one stored KSF frame (its header record of `header.frameHeaderSize`
// bytes and its frame data) into a Frame with its configuration, per-frame
// values and trajectories, holding the data as `use` says. Embedded metadata
// is not decoded here. Empty on any failure; only Frame itself logs.
std::shared_ptr<Frame> AssembleFrame(const KsfHeader& header, const uint8_t* frameHeader, const uint8_t* frameData,
                                     FrameData use = FrameData::Copy);

// The pixel format the file header describes. Throws Exception for a colour
// mask, image format or compression the converter does not know.
BitmapFormat FrameFormatFor(const KsfHeader& header);

// Parses the trajectory block that ends the record; false when it is
// malformed or does not lie wholly inside the record. With `out` null, only
// says whether a conversion could take the block (the recording report and
// the frame table ask, without the trajectories).
bool ParseTrajectoryBlock(const uint8_t* record, uint64_t recordSize, uint32_t blockSize, TrajectoryData* out);

} // namespace vela
