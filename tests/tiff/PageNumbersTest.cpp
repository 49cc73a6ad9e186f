// The in-place page-number correction on files in either byte order, classic
// and BigTIFF, including a BigTIFF whose directories all lie beyond 4 GiB,
// where an 8-byte offset read as 4 bytes leads elsewhere. Each file has
// three pages numbered "i of 5" and is corrected to "i of 3": exactly one
// byte per page (the count's low byte) may change, and libtiff must then read
// the new numbers.
#include "support/TestSupport.h"
#include "support/TiffReadBack.h"
#include "tiff/TiffPageNumbers.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace vela;
using namespace vela::test;
namespace fs = std::filesystem;

namespace {

constexpr uint16_t kPages = 3;
constexpr uint16_t kDeclared = 5;

struct FixCase {
    const char* name;
    bool bigEndian;
    bool bigTiff;
    bool beyond4GiB; // built by hand, sparse, every directory past 4 GiB
};

void PrintTo(const FixCase& c, std::ostream* os) { *os << c.name; }

// Bytes known to be in the file, and where the count bytes that must change
// lie when the test knows it (files it built itself).
struct Built {
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> pieces;
    std::vector<uint64_t> countBytes;
    std::string skip; // why the file could not be built; the test is skipped
};

// Three pages of 4 x 2 bytes through libtiff, in the byte order and kind
// the mode asks for.
Built WithLibtiff(const fs::path& path, const FixCase& c)
{
    const std::string mode = std::string("w") + (c.bigTiff ? "8" : "") + (c.bigEndian ? "b" : "l");
    TIFF* tiff = TIFFOpen(path.string().c_str(), mode.c_str());
    if (!tiff) {
        ADD_FAILURE() << "libtiff cannot create " << path;
        return {};
    }
    for (uint16_t p = 0; p < kPages; ++p) {
        const uint8_t pixels[8] = {1, 2, 3, 4, 5, 6, 7, uint8_t(p)};
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t{4});
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t{2});
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, uint32_t{2});
        TIFFSetField(tiff, TIFFTAG_PAGENUMBER, p, kDeclared);
        TIFFSetField(tiff, TIFFTAG_SOFTWARE, "page numbers test");
        TIFFWriteEncodedStrip(tiff, 0, const_cast<uint8_t*>(pixels), sizeof pixels);
        TIFFWriteDirectory(tiff);
    }
    TIFFClose(tiff);
    const std::string bytes = ReadFile(path);
    return {{{0, std::vector<uint8_t>(bytes.begin(), bytes.end())}}, {}, {}};
}

void Put(std::vector<uint8_t>& bytes, size_t at, uint64_t value, size_t size, bool bigEndian)
{
    for (size_t i = 0; i < size; ++i)
        bytes.at(at + (bigEndian ? size - 1 - i : i)) = static_cast<uint8_t>(value >> (8 * i));
}

// One BigTIFF directory of a 1 x 1 page at `at`: 11 entries, the link to
// `next`, then the page's one pixel byte. Unused value bytes are 0xA5, so a
// write past the PageNumber values shows. `countByte` gets the offset of the
// page count's low byte.
std::vector<uint8_t> BigDirectory(bool bigEndian, uint64_t at, uint64_t next, uint16_t page, uint64_t& countByte)
{
    constexpr size_t kEntries = 11;
    constexpr uint16_t kAscii = 2, kShort = 3, kLong8 = 16;
    std::vector<uint8_t> d(8 + kEntries * 20 + 8 + 1, 0xA5);
    const uint64_t pixelAt = at + d.size() - 1;
    Put(d, 0, kEntries, 8, bigEndian);
    size_t e = 8;
    // Writes an entry's tag, type and count; returns where its value goes.
    const auto entry = [&](uint16_t tag, uint16_t type, uint64_t count) {
        Put(d, e, tag, 2, bigEndian);
        Put(d, e + 2, type, 2, bigEndian);
        Put(d, e + 4, count, 8, bigEndian);
        e += 20;
        return e - 8;
    };
    Put(d, entry(256, kShort, 1), 1, 2, bigEndian); // width
    Put(d, entry(257, kShort, 1), 1, 2, bigEndian); // length
    Put(d, entry(258, kShort, 1), 8, 2, bigEndian); // bits per sample
    Put(d, entry(259, kShort, 1), 1, 2, bigEndian); // no compression
    Put(d, entry(262, kShort, 1), 1, 2, bigEndian); // min-is-black
    Put(d, entry(273, kLong8, 1), pixelAt, 8, bigEndian);
    Put(d, entry(277, kShort, 1), 1, 2, bigEndian); // samples per pixel
    Put(d, entry(278, kShort, 1), 1, 2, bigEndian); // rows per strip
    Put(d, entry(279, kLong8, 1), 1, 8, bigEndian); // strip byte count
    const size_t pageNumber = entry(297, kShort, 2);
    Put(d, pageNumber, page, 2, bigEndian);
    Put(d, pageNumber + 2, kDeclared, 2, bigEndian);
    countByte = at + pageNumber + (bigEndian ? 3 : 2);
    std::memcpy(&d[entry(305, kAscii, 7)], "sparse", 7);
    Put(d, e, next, 8, bigEndian);
    d.back() = static_cast<uint8_t>(0x40 + page);
    return d;
}

// Whether files here keep holes: one byte written 1 MiB in must not take
// 1 MiB of disk.
bool HoldsSparseFiles(const fs::path& dir)
{
#ifdef _WIN32
    // An NTFS file keeps holes only once marked sparse, which the converter
    // never does: the 8 GiB would really be written.
    return false;
#else
    const fs::path probe = dir / "probe";
    const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat st{};
    const bool ok = ::pwrite(fd, "x", 1, 1 << 20) == 1 && ::fsync(fd) == 0 && ::fstat(fd, &st) == 0 &&
                    uint64_t(st.st_blocks) * 512 < (1u << 20);
    ::close(fd);
    fs::remove(probe);
    return ok;
#endif
}

// Header, then directories at 4 GiB + 256, 6 GiB + 512 and 8 GiB + 768: the
// file is 8 GiB long but holds a few hundred bytes.
Built BeyondFourGiB(const fs::path& path, const FixCase& c)
{
    Built built;
    if (!HoldsSparseFiles(path.parent_path())) {
        built.skip = "the temporary folder's file system keeps no holes";
        return built;
    }
    const uint64_t gib = uint64_t{1} << 30;
    const uint64_t at[kPages] = {4 * gib + 256, 6 * gib + 512, 8 * gib + 768};
    std::vector<uint8_t> header(16, 0);
    header[0] = header[1] = c.bigEndian ? 'M' : 'I';
    Put(header, 2, 43, 2, c.bigEndian);
    Put(header, 4, 8, 2, c.bigEndian);
    Put(header, 8, at[0], 8, c.bigEndian);
    built.pieces.emplace_back(0, header);
    for (uint16_t p = 0; p < kPages; ++p) {
        uint64_t countByte = 0;
        built.pieces.emplace_back(at[p], BigDirectory(c.bigEndian, at[p], p + 1 < kPages ? at[p + 1] : 0, p, countByte));
        built.countBytes.push_back(countByte);
    }
#ifndef _WIN32
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        ADD_FAILURE() << "cannot create " << path;
        return {};
    }
    for (const auto& [offset, bytes] : built.pieces)
        if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != ssize_t(bytes.size())) {
            built.skip = std::string("cannot write 8 GiB into the file: ") + std::strerror(errno);
            break;
        }
    ::close(fd);
#endif
    return built;
}

// The bytes of `pieces`' ranges as they are in the file now.
std::vector<std::vector<uint8_t>> ReadPieces(const fs::path& path, const Built& built)
{
    std::vector<std::vector<uint8_t>> now;
    std::ifstream in(path, std::ios::binary);
    for (const auto& [offset, bytes] : built.pieces) {
        std::vector<uint8_t> b(bytes.size());
        in.seekg(std::streamoff(offset));
        if (!in.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size())))
            ADD_FAILURE() << "cannot read " << b.size() << " bytes at " << offset;
        in.clear();
        now.push_back(std::move(b));
    }
    return now;
}

class PageNumberFix : public ::testing::TestWithParam<FixCase> {};

} // namespace

TEST_P(PageNumberFix, OnlyTheCountOfEachPageChanges)
{
    const FixCase& c = GetParam();
    TempDir dir;
    const fs::path path = dir / "p.tiff";
    const Built built = c.beyond4GiB ? BeyondFourGiB(path, c) : WithLibtiff(path, c);
    if (!built.skip.empty())
        GTEST_SKIP() << built.skip;
    ASSERT_FALSE(built.pieces.empty());
    const uint64_t size = fs::file_size(path);

    ASSERT_TRUE(FixTiffPageNumbers(path.string(), kPages));

    EXPECT_EQ(fs::file_size(path), size);
    struct Change {
        uint64_t at;
        int before;
        int after;
    };
    std::vector<Change> changes;
    const auto now = ReadPieces(path, built);
    for (size_t i = 0; i < now.size(); ++i)
        for (size_t b = 0; b < now[i].size(); ++b)
            if (now[i][b] != built.pieces[i].second[b])
                changes.push_back({built.pieces[i].first + b, built.pieces[i].second[b], now[i][b]});
    ASSERT_EQ(changes.size(), kPages) << "bytes changed besides the three page counts";
    for (size_t p = 0; p < kPages; ++p) {
        EXPECT_EQ(changes[p].before, kDeclared);
        EXPECT_EQ(changes[p].after, kPages);
        if (!built.countBytes.empty()) {
            EXPECT_EQ(changes[p].at, built.countBytes[p]) << "page " << p;
        }
    }

    const TiffFile file = ReadTiff(path);
    EXPECT_EQ(file.bigTiff, c.bigTiff);
    ASSERT_EQ(file.pages.size(), kPages);
    for (uint16_t p = 0; p < kPages; ++p)
        EXPECT_EQ(file.pages[p].pageNumber, std::make_optional(std::make_pair(p, kPages))) << "page " << p;
    if (c.beyond4GiB) {
        EXPECT_EQ(file.pages[2].pixels, std::vector<uint8_t>{0x42});
    }
}

INSTANTIATE_TEST_SUITE_P(
    ByteOrders, PageNumberFix,
    ::testing::Values(FixCase{"ClassicLittleEndian", false, false, false},
                      FixCase{"ClassicBigEndian", true, false, false},
                      FixCase{"BigTiffLittleEndian", false, true, false},
                      FixCase{"BigTiffBigEndian", true, true, false},
                      FixCase{"BigTiffLittleEndianBeyond4GiB", false, true, true},
                      FixCase{"BigTiffBigEndianBeyond4GiB", true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });
