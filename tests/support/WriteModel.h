#pragma once

// The plain model the output proofs are held to: writes applied to a byte
// array in order, the last write of a byte winning, bytes no write reached
// 0; and the file on the disk written from such an array.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace vela::test {

struct Written {
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
    bool copied = false;      // from a source file, at the same offset there
    bool settleAfter = false; // a writer's page ends here
};

inline std::vector<uint8_t> Model(const std::vector<Written>& writes)
{
    std::vector<uint8_t> file;
    for (const Written& w : writes) {
        if (file.size() < w.offset + w.bytes.size())
            file.resize(w.offset + w.bytes.size(), 0);
        std::copy(w.bytes.begin(), w.bytes.end(), file.begin() + std::ptrdiff_t(w.offset));
    }
    return file;
}

inline void PutBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Where a test of a proof breaks a file of `size` bytes written by
// `writes`: the first and last byte of every write and the byte after it
// (where writes meet, a proof's bookkeeping turns), then `spread` places
// drawn from `random` over the rest.
inline std::vector<uint64_t> PlacesToBreak(const std::vector<Written>& writes, uint64_t size, std::mt19937& random,
                                          int spread)
{
    std::vector<uint64_t> places;
    for (const Written& w : writes)
        for (const uint64_t at : {w.offset, w.offset + w.bytes.size() - 1, w.offset + w.bytes.size()})
            if (at < size)
                places.push_back(at);
    for (int i = 0; i < spread; ++i)
        places.push_back(random() % size);
    return places;
}

} // namespace vela::test
