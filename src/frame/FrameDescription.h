#pragma once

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

// The unit of a recording's exposure times as descriptions write it: "us"
// for 1, "ms" for 1000, "s" for 1000000 microseconds, "<unknown unit>" for
// any other resolution.
const char* ExposureUnit(uint32_t exposureResolution);

} // namespace vela
