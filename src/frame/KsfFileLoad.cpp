#include "frame/KsfFileLoad.h"

#include "platform/Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

namespace vela {

namespace {

// One read() call moves at most this much; larger blocks take several calls
// (Linux caps a single read near 2 GiB anyway).
constexpr uint64_t kMaxReadChunk = uint64_t(1) << 30;

} // namespace

bool KsfFileLoad::Buffer::Grow(uint64_t length)
{
    // The record buffer is consulted through KsfFrameHeader by some callers,
    // so even an empty block gets storage and the outputs are never null.
    const uint64_t wanted = std::max<uint64_t>(length, 1);
    if (data && capacity >= wanted)
        return true;
    if (wanted > std::numeric_limits<size_t>::max())
        return false;
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[size_t(wanted)]);
    if (!grown)
        return false;
    data = std::move(grown);
    capacity = wanted;
    return true;
}

void KsfFileLoad::Buffer::Release()
{
    data.reset();
    capacity = 0;
}

KsfFileLoad::KsfFileLoad(std::string fileName) : FileLoad(std::move(fileName)) {}

KsfFileLoad::~KsfFileLoad()
{
    Close();
}

bool KsfFileLoad::IsOpen() const
{
    return fd >= 0;
}

void KsfFileLoad::Close()
{
    if (!IsOpen())
        return;
    if (map)
        platform::Unmap(map, mapSize);
    map = nullptr;
    mapSize = 0;
    platform::CloseFile(fd);
    fd = -1;
    position = 0;
    fileSize = 0;
    own.record.Release();
    own.extMetadata.Release();
    own.data.Release();
    ahead.Release();
    readAhead = false;
    aheadUsed = aheadValid = 0;
}

bool KsfFileLoad::Open()
{
    if (IsOpen())
        return true;

    do {
        fd = platform::OpenForReading(fileName);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    position = 0;
    fileSize = 0;
    readAhead = false;
    aheadUsed = aheadValid = 0;
    if (const int64_t length = platform::FileLength(fd); length > 0)
        fileSize = uint64_t(length);

    uint8_t raw[kKsfHeaderSize];
    KsfHeader candidate;
    if (!ReadExact(raw, sizeof(raw))) {
        platform::CloseFile(fd);
        fd = -1;
        return false;
    }
    std::memcpy(&candidate, raw, sizeof(candidate));
    if (!KsfSignatureMatches(candidate)) {
        platform::CloseFile(fd);
        fd = -1;
        return false;
    }

    header = candidate;
    frameDataSize = KsfFrameDataSize(header);
    frameIndex = 0;
    readAhead = uint64_t(header.frameHeaderSize) + frameDataSize < kReadAheadBytes / 4;

    uint64_t headerLength = kKsfHeaderSize;
    KsfPaddedLength(header, kKsfHeaderSize, headerLength); // cannot overflow
    // Skipping past the end is no error here, as with any seek; the first
    // ReadFrame then finds nothing left.
    if (headerLength > kKsfHeaderSize && !SkipTo(headerLength)) {
        platform::CloseFile(fd);
        fd = -1;
        return false;
    }
    return true;
}

bool KsfFileLoad::MapFrameData(PixelCopy copy)
{
    if (!IsOpen() || map || hash || fileSize == 0 || fileSize > SIZE_MAX)
        return false;
    map = platform::MapReadOnly(fd, fileSize);
    if (!map)
        return false;
    mapSize = fileSize;
    mapCopy = copy;
    return true;
}

std::optional<PixelCopy> KsfFileLoad::PixelCopyFor(uint64_t frameBytes, platform::FileSystemKind fileSystem,
                                                   bool filePerFrame)
{
    // Measured on the project's 2-core machine (January 2027) with
    // bench/copy_paths: about 1 GiB of 16-bit frames, 256x256 to 4096x4096,
    // every frame's pixels copied into one stack and into a file per frame,
    // the recording in the page cache, the copies on its file system. GB/s,
    // best of 5, frames of 512 KiB to 32 MiB, stack and single mode:
    //
    //           copy_file_range   pread + pwrite   pwrite from the map
    //   ext4        1.9-2.2          2.6-3.4           1.4-2.7
    //   XFS         2.4-3.3          3.5-5.8           3.8-8.3
    //   tmpfs       1.8-1.9          1.7-1.9           1.7-1.8
    //
    // The kernel's copy between two files of ext4 or XFS was the slowest
    // way on both. On ext4 faulting the map in costs more than a read; on
    // XFS less, and writing from the map spares the read's copy. Whole
    // conversions of 128 frames of 2048x2048 (median wall seconds of paired
    // runs, the kernel's copy first): ext4 stack 0.48 -> 0.41, single 0.62
    // -> 0.56; XFS stack 0.40 -> 0.26, single 0.38 -> 0.25, where a
    // user-space copy of the outputs (read and write, 8 MiB) took 0.77,
    // 0.68, 0.54 and 0.62. On ext4 the pixels go through the
    // writer's window rather than the read-ahead's buffers: no thread, no
    // frame-sized buffers, no copy into the window for frames below its size
    // (512 files of 2 MiB: 0.48 s against 0.69 s). On tmpfs the kernel's
    // copy is as fast as the others up to 8 MiB frames and 13% faster at 32
    // MiB. Elsewhere (unmeasured; Windows, which has no such copy and writes
    // from the map) the kernel copies as before: a network file system
    // copies on its server.
    //
    // A file per frame on ext4 keeps the kernel's copy: in paired runs of
    // whole conversions (2 CPUs, 128 files of 8 MiB, outputs removed in the
    // timing) the window's way took 0.50 s at best but 0.64-0.71 s at the
    // median, the kernel's 0.60-0.61 s at best and median alike (files of
    // 2 and 4 MiB: medians 1.01 and 0.84 times the kernel's): no faster
    // for certain, and far less steady. Stacks on ext4 gained at the
    // median as well (0.49 s against 0.52 s, best 0.43 against 0.50).
    //
    // Smaller frames are read ahead: a read then serves many of them.
    if (frameBytes < kMappedFrameBytes)
        return std::nullopt;
    switch (fileSystem) {
    case platform::FileSystemKind::Ext4: return filePerFrame ? PixelCopy::Kernel : PixelCopy::ThroughBuffer;
    case platform::FileSystemKind::Xfs: return PixelCopy::FromMap;
    case platform::FileSystemKind::Tmpfs:
    case platform::FileSystemKind::Other: break;
    }
    return PixelCopy::Kernel;
}

std::optional<PixelCopy> KsfFileLoad::PassedOnPixelCopy(bool filePerFrame) const
{
    return IsOpen() ? PixelCopyFor(frameDataSize, platform::FileSystemOf(fd), filePerFrame) : std::nullopt;
}

bool KsfFileLoad::SkipTo(uint64_t offset)
{
    if (offset >= position && offset - position <= aheadValid - aheadUsed) {
        aheadUsed += offset - position;
        position = offset;
        return true;
    }
    if (hash && offset > position) {
        // Every byte is to be hashed: what lies between is read, not skipped.
        Buffer scratch;
        uint64_t left = offset - position;
        const uint64_t chunk = std::min<uint64_t>(left, uint64_t(1) << 20);
        if (!scratch.Grow(chunk))
            return false;
        while (left > 0) {
            const uint64_t n = std::min(left, chunk);
            if (!ReadExact(scratch.data.get(), n))
                return false;
            left -= n;
        }
        return true;
    }
    if (!platform::Seek(fd, offset))
        return false;
    aheadUsed = aheadValid = 0;
    position = offset;
    return true;
}

bool KsfFileLoad::HashRest()
{
    if (!IsOpen() || !hash)
        return false;
    // What was read ahead is hashed already; the file's own offset is where
    // hashing stopped.
    return platform::ReadToEnd(fd, [this](const uint8_t* data, size_t size) { hash->Update(data, size); });
}

bool KsfFileLoad::FileHolds(uint64_t length)
{
    const auto fits = [&] { return position <= fileSize && length <= fileSize - position; };
    if (fits())
        return true;
    // The file may still be growing while it is recorded; look once more
    // before refusing.
    if (const int64_t grown = platform::FileLength(fd); grown > 0)
        fileSize = uint64_t(grown);
    return fits();
}

bool KsfFileLoad::ReadExact(uint8_t* target, uint64_t length)
{
    // What was read ahead first, then more ahead while blocks are small.
    while (length > 0 && (aheadUsed < aheadValid || readAhead)) {
        if (aheadUsed == aheadValid) {
            // No larger than the file: a damaged small file gets no large buffer.
            const uint64_t window = std::min(kReadAheadBytes, std::max<uint64_t>(fileSize, 4096));
            if (length >= window / 2 || !ahead.Grow(window))
                break;
            int64_t got;
            do {
                got = platform::Read(fd, ahead.data.get(), size_t(window));
            } while (got < 0 && errno == EINTR);
            if (got < 0)
                return false;
            if (got == 0)
                return false; // end of file inside the block
            if (hash)
                hash->Update(ahead.data.get(), size_t(got));
            aheadUsed = 0;
            aheadValid = uint64_t(got);
        }
        const uint64_t take = std::min(length, aheadValid - aheadUsed);
        std::memcpy(target, ahead.data.get() + aheadUsed, size_t(take));
        aheadUsed += take;
        target += take;
        length -= take;
        position += take;
    }
    while (length > 0) {
        const size_t chunk = size_t(std::min(length, kMaxReadChunk));
        const int64_t got = platform::Read(fd, target, chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            return false; // end of file inside the block
        if (hash)
            hash->Update(target, size_t(got));
        target += got;
        length -= uint64_t(got);
        position += uint64_t(got);
    }
    return true;
}

bool KsfFileLoad::ReadBlock(Buffer& buffer, uint64_t length, uint64_t minCapacity)
{
    if (!FileHolds(length))
        return false;
    if (!buffer.Grow(std::max(length, minCapacity)))
        return false;
    return ReadExact(buffer.data.get(), length);
}

bool KsfFileLoad::ReadFrame(const uint8_t** frameHeaderOut, const uint8_t** extMetadataOut,
                            const uint8_t** frameDataOut)
{
    return ReadFrame(own, frameHeaderOut, extMetadataOut, frameDataOut);
}

bool KsfFileLoad::ReadRecord(FrameBuffers& buffers, uint32_t& extMdSize)
{
    uint64_t length = 0;
    if (!KsfPaddedLength(header, header.frameHeaderSize, length))
        return false;
    // The buffer always covers the fields in use, zero beyond the record, so
    // a short record read through KsfFrameHeader shows 0 for what it lacks.
    if (!ReadBlock(buffers.record, length, kKsfFrameHeaderSize))
        return false;
    if (header.frameHeaderSize < kKsfFrameHeaderSize)
        std::memset(buffers.record.data.get() + header.frameHeaderSize, 0,
                    kKsfFrameHeaderSize - header.frameHeaderSize);

    extMdSize = 0;
    if (header.frameHeaderSize >= kKsfFrameHeaderExtMdEnd)
        std::memcpy(&extMdSize, buffers.record.data.get() + offsetof(KsfFrameHeader, extMdSize),
                    sizeof(extMdSize));
    return true;
}

bool KsfFileLoad::SkipBlock(uint64_t length)
{
    return FileHolds(length) && SkipTo(position + length);
}

bool KsfFileLoad::SkipFrame(const uint8_t** frameHeaderOut)
{
    if (!IsOpen() || !frameHeaderOut || !HasFramesToRead())
        return false;
    *frameHeaderOut = nullptr;
    // Reading ahead would read the frame data after all; what is already
    // read ahead is still used.
    if (uint64_t(header.frameHeaderSize) + frameDataSize >= kSkipReadAheadBytes)
        readAhead = false;
    uint32_t extMdSize = 0;
    uint64_t length = 0;
    if (!ReadRecord(own, extMdSize))
        return false;
    if (extMdSize != 0 && (!KsfPaddedLength(header, extMdSize, length) || !SkipBlock(length)))
        return false;
    if (!KsfPaddedLength(header, frameDataSize, length) || !SkipBlock(length))
        return false;
    *frameHeaderOut = own.record.data.get();
    return true;
}

bool KsfFileLoad::ReadFrame(FrameBuffers& buffers, const uint8_t** frameHeaderOut, const uint8_t** extMetadataOut,
                            const uint8_t** frameDataOut)
{
    if (!IsOpen() || !frameHeaderOut || !extMetadataOut || !frameDataOut || !HasFramesToRead())
        return false;
    *frameHeaderOut = nullptr;
    *extMetadataOut = nullptr;
    *frameDataOut = nullptr;

    uint32_t extMdSize = 0;
    uint64_t length = 0;
    if (!ReadRecord(buffers, extMdSize))
        return false;
    if (extMdSize != 0) {
        if (!KsfPaddedLength(header, extMdSize, length) || !ReadBlock(buffers.extMetadata, length))
            return false;
    }

    if (!KsfPaddedLength(header, frameDataSize, length))
        return false;
    const uint8_t* frameData = nullptr;
    if (map && position <= mapSize && length <= mapSize - position) {
        // Within the map: no read, only the position moves on.
        frameData = map + position;
        if (!SkipTo(position + length))
            return false;
    } else {
        if (!ReadBlock(buffers.data, length))
            return false;
        frameData = buffers.data.data.get();
    }

    *frameHeaderOut = buffers.record.data.get();
    *extMetadataOut = buffers.extMetadata.data.get();
    *frameDataOut = frameData;
    return true;
}

} // namespace vela
