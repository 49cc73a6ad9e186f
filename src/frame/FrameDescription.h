#pragma once

#include "frame/FrameTimes.h"
#include "frame/KsfFormat.h"
#include "orvix_driver.h"

#include <string>

namespace vela {

// The plain-text description stored in every TIFF page: "key=value" items
// separated by line feeds, listing the file header, the frame's header record
// (`header.frameHeaderSize` bytes) and, for frames with embedded metadata, the
// decoded driver header, implied ROI and ROI headers. Empty when the record
// is missing.
std::string DescribeFrame(const KsfHeader& header, const void* frameHeaderRecord, const MdFrame* md);

} // namespace vela
