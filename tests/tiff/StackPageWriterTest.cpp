// The converter's own writer of uncompressed stack pages: its files equal
// libtiff's byte for byte, for every kind of page the converter writes
// (8-, 12-, 16- and 32-bit grey, 8- and 16-bit RGB, pages wider than a SHORT
// holds, descriptions short enough to sit in their entry, of odd and even
// length), classic and BigTIFF, with and without page numbers.
#include "support/TestSupport.h"
#include "tiff/StackPageWriter.h"
#include "tiff/TiffOutputFile.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace vela;
using namespace vela::test;

namespace {

struct Kind {
    const char* name;
    uint32_t width, height;
    uint16_t bits, samples, bitDepth;
};

const Kind kKinds[] = {
    {"16-bit grey", 64, 48, 16, 1, 16}, {"12-bit grey", 33, 7, 16, 1, 12}, {"8-bit grey", 31, 5, 8, 1, 8},
    {"32-bit grey", 9, 4, 32, 1, 32},   {"16-bit RGB", 20, 6, 16, 3, 16},  {"8-bit RGB", 7, 3, 8, 3, 8},
    {"65536 wide", 65536, 1, 8, 1, 8},
};

// The page's strip: bytes that differ from page to page.
std::vector<uint8_t> Strip(const Kind& k, uint32_t page)
{
    std::vector<uint8_t> strip(size_t(k.width) * k.height * k.samples * k.bits / 8);
    for (size_t i = 0; i < strip.size(); ++i)
        strip[i] = uint8_t(i * 31 + page * 7);
    return strip;
}

// Descriptions of odd and even length, and one of three characters, which
// fits its entry with its NUL.
std::string Description(uint32_t page)
{
    return page % 3 == 2 ? "abc" : std::string(200 + page % 2, char('a' + page % 26));
}

// The pages through libtiff, with the calls and tags the converter's writer
// makes for an uncompressed stack page.
void WriteWithLibtiff(const std::string& path, bool bigTiff, const Kind& k, uint32_t pages, bool numbered)
{
    TIFF* tiff = TIFFOpen(path.c_str(), bigTiff ? "w8" : "w");
    ASSERT_NE(tiff, nullptr);
    for (uint32_t i = 0; i < pages; ++i) {
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, k.width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, k.height);
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, k.bits);
        TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, k.samples);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        if (k.bitDepth <= 16)
            TIFFSetField(tiff, TIFFTAG_MAXSAMPLEVALUE, uint16_t((1u << k.bitDepth) - 1));
        TIFFSetField(tiff, TIFFTAG_SOFTWARE, "Halomir");
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        if (numbered)
            TIFFSetField(tiff, TIFFTAG_PAGENUMBER, uint16_t(i), uint16_t(pages));
        TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, Description(i).c_str());
        std::vector<uint8_t> strip = Strip(k, i);
        ASSERT_EQ(TIFFWriteRawStrip(tiff, 0, strip.data(), tmsize_t(strip.size())), tmsize_t(strip.size()));
        ASSERT_EQ(TIFFWriteDirectory(tiff), 1);
    }
    TIFFClose(tiff);
}

void WriteOwn(const std::string& path, bool bigTiff, const Kind& k, uint32_t pages, bool numbered)
{
    TiffOutputFile output;
    TIFF* tiff = output.Open(path, bigTiff ? "w8" : "w");
    ASSERT_NE(tiff, nullptr);
    StackPageWriter writer(output, bigTiff);
    for (uint32_t i = 0; i < pages; ++i) {
        StackPageWriter::Page page;
        page.width = k.width;
        page.height = k.height;
        page.bitsPerSample = k.bits;
        page.samplesPerPixel = k.samples;
        if (k.bitDepth <= 16)
            page.maxSampleValue = uint16_t((1u << k.bitDepth) - 1);
        if (numbered)
            page.pageNumber = std::pair<uint16_t, uint16_t>(uint16_t(i), uint16_t(pages));
        const std::string description = Description(i);
        page.description = description;
        page.software = "Halomir";
        const std::vector<uint8_t> strip = Strip(k, i);
        ASSERT_TRUE(writer.Write(page, strip.data(), strip.size()));
        ASSERT_TRUE(output.Reserve());
    }
    EXPECT_EQ(TIFFFlush(tiff), 1);
    TIFFClose(tiff);
    EXPECT_TRUE(output.Finish());
}

std::string Bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

TEST(StackPageWriter, WritesWhatLibtiffWrites)
{
    for (const Kind& k : kKinds) {
        for (const bool bigTiff : {false, true}) {
            for (const bool numbered : {true, false}) {
                SCOPED_TRACE(std::string(k.name) + (bigTiff ? ", BigTIFF" : ", classic") +
                             (numbered ? ", numbered" : ", without page numbers"));
                TempDir dir;
                const uint32_t pages = 5;
                WriteWithLibtiff((dir / "libtiff.tiff").string(), bigTiff, k, pages, numbered);
                WriteOwn((dir / "own.tiff").string(), bigTiff, k, pages, numbered);
                const std::string expected = Bytes(dir / "libtiff.tiff");
                const std::string actual = Bytes(dir / "own.tiff");
                ASSERT_EQ(actual.size(), expected.size());
                EXPECT_TRUE(actual == expected)
                    << "first difference at byte "
                    << std::mismatch(actual.begin(), actual.end(), expected.begin()).first - actual.begin();
            }
        }
    }
}
