#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace vela {

// What a writer wrote to a file, kept so that --verify can read the closed
// file back and prove it holds exactly those bytes without writing it again
// (which, for compressed pages, would mean compressing them again).
//
// The last write of a byte counts. Small writes (directories, values, the
// links patched into them) are kept as they are until a page later no write
// can reach them any more (Settle); large ones (strips) as their CRC-32, taken
// while their bytes are in memory; bytes the kernel copied from a recording
// as where they came from. Settled bytes are folded into one CRC-32 per run
// of adjacent writes, so that the log of a long recording stays small.
//
// A write over bytes kept only as a checksum (a strip written over, a
// correction made in place after the file was closed) leaves the log unable
// to prove the file (Lost): the caller then proves it by writing it again.
//
// Used by one thread.
class WriteLog {
public:
    // Bytes written from memory.
    void Wrote(const uint8_t* data, uint64_t size, uint64_t offset);
    // Bytes the kernel copied from `sourceFd`, which stays open until Prove.
    void Copied(int sourceFd, uint64_t sourceOffset, uint64_t size, uint64_t offset);
    // No later write reaches below `mark`.
    void Settle(uint64_t mark);
    // The log can no longer tell what the file should hold.
    void Lose() { lost = true; }
    bool Lost() const { return lost; }

    enum class Outcome { Same, Differs, Unknown };
    // Reads the file at `fd` (open for reading) and compares: every byte the
    // last write of it, bytes no write reached 0, its length the end of the
    // last byte written. Differs: `at` is where the first differing byte
    // lies, or the start of the checksummed run that holds it.
    Outcome Prove(int fd, uint64_t& at) const;

    // Bytes of a write kept as they are.
    static constexpr uint64_t kKeptWrite = uint64_t(64) << 10;

    // The CRC-32 of `a` followed by `bSize` bytes whose CRC-32 is `b`.
    static uint32_t Combine(uint32_t a, uint32_t b, uint64_t bSize);

private:
    struct Segment {
        enum Kind { Bytes, Crc, Copy } kind = Bytes;
        uint64_t end = 0;
        std::vector<uint8_t> bytes; // Bytes
        uint32_t crc = 0;           // Crc
        int sourceFd = -1;          // Copy
        uint64_t sourceOffset = 0;
    };

    using Segments = std::map<uint64_t, Segment>;

    // Makes room for [begin, end): what lies there goes, partly written
    // ones are cut (false when one is kept only as a checksum).
    bool Clear(uint64_t begin, uint64_t end);
    // Puts `segment` at `offset` over what lies there, or loses the log.
    void Place(uint64_t offset, Segment segment);
    // Proves the segments [from, to) and the gaps before them from
    // `cursor` on, and the gap after them up to `tail`: where the file
    // first differs there, or nothing.
    std::optional<uint64_t> ProvePart(int fd, uint64_t onDisk, Segments::const_iterator from,
                                      Segments::const_iterator to, uint64_t cursor, uint64_t tail) const;

    Segments segments; // by start; apart from each other
    uint64_t length = 0;
    uint64_t settled = 0;
    bool lost = false;
};

} // namespace vela
