#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "frame/KsfFormat.h"

namespace vela {

// Common base of the KSF readers and the TIFF writers: one file on disk, the
// KSF header that describes its frames and the position in the frame
// sequence.
class File {
public:
    explicit File(std::string fileName) : fileName(std::move(fileName)) {}
    virtual ~File() = default;

    File(const File&) = delete;
    File& operator=(const File&) = delete;

    virtual bool Open() = 0;
    virtual bool IsOpen() const = 0;
    virtual void Close() = 0;

    std::string fileName;
    KsfHeader header{};
    uint32_t frameIndex = 0;
};

} // namespace vela
