// The proof's bookkeeping held to a plain model: a byte array to which the
// same writes are applied in the same order (the last write of a byte wins,
// bytes no write reached are 0). The file on the disk is that array, then
// changed at one place at a time.
#include "platform/Platform.h"
#include "support/TestSupport.h"
#include "support/WriteModel.h"
#include "tiff/ByteProof.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

using vela::ByteProof;
using vela::test::Model;
using vela::test::PutBytes;
using vela::test::TempDir;
using vela::test::Written;
namespace fs = std::filesystem;

namespace {


// Writes as a TIFF writer makes them: mostly appended, some over earlier
// bytes (a directory's link patched, a value rewritten), some leaving gaps.
std::vector<Written> Writes(std::mt19937& random, size_t count)
{
    std::vector<Written> writes;
    uint64_t end = 0;
    for (size_t i = 0; i < count; ++i) {
        Written w;
        const uint32_t kind = random() % 10;
        const uint64_t size = kind == 9 ? 70000 + random() % 300000 : 1 + random() % 600;
        if (kind < 3 && end > 0)
            w.offset = random() % end; // over earlier bytes, maybe past the end
        else
            w.offset = end + (kind == 3 ? 1 + random() % 40 : 0); // a gap, or appended
        w.bytes.resize(size);
        for (uint8_t& b : w.bytes)
            b = uint8_t(random());
        end = std::max(end, w.offset + size);
        writes.push_back(std::move(w));
    }
    return writes;
}



std::optional<uint64_t> Prove(const fs::path& disk, const std::vector<Written>& writes)
{
    ByteProof proof(vela::platform::OpenForReading(disk.string()), "disk");
    for (const Written& w : writes)
        proof.Write(w.bytes.data(), w.bytes.size(), w.offset);
    return proof.FirstDifference();
}

} // namespace

TEST(ByteProof, FindsTheFirstByteThatDiffersFromTheLastWrites)
{
    TempDir dir;
    const fs::path disk = dir / "disk";
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const std::vector<Written> writes = Writes(random, 60);
        const std::vector<uint8_t> file = Model(writes);
        PutBytes(disk, file);
        EXPECT_EQ(Prove(disk, writes), std::nullopt);

        // Every byte of some stretches (the start, around writes' edges),
        // and places spread over the rest.
        std::vector<uint64_t> places = PlacesToBreak(writes, file.size(), random, 100);
        for (uint64_t i = 0; i < 64 && i < file.size(); ++i)
            places.push_back(i);
        for (const uint64_t at : places) {
            std::vector<uint8_t> changed = file;
            changed[at] ^= 0x01;
            PutBytes(disk, changed);
            ASSERT_EQ(Prove(disk, writes), at) << "byte " << at << " of " << file.size();
        }
        // Longer, shorter, empty.
        std::vector<uint8_t> longer = file;
        longer.push_back(0);
        PutBytes(disk, longer);
        EXPECT_EQ(Prove(disk, writes), file.size());
        for (const uint64_t cut : {uint64_t(1), uint64_t(100), uint64_t(file.size())}) {
            PutBytes(disk, std::vector<uint8_t>(file.begin(), file.end() - std::ptrdiff_t(cut)));
            EXPECT_EQ(Prove(disk, writes), file.size() - cut);
        }
    }
}

// The writer reads back what it wrote, whatever the disk holds: where the
// disk differs, and where no write went (zeros).
TEST(ByteProof, ReadsGiveTheWritersBytes)
{
    TempDir dir;
    std::mt19937 random(7);
    const std::vector<Written> writes = Writes(random, 60);
    const std::vector<uint8_t> file = Model(writes);
    std::vector<uint8_t> other(file.size());
    for (uint8_t& b : other)
        b = uint8_t(random());
    for (const auto& disk : {file, other, std::vector<uint8_t>(file.begin(), file.begin() + std::ptrdiff_t(file.size() / 3))}) {
        PutBytes(dir / "disk", disk);
        ByteProof proof(vela::platform::OpenForReading((dir / "disk").string()), "disk");
        for (const Written& w : writes)
            proof.Write(w.bytes.data(), w.bytes.size(), w.offset);
        EXPECT_EQ(proof.Length(), file.size());
        for (int i = 0; i < 200; ++i) {
            const uint64_t at = random() % file.size();
            const uint64_t size = std::min<uint64_t>(1 + random() % 5000, file.size() - at);
            std::vector<uint8_t> read(size);
            if (proof.GaveUp() && size > ByteProof::kKeptAfterGivingUp)
                continue;
            ASSERT_TRUE(proof.Read(read.data(), size, at));
            if (!proof.GaveUp()) {
                ASSERT_TRUE(std::equal(read.begin(), read.end(), file.begin() + std::ptrdiff_t(at))) << at << "+" << size;
            }
        }
    }
}

// A file that differs everywhere is not held in memory: the proof gives up
// at its first difference, and the small writes made after that (the
// directories a writer reads back) still read back.
TEST(ByteProof, GivesUpOnAFileThatDiffersEverywhere)
{
    TempDir dir;
    std::vector<uint8_t> zeros(size_t(ByteProof::kMaxKept) * 2, 0);
    PutBytes(dir / "disk", zeros);
    ByteProof proof(vela::platform::OpenForReading((dir / "disk").string()), "disk");
    std::vector<uint8_t> ones(zeros.size() / 2 + 1, 1);
    proof.Write(ones.data(), 10, 5);
    proof.Write(ones.data(), ones.size(), 100);
    EXPECT_TRUE(proof.GaveUp());
    const std::vector<uint8_t> directory = {9, 8, 7, 6};
    proof.Write(directory.data(), directory.size(), 50);
    std::vector<uint8_t> read(4);
    ASSERT_TRUE(proof.Read(read.data(), 4, 50));
    EXPECT_EQ(read, directory);
    EXPECT_EQ(proof.FirstDifference(), 5u);
}
