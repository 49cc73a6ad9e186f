// The write log held to a plain model: a byte array to which the same writes
// are applied in the same order (the last write of a byte wins, bytes no
// write reached are 0); the file on the disk is that array, then changed at
// one place at a time.
#include "platform/Platform.h"
#include "support/TestSupport.h"
#include "support/WriteModel.h"
#include "tiff/WriteLog.h"

#include <gtest/gtest.h>

#include <libdeflate.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

using vela::WriteLog;
using vela::test::Model;
using vela::test::PutBytes;
using vela::test::TempDir;
using vela::test::Written;
namespace fs = std::filesystem;

namespace {



// Pages as a writer makes them: a strip appended (large: its checksum is
// kept; some copied by the kernel), a directory after it (small: kept as it
// is), the previous directory's link patched, now and then a gap.
std::vector<Written> Pages(std::mt19937& random, const std::vector<uint8_t>& source, int pages)
{
    std::vector<Written> writes;
    uint64_t end = 16;
    writes.push_back({0, std::vector<uint8_t>(16, 7)});
    uint64_t previousLink = 8;
    for (int p = 0; p < pages; ++p) {
        const bool large = random() % 2 == 0;
        const uint64_t strip = large ? WriteLog::kKeptWrite + 1 + random() % 200000 : 1 + random() % 3000;
        Written s{end, {}};
        s.copied = large && random() % 2 == 0 && end + strip <= source.size();
        s.bytes.resize(strip);
        for (size_t i = 0; i < strip; ++i)
            s.bytes[i] = s.copied ? source[end + i] : uint8_t(random());
        end += strip + (random() % 4 == 0 ? 1 + random() % 9 : 0);
        Written d{end, std::vector<uint8_t>(100 + random() % 900)};
        for (uint8_t& b : d.bytes)
            b = uint8_t(random());
        const uint64_t link = end + d.bytes.size() - 4;
        end += d.bytes.size();
        Written patch{previousLink, std::vector<uint8_t>(4)};
        for (uint8_t& b : patch.bytes)
            b = uint8_t(random());
        patch.settleAfter = true;
        previousLink = link;
        writes.push_back(std::move(s));
        writes.push_back(std::move(d));
        writes.push_back(std::move(patch));
    }
    return writes;
}


// The log of `writes`, settled as a writer settles it: after each page, at
// the lowest offset the page wrote.
void Log(WriteLog& log, const std::vector<Written>& writes, int sourceFd)
{
    uint64_t low = UINT64_MAX;
    for (const Written& w : writes) {
        if (w.copied)
            log.Copied(sourceFd, w.offset, w.bytes.size(), w.offset);
        else
            log.Wrote(w.bytes.data(), w.bytes.size(), w.offset);
        low = std::min(low, w.offset);
        if (w.settleAfter) {
            log.Settle(low);
            low = UINT64_MAX;
        }
    }
}

WriteLog::Outcome Prove(const WriteLog& log, const fs::path& path, uint64_t& at)
{
    const int fd = vela::platform::OpenForReading(path.string());
    const WriteLog::Outcome outcome = log.Prove(fd, at);
    vela::platform::CloseFile(fd);
    return outcome;
}

} // namespace

TEST(WriteLog, CombinedChecksumsAreThoseOfTheJoinedBytes)
{
    std::mt19937 random(3);
    for (const size_t a : {size_t(0), size_t(1), size_t(5), size_t(4096), size_t(70001)}) {
        for (const size_t b : {size_t(0), size_t(1), size_t(3), size_t(64), size_t(100000), size_t(1) << 20}) {
            std::vector<uint8_t> bytes(a + b);
            for (uint8_t& x : bytes)
                x = uint8_t(random());
            const uint32_t whole = libdeflate_crc32(0, bytes.data(), bytes.size());
            const uint32_t first = libdeflate_crc32(0, bytes.data(), a);
            const uint32_t second = libdeflate_crc32(0, bytes.data() + a, b);
            EXPECT_EQ(WriteLog::Combine(first, second, b), whole) << a << " + " << b;
        }
    }
}

TEST(WriteLog, ProvesTheLastWritesAndFindsEveryChange)
{
    TempDir dir;
    std::mt19937 random(11);
    std::vector<uint8_t> source(4 << 20);
    for (uint8_t& b : source)
        b = uint8_t(random());
    PutBytes(dir / "source", source);
    const int sourceFd = vela::platform::OpenForReading((dir / "source").string());
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::vector<Written> writes = Pages(random, source, 12);
        const std::vector<uint8_t> file = Model(writes);
        WriteLog log;
        Log(log, writes, sourceFd);
        ASSERT_FALSE(log.Lost());
        PutBytes(dir / "file", file);
        uint64_t at = 0;
        EXPECT_EQ(Prove(log, dir / "file", at), WriteLog::Outcome::Same);

        // One byte changed: the proof fails at it, or (for bytes kept as a
        // checksum) at a place no later than it.
        std::vector<uint64_t> places = PlacesToBreak(writes, file.size(), random, 60);
        places.push_back(0);
        places.push_back(file.size() - 1);
        for (const uint64_t p : places) {
            std::vector<uint8_t> changed = file;
            changed[p] ^= 0x20;
            PutBytes(dir / "file", changed);
            ASSERT_EQ(Prove(log, dir / "file", at), WriteLog::Outcome::Differs) << "byte " << p;
            EXPECT_LE(at, p);
        }
        // Longer, shorter.
        std::vector<uint8_t> longer = file;
        longer.push_back(0);
        PutBytes(dir / "file", longer);
        EXPECT_EQ(Prove(log, dir / "file", at), WriteLog::Outcome::Differs);
        EXPECT_EQ(at, file.size());
        PutBytes(dir / "file", std::vector<uint8_t>(file.begin(), file.end() - 1));
        EXPECT_EQ(Prove(log, dir / "file", at), WriteLog::Outcome::Differs);
    }
    vela::platform::CloseFile(sourceFd);
}

// A write into bytes kept only as a checksum (a strip written over in part,
// a settled directory corrected) leaves the log unable to tell: Unknown,
// whatever the file holds, never Same.
TEST(WriteLog, AWriteIntoAChecksumIsNoLongerProved)
{
    TempDir dir;
    std::vector<uint8_t> strip(WriteLog::kKeptWrite * 2, 9);
    std::vector<uint8_t> small(300, 4);
    const std::vector<uint8_t> patch(4, 1);
    for (const int kind : {0, 1}) {
        WriteLog log;
        log.Wrote(strip.data(), strip.size(), 0);
        log.Wrote(small.data(), small.size(), strip.size());
        log.Settle(strip.size() + small.size());
        // Into the strip, or into the settled small write.
        log.Wrote(patch.data(), patch.size(), kind == 0 ? 1000 : strip.size() + 10);
        std::vector<uint8_t> file(strip.size() + small.size());
        std::copy(strip.begin(), strip.end(), file.begin());
        std::copy(small.begin(), small.end(), file.begin() + std::ptrdiff_t(strip.size()));
        const size_t patchedAt = kind == 0 ? 1000 : strip.size() + 10;
        for (size_t i = 0; i < patch.size(); ++i)
            file[patchedAt + i] = patch[i];
        PutBytes(dir / "file", file);
        uint64_t at = 0;
        EXPECT_TRUE(log.Lost());
        EXPECT_EQ(Prove(log, dir / "file", at), WriteLog::Outcome::Unknown);
    }
}

// A file large enough to be read back in two parts at once, of pages as
// a plain stack holds them (strips the kernel copied, small directories
// between): a change in either part, or at the seam, is found, and the
// first one counts.
TEST(WriteLog, ALargeFileReadBackInPartsFindsEveryChange)
{
    TempDir dir;
    std::mt19937 random(5);
    const uint64_t strip = 3u << 20;
    const uint64_t pageSize = strip + 100;
    std::vector<uint8_t> source(26 * pageSize);
    for (uint8_t& b : source)
        b = uint8_t(random());
    PutBytes(dir / "source", source);
    const int sourceFd = vela::platform::OpenForReading((dir / "source").string());
    std::vector<Written> writes;
    for (uint64_t page = 0; page < 26; ++page) {
        Written w{page * pageSize, std::vector<uint8_t>(source.begin() + std::ptrdiff_t(page * pageSize),
                                                       source.begin() + std::ptrdiff_t(page * pageSize + strip))};
        w.copied = true;
        writes.push_back(std::move(w));
        writes.push_back({page * pageSize + strip, std::vector<uint8_t>(100, uint8_t(page)), false, true});
    }
    const std::vector<uint8_t> file = Model(writes);
    ASSERT_GE(file.size(), uint64_t(64) << 20);
    WriteLog log;
    Log(log, writes, sourceFd);
    PutBytes(dir / "file", file);
    uint64_t at = 0;
    EXPECT_EQ(Prove(log, dir / "file", at), WriteLog::Outcome::Same);
    const uint64_t half = file.size() / 2;
    for (const std::vector<uint64_t>& changes : {std::vector<uint64_t>{5}, {file.size() - 5}, {half - 1}, {half},
                                                 {half + 7, 10}, {13 * pageSize + strip + 3}}) {
        std::vector<uint8_t> changed = file;
        for (const uint64_t p : changes)
            changed[p] ^= 0x40;
        PutBytes(dir / "file", changed);
        const uint64_t first = *std::min_element(changes.begin(), changes.end());
        ASSERT_EQ(Prove(log, dir / "file", at), WriteLog::Outcome::Differs) << first;
        // Exactly, in a copied strip; in a directory, no later than it.
        if (first % pageSize < strip)
            EXPECT_EQ(at, first);
        else
            EXPECT_LE(at, first);
    }
    vela::platform::CloseFile(sourceFd);
}
