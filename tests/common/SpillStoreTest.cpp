// SpillStore: what is appended reads back in order, byte for byte, whether
// it stayed in memory or went to the scratch file, across every boundary a
// reader can meet (memory limit, its read buffer, the file's end); cut
// back, it forgets exactly what lies beyond; and a folder it cannot write
// to is an error it reports, not lost bytes.

#include "common/SpillStore.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using namespace vela;
using namespace vela::test;
namespace fs = std::filesystem;

namespace {

// Bytes that tell their position: a misplaced read shows.
std::vector<uint8_t> Numbered(uint64_t from, size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        const uint64_t at = from + i;
        bytes[i] = uint8_t(at ^ (at >> 8) ^ (at >> 16));
    }
    return bytes;
}

// Appends `sizes` one after another, then reads the whole back in pieces of
// `readSize` from `start`; the bytes from `start` on.
void ExpectReadsBack(SpillStore& store, const std::vector<size_t>& sizes, size_t readSize, uint64_t start)
{
    uint64_t total = 0;
    for (const size_t size : sizes) {
        const std::vector<uint8_t> bytes = Numbered(total, size);
        ASSERT_TRUE(store.Append(bytes.data(), bytes.size()));
        total += size;
    }
    ASSERT_EQ(store.Size(), total);
    SpillStore::Reader reader = store.ReadFrom(start);
    std::vector<uint8_t> piece;
    for (uint64_t at = start; at < total;) {
        const size_t n = size_t(std::min<uint64_t>(readSize, total - at));
        piece.resize(n);
        ASSERT_TRUE(reader.Read(piece.data(), n)) << "at " << at;
        ASSERT_TRUE(piece == Numbered(at, n)) << "at " << at;
        at += n;
    }
    uint8_t beyond = 0;
    EXPECT_FALSE(reader.Read(&beyond, 1)) << "read beyond the end";
}

} // namespace

TEST(SpillStore, ReadsBackWhatWasAppendedWhereverItLies)
{
    struct Case {
        const char* name;
        size_t limit;
        std::vector<size_t> sizes;
        size_t readSize;
        uint64_t start;
        bool spills;
    };
    const Case cases[] = {
        {"in memory", 1 << 20, {100, 1, 4000}, 7, 0, false},
        {"just below the limit", 4096, {4095}, 4095, 0, false},
        {"at the limit", 4096, {4096}, 13, 0, true},
        {"many small across the limit", 1000, std::vector<size_t>(5000, 17), 1, 0, true},
        {"one beyond the reader's buffer", 64, {(size_t(1) << 20) + 3, 5}, 100000, 0, true},
        {"large reads over file and memory", 100, {250, 333, 77}, 600, 0, true},
        {"from the middle", 100, {1000, 50}, 9, 517, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        {
            SpillStore store(dir.Path().string(), c.limit);
            ExpectReadsBack(store, c.sizes, c.readSize, c.start);
            EXPECT_EQ(store.Spilled(), c.spills);
            EXPECT_EQ(store.Error(), 0);
        }
        // The scratch file goes with the store: nothing is left in the folder.
        EXPECT_TRUE(SortedNames(dir.Path()).empty());
    }
}

TEST(SpillStore, TwoReadersReadAtOnce)
{
    TempDir dir;
    SpillStore store(dir.Path().string(), 512);
    const std::vector<uint8_t> bytes = Numbered(0, 10000);
    ASSERT_TRUE(store.Append(bytes.data(), bytes.size()));
    SpillStore::Reader a = store.ReadFrom(0);
    SpillStore::Reader b = store.ReadFrom(5000);
    std::vector<uint8_t> x(100), y(100);
    for (uint64_t i = 0; i < 50; ++i) {
        ASSERT_TRUE(a.Read(x.data(), x.size()));
        ASSERT_TRUE(b.Read(y.data(), y.size()));
        ASSERT_TRUE(x == Numbered(i * 100, 100));
        ASSERT_TRUE(y == Numbered(5000 + i * 100, 100));
    }
}

TEST(SpillStore, TruncateForgetsWhatLiesBeyond)
{
    // Cut inside memory and inside the scratch file, then appended again:
    // the new bytes follow the cut, the old ones are gone.
    for (const uint64_t cut : {uint64_t(0), uint64_t(10), uint64_t(700), uint64_t(1499), uint64_t(1500)}) {
        SCOPED_TRACE(cut);
        TempDir dir;
        SpillStore store(dir.Path().string(), 512);
        const std::vector<uint8_t> first = Numbered(0, 1500);
        ASSERT_TRUE(store.Append(first.data(), first.size()));
        store.Truncate(cut);
        ASSERT_EQ(store.Size(), cut);
        const std::vector<uint8_t> more(300, 0xA5);
        ASSERT_TRUE(store.Append(more.data(), more.size()));
        ASSERT_EQ(store.Size(), cut + 300);
        std::vector<uint8_t> all(size_t(cut + 300));
        SpillStore::Reader reader = store.ReadFrom(0);
        ASSERT_TRUE(reader.Read(all.data(), all.size()));
        EXPECT_TRUE(std::equal(all.begin(), all.begin() + std::ptrdiff_t(cut), first.begin()));
        EXPECT_TRUE(std::all_of(all.begin() + std::ptrdiff_t(cut), all.end(), [](uint8_t v) { return v == 0xA5; }));
        store.Truncate(cut + 1000); // beyond the end: nothing changes
        EXPECT_EQ(store.Size(), cut + 300);
    }
}

TEST(SpillStore, AFolderItCannotUseIsAnError)
{
    TempDir dir;
    SpillStore store((dir / "missing").string(), 16);
    const std::vector<uint8_t> bytes = Numbered(0, 15);
    EXPECT_TRUE(store.Append(bytes.data(), bytes.size())) << "held in memory: no file needed yet";
    EXPECT_FALSE(store.Append(bytes.data(), bytes.size()));
    // ENOENT here; Windows says the folder is no folder.
    EXPECT_NE(store.Error(), 0);
    EXPECT_FALSE(store.Append(bytes.data(), 1)) << "takes nothing more once failed";
    uint8_t byte;
    SpillStore::Reader reader = store.ReadFrom(0);
    EXPECT_FALSE(reader.Read(&byte, 1));
}
