#include "tiff/ByteProof.h"

#include "platform/Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace vela {

namespace {

// The disk is read in pieces of this size: one buffer for the whole file.
constexpr uint64_t kPieceBytes = uint64_t(1) << 20;

// A run of differing bytes ends where this many agree again: a changed
// value keeps one span, not one per byte.
constexpr uint64_t kAgreeingRun = 16;

} // namespace

ByteProof::ByteProof(int fd_, std::string name_) : fd(fd_), name(std::move(name_))
{
    if (fd >= 0) {
        const int64_t size = platform::FileLength(fd);
        if (size < 0)
            error = errno;
        else
            diskLength = uint64_t(size);
    }
}

ByteProof::~ByteProof()
{
    if (fd >= 0)
        platform::CloseFile(fd);
}

bool ByteProof::ReadDisk(uint8_t* out, uint64_t size, uint64_t offset)
{
    uint64_t done = 0;
    while (done < size) {
        const int64_t got = platform::ReadAt(fd, out + done, size_t(size - done), offset + done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = errno;
            return false;
        }
        if (got == 0) {
            // Shorter than it said: what it no longer holds differs.
            std::memset(out + done, 0, size_t(size - done));
            diskLength = std::min(diskLength, offset + done);
            return true;
        }
        done += uint64_t(got);
    }
    return true;
}

void ByteProof::ForgetDifferences(uint64_t begin, uint64_t end)
{
    auto it = differing.lower_bound(begin);
    if (it != differing.begin() && std::prev(it)->first + std::prev(it)->second.size() > begin)
        --it;
    while (it != differing.end() && it->first < end) {
        const uint64_t spanBegin = it->first;
        std::vector<uint8_t> bytes = std::move(it->second);
        const uint64_t spanEnd = spanBegin + bytes.size();
        it = differing.erase(it);
        kept -= bytes.size();
        // The parts outside [begin, end) still stand.
        if (spanBegin < begin) {
            differing.emplace(spanBegin, std::vector<uint8_t>(bytes.begin(), bytes.begin() + (begin - spanBegin)));
            kept += begin - spanBegin;
        }
        if (spanEnd > end) {
            differing.emplace(end, std::vector<uint8_t>(bytes.begin() + (end - spanBegin), bytes.end()));
            kept += spanEnd - end;
        }
    }
}

void ByteProof::KeepDifference(uint64_t at, const uint8_t* expected, uint64_t size)
{
    if (size == 0)
        return;
    differing.emplace(at, std::vector<uint8_t>(expected, expected + size));
    kept += size;
    if (kept > kMaxKept && !gaveUp) {
        gaveUp = true;
        gaveUpAt = differing.begin()->first;
    }
}

void ByteProof::Cover(uint64_t begin, uint64_t end)
{
    auto it = covered.upper_bound(begin);
    if (it != covered.begin() && std::prev(it)->second >= begin) {
        --it;
        begin = it->first;
        end = std::max(end, it->second);
        it = covered.erase(it);
    }
    while (it != covered.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = covered.erase(it);
    }
    covered.emplace(begin, end);
}

void ByteProof::Write(const uint8_t* data, uint64_t size, uint64_t offset)
{
    if (size == 0)
        return;
    Cover(offset, offset + size);
    length = std::max(length, offset + size);
    ForgetDifferences(offset, offset + size);
    if (gaveUp || error != 0) {
        // Nothing is compared any more; the writer's small writes (its
        // directories, which it reads back) are still kept for its reads.
        if (size <= kKeptAfterGivingUp) {
            differing.emplace(offset, std::vector<uint8_t>(data, data + size));
            kept += size;
        }
        return;
    }
    if (buffer.empty())
        buffer.resize(kPieceBytes);
    for (uint64_t done = 0; done < size;) {
        const uint64_t n = std::min(size - done, kPieceBytes);
        const uint64_t at = offset + done;
        const uint8_t* want = data + done;
        const uint64_t onDisk = at < diskLength ? std::min(n, diskLength - at) : 0;
        if (onDisk > 0 && !ReadDisk(buffer.data(), onDisk, at)) {
            KeepDifference(at, want, size - done);
            return;
        }
        const uint8_t* found = buffer.data();
        for (uint64_t i = 0; i < onDisk;) {
            // Equal blocks are passed over at memcmp's speed.
            const uint64_t block = std::min<uint64_t>(onDisk - i, 4096);
            if (std::memcmp(want + i, found + i, size_t(block)) == 0) {
                i += block;
                continue;
            }
            while (want[i] == found[i])
                ++i;
            uint64_t j = i + 1;
            uint64_t agreeing = 0;
            for (; j < onDisk && agreeing < kAgreeingRun; ++j)
                agreeing = want[j] == found[j] ? agreeing + 1 : 0;
            KeepDifference(at + i, want + i, j - agreeing - i);
            i = j;
        }
        // What the disk does not hold at all differs too.
        if (onDisk < n)
            KeepDifference(at + onDisk, want + onDisk, n - onDisk);
        done += n;
        if (gaveUp) {
            if (done < size)
                Write(data + done, size - done, offset + done);
            return;
        }
    }
}

bool ByteProof::ReadOnDisk(uint8_t* out, uint64_t size, uint64_t offset)
{
    std::memset(out, 0, size_t(size));
    const uint64_t onDisk = offset < diskLength ? std::min(size, diskLength - offset) : 0;
    return fd >= 0 && (onDisk == 0 || ReadDisk(out, onDisk, offset));
}

bool ByteProof::Read(uint8_t* out, uint64_t size, uint64_t offset)
{
    const uint64_t end = offset + size;
    const uint64_t onDisk = error == 0 && offset < diskLength ? std::min(size, diskLength - offset) : 0;
    if (onDisk > 0 && !ReadDisk(out, onDisk, offset))
        return false;
    if (onDisk < size)
        std::memset(out + onDisk, 0, size_t(size - onDisk));
    // Where no write went, the writer's file holds zeros.
    uint64_t cursor = offset;
    auto it = covered.upper_bound(offset);
    if (it != covered.begin())
        --it;
    for (; it != covered.end() && it->first < end && cursor < end; ++it) {
        if (it->second <= cursor)
            continue;
        if (it->first > cursor)
            std::memset(out + (cursor - offset), 0, size_t(it->first - cursor));
        cursor = std::max(cursor, it->second);
    }
    if (cursor < end)
        std::memset(out + (cursor - offset), 0, size_t(end - cursor));
    // Where the disk differs, the writer's own bytes.
    auto d = differing.upper_bound(offset);
    if (d != differing.begin())
        --d;
    for (; d != differing.end() && d->first < end; ++d) {
        const uint64_t from = std::max(d->first, offset);
        const uint64_t to = std::min(d->first + d->second.size(), end);
        if (from < to)
            std::memcpy(out + (from - offset), d->second.data() + (from - d->first), size_t(to - from));
    }
    return true;
}

std::optional<uint64_t> ByteProof::FirstDifference()
{
    std::optional<uint64_t> first;
    const auto consider = [&](uint64_t at) {
        if (!first || at < *first)
            first = at;
    };
    if (error != 0)
        consider(0);
    if (gaveUp)
        consider(gaveUpAt);
    // A span may hold bytes that agree with the disk: runs take in short
    // agreeing stretches, and what is left of a span a later write cut
    // may be all such bytes. The first byte that really differs counts.
    std::vector<uint8_t> onDisk;
    for (const auto& [begin, bytes] : differing) {
        if (first && begin >= *first)
            break;
        onDisk.resize(bytes.size());
        if (!ReadOnDisk(onDisk.data(), onDisk.size(), begin)) {
            consider(begin);
            break;
        }
        const auto at = std::mismatch(bytes.begin(), bytes.end(), onDisk.begin());
        if (at.first != bytes.end()) {
            consider(begin + uint64_t(at.first - bytes.begin()));
            break;
        }
    }
    if (diskLength != length)
        consider(std::min(diskLength, length));
    // Gaps no write reached must be zeros on the disk too.
    if (buffer.empty())
        buffer.resize(kPieceBytes);
    const auto zerosUpTo = [&](uint64_t begin, uint64_t end) {
        end = std::min(end, diskLength);
        for (uint64_t at = begin; at < end && (!first || at < *first);) {
            const uint64_t n = std::min(end - at, kPieceBytes);
            if (!ReadDisk(buffer.data(), n, at)) {
                consider(at);
                return;
            }
            for (uint64_t i = 0; i < n; ++i) {
                if (buffer[i] != 0) {
                    consider(at + i);
                    return;
                }
            }
            at += n;
        }
    };
    uint64_t cursor = 0;
    for (const auto& [begin, end] : covered) {
        if (begin > cursor)
            zerosUpTo(cursor, std::min(begin, length));
        cursor = std::max(cursor, end);
    }
    if (cursor < length)
        zerosUpTo(cursor, length);
    return first;
}

} // namespace vela
