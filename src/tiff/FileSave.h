#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bitmap/Allocator.h"
#include "frame/File.h"

namespace vela {

class Frame;

// A writer of frames. Besides the file it carries the encoder that turns a
// Frame back into a KSF frame header record, which writers store or
// describe with each frame.
class FileSave : public File {
public:
    // Copies the name and the header; without an allocator a default one
    // serves the record buffer.
    FileSave(std::string fileName, const KsfHeader& header, std::shared_ptr<Allocator> allocator = {});
    ~FileSave() override;

    // Releases the record buffer; the next WriteFrame sets the encoder up
    // afresh.
    void Close() override;

    // Encodes the frame's record into frameHeaderBuffer. False, after one
    // error line saying why, when the writer is not open, a size is zero,
    // the buffer cannot be allocated or the frame's trajectories do not
    // match the block set up by the first frame.
    virtual bool WriteFrame(const std::shared_ptr<Frame>& frame);

    // One stored frame as the KSF reader hands it out. This base only checks
    // the arguments; every writer replaces it.
    virtual bool WriteFrame(const uint8_t* frameHeader, const uint8_t* extMetadata, const uint8_t* frameData);

    std::shared_ptr<Allocator> allocator;
    uint32_t width = 0;  // binned size of header.region
    uint32_t height = 0;
    uint64_t frameDataSize = 0; // bytes of one stored frame's data

    // The record encoded from the last frame.
    uint8_t* frameHeaderBuffer = nullptr;
    uint64_t frameHeaderBufferLength = 0;
    // The stored record size, before the encoder grew header.frameHeaderSize
    // by its own trajectory block; 0 until the first frame.
    uint32_t baseFrameHeaderSize = 0;
    uint32_t frameFlags = 0; // kKsfFrameFlagTrajectories when records carry a block
    uint32_t trajectoryBlockSize = 0;

private:
    void ReleaseFrameHeaderBuffer();
};

} // namespace vela
