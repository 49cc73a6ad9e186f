#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/Sha256.h"
#include "frame/FileLoad.h"
#include "frame/PixelCopy.h"
#include "platform/Platform.h"

namespace vela {

// Sequential reader of a KSF recording. It only delivers the stored bytes of
// each frame; it logs nothing, its callers report failures with the file
// name and frame position they know.
//
// Every size in the file is untrusted: before a buffer grows, the length a
// record asks for is compared with what is left of the file, so that a
// damaged header fails the read instead of reserving gigabytes.
class KsfFileLoad : public FileLoad {
public:
    explicit KsfFileLoad(std::string fileName);
    ~KsfFileLoad() override;

    bool Open() override;
    bool IsOpen() const override;
    void Close() override;
    bool ReadFrame(const uint8_t** frameHeaderOut, const uint8_t** extMetadataOut,
                   const uint8_t** frameDataOut) override;

    // Reads the next stored frame's record only and moves past its extended
    // metadata and frame data without reading them, after checking that the
    // file holds them: it fails where ReadFrame would fail for a file too
    // short. For reports on a recording's frames, which need no pixels:
    // frames too large to be worth reading ahead are then not read at all.
    // The record stays valid until the next read or Close.
    bool SkipFrame(const uint8_t** frameHeaderOut);

    // Every byte read from the file from now on, in file order, also goes
    // to `hash` (set before Open). Nothing is skipped by seeking then, and
    // frame data is never mapped, so that after HashRest the hash is the
    // file's own.
    void HashInto(Sha256* hash_) { hash = hash_; }
    // Reads and hashes what follows the last byte read, to the end of the
    // file. False when the file cannot be read.
    bool HashRest();

    // Where the next stored frame's record starts in the file.
    uint64_t Position() const { return position; }
    // The next read starts at `offset`, where Position was for this file
    // before a frame's record: a reader that indexed the frames reads any
    // of them again. False when the file cannot be read from there.
    bool SeekTo(uint64_t offset) { return SkipTo(offset); }

    // Bytes of frame data in every stored frame, as computed by Open.
    uint64_t FrameDataSize() const { return frameDataSize; }

    // A reusable block: grows when a longer one is needed and keeps its
    // previous contents' storage when the allocation fails.
    struct Buffer {
        std::unique_ptr<uint8_t[]> data;
        uint64_t capacity = 0;

        bool Grow(uint64_t length);
        void Release();
    };

    // The three blocks of one stored frame. ReadFrame fills the reader's
    // own; a caller that keeps several frames in flight gives its own sets.
    struct FrameBuffers {
        Buffer record;
        Buffer extMetadata;
        Buffer data;
    };

    // ReadFrame into `buffers`: the pointers handed out stay valid until
    // those buffers are read into again or released.
    bool ReadFrame(FrameBuffers& buffers, const uint8_t** frameHeaderOut, const uint8_t** extMetadataOut,
                   const uint8_t** frameDataOut);

    // From now on frame data is handed out from a read-only map of the file
    // instead of being read into a buffer (records still are read): a
    // caller that only passes a frame's pixels on to another file then has
    // them go there as `copy` says (see FrameDataSource), and this process
    // never looks at them. Frame data beyond the map (the file grew after
    // this call) is read as before. The map stays until Close. False,
    // changing nothing, when the file cannot be mapped. A file that shrinks
    // while mapped faults on access to the lost part, so callers map only
    // when they do not read the pixels themselves.
    bool MapFrameData(PixelCopy copy = PixelCopy::Kernel);
    // Frames from this size on are worth mapping rather than reading; below
    // it the read-ahead serves them with fewer calls.
    static constexpr uint64_t kMappedFrameBytes = uint64_t(512) << 10;

    // How the pixels of frames of `frameBytes` passed on as stored reach
    // another file on `fileSystem` (a stack, or with `filePerFrame` a file
    // per frame) the fastest, as measured: mapped and moved as the value
    // says, or (none) read into buffers by the read-ahead and written from
    // them.
    static std::optional<PixelCopy> PixelCopyFor(uint64_t frameBytes, platform::FileSystemKind fileSystem,
                                                 bool filePerFrame);
    // The same for this open recording's frames and file system.
    std::optional<PixelCopy> PassedOnPixelCopy(bool filePerFrame) const;

    // Where mapped frame data comes from: the open file and its map, and how
    // its pixels are to be moved.
    struct FrameDataSource {
        int fd = -1;
        const uint8_t* map = nullptr;
        uint64_t size = 0;
        PixelCopy copy = PixelCopy::Kernel;
    };
    FrameDataSource MappedFrameData() const { return {fd, map, mapSize, mapCopy}; }

private:

    // frameIndex is never advanced by the reader; this only turns away files
    // that declare no frames or whose frames hold no data. Callers count
    // frames against frameCount.
    bool HasFramesToRead() const { return frameDataSize != 0 && frameIndex < header.frameCount; }
    // Reads the next record into `buffers.record` and returns the length of
    // the extended-metadata block that follows it (0 for none).
    bool ReadRecord(FrameBuffers& buffers, uint32_t& extMdSize);
    // Moves past `length` bytes the file must hold.
    bool SkipBlock(uint64_t length);

    // Reads `length` bytes into `buffer` (grown as needed) after checking
    // that the file still holds them; the buffer holds at least
    // `minCapacity` bytes afterwards.
    bool ReadBlock(Buffer& buffer, uint64_t length, uint64_t minCapacity = 0);
    bool ReadExact(uint8_t* target, uint64_t length);
    bool FileHolds(uint64_t length);
    // Moves the read position to `offset`; past the end is no error.
    bool SkipTo(uint64_t offset);

    // Small frames are read ahead in large reads: one system call then
    // serves many frames. Frames of a large fraction of the window are read
    // straight into their buffers, so no byte of them is copied twice.
    static constexpr uint64_t kReadAheadBytes = uint64_t(1) << 20;
    // SkipFrame reads ahead only frames smaller than this: for larger ones
    // the records alone are a small part of the file.
    static constexpr uint64_t kSkipReadAheadBytes = uint64_t(64) << 10;
    bool readAhead = false;
    Buffer ahead;
    uint64_t aheadUsed = 0;  // bytes of `ahead` already handed out
    uint64_t aheadValid = 0; // bytes of `ahead` read from the file

    const uint8_t* map = nullptr; // MapFrameData's map of the file's first mapSize bytes
    uint64_t mapSize = 0;
    PixelCopy mapCopy = PixelCopy::Kernel; // MapFrameData's choice

    uint64_t frameDataSize = 0;
    FrameBuffers own;
    Sha256* hash = nullptr;

    int fd = -1;
    uint64_t position = 0; // where the next read starts (the file offset less what is read ahead)
    uint64_t fileSize = 0; // as last seen; refreshed before a read is refused
};

} // namespace vela
