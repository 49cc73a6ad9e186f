/*
 * Remembers what was written to a file and later proves that the file on the disk holds it. Wrote
 * and Copied turn a write into a segment, and Place first cuts away whatever it overwrites, so
 * segments never overlap. Settle turns finished bytes into checksums to save memory, and Prove
 * reads the file back against the segments, taking the gaps between them as zeros. Once `lost` is
 * set, nothing more is recorded and Prove answers Unknown.
 */
#include "tiff/WriteLog.h"

#include "platform/Platform.h"
#include "platform/UsableCpus.h"

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <thread>

namespace vela {

namespace {

constexpr uint64_t kPieceBytes = uint64_t(1) << 20;

// Goes on from `crc`, so a range can be checksummed piece by piece, starting from 0, with the same
// result as in one call.
uint32_t Crc(uint32_t crc, const uint8_t* data, uint64_t size)
{
    return libdeflate_crc32(crc, data, size_t(size));
}

// The CRC-32 register moved on over zero bits is a linear map over GF(2);
// a map is a 32 x 32 matrix given by its columns.
uint32_t Apply(const uint32_t* matrix, uint32_t vector)
{
    // Adds up, by XOR, the columns whose bits are set: vector 5 gives matrix[0] ^ matrix[2].
    uint32_t sum = 0;
    for (int i = 0; vector != 0; vector >>= 1, ++i)
        if (vector & 1)
            sum ^= matrix[i];
    return sum;
}

// Applying the map to its own columns gives the map for twice as many zero bits. The two arrays
// must be distinct, as `matrix` is still read while `square` is filled.
void Square(uint32_t* square, const uint32_t* matrix)
{
    for (int n = 0; n < 32; ++n)
        square[n] = Apply(matrix, matrix[n]);
}

// Where `a` and `b` first differ in their `size` bytes, or `size`: memcmp's
// speed where they agree, which is nearly always.
uint64_t FirstMismatch(const uint8_t* a, const uint8_t* b, uint64_t size)
{
    if (std::memcmp(a, b, size_t(size)) == 0)
        return size;
    return uint64_t(std::mismatch(a, a + size, b).first - a);
}

// Reads [offset, offset + size) of `fd` whole; false when it cannot (or the
// file ends first).
bool ReadWhole(int fd, uint8_t* out, uint64_t size, uint64_t offset)
{
    uint64_t done = 0;
    while (done < size) {
        const int64_t got = platform::ReadAt(fd, out + done, size_t(size - done), offset + done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += uint64_t(got);
    }
    return true;
}

} // namespace

// Gives the CRC-32 of A followed by B from their two checksums and B's size, without their bytes:
// `a` is moved on over as many zero bytes as B has, then `b` is XORed in. The work grows with the
// number of bits in bSize, not with the data.
uint32_t WriteLog::Combine(uint32_t a, uint32_t b, uint64_t bSize)
{
    if (bSize == 0)
        return a;
    // One zero bit: the register shifts right, the polynomial comes in with
    // the bit shifted out. Squared twice: four bits; then bytes, doubling.
    uint32_t odd[32];
    uint32_t even[32];
    odd[0] = 0xEDB88320u;
    for (int n = 1; n < 32; ++n)
        odd[n] = uint32_t(1) << (n - 1);
    Square(even, odd);
    Square(odd, even);
    // Each squaring doubles the step, and the bits of bSize choose which steps apply. For bSize 5,
    // binary 101, the one-byte map is applied, the two-byte map skipped and the four-byte map
    // applied.
    for (;;) {
        Square(even, odd);
        if (bSize & 1)
            a = Apply(even, a);
        bSize >>= 1;
        if (bSize == 0)
            break;
        Square(odd, even);
        if (bSize & 1)
            a = Apply(odd, a);
        bSize >>= 1;
        if (bSize == 0)
            break;
    }
    return a ^ b;
}

// Empties [begin, end) for a new segment, keeping what sticks out on either side: clearing 40 to
// 60 in a segment from 0 to 100 leaves 0 to 40 and 60 to 100. On false the segments may be half
// changed, so the caller must drop them.
bool WriteLog::Clear(uint64_t begin, uint64_t end)
{
    // The segment before the first one found may still reach into the range.
    auto it = segments.lower_bound(begin);
    if (it != segments.begin() && std::prev(it)->second.end > begin)
        --it;
    while (it != segments.end() && it->first < end) {
        const uint64_t start = it->first;
        Segment segment = std::move(it->second);
        if (start < begin || segment.end > end) {
            // Written in part: only bytes can be cut, and a copy's source.
            if (segment.kind == Segment::Crc)
                return false;
        }
        // Erased before its parts go in: the front part has the same key, and emplace would not
        // replace an existing entry.
        it = segments.erase(it);
        const auto part = [&](uint64_t from, uint64_t to) {
            Segment kept;
            kept.kind = segment.kind;
            kept.end = to;
            if (segment.kind == Segment::Bytes)
                kept.bytes.assign(segment.bytes.begin() + std::ptrdiff_t(from - start),
                                  segment.bytes.begin() + std::ptrdiff_t(to - start));
            kept.sourceFd = segment.sourceFd;
            // A copy's source moves along with the cut: a part that starts 60 bytes in is compared
            // from 60 bytes further in the source.
            kept.sourceOffset = segment.sourceOffset + (from - start);
            segments.emplace(from, std::move(kept));
        };
        if (start < begin)
            part(start, begin);
        if (segment.end > end)
            part(end, segment.end);
    }
    return true;
}

void WriteLog::Place(uint64_t offset, Segment segment)
{
    // A checksum cannot be split, so a write over part of one leaves the log unable to describe
    // the file.
    if (!Clear(offset, segment.end)) {
        lost = true;
        segments.clear();
        return;
    }
    length = std::max(length, segment.end);
    segments.emplace(offset, std::move(segment));
}

void WriteLog::Wrote(const uint8_t* data, uint64_t size, uint64_t offset)
{
    if (lost || size == 0)
        return;
    Segment segment;
    segment.end = offset + size;
    // Small writes keep their bytes, so that a later write may replace part of them. Of a larger
    // one only the checksum stays, and it can then only be replaced whole.
    if (size <= kKeptWrite) {
        segment.bytes.assign(data, data + size);
    } else {
        segment.kind = Segment::Crc;
        segment.crc = Crc(0, data, size);
    }
    Place(offset, std::move(segment));
}

void WriteLog::Copied(int sourceFd, uint64_t sourceOffset, uint64_t size, uint64_t offset)
{
    if (lost || size == 0)
        return;
    // No byte is read here, only the place noted: the source must stay open and unchanged until
    // Prove compares with it.
    Segment segment;
    segment.kind = Segment::Copy;
    segment.end = offset + size;
    segment.sourceFd = sourceFd;
    segment.sourceOffset = sourceOffset;
    Place(offset, std::move(segment));
}

// Folds the segments that end at or before `mark` into checksums and joins neighbours that touch.
// Bytes from 100 to 160 after a checksum from 0 to 100 become one checksum from 0 to 160. Copies
// stay as they are, and a copy or a gap keeps its neighbours apart. A later write that cuts into a
// folded range loses the log.
void WriteLog::Settle(uint64_t mark)
{
    if (lost || mark <= settled)
        return;
    // Steps back to the segment that begins at or before the old mark: it may have reached beyond
    // that mark and been left unfolded.
    auto it = segments.upper_bound(settled);
    if (it != segments.begin())
        --it;
    while (it != segments.end() && it->second.end <= mark) {
        Segment& segment = it->second;
        if (segment.kind == Segment::Bytes) {
            segment.crc = Crc(0, segment.bytes.data(), segment.bytes.size());
            // The swap releases the storage, which clear() would keep.
            std::vector<uint8_t>().swap(segment.bytes);
            segment.kind = Segment::Crc;
        }
        if (segment.kind == Segment::Crc && it != segments.begin()) {
            const auto previous = std::prev(it);
            if (previous->second.kind == Segment::Crc && previous->second.end == it->first) {
                previous->second.crc = Combine(previous->second.crc, segment.crc, segment.end - it->first);
                previous->second.end = segment.end;
                it = segments.erase(it);
                continue;
            }
        }
        ++it;
    }
    settled = mark;
}

// Compares the file from `cursor` to `tail` with the segments [from, to) and returns the first
// offset found to differ, or nothing. It changes no member and has its own buffers, so two calls
// can run at once.
std::optional<uint64_t> WriteLog::ProvePart(int fd, uint64_t onDisk, Segments::const_iterator from,
                                            Segments::const_iterator to, uint64_t cursor, uint64_t tail) const
{
    std::vector<uint8_t> piece(size_t(std::min<uint64_t>(kPieceBytes, std::max<uint64_t>(length, 1))));
    std::vector<uint8_t> source;
    // [begin, end) of the file read piece by piece; `check` gets each piece
    // and returns where in it the file differs, or the piece's size.
    const auto walk = [&](uint64_t begin, uint64_t end, const auto& check) -> std::optional<uint64_t> {
        for (uint64_t offset = begin; offset < end;) {
            const uint64_t n = std::min<uint64_t>(end - offset, piece.size());
            // A file that ends inside a piece differs where it ends: with 1,500,000 bytes on the
            // disk, the piece from 1,048,576 to 2,097,152 gives 1,500,000.
            if (offset + n > onDisk || !ReadWhole(fd, piece.data(), n, offset))
                return std::max(offset, std::min(onDisk, end));
            const uint64_t good = check(offset, n);
            if (good < n)
                return offset + good;
            offset += n;
        }
        return std::nullopt;
    };
    const auto zeros = [&](uint64_t begin, uint64_t end) {
        return walk(begin, end, [&](uint64_t, uint64_t n) {
            const auto nonzero = std::find_if(piece.begin(), piece.begin() + std::ptrdiff_t(n), [](uint8_t b) { return b != 0; });
            return uint64_t(nonzero - piece.begin());
        });
    };
    for (auto it = from; it != to; ++it) {
        const uint64_t begin = it->first;
        const Segment& segment = it->second;
        // A range no write touched must read as zeros, as a hole in a file does.
        if (begin > cursor)
            if (const auto where = zeros(cursor, begin))
                return where;
        std::optional<uint64_t> where;
        switch (segment.kind) {
        case Segment::Bytes:
            where = walk(begin, segment.end, [&](uint64_t offset, uint64_t n) {
                return FirstMismatch(piece.data(), segment.bytes.data() + (offset - begin), n);
            });
            break;
        case Segment::Copy:
            source.resize(piece.size());
            where = walk(begin, segment.end, [&](uint64_t offset, uint64_t n) {
                // A source that cannot be read counts as a difference at the start of the piece.
                if (!ReadWhole(segment.sourceFd, source.data(), n, segment.sourceOffset + (offset - begin)))
                    return uint64_t(0);
                return FirstMismatch(piece.data(), source.data(), n);
            });
            break;
        case Segment::Crc: {
            uint32_t crc = 0;
            where = walk(begin, segment.end, [&](uint64_t, uint64_t n) {
                crc = Crc(crc, piece.data(), n);
                return n;
            });
            // A checksum tells that the range differs but not where, so its beginning is given.
            if (!where && crc != segment.crc)
                where = begin;
            break;
        }
        }
        if (where)
            return where;
        cursor = segment.end;
    }
    if (cursor < tail)
        return zeros(cursor, tail);
    return std::nullopt;
}

WriteLog::Outcome WriteLog::Prove(int fd, uint64_t& at) const
{
    if (lost || fd < 0)
        return Outcome::Unknown;
    const int64_t fileLength = platform::FileLength(fd);
    if (fileLength < 0)
        return Outcome::Unknown;
    const uint64_t onDisk = uint64_t(fileLength);
    // Reading back is copying from the page cache and comparing: two parts
    // of the file at once where there is a processor for each, split where
    // half the bytes lie behind.
    const bool split = cpus::Usable() > 1 && length >= (uint64_t(64) << 20);
    auto middle = segments.end();
    // Below 64 MiB, or when no segment begins in the second half, one pass reads everything.
    if (split) {
        middle = segments.lower_bound(length / 2);
        if (middle == segments.begin() || middle == segments.end())
            middle = segments.end();
    }
    std::optional<uint64_t> first;
    std::optional<uint64_t> second;
    if (middle == segments.end()) {
        first = ProvePart(fd, onDisk, segments.begin(), segments.end(), 0, length);
    } else {
        // The second part starts where the segment before `middle` ends, so a gap between the two
        // is checked once, by the second part.
        const uint64_t secondStart = std::prev(middle)->second.end;
        std::thread other([&] { second = ProvePart(fd, onDisk, middle, segments.end(), secondStart, length); });
        first = ProvePart(fd, onDisk, segments.begin(), middle, 0, secondStart);
        other.join();
    }
    // The first part's offsets are the lower ones, so its difference comes first.
    const std::optional<uint64_t> where = first ? first : second;
    if (where) {
        at = *where;
        return Outcome::Differs;
    }
    // Everything logged matched, but a file with bytes beyond the logged length is still not the
    // same.
    if (onDisk != length) {
        at = std::min(onDisk, length);
        return Outcome::Differs;
    }
    return Outcome::Same;
}

} // namespace vela
