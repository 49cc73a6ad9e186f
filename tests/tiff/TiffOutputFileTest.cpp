// The buffered file under libtiff: the bytes that reach the disk are the
// ones TIFFOpen would have written, few system calls are made for small
// pages, and a full disk fails the page whose bytes do not fit.
#include "support/TestSupport.h"
#include "tiff/TiffOutputFile.h"
#include "tiff/TiffPageNumbers.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/resource.h>

using namespace vela;
using namespace vela::test;

namespace {

struct Page {
    uint32_t width;
    uint32_t height;
};

// Writes `pages` as a declared stack of `declared` pages through libtiff,
// with the tags and calls the converter's writer uses; the strip of page i
// is filled with a pattern of i, and every page gets a description of its
// own length.
bool WritePages(TIFF* tiff, const std::vector<Page>& pages, uint16_t declared,
                TiffOutputFile* output = nullptr)
{
    for (size_t i = 0; i < pages.size(); ++i) {
        const Page& p = pages[i];
        std::vector<uint8_t> strip(size_t(p.width) * p.height * 2);
        for (size_t k = 0; k < strip.size(); ++k)
            strip[k] = uint8_t(k * 7 + i * 13);
        const std::string description(100 + 37 * (i % 5), char('a' + i % 26));
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, p.width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, p.height);
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        if (declared > 1) {
            TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
            TIFFSetField(tiff, TIFFTAG_PAGENUMBER, uint16_t(i), declared);
        }
        TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
        if (TIFFWriteRawStrip(tiff, 0, strip.data(), tmsize_t(strip.size())) != tmsize_t(strip.size()))
            return false;
        if (declared > 1 && TIFFWriteDirectory(tiff) != 1)
            return false;
        if (output && !output->Reserve())
            return false;
    }
    return true;
}

std::string Bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

// Small pages, pages around the window's size and pages larger than it, in
// one stack, classic and BigTIFF, as full stacks and as stacks declared
// longer and corrected after closing: the files are equal byte for byte.
TEST(TiffOutputFile, WritesWhatTiffOpenWrites)
{
    // 64 x 64 pages fill the window many times over; 1448 x 1448 pages
    // (4 MiB) go straight to the file, 1400 x 1400 ones just fit it.
    std::vector<Page> pages(700, Page{64, 64});
    pages.insert(pages.begin() + 300, {Page{1448, 1448}, Page{1400, 1400}, Page{64, 64}, Page{1448, 1449}});
    for (const char* mode : {"w", "w8"}) {
        for (const uint16_t declared : {uint16_t(pages.size()), uint16_t(pages.size() + 3), uint16_t(1)}) {
            SCOPED_TRACE(std::string(mode) + ", " + std::to_string(declared) + " pages declared");
            const std::vector<Page> written = declared == 1 ? std::vector<Page>{Page{64, 64}} : pages;
            TempDir dir;
            const auto reference = dir / "reference.tiff";
            const auto buffered = dir / "buffered.tiff";

            TIFF* tiff = TIFFOpen(reference.c_str(), mode);
            ASSERT_NE(tiff, nullptr);
            ASSERT_TRUE(WritePages(tiff, written, declared));
            TIFFFlush(tiff);
            TIFFClose(tiff);

            TiffOutputFile output;
            tiff = output.Open(buffered.string(), mode);
            ASSERT_NE(tiff, nullptr);
            ASSERT_TRUE(WritePages(tiff, written, declared, &output));
            EXPECT_EQ(TIFFFlush(tiff), 1);
            TIFFClose(tiff);
            EXPECT_TRUE(output.Finish());

            if (declared > written.size()) {
                ASSERT_TRUE(FixTiffPageNumbers(reference.string(), uint16_t(written.size())));
                ASSERT_TRUE(FixTiffPageNumbers(buffered.string(), uint16_t(written.size())));
            }
            const std::string expected = Bytes(reference);
            const std::string actual = Bytes(buffered);
            ASSERT_EQ(actual.size(), expected.size());
            EXPECT_TRUE(actual == expected) << "first difference at byte "
                                            << std::mismatch(actual.begin(), actual.end(), expected.begin()).first -
                                                   actual.begin();
        }
    }
}

// A stack of small pages reaches the file in a handful of writes, not a few
// per page.
TEST(TiffOutputFile, SmallPagesShareTheirWrites)
{
    TempDir dir;
    TiffOutputFile output;
    TIFF* tiff = output.Open((dir / "s.tiff").string(), "w");
    ASSERT_NE(tiff, nullptr);
    ASSERT_TRUE(WritePages(tiff, std::vector<Page>(2000, Page{64, 64}), 2000, &output));
    TIFFClose(tiff);
    ASSERT_TRUE(output.Finish());
    // About 18 MiB through a 4 MiB window.
    EXPECT_LT(output.SystemWrites(), 40u);
}

// Under a limit on the file's size, the page whose bytes pass it fails, at
// the end of that page, not when the window is written out later; the
// pages before it succeed.
TEST(TiffOutputFile, FullDiskFailsThePageThatDoesNotFit)
{
    TempDir dir;
    // 20 pages of 8 KiB with their directories need some 180 KiB. Written
    // with TIFFOpen, the file's size after each page says how many pages
    // fit under the limit.
    const rlim_t limit = 90 * 1024;
    size_t fitting = 0;
    {
        TIFF* reference = TIFFOpen((dir / "r.tiff").c_str(), "w");
        ASSERT_NE(reference, nullptr);
        for (size_t i = 0; i < 20; ++i) {
            ASSERT_TRUE(WritePages(reference, {Page{64, 64}}, 0));
            ASSERT_EQ(TIFFWriteDirectory(reference), 1);
            if (std::filesystem::file_size(dir / "r.tiff") <= limit)
                fitting = i + 1;
        }
        TIFFClose(reference);
    }
    ASSERT_GT(fitting, 0u);
    ASSERT_LT(fitting, 20u);
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    rlimit limited = previous;
    limited.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

    TiffOutputFile output;
    TIFF* tiff = output.Open((dir / "f.tiff").string(), "w");
    size_t pagesWritten = 0;
    if (tiff) {
        for (; pagesWritten < 20; ++pagesWritten)
            if (!WritePages(tiff, {Page{64, 64}}, 0, &output) || !(TIFFWriteDirectory(tiff) == 1) ||
                !output.Reserve())
                break;
        TIFFClose(tiff);
        output.Finish();
    }
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    ASSERT_NE(tiff, nullptr);
    EXPECT_EQ(pagesWritten, fitting);
    EXPECT_LE(std::filesystem::file_size(dir / "f.tiff"), limit);
}
