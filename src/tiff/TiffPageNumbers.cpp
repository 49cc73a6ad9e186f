#include "tiff/TiffPageNumbers.h"

#include "platform/Platform.h"

#include <atomic>
#include <cerrno>
#include <vector>

namespace vela {

namespace {

constexpr uint16_t kTagPageNumber = 297;
constexpr uint16_t kTypeShort = 3;
// libtiff writes a few dozen entries at most; anything far above is damage.
constexpr uint64_t kMaxEntries = 4096;

// Set only by tests (FailNextTiffPageNumberFixForTests).
std::atomic<bool> failNextFix{false};

// An open descriptor, closed on every path.
class FileHandle {
public:
    explicit FileHandle(const std::string& name) : fd(platform::OpenExistingForUpdate(name))
    {
        if (fd < 0)
            error = errno;
    }
    ~FileHandle()
    {
        if (fd >= 0)
            platform::CloseFile(fd);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    bool Read(uint64_t offset, void* out, size_t size) const { return Transfer(offset, out, size, false); }
    bool Write(uint64_t offset, const void* in, size_t size) const
    {
        return Transfer(offset, const_cast<void*>(in), size, true);
    }
    bool Valid() const { return fd >= 0; }
    // The descriptor is closed here and its result checked: a failed close
    // can be the first report of a failed write.
    bool Close()
    {
        const bool closed = platform::CloseFile(fd);
        if (!closed)
            error = errno;
        fd = -1;
        return closed;
    }
    // errno of the system call that failed; 0 when none did.
    int Error() const { return error; }

private:
    bool Transfer(uint64_t offset, void* buffer, size_t size, bool write) const
    {
        auto* p = static_cast<uint8_t*>(buffer);
        while (size > 0) {
            const int64_t n = write ? platform::WriteAt(fd, p, size, offset) : platform::ReadAt(fd, p, size, offset);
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

    int fd;
    mutable int error = 0;
};

// Numbers in the file's byte order.
class ByteOrder {
public:
    explicit ByteOrder(bool bigEndian) : bigEndian(bigEndian) {}

    uint64_t Get(const uint8_t* p, size_t size) const
    {
        uint64_t value = 0;
        for (size_t i = 0; i < size; ++i)
            value |= uint64_t{p[bigEndian ? size - 1 - i : i]} << (8 * i);
        return value;
    }
    void Put(uint8_t* p, uint64_t value, size_t size) const
    {
        for (size_t i = 0; i < size; ++i)
            p[bigEndian ? size - 1 - i : i] = static_cast<uint8_t>(value >> (8 * i));
    }

private:
    bool bigEndian;
};

} // namespace

void FailNextTiffPageNumberFixForTests(bool fail)
{
    failNextFix.store(fail);
}

namespace {

bool FixPageNumbers(FileHandle& file, uint16_t pageCount)
{
    if (!file.Valid())
        return false;
    uint8_t head[16];
    if (!file.Read(0, head, 8))
        return false;
    bool bigEndian;
    if (head[0] == 'I' && head[1] == 'I')
        bigEndian = false;
    else if (head[0] == 'M' && head[1] == 'M')
        bigEndian = true;
    else
        return false;
    const ByteOrder order(bigEndian);

    // Classic: 2-byte entry count, 12-byte entries, 4-byte offsets.
    // BigTIFF: 8-byte entry count, 20-byte entries, 8-byte offsets.
    const uint64_t magic = order.Get(head + 2, 2);
    bool big;
    uint64_t next;
    if (magic == 42) {
        big = false;
        next = order.Get(head + 4, 4);
    } else if (magic == 43) {
        big = true;
        if (!file.Read(8, head + 8, 8) || order.Get(head + 4, 2) != 8)
            return false;
        next = order.Get(head + 8, 8);
    } else {
        return false;
    }
    const size_t countSize = big ? 8 : 2;
    const size_t entrySize = big ? 20 : 12;
    const size_t offsetSize = big ? 8 : 4;
    const size_t valueAt = big ? 12 : 8;

    std::vector<uint8_t> entries;
    for (uint16_t page = 0; page < pageCount; ++page) {
        if (next == 0)
            return false; // fewer directories than pages
        uint8_t countBytes[8];
        if (!file.Read(next, countBytes, countSize))
            return false;
        const uint64_t count = order.Get(countBytes, countSize);
        if (count == 0 || count > kMaxEntries)
            return false;
        const uint64_t tableAt = next + countSize;
        entries.resize(static_cast<size_t>(count) * entrySize + offsetSize);
        if (!file.Read(tableAt, entries.data(), entries.size()))
            return false;

        bool patched = false;
        for (uint64_t e = 0; e < count && !patched; ++e) {
            uint8_t* entry = entries.data() + e * entrySize;
            if (order.Get(entry, 2) != kTagPageNumber)
                continue;
            if (order.Get(entry + 2, 2) != kTypeShort || order.Get(entry + 4, big ? 8 : 4) != 2)
                return false;
            uint8_t value[4];
            order.Put(value, page, 2);
            order.Put(value + 2, pageCount, 2);
            if (!file.Write(tableAt + e * entrySize + valueAt, value, sizeof value))
                return false;
            patched = true;
        }
        if (!patched)
            return false;
        next = order.Get(entries.data() + count * entrySize, offsetSize);
    }
    return file.Close();
}

} // namespace

bool FixTiffPageNumbers(const std::string& fileName, uint16_t pageCount, int* systemError)
{
    if (systemError)
        *systemError = 0;
    // The plain load first: the exchange, a write, only when a test asked.
    if (failNextFix.load(std::memory_order_relaxed) && failNextFix.exchange(false))
        return false;
    FileHandle file(fileName);
    const bool fixed = FixPageNumbers(file, pageCount);
    if (!fixed && systemError)
        *systemError = file.Error();
    return fixed;
}

} // namespace vela
