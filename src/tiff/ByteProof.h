#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vela {

// The bytes a conversion writes to a file, compared as they come with a
// file that lies on the disk (--check, --verify). A writer given one writes
// nothing; once it is done, the proof says whether the file on the disk
// holds exactly the bytes it wrote, and if not, where it first differs:
// every byte counts, the header, directories, values, strips and what lies
// after them alike.
//
// Writers do not only append: libtiff writes a directory and patches its
// link when the next one follows, and page numbers and stack metadata are
// corrected in place once the file is closed. The last write of a byte is
// what counts. Where a write differs from the disk, the bytes it meant are
// kept, so that a later write over them settles them again, and so that
// reads (the writer reads back what it wrote) give the writer's bytes, not
// the disk's. A byte below the length that no write reached is expected to
// be 0, as a gap in a file reads.
//
// Memory stays small whatever the file on the disk holds: the bytes kept
// for differences are bounded (kMaxKept); beyond that the file differs too
// much to go on, and the proof gives up at its first difference.
//
// Used by one thread.
class ByteProof {
public:
    // `fd`: the file on the disk, open for reading; owned from now on
    // (-1: it could not be opened, and every byte differs).
    ByteProof(int fd, std::string name);
    ~ByteProof();

    ByteProof(const ByteProof&) = delete;
    ByteProof& operator=(const ByteProof&) = delete;

    // [data, data + size) as the bytes at `offset`. A difference is no
    // failure: FirstDifference tells it once the writer is done.
    void Write(const uint8_t* data, uint64_t size, uint64_t offset);
    // What the writer has written at [offset, offset + size) so far (zeros
    // where it wrote nothing); false when the disk cannot be read.
    bool Read(uint8_t* out, uint64_t size, uint64_t offset);
    // The bytes on the disk at [offset, offset + size), zeros beyond its end;
    // false when they cannot be read.
    bool ReadOnDisk(uint8_t* out, uint64_t size, uint64_t offset);
    // The file's length as the writer made it: the end of its last byte.
    uint64_t Length() const { return length; }
    // The length of the file on the disk.
    uint64_t DiskLength() const { return diskLength; }

    // Once everything was written: the first byte at which the file on the
    // disk differs from what was written, its length included (a longer
    // file differs at Length(), a shorter one where it ends). Empty when it
    // holds exactly those bytes.
    std::optional<uint64_t> FirstDifference();
    // Whether the proof gave up: the file differs in more bytes than it
    // keeps.
    bool GaveUp() const { return gaveUp; }
    // The system's error when the disk could not be read, 0 otherwise.
    int Error() const { return error; }
    const std::string& Name() const { return name; }

    // Bytes of differences kept before the proof gives up.
    static constexpr uint64_t kMaxKept = uint64_t(16) << 20;
    // Writes up to this size are kept after giving up all the same: the
    // writer reads its directories back.
    static constexpr uint64_t kKeptAfterGivingUp = uint64_t(64) << 10;

private:
    // Reads the disk at [offset, offset + size); where it ends early, the
    // rest is zeros and DiskLength() shrinks to where it ended. False (with
    // Error() set) when it cannot be read.
    bool ReadDisk(uint8_t* out, uint64_t size, uint64_t offset);
    void ForgetDifferences(uint64_t begin, uint64_t end);
    void KeepDifference(uint64_t at, const uint8_t* expected, uint64_t size);
    void Cover(uint64_t begin, uint64_t end);

    int fd = -1;
    std::string name;
    uint64_t diskLength = 0;
    uint64_t length = 0;
    // What the writer wrote where the disk differs: start -> its bytes;
    // spans apart from each other, sorted.
    std::map<uint64_t, std::vector<uint8_t>> differing;
    uint64_t kept = 0; // bytes held in `differing`
    // The ranges some write reached: start -> end, apart and sorted.
    std::map<uint64_t, uint64_t> covered;
    bool gaveUp = false;
    uint64_t gaveUpAt = 0;
    int error = 0;
    std::vector<uint8_t> buffer; // the disk's bytes for one comparison
};

} // namespace vela
