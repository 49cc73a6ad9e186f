#pragma once

#include <cstdint>

#include "frame/File.h"

namespace vela {

// A reader of stored frames.
class FileLoad : public File {
public:
    using File::File;

    // Reads the next stored frame and points the three outputs at the
    // reader's own buffers: the frame header record (`header.frameHeaderSize`
    // bytes), the extended-metadata block (meaningful only when the record's
    // extMdSize is not 0) and the frame data. They stay valid until the next
    // ReadFrame or Close.
    virtual bool ReadFrame(const uint8_t** frameHeaderOut, const uint8_t** extMetadataOut,
                           const uint8_t** frameDataOut) = 0;
};

} // namespace vela
