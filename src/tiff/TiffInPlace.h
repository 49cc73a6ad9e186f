#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vela {

class ByteProof;

// Reading and changing a closed classic or BigTIFF file in place, for the
// corrections made after libtiff has let go of it (page numbers), and for
// walks of a file's directories. Everything read from the file is checked
// before it is used.
namespace tiffinplace {

// An open descriptor for reading and writing, closed on every path.
class FileHandle {
public:
    explicit FileHandle(const std::string& name);
    // The file a proof holds: reads give what was written, writes go to it
    // (--check, --verify change nothing on the disk). With `onDisk`, reads
    // give the file on the disk the proof compares with, and nothing can be
    // written.
    explicit FileHandle(ByteProof& proof, bool onDisk = false);
    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    bool Read(uint64_t offset, void* out, size_t size) const { return Transfer(offset, out, size, false); }
    bool Write(uint64_t offset, const void* in, size_t size) const
    {
        return Transfer(offset, const_cast<void*>(in), size, true);
    }
    bool Valid() const { return fd >= 0 || proof; }
    // The file's length, or -1 (errno kept) when it cannot be had.
    int64_t Length() const;
    // The descriptor is closed here and its result checked: a failed close
    // can be the first report of a failed write.
    bool Close();
    // errno of the system call that failed; 0 when none did.
    int Error() const { return error; }

private:
    bool Transfer(uint64_t offset, void* buffer, size_t size, bool write) const;

    int fd = -1;
    ByteProof* proof = nullptr;
    bool onDisk = false;
    mutable int error = 0;
};

// Numbers in the file's byte order.
class ByteOrder {
public:
    explicit ByteOrder(bool bigEndian) : bigEndian(bigEndian) {}

    uint64_t Get(const uint8_t* p, size_t size) const;
    void Put(uint8_t* p, uint64_t value, size_t size) const;

private:
    bool bigEndian;
};

// The file's header: byte order, flavour and where its first directory is.
struct Layout {
    ByteOrder order{false};
    bool big = false;            // BigTIFF
    uint64_t firstDirectory = 0; // 0: none
    // Classic: 2-byte entry count, 12-byte entries, 4-byte offsets.
    // BigTIFF: 8-byte entry count, 20-byte entries, 8-byte offsets.
    size_t CountSize() const { return big ? 8 : 2; }
    size_t EntrySize() const { return big ? 20 : 12; }
    size_t OffsetSize() const { return big ? 8 : 4; }
    // Where an entry's count and its value (or value offset) start.
    size_t CountAt() const { return 4; }
    size_t ValueAt() const { return big ? 12 : 8; }
};

// False when the file is no TIFF this converter writes.
bool ReadLayout(const FileHandle& file, Layout& layout);

// One directory: its entries and the offset of the next one.
struct Directory {
    uint64_t entriesAt = 0; // file offset of the first entry
    uint64_t count = 0;
    std::vector<uint8_t> bytes; // the entries, then the next-directory offset

    uint8_t* Entry(const Layout& layout, uint64_t index) { return bytes.data() + index * layout.EntrySize(); }
    uint64_t EntryAt(const Layout& layout, uint64_t index) const { return entriesAt + index * layout.EntrySize(); }
    uint64_t Next(const Layout& layout) const
    {
        return layout.order.Get(bytes.data() + count * layout.EntrySize(), layout.OffsetSize());
    }
    // The index of the entry for `tag`, or `count` when there is none.
    uint64_t Find(const Layout& layout, uint16_t tag) const;
};

// False when the directory at `offset` is missing, empty or implausibly large.
bool ReadDirectory(const FileHandle& file, const Layout& layout, uint64_t offset, Directory& directory);

} // namespace tiffinplace
} // namespace vela
