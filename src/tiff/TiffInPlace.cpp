/*
 * Reads and patches bytes of a finished TIFF at given offsets, either through a file descriptor or
 * against a ByteProof standing in for one. Both kinds of access meet in Transfer, so the parsing
 * above it is the same for either. ReadLayout comes first: the byte order and field sizes it finds
 * are what ReadDirectory and Find use to decode entries. Failures come back as false, with errno
 * kept only when a system call failed.
 */
#include "tiff/TiffInPlace.h"

#include "platform/Platform.h"
#include "tiff/ByteProof.h"

#include <cerrno>
#include <cstring>

namespace vela {
namespace tiffinplace {

namespace {

// libtiff writes a few dozen entries at most; anything far above is damage.
constexpr uint64_t kMaxEntries = 4096;

} // namespace

FileHandle::FileHandle(const std::string& name) : fd(platform::OpenExistingForUpdate(name))
{
    if (fd < 0)
        error = errno;
}

FileHandle::FileHandle(ByteProof& proof_, bool onDisk_) : proof(&proof_), onDisk(onDisk_) {}

FileHandle::~FileHandle()
{
    if (fd >= 0)
        platform::CloseFile(fd);
}

int64_t FileHandle::Length() const
{
    if (proof)
        return int64_t(onDisk ? proof->DiskLength() : proof->Length());
    const int64_t length = platform::FileLength(fd);
    if (length < 0)
        error = errno;
    return length;
}

bool FileHandle::Close()
{
    if (proof)
        return true;
    const bool closed = platform::CloseFile(fd);
    if (!closed)
        error = errno;
    // Cleared even when the close failed, so the destructor doesn't close the same descriptor
    // number a second time.
    fd = -1;
    return closed;
}

bool FileHandle::Transfer(uint64_t offset, void* buffer, size_t size, bool write) const
{
    auto* p = static_cast<uint8_t*>(buffer);
    if (proof) {
        if (write && onDisk)
            return false;
        if (write) {
            proof->Write(p, size, offset);
            return true;
        }
        // As a file reads: nothing beyond its end.
        const uint64_t length = onDisk ? proof->DiskLength() : proof->Length();
        // Subtracting after the first test avoids overflow in offset + size: with length 100 and
        // offset 96, a size of 8 exceeds the 4 bytes left and is refused.
        if (offset > length || size > length - offset)
            return false;
        return onDisk ? proof->ReadOnDisk(p, size, offset) : proof->Read(p, size, offset);
    }
    while (size > 0) {
        const int64_t n = write ? platform::WriteAt(fd, p, size, offset) : platform::ReadAt(fd, p, size, offset);
        // An interrupted call moved nothing, so the same range is tried again; partial transfers
        // advance all three values below and continue.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A short read is the file's fault (cut), not the system's.
            if (n < 0)
                error = errno;
            return false;
        }
        p += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return true;
}

uint64_t ByteOrder::Get(const uint8_t* p, size_t size) const
{
    uint64_t value = 0;
    // Byte i of the result, counted from the lowest, comes from the mirrored position in
    // big-endian files: 01 02 gives 0x0102 there and 0x0201 in little-endian ones.
    for (size_t i = 0; i < size; ++i)
        value |= uint64_t{p[bigEndian ? size - 1 - i : i]} << (8 * i);
    return value;
}

void ByteOrder::Put(uint8_t* p, uint64_t value, size_t size) const
{
    for (size_t i = 0; i < size; ++i)
        p[bigEndian ? size - 1 - i : i] = static_cast<uint8_t>(value >> (8 * i));
}

bool ReadLayout(const FileHandle& file, Layout& layout)
{
    if (!file.Valid())
        return false;
    uint8_t head[16];
    if (!file.Read(0, head, 8))
        return false;
    if (head[0] == 'I' && head[1] == 'I')
        layout.order = ByteOrder(false);
    else if (head[0] == 'M' && head[1] == 'M')
        layout.order = ByteOrder(true);
    else
        return false;
    const uint64_t magic = layout.order.Get(head + 2, 2);
    if (magic == 42) {
        layout.big = false;
        layout.firstDirectory = layout.order.Get(head + 4, 4);
        return true;
    }
    if (magic == 43) {
        layout.big = true;
        // Only BigTIFF has a 16-byte header, so the second half is read once the magic is known.
        if (!file.Read(8, head + 8, 8) || layout.order.Get(head + 4, 2) != 8)
            return false;
        layout.firstDirectory = layout.order.Get(head + 8, 8);
        return true;
    }
    return false;
}

uint64_t Directory::Find(const Layout& layout, uint16_t tag) const
{
    for (uint64_t e = 0; e < count; ++e)
        if (layout.order.Get(bytes.data() + e * layout.EntrySize(), 2) == tag)
            return e;
    return count;
}

bool ReadDirectory(const FileHandle& file, const Layout& layout, uint64_t offset, Directory& directory)
{
    if (offset == 0)
        return false;
    uint8_t countBytes[8];
    if (!file.Read(offset, countBytes, layout.CountSize()))
        return false;
    directory.count = layout.order.Get(countBytes, layout.CountSize());
    // Checked before the resize, so a damaged count can't ask for a huge buffer.
    if (directory.count == 0 || directory.count > kMaxEntries)
        return false;
    directory.entriesAt = offset + layout.CountSize();
    // Ten classic entries take 10 * 12 + 4 = 124 bytes, the last four being what Next decodes.
    directory.bytes.resize(static_cast<size_t>(directory.count) * layout.EntrySize() + layout.OffsetSize());
    return file.Read(directory.entriesAt, directory.bytes.data(), directory.bytes.size());
}

} // namespace tiffinplace
} // namespace vela
