#pragma once

namespace vela {

// How the pixels of a recording's frames that are passed on as stored (never
// looked at) go from the recording's read-only map to another file.
enum class PixelCopy {
    Kernel,        // copied file to file by the kernel (copy_file_range)
    FromMap,       // written from the map
    ThroughBuffer, // read from the recording into a buffer of the writer's, written from it
};

} // namespace vela
